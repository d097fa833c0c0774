/*
 * Serves reads by position from memory and from a spool file. SpoolFile::create opens the file,
 * append writes at size_ and moves it on, and read_at takes size_ as the end; both use positioned
 * calls, so neither depends on the descriptor's own offset. A SpoolFile owns its descriptor: a
 * move hands it on and leaves -1 behind, which the destructor skips.
 */
#include "core/byte_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace corvane {

namespace {

std::string os_error_text(int err) {
  return io_error_text(std::error_code(err, std::system_category()));
}

std::string hidden_random_name() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string name = ".corvane-spool-";
  for (int i = 0; i < 12; ++i) name += kChars[rd() % kChars.size()];
  return name;
}

}  // namespace

Result<std::size_t, std::string> MemoryBytes::read_at(std::uint64_t offset, char* buf,
                                                      std::size_t len) const {
  // Reading at or past the end gives 0 bytes, and the subtraction below cannot wrap.
  if (offset >= bytes_.size()) return std::size_t{0};
  const std::size_t n = std::min<std::uint64_t>(len, bytes_.size() - offset);
  std::memcpy(buf, bytes_.data() + offset, n);
  return n;
}

AppResult<SpoolFile> SpoolFile::create(const std::filesystem::path& dir) {
  const auto where = dir.empty() ? std::filesystem::path(".") : dir;
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return SpoolFile(fd);
  // EISDIR or EOPNOTSUPP: a kernel or file system without unnamed files.
  if (errno != EISDIR && errno != EOPNOTSUPP) return Err(last_os_error());
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto path = where / hidden_random_name();
    // O_EXCL makes the call fail with EEXIST when the name is taken, so an existing file is never
    // opened; another name is tried, up to 16 in all.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Err(last_os_error());
    ::unlink(path.c_str());
    return SpoolFile(fd);
  }
  return Err(AppError::io("too many temporary files exist"));
}

SpoolFile::SpoolFile(SpoolFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(std::exchange(o.size_, 0)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

AppResult<void> SpoolFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(last_os_error());
    // A write may take fewer bytes than asked, so the loop goes on from what was written. After an
    // error the bytes already written still count in size_.
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t, std::string> SpoolFile::read_at(std::uint64_t offset, char* buf, std::size_t len) const {
  std::size_t got = 0;
  while (got < len && offset + got < size_) {
    // Stops at size_: with size_ 10, offset 6 and len 8, want is 4.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len - got, size_ - offset - got));
    const ssize_t n = ::pread(fd_, buf + got, want, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace corvane
