#include "core/private_file.hpp"

#include "core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

namespace corvane {

namespace {

// The text of the error that the I/O layer gives for a path with a NUL byte,
// at the first file operation that receives it.
AppError nul_byte_error() { return AppError::io("file name contained an unexpected NUL byte"); }

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::atomic<PrivateWriteFaults*> g_faults{nullptr};

// The errno value that the test hook injects before `step`; 0 without a hook.
int injected(PrivateWriteStep step, const std::filesystem::path& path) {
  PrivateWriteFaults* faults = g_faults.load(std::memory_order_acquire);
  return faults ? faults->before_step(step, path) : 0;
}

AppError os_error(int e) { return io_error_to_app_error(std::error_code(e, std::system_category())); }

bool is_dir(const std::string& p) {
  if (p.empty() || has_nul(p)) return false;
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path taken apart into its parent directory and its last component.
// Trailing separators do not form a component ("a/b/" has the last component
// "b"); the parent keeps the caller's spelling without its trailing
// separators, "/" for a name directly under the root and "" for a single name.
struct Parts {
  std::string dir;
  std::string name;
  size_t name_pos = 0;  // offset of `name` in the original text
};

// Empty when the path has no parent: the empty path and the root ("/", "//").
std::optional<Parts> split(const std::string& p) {
  size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;
  Parts parts;
  size_t slash = p.rfind('/', end - 1);
  if (slash == std::string::npos) {
    parts.name_pos = 0;
    parts.name = p.substr(0, end);
    return parts;
  }
  parts.name_pos = slash + 1;
  parts.name = p.substr(slash + 1, end - slash - 1);
  size_t dend = slash;
  while (dend > 0 && p[dend - 1] == '/') --dend;
  parts.dir = dend == 0 ? std::string("/") : p.substr(0, dend);
  return parts;
}

AppResult<void> mkdir_all(const std::string& p, mode_t mode) {
  if (p.empty()) return {};
  if (has_nul(p)) return Err(nul_byte_error());
  if (::mkdir(p.c_str(), mode) == 0) return {};
  int e = errno;
  if (e != ENOENT) {
    if (is_dir(p)) return {};
    return Err(os_error(e));
  }
  auto parts = split(p);
  if (!parts) return Err(AppError::io("failed to create whole tree"));
  if (auto r = mkdir_all(parts->dir, mode); !r) return r;
  if (::mkdir(p.c_str(), mode) == 0) return {};
  e = errno;
  if (is_dir(p)) return {};
  return Err(os_error(e));
}

}  // namespace

AppResult<void> create_dir_all(const std::filesystem::path& dir, unsigned mode) {
  return mkdir_all(dir.native(), static_cast<mode_t>(mode));
}

AppResult<void> set_private_mode(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (has_nul(p)) return Err(nul_byte_error());
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Err(last_os_error());
  int rc;
  do {
    rc = ::chmod(p.c_str(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Err(last_os_error());
  return {};
}

AppResult<void> fsync_directory(const std::filesystem::path& dir) {
  // The empty path names the current directory (the parent of a single-name
  // relative path); opening "" itself would fail.
  const std::string d = dir.empty() ? std::string(".") : dir.native();
  if (has_nul(d)) return Err(nul_byte_error());
  int fd;
  do {
    fd = ::open(d.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(last_os_error());
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    AppError e = last_os_error();
    ::close(fd);
    return Err(std::move(e));
  }
  ::close(fd);
  return {};
}

void set_private_write_faults(PrivateWriteFaults* faults) noexcept {
  g_faults.store(faults, std::memory_order_release);
}

AppResult<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string& p = path.native();

  // 1. The parent directory.
  auto parts = split(p);
  if (!parts) {
    return Err(AppError::io(
        fmt::format("Sensitive file path has no parent directory: {}", path_display(path))));
  }

  // 2. Create it (and missing ancestors) private; "" creates nothing.
  if (int e = injected(PrivateWriteStep::CreateParent, path)) return Err(os_error(e));
  if (auto r = mkdir_all(parts->dir, 0700); !r) return r;

  // 3. The file name.
  if (parts->name == "." || parts->name == "..") {
    return Err(AppError::io(
        fmt::format("Sensitive file path has no file name: {}", path_display(path))));
  }

  // 4. The hidden temporary file next to it.
  const std::string tmp = p.substr(0, parts->name_pos) + "." + parts->name + ".tmp";

  int fd = -1;
  // Clean-up for steps 5 to 12: close the file if open, remove the temporary
  // file, ignore errors of both. `e` is built (errno read) before this runs.
  auto fail = [&](AppError e) -> AppResult<void> {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!has_nul(tmp)) ::unlink(tmp.c_str());
    return Err(std::move(e));
  };

  // 5. Open (create 0600 / truncate).
  if (has_nul(tmp)) return fail(nul_byte_error());
  if (int e = injected(PrivateWriteStep::OpenTemp, path)) return fail(os_error(e));
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_os_error());

  // 6. Write everything.
  if (int e = injected(PrivateWriteStep::WriteTemp, path)) return fail(os_error(e));
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return fail(AppError::io("failed to write whole buffer"));
    data += n;
    left -= static_cast<size_t>(n);
  }

  // 7. fsync, repeated while interrupted.
  if (int e = injected(PrivateWriteStep::SyncTemp, path)) return fail(os_error(e));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_os_error());

  // 8. Close; a failure to close is ignored.
  ::close(fd);
  fd = -1;

  // 9. Restrict the temporary file.
  if (int e = injected(PrivateWriteStep::RestrictTemp, path)) return fail(os_error(e));
  if (auto r = set_private_mode(tmp); !r) return fail(std::move(r).error());

  // 10. Move it into place.
  if (int e = injected(PrivateWriteStep::Rename, path)) return fail(os_error(e));
  if (::rename(tmp.c_str(), p.c_str()) != 0) return fail(last_os_error());

  // 11. Restrict the final file. A failure from here on is reported although
  // the path already holds the new content.
  if (int e = injected(PrivateWriteStep::RestrictFinal, path)) return fail(os_error(e));
  if (auto r = set_private_mode(path); !r) return fail(std::move(r).error());

  // 12. Make the directory entry durable; "" is the current directory.
  if (int e = injected(PrivateWriteStep::SyncDir, path)) return fail(os_error(e));
  if (auto r = fsync_directory(parts->dir); !r) return fail(std::move(r).error());

  // 13.
  return {};
}

}  // namespace corvane
