// Unique temporary directories of the updater: a name prefix and six random
// characters from A-Z, a-z and 0-9, removed with their content when the
// owner is released unless it was told to keep the directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace corvane::updater {

class StagingDir {
 public:
  // Creates `parent`/`prefix`XXXXXX with `mode` (before the file-creation
  // mask), drawing new characters while the name exists; after 65536
  // collisions "too many temporary files exist". Failures are AppError::Io.
  // A relative parent is taken relative to the current directory.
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
  explicit StagingDir(std::filesystem::path p) : path_(std::move(p)) {}
  void release() noexcept;

  std::filesystem::path path_;
  bool keep_ = false;
};

// Six characters from A-Z, a-z and 0-9 drawn from the system's random source.
std::string random_name_suffix();

}  // namespace corvane::updater
