// Trust in a downloaded or uploaded package: its single entry in the signed
// checksum list, its SHA-256, the version its file name carries, and the
// SHA-256 of any file as hexadecimal text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "updater/staging_dir.hpp"

namespace corvane::updater {

// A package whose SHA-256 matched its signed checksum entry.
struct VerifiedPackage {
  std::string package_name;  // the name its checksum line carries
  UniqueFd file;             // the package opened for reading, at offset 0
  // The directory the package was downloaded into, when the caller hands it
  // over: released (removed) with the record unless told to keep it.
  std::optional<StagingDir> staging;
};

// The hash field of the one line of `sums` for `package_name`. Lines end in
// LF (one trailing CR dropped); the hash field is the text before the first
// Unicode white-space character, the name field the trimmed rest without its
// leading "*" markers, compared byte for byte. Errors: "Signed checksums
// missing package entry"; "Ambiguous or invalid signed package checksum" for a
// second matching line or a hash that is not 64 hexadecimal digits.
AppResult<std::string_view> find_package_checksum(std::string_view sums, std::string_view package_name);

// Finds the package's entry in `sums`, hashes the file at `package_path` in
// blocks of 32768 bytes and compares ("Package checksum verification
// failed"); on success the open file is rewound and handed over. File
// failures are AppError::Io.
AppResult<VerifiedPackage> verify_package_checksum(const std::filesystem::path& package_path,
                                                   std::string_view package_name, std::string_view sums);

// The release version in a package file name such as
// "corvane-1.4.2-aarch64-unknown-linux-gnu.tar.gz" (".tar.gz" or ".bin"):
// "1.4.2". None when the name does not have that form.
std::optional<std::string> parse_package_asset_name(std::string_view name);

// The SHA-256 of the file's content as 64 lower-case hexadecimal digits, read
// in blocks of 8192 bytes. Failures are AppError::Io.
AppResult<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace corvane::updater
