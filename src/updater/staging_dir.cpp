/*
 * Creates uniquely named temporary directories, deletes them when their owner goes, and clears
 * away those left by owners that have ended. A lock on the directory links the two sides: create
 * takes it and the StagingDir holds it, while remove_abandoned tries for the same lock and backs
 * off when it is held. The kernel drops the lock when the owning process ends, so leftovers of a
 * crash become removable.
 */
#include "updater/staging_dir.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

namespace corvane::updater {

namespace {

constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kMaxAttempts = 65536;

}  // namespace

std::string random_name_suffix() {
  std::string out;
  while (out.size() < 6) {
    unsigned char buf[16];
    // If OpenSSL cannot supply random bytes, the system's random device fills the buffer instead.
    if (RAND_bytes(buf, sizeof buf) != 1) {
      std::random_device rd;
      for (auto& b : buf) b = static_cast<unsigned char>(rd());
    }
    for (unsigned char b : buf) {
      // 248 = 4 * 62: values above it would favour the first letters.
      if (b < 248 && out.size() < 6) out.push_back(kAlphanumeric[b % 62]);
    }
  }
  return out;
}

AppResult<StagingDir> StagingDir::create(const std::filesystem::path& parent, std::string_view prefix,
                                         unsigned mode) {
  std::filesystem::path base = parent;
  // The path is made absolute so that a later change of working directory cannot make release()
  // delete somewhere else.
  if (base.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Err(io_error_to_app_error(ec));
    base = cwd / base;
  }
  for (unsigned attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto candidate = base / (std::string(prefix) + random_name_suffix());
    // mkdir both tests and claims the name in one step; a name already taken costs one attempt and
    // a new suffix is drawn.
    if (::mkdir(candidate.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      return Err(last_os_error());
    }
    // A sweep that took the new directory before this lock (it is not yet
    // ours) removes it: another name then.
    UniqueFd lock(::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.valid() && errno == ENOENT) continue;
    if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    return StagingDir(std::move(candidate), std::move(lock));
  }
  return Err(AppError::io("too many temporary files exist"));
}

StagingDir::StagingDir(StagingDir&& o) noexcept
    : path_(std::move(o.path_)), lock_(std::move(o.lock_)), keep_(o.keep_) {
  // A moved-from path need not be empty, and a leftover value would make the source's destructor
  // delete the directory now owned here.
  o.path_.clear();
}

StagingDir& StagingDir::operator=(StagingDir&& o) noexcept {
  // Without this test, assigning an object to itself would release its own directory first.
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    lock_ = std::move(o.lock_);
    keep_ = o.keep_;
    o.path_.clear();
  }
  return *this;
}

StagingDir::~StagingDir() {
  release();
}

// The tree is removed while the lock is still held, so a sweep does not work on it at the same
// time. An empty path marks an object that owns nothing, which makes a second call harmless.
void StagingDir::release() noexcept {
  if (!path_.empty() && !keep_) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  path_.clear();
  lock_.reset();
}

bool staging_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  const auto rest = name.substr(prefix.size());
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return kAlphanumeric.find(c) != std::string_view::npos; });
}

bool remove_abandoned(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so a link is neither file nor directory here and is left
  // in place, as are entries of other users.
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  // Regular files are removed without trying a lock; only directories carry one.
  if (S_ISREG(st.st_mode)) return ::unlink(path.c_str()) == 0;
  if (!S_ISDIR(st.st_mode)) return false;
  const UniqueFd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.valid()) return false;
  // Held by its owner: in use.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

}  // namespace corvane::updater
