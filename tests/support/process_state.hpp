// Guards that change process-wide state (umask, working directory) for one
// test and restore it, and a file-mode reader for permission checks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace corvane::testing {

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

class ChdirGuard {
 public:
  explicit ChdirGuard(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ChdirGuard() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ChdirGuard(const ChdirGuard&) = delete;
  ChdirGuard& operator=(const ChdirGuard&) = delete;

 private:
  std::filesystem::path old_;
};

// Permission bits of `p` (not following a final symlink); all ones when it
// cannot be examined.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

}  // namespace corvane::testing
