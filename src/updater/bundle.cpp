/*
 * Takes a signed update bundle apart in two steps. read_update_bundle walks the tar archive,
 * checks its structure, reads the two small entries and notes where the package lies.
 * stage_verified_bundle then proves the checksum list by its signature, copies the package to disk
 * from that position and checks the copy against the list. Both steps need the same bytes, since
 * UpdateBundle holds an offset and a size in place of the package, and nothing in it is proven
 * until the second step succeeds.
 */
#include "updater/bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <vector>

#include "core/data_dir.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "updater/download.hpp"
#include "updater/release_signature.hpp"
#include "updater/staging_dir.hpp"
#include "updater/tar_reader.hpp"

namespace corvane::updater {

namespace {

constexpr std::string_view kSums = "SHA256SUMS";
constexpr std::string_view kSignature = "SHA256SUMS.sig";
constexpr std::string_view kPackageSuffix = ".tar.gz";

// The size limit of an entry by its name; 0 for a name no bundle holds.
std::size_t entry_limit(std::string_view name) {
  if (name == kSignature) return kBundleSignatureLimit;
  if (name == kSums) return kBundleSumsLimit;
  // The package shares the limit of the whole bundle, so the size test at the start of
  // read_update_bundle already bounds it.
  if (name.size() >= kPackageSuffix.size() && name.ends_with(kPackageSuffix)) return kBundleLimit;
  return 0;
}

// Keeps the name a single path component, because stage_verified_bundle appends the package's name
// to its staging directory.
bool plain_entry_name(std::string_view name) {
  return is_valid_utf8(name) && name.find_first_of("/\\") == std::string_view::npos && name != "." &&
         name != "..";
}

}  // namespace

AppError invalid_bundle_error() {
  return AppError::update("Invalid signed .corvane-update bundle").with_failure("not_a_bundle");
}

bool package_matches_target(std::string_view name, std::string_view target) {
  // The two tests may overlap: "corvane-" + target + ".tar.gz" passes.
  if (!name.starts_with("corvane-") || !name.ends_with(kPackageSuffix)) return false;
  name.remove_suffix(kPackageSuffix.size());
  // For "corvane-1.2.0-x86_64-unknown-linux-gnu" (38 characters) and its 24-character target,
  // index 13 must hold the hyphen. The size test keeps that index from wrapping below zero, and
  // the hyphen stops a target that is merely the tail of a longer word.
  return name.size() > target.size() && name.ends_with(target) &&
         name[name.size() - target.size() - 1] == '-';
}

bool package_matches_platform(std::string_view name) {
  return package_matches_target(name, build_target());
}

AppResult<UpdateBundle> read_update_bundle(const ByteSource& bytes, std::string_view target) {
  if (bytes.size() > kBundleLimit) {
    return Err(AppError::update("Update bundle too large")
                   .with_failure("too_large", {{"limit_bytes", kBundleLimit}}));
  }
  auto stream = source_stream(bytes);
  TarReader reader(*stream, TarReader::Mode::Raw);
  std::map<std::string, SourceRange, std::less<>> entries;
  while (true) {
    auto next = reader.next();
    if (!next) return Err(invalid_bundle_error());
    if (!*next) break;
    const TarEntry& entry = **next;
    if (!entry.is_regular() || !plain_entry_name(entry.path)) return Err(invalid_bundle_error());
    // A fourth entry is refused here, before its size or data is looked at.
    if (entries.contains(entry.path) || entries.size() >= 3) return Err(invalid_bundle_error());
    const std::size_t limit = entry_limit(entry.path);
    if (limit == 0 || entry.size > limit) return Err(invalid_bundle_error());
    auto data = reader.data_range();
    if (!data || data->size != entry.size) return Err(invalid_bundle_error());
    entries.emplace(entry.path, *data);
  }
  // Past the end of the archive only zero bytes may follow.
  std::array<char, 16384> rest;
  for (;;) {
    auto n = stream->read(rest.data(), rest.size());
    if (!n) return Err(invalid_bundle_error());
    if (*n == 0) break;
    // Only the first *n characters belong to this read; the rest of the buffer may be left from an
    // earlier one.
    if (std::any_of(rest.begin(), rest.begin() + *n, [](char c) { return c != '\0'; }))
      return Err(invalid_bundle_error());
  }

  // Three entries can still be two packages and one small file; the take calls below then fail on
  // the missing name.
  if (entries.size() != 3) return Err(invalid_bundle_error());
  UpdateBundle bundle;
  // The two small entries are read; their limits keep them small.
  auto take = [&entries, &bytes](std::string_view name, std::string& out) {
    auto it = entries.find(name);
    if (it == entries.end()) return false;
    out.resize(static_cast<std::size_t>(it->second.size));
    auto n = bytes.read_at(it->second.offset, out.data(), out.size());
    // Erasing each small entry leaves the package as the sole one in the map, which the begin()
    // calls below rely on.
    entries.erase(it);
    return n && *n == out.size();
  };
  if (!take(kSums, bundle.sums) || !take(kSignature, bundle.signature)) return Err(invalid_bundle_error());
  bundle.package_name = entries.begin()->first;
  bundle.package_offset = entries.begin()->second.offset;
  bundle.package_size = entries.begin()->second.size;
  // Tested after the structure, so a malformed archive is reported as no bundle and not as one for
  // another platform.
  if (!package_matches_target(bundle.package_name, target)) {
    return Err(
        AppError::update("Update package does not match this platform").with_failure("other_platform"));
  }
  if (!is_valid_utf8(bundle.sums)) return Err(invalid_bundle_error());
  return bundle;
}

namespace {

// Copies the package into a new file at `path` (exclusive, never through a
// link, mode 0600) in the private staging directory, and makes it durable.
AppResult<void> write_package(const UpdateBundle& bundle, const ByteSource& bytes,
                              const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Err(last_os_error());
  std::vector<char> block(256 * 1024);
  // A package of 614,400 bytes is copied as blocks of 262,144, 262,144 and 90,112. A read shorter
  // than asked means the bundle's bytes ended early.
  for (std::uint64_t done = 0; done < bundle.package_size;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bundle.package_size - done));
    auto n = bytes.read_at(bundle.package_offset + done, block.data(), want);
    if (!n) return Err(AppError::io(std::move(n).error()));
    if (*n != want) return Err(invalid_bundle_error());
    for (std::size_t w = 0; w < *n;) {
      const ssize_t k = ::write(fd.get(), block.data() + w, *n - w);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Err(last_os_error());
      w += static_cast<std::size_t>(k);
    }
    done += *n;
  }
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return Err(last_os_error());
  }
  return {};
}

}  // namespace

