#include "updater/bundle.hpp"

#include <algorithm>
#include <map>

#include "config/data_dir.hpp"
#include "core/private_file.hpp"
#include "core/text.hpp"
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
  if (name.size() >= kPackageSuffix.size() && name.ends_with(kPackageSuffix)) return kBundleLimit;
  return 0;
}

bool plain_entry_name(std::string_view name) {
  return is_valid_utf8(name) && name.find_first_of("/\\") == std::string_view::npos && name != "." &&
         name != "..";
}

}  // namespace

AppError invalid_bundle_error() {
  return AppError::update("Invalid signed .corvane-update bundle");
}

bool package_matches_target(std::string_view name, std::string_view target) {
  // The two tests may overlap: "corvane-" + target + ".tar.gz" passes.
  if (!name.starts_with("corvane-") || !name.ends_with(kPackageSuffix)) return false;
  name.remove_suffix(kPackageSuffix.size());
  return name.size() > target.size() && name.ends_with(target) &&
         name[name.size() - target.size() - 1] == '-';
}

bool package_matches_platform(std::string_view name) {
  return package_matches_target(name, build_target());
}

AppResult<UpdateBundle> read_update_bundle(std::string_view bytes, std::string_view target) {
  if (bytes.size() > kBundleLimit) return Err(AppError::update("Update bundle too large"));
  auto stream = memory_stream(bytes);
  TarReader reader(*stream, TarReader::Mode::Raw);
  std::map<std::string, std::string_view, std::less<>> entries;
  while (true) {
    auto next = reader.next();
    if (!next) return Err(invalid_bundle_error());
    if (!*next) break;
    const TarEntry& entry = **next;
    if (!entry.is_regular() || !plain_entry_name(entry.path)) return Err(invalid_bundle_error());
    if (entries.contains(entry.path) || entries.size() >= 3) return Err(invalid_bundle_error());
    const std::size_t limit = entry_limit(entry.path);
    if (limit == 0 || entry.size > limit) return Err(invalid_bundle_error());
    auto data = reader.data_view();
    if (!data || data->size() != entry.size) return Err(invalid_bundle_error());
    entries.emplace(entry.path, *data);
  }
  // Past the end of the archive only zero bytes may follow.
  const auto rest = stream->take_view(bytes.size()).value_or(std::string_view{});
  if (std::any_of(rest.begin(), rest.end(), [](char c) { return c != '\0'; }))
    return Err(invalid_bundle_error());

  if (entries.size() != 3) return Err(invalid_bundle_error());
  UpdateBundle bundle;
  auto take = [&entries](std::string_view name, std::string_view& out) {
    auto it = entries.find(name);
    if (it == entries.end()) return false;
    out = it->second;
    entries.erase(it);
    return true;
  };
  if (!take(kSums, bundle.sums) || !take(kSignature, bundle.signature)) return Err(invalid_bundle_error());
  bundle.package_name = entries.begin()->first;
  bundle.package = entries.begin()->second;
  if (!package_matches_target(bundle.package_name, target)) {
    return Err(AppError::update("Update package does not match this platform"));
  }
  if (!is_valid_utf8(bundle.sums)) return Err(invalid_bundle_error());
  return bundle;
}

AppResult<VerifiedPackage> stage_verified_bundle(const UpdateBundle& bundle, std::string_view signing_key_pem,
                                                 const std::filesystem::path& temp_dir) {
  if (auto ok = verify_checksums_signature(signing_key_pem, bundle.sums, bundle.signature); !ok) {
    return Err(std::move(ok).error());
  }
  auto staging = StagingDir::create(temp_dir, kBundleStagingPrefix, 0700);
  if (!staging) return Err(std::move(staging).error());
  if (auto ok = config::create_private_dir(staging->path()); !ok) return Err(std::move(ok).error());
  const auto path = staging->path() / bundle.package_name;
  if (auto ok = write_private_file(path, bundle.package); !ok) return Err(std::move(ok).error());
  auto verified = verify_package_checksum(path, bundle.package_name, bundle.sums);
  if (!verified) return Err(std::move(verified).error());
  verified->staging.emplace(std::move(staging).value());
  return verified;
}

}  // namespace corvane::updater
