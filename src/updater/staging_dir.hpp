// Unique temporary directories of the updater: a name prefix and six random
// characters from A-Z, a-z and 0-9, removed with their content when the
// owner is released unless it was told to keep the directory. Each is
// locked while its owner lives (an advisory lock on the directory), so that
// another process of the service that sweeps what an ended one left passes
// it by.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace corvane::updater {

// The name prefixes, each followed by six letters or digits. Beside the
// installed program: a package's extraction, and the prepared copy of its
// web interface (beside the web interface's folder). Beside the program,
// else in TMPDIR: a release's download. In TMPDIR: the package of an
// uploaded bundle once verified. The start-up sweep (leftovers.hpp) knows
// them by these names.
inline constexpr std::string_view kInstallStagingPrefix = "update-staging-";
inline constexpr std::string_view kWebUiPreparedPrefix = "webui-prepared-";
inline constexpr std::string_view kDownloadStagingPrefix = "corvane-download-";
inline constexpr std::string_view kBundleStagingPrefix = "corvane-verified-update-";

class StagingDir {
 public:
  // Creates `parent`/`prefix`XXXXXX with `mode` (before the file-creation
  // mask) and locks it, drawing new characters while the name exists (or a
  // sweep takes it away first); after 65536 collisions "too many temporary
  // files exist". Failures are AppError::Io. A relative parent is taken
  // relative to the current directory.
  static AppResult<StagingDir> create(const std::filesystem::path& parent, std::string_view prefix,
                                      unsigned mode = 0777);

  StagingDir(StagingDir&& o) noexcept;
  StagingDir& operator=(StagingDir&& o) noexcept;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir();

  const std::filesystem::path& path() const noexcept { return path_; }
  // The directory stays on disk when the owner is released.
  void keep() noexcept { keep_ = true; }

 private:
  StagingDir(std::filesystem::path p, UniqueFd lock) : path_(std::move(p)), lock_(std::move(lock)) {}
  void release() noexcept;

  std::filesystem::path path_;
  UniqueFd lock_;  // the directory, locked
  bool keep_ = false;
};

// Six characters from A-Z, a-z and 0-9 drawn from the system's random source.
std::string random_name_suffix();

// Whether `name` is `prefix` and six letters or digits.
bool staging_name(std::string_view name, std::string_view prefix);

// Removes what a process that ended left at `path`: a directory (with its
// content) or a regular file of this user, never through a symbolic link,
// unless a living owner holds the directory locked. True when it is gone.
// Blocks.
bool remove_abandoned(const std::filesystem::path& path);

}  // namespace corvane::updater