AppResult<VerifiedPackage> stage_verified_bundle(const UpdateBundle& bundle, const ByteSource& bytes,
                                                 std::string_view signing_key_pem,
                                                 const std::filesystem::path& temp_dir) {
  // The signature comes first, so a bundle that fails it leaves nothing on disk.
  if (auto ok = verify_checksums_signature(signing_key_pem, bundle.sums, bundle.signature); !ok) {
    return Err(std::move(ok).error());
  }
  auto staging = StagingDir::create(temp_dir, kBundleStagingPrefix, 0700);
  if (!staging) return Err(std::move(staging).error());
  if (auto ok = core::create_private_dir(staging->path()); !ok) return Err(std::move(ok).error());
  const auto path = staging->path() / bundle.package_name;
  if (auto ok = write_package(bundle, bytes, path); !ok) return Err(std::move(ok).error());
  // The checksum is taken from the staged copy, not from the bundle's bytes, so it also covers the
  // copying.
  auto verified = verify_package_checksum(path, bundle.package_name, bundle.sums);
  if (!verified) return Err(std::move(verified).error());
  // Until this move the local holder owns the directory, so each earlier return removes it; from
  // here its life is tied to the result.
  verified->staging.emplace(std::move(staging).value());
  return verified;
}

}  // namespace corvane::updater
