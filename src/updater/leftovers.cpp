#include "updater/leftovers.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "updater/staging_dir.hpp"

namespace corvane::updater {

namespace fs = std::filesystem;

namespace {

// A download directory, or an earlier version's download file.
bool download_name(std::string_view name) {
  return name.starts_with(kDownloadStagingPrefix) && name.size() > kDownloadStagingPrefix.size();
}

// Removes the entries of `dir` that `ours` names and no living owner holds;
// gives their names, sorted.
template <class Ours>
std::vector<std::string> remove_from(const fs::path& dir, Ours ours) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return removed;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (ours(name) && remove_abandoned(entry.path())) removed.push_back(name);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace

bool is_interrupted_update_name(std::string_view name, std::string_view binary_name) {
  if (staging_name(name, kInstallStagingPrefix) || staging_name(name, kWebUiPreparedPrefix)) return true;
  if (download_name(name)) return true;
  if (name == "update-watchdog.new") return true;
  const std::string new_binary = fs::path(std::string(binary_name)).replace_extension("new").string();
  return !binary_name.empty() && name == new_binary;
}

bool is_interrupted_update_temporary(std::string_view name) {
  return staging_name(name, kBundleStagingPrefix) || download_name(name);
}

std::vector<std::string> remove_interrupted_update_files(const Installation& installation) {
  const auto dir = executable_dir(installation);
  if (!dir) return {};
  const std::string binary_name = installed_binary_path(installation).filename().string();
  return remove_from(*dir,
                     [&](std::string_view name) { return is_interrupted_update_name(name, binary_name); });
}

std::vector<std::string> remove_interrupted_update_temporaries(const Installation& installation) {
  if (installation.temp_dir.empty()) return {};
  return remove_from(installation.temp_dir, is_interrupted_update_temporary);
}

}  // namespace corvane::updater
