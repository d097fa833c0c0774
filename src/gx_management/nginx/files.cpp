/*
 * Holds the display texts of the route errors and the file steps by which a route is checked,
 * written and undone. A RouteFileRecord describes the state before a transaction, and
 * restore_route_files works back to it from whatever it finds on disk. The ownership check stands
 * before the site file is replaced or deleted there, so a file without the expected header is left
 * alone. The guard's destructor runs the same restore when a transaction ends while armed.
 */
#include "gx_management/nginx/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/error.hpp"
#include "logging/log.hpp"

namespace corvane::gx_management {

GxManagementError GxManagementError::io(std::error_code ec) {
  return GxManagementError(Kind::Io, io_error_text(ec));
}

std::string GxManagementError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "GX management filesystem operation failed: " + detail_;
    case Kind::Conflict:
      return "GX management route conflicts with an existing file or listener";
    case Kind::Unsupported:
      return "GX nginx layout is unsupported";
    case Kind::Command:
      return fmt::format("GX nginx {} failed or timed out", detail_);
    case Kind::Unreachable:
      return "GX management route did not become reachable after reload";
    case Kind::Rollback:
      return "GX management rollback failed; inspect nginx before retrying";
  }
  return {};
}

}  // namespace corvane::gx_management

namespace corvane::gx_management::nginx::files {

namespace {

// Call this directly after the failed call, since a later library call may change errno.
std::error_code last_errno() {
  return std::error_code(errno, std::generic_category());
}

GxManagementError io_errno() {
  return GxManagementError::io(last_errno());
}

// Reads a regular file of at most kMaxSiteBytes without following a link at
// its own name.
Result<std::string, std::error_code> read_small(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, even one put
  // there after the caller's lstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err(last_errno());
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      auto ec = last_errno();
      ::close(fd);
      return Err(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Stops once the limit is passed and returns the oversized text, which the caller recognises
    // by its length. With full 4096-byte reads this happens after the fourth, at 16384 bytes
    // against 16383.
    if (out.size() > kMaxSiteBytes) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

// The four-iterator form of std::equal also compares lengths, so "/a/b" differs from "/a/b/c". The
// comparison is purely textual: links and ".." are not resolved, and "/a/b/" differs from "/a/b"
// by its empty last component.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

GxResult<> owned_file_matches(const RouteFileRecord& record) {
  struct stat st {};
  if (::lstat(record.site_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err(io_errno());
  }
  // lstat does not follow links, so a symbolic link at site_path is a Conflict too, whatever it
  // points at.
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxSiteBytes)
    return Err(GxManagementError::conflict());
  auto bytes = read_small(record.site_path);
  if (!bytes) return Err(GxManagementError::io(bytes.error()));
  // The size is tested again because the file may have grown since lstat.
  if (bytes->size() > kMaxSiteBytes || !bytes->starts_with(record.ownership_header))
    return Err(GxManagementError::conflict());
  return {};
}

GxResult<> remove_route_link(const RouteFileRecord& record) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(record.link_path, ec);
  if (ec) {
    // A regular file or directory at link_path makes read_symlink fail with another error, which
    // becomes Conflict below.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return Err(GxManagementError::conflict());
  }
  if (!same_components(target, record.site_path)) return Err(GxManagementError::conflict());
  if (::unlink(record.link_path.c_str()) != 0) return Err(io_errno());
  return {};
}

GxResult<> write_file_via_temp(const std::filesystem::path& path, std::string_view bytes) {
  std::array<unsigned char, 16> uuid{};
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1)
    return Err(GxManagementError::io(std::make_error_code(std::errc::io_error)));
  // Sets the version 4 and variant bits of a random UUID: 0xab in byte 6 becomes 0x4b, and 0xff in
  // byte 8 becomes 0xbf.
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3f) | 0x80);
  std::string name = ".gx-management-";
  for (auto b : uuid) name += fmt::format("{:02x}", b);
  name += ".tmp";
  auto temp = path;
  // The temporary file stays in the target's directory, because rename is atomic only within one
  // file system.
  temp.replace_filename(name);

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(io_errno());
  // The error code is an argument, so errno has been read before close and unlink run here.
  auto fail = [&](std::error_code ec) -> GxResult<> {
    ::close(fd);
    ::unlink(temp.c_str());
    return Err(GxManagementError::io(ec));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_errno());
    }
    // write may take fewer bytes than offered; the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // The content is flushed before the rename, so that after a crash the final name does not stand
  // for data that had not reached the disk.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(last_errno());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_errno());
  ::close(fd);
  return {};
}

// After a failed first install (no previous content, no link) this removes the link and then the
// site file, so the link does not dangle in between. After a failed removal (both existed) it
// rewrites the old content and creates the link again. Files that are already as recorded do no
// harm, so it may run whether or not the changes were completed.
GxResult<> restore_route_files(const RouteFileRecord& record) {
  if (auto owned = owned_file_matches(record); !owned) return owned;
  if (!record.link_existed) {
    if (auto removed = remove_route_link(record); !removed) return removed;
  }
  if (!record.previous_content) {
    // Checked again right before the deletion, since the first check was made before the link was
    // handled.
    if (auto owned = owned_file_matches(record); !owned) return owned;
    if (::unlink(record.site_path.c_str()) != 0 && errno != ENOENT) return Err(io_errno());
  } else if (auto written = write_file_via_temp(record.site_path, *record.previous_content); !written) {
    return written;
  }
  if (record.link_existed) {
    struct stat st {};
    if (::lstat(record.link_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};
    if (::symlink(record.site_path.c_str(), record.link_path.c_str()) != 0) return Err(io_errno());
  }
  return {};
}

// A destructor cannot return the error, so the log is the one place where a failed restore shows.
// The guard keeps a reference, so the record must outlive it.
RouteTransactionGuard::~RouteTransactionGuard() {
  if (!armed_) return;
  if (auto restored = restore_route_files(record_); !restored) {
    LOG_ERROR("corvane::gx_management::nginx::files",
              "Interrupted GX route transaction could not restore its owned files",
              logging::text("error", restored.error().to_string()));
  }
}

}  // namespace corvane::gx_management::nginx::files
