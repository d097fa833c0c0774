#include "updater/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "updater/download.hpp"

namespace corvane::updater {

namespace fs = std::filesystem;

namespace {

bool alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// `prefix` and the six characters of random_name_suffix.
bool staging_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  const auto rest = name.substr(prefix.size());
  return std::all_of(rest.begin(), rest.end(), alphanumeric);
}

}  // namespace

bool is_interrupted_update_name(std::string_view name, std::string_view binary_name) {
  if (staging_name(name, "update-staging-") || staging_name(name, "webui-prepared-")) return true;
  if (name.starts_with(kDownloadStagingPrefix) && name.size() > kDownloadStagingPrefix.size()) return true;
  if (name == "update-watchdog.new") return true;
  const std::string new_binary = fs::path(std::string(binary_name)).replace_extension("new").string();
  return !binary_name.empty() && name == new_binary;
}

std::vector<std::string> remove_interrupted_update_files(const Installation& installation) {
  std::vector<std::string> removed;
  const auto dir = executable_dir(installation);
  if (!dir) return removed;
  const std::string binary_name = installed_binary_path(installation).filename().string();
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return removed;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!is_interrupted_update_name(name, binary_name)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    std::error_code gone;
    fs::remove_all(entry.path(), gone);
    if (!gone) removed.push_back(name);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace corvane::updater
