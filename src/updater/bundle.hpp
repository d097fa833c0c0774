// Signed update bundles (".corvane-update"): an uncompressed tar archive of
// exactly three regular files, "SHA256SUMS", "SHA256SUMS.sig" and the
// package, read by position from the uploaded bytes (in memory or in the
// spool file the upload was written to), and the staging of its package for
// verification and installation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/byte_source.hpp"
#include "core/error.hpp"
#include "updater/signed_package.hpp"

namespace corvane::updater {

inline constexpr std::size_t kBundleLimit = 104'857'600;
inline constexpr std::size_t kBundleSumsLimit = 65'536;
inline constexpr std::size_t kBundleSignatureLimit = 1'024;

// "Invalid signed .corvane-update bundle": every structural fault of a bundle.
AppError invalid_bundle_error();

// Whether a package name is "corvane-" ... "-" + target + ".tar.gz".
bool package_matches_target(std::string_view name, std::string_view target);
// The same for the target this program is built for (build_target).
bool package_matches_platform(std::string_view name);

// The three entries of a bundle: the two small ones read, the package
// where it lies in the bundle's bytes.
struct UpdateBundle {
  std::string sums;
  std::string signature;
  std::string package_name;
  std::uint64_t package_offset = 0;
  std::uint64_t package_size = 0;
};

// Checks a bundle's structure and reads its small entries (the package is
// only passed over):
// every header is an entry of its own and must be a regular file with a
// plain UTF-8 name (no "/" or "\", not "." or ".."), names unique, three
// entries at most, each within the limit of its name; after the end of the
// archive only zero bytes. Then the package must be built for `target` and
// "SHA256SUMS" must be UTF-8. Errors (AppError::Update): "Update bundle too
// large", invalid_bundle_error(), "Update package does not match this
// platform".
AppResult<UpdateBundle> read_update_bundle(const ByteSource& bytes, std::string_view target);
inline AppResult<UpdateBundle> read_update_bundle(std::string_view bytes, std::string_view target) {
  return read_update_bundle(MemoryBytes(bytes), target);
}

// Verifies the checksum signature with `signing_key_pem`, copies the package
// out of the bundle's `bytes` (a block at a time) into a new private
// directory kBundleStagingPrefix + "XXXXXX" (0700) in `temp_dir` and
// verifies its checksum. The directory is the result's staging holder:
// releasing the result removes it; on failure it is already gone. Blocks.
AppResult<VerifiedPackage> stage_verified_bundle(const UpdateBundle& bundle, const ByteSource& bytes,
                                                 std::string_view signing_key_pem,
                                                 const std::filesystem::path& temp_dir);

}  // namespace corvane::updater
