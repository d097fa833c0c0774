#include "updater/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// The watchdog's backup, which an installation removes once the new watchdog
// is in place: a kill before that left it, and when it came before the new
// one was renamed into place, no watchdog at all; the backup is then the
// watchdog again. True when it was taken away.
bool settle_watchdog_backup(const fs::path& dir) {
  const fs::path backup = dir / "update-watchdog.old";
  const fs::path live = dir / "update-watchdog.sh";
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  struct stat live_st {};
  if (::lstat(live.c_str(), &live_st) != 0 && errno == ENOENT) {
    return std::rename(backup.c_str(), live.c_str()) == 0;
  }
  return remove_abandoned(backup);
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
  auto removed =
      remove_from(*dir, [&](std::string_view name) { return is_interrupted_update_name(name, binary_name); });
  if (settle_watchdog_backup(*dir)) {
    removed.push_back("update-watchdog.old");
    std::sort(removed.begin(), removed.end());
  }
  return removed;
}

std::vector<std::string> remove_interrupted_update_temporaries(const Installation& installation) {
  if (installation.temp_dir.empty()) return {};
  return remove_from(installation.temp_dir, is_interrupted_update_temporary);
}

}  // namespace corvane::updater
