#include "core/private_file.hpp"

#include "core/text.hpp"
#include "core/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane {

namespace {

// The text of the error that the I/O layer gives for a path with a NUL byte,
// at the first file operation that receives it.
AppError nul_byte_error() {
  return AppError::io("file name contained an unexpected NUL byte");
}

bool has_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

std::atomic<PrivateWriteFaults*> g_faults{nullptr};

// The errno value that the test hook injects before `step`; 0 without a hook.
int injected(PrivateWriteStep step, const std::filesystem::path& path) {
  PrivateWriteFaults* faults = g_faults.load(std::memory_order_acquire);
  return faults ? faults->before_step(step, path) : 0;
}

AppError os_error(int e) {
  return io_error_to_app_error(std::error_code(e, std::system_category()));
}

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

// Temporary files are named ".{name}.{8 letters or digits}.tmp".
constexpr size_t kTempTagLength = 8;
constexpr std::string_view kTempTagChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string temp_tag() {
  unsigned char random[kTempTagLength];
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // Without entropy yet (early boot) any distinct value will do: the
    // exclusive create below is what makes the name ours.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t v = counter.fetch_add(1) ^ static_cast<std::uint64_t>(::getpid()) << 40 ^
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& b : random) {
      b = static_cast<unsigned char>(v);
      v = v >> 8 | v << 56;
      v *= 0x9E3779B97F4A7C15ull;
    }
  }
  std::string tag;
  for (unsigned char b : random) tag += kTempTagChars[b % kTempTagChars.size()];
  return tag;
}

bool is_temp_tag(std::string_view s) {
  return s.size() == kTempTagLength && s.find_first_not_of(kTempTagChars) == std::string_view::npos;
}

// Whether `entry` is a temporary file of `name`: ours, or the fixed
// ".{name}.tmp" of earlier versions.
bool is_temporary_of(std::string_view entry, std::string_view name) {
  if (entry.size() < name.size() + 5 || entry[0] != '.' || !entry.ends_with(".tmp")) return false;
  if (entry.substr(1, name.size()) != name) return false;
  std::string_view middle = entry.substr(1 + name.size(), entry.size() - name.size() - 5);
  if (middle.empty()) return true;
  return middle[0] == '.' && is_temp_tag(middle.substr(1));
}

// Whether `entry` is a temporary file of any name in the current form.
bool is_tagged_temporary(std::string_view entry) {
  constexpr size_t kTail = 1 + kTempTagLength + 4;  // ".{tag}.tmp"
  if (entry.size() < 2 + kTail || entry[0] != '.' || !entry.ends_with(".tmp")) return false;
  const size_t dot = entry.size() - kTail;
  return entry[dot] == '.' && is_temp_tag(entry.substr(dot + 1, kTempTagLength));
}

// Takes a shared lock on the directory for the rest of the write, so that no
// other writer removes our temporary file as stale. When no other write in
// the directory runs (the exclusive lock is free), first removes the
// temporaries of `name` that a crash left behind; links among them are
// removed, never followed. Best effort: without locks the write goes on.
void hold_directory_and_sweep(int dir, const std::string& name) {
  int rc;
  do {
    rc = ::flock(dir, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* list = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr) {
      std::vector<std::string> stale;
      while (const dirent* e = ::readdir(list)) {
        if (is_temporary_of(e->d_name, name)) stale.emplace_back(e->d_name);
      }
      ::closedir(list);
      for (const auto& s : stale) ::unlinkat(dir, s.c_str(), 0);
    } else if (list_fd >= 0) {
      ::close(list_fd);
    }
  }
  do {
    rc = ::flock(dir, LOCK_SH);
  } while (rc != 0 && errno == EINTR);
}

// Creates ".{name}.{tag}.tmp" in `dir` exclusively (mode 0600, never through
// a link); gives its name and descriptor.
AppResult<std::pair<std::string, int>> create_temporary(int dir, const std::string& name) {
  for (int attempt = 0;; ++attempt) {
    std::string tmp = "." + name + "." + temp_tag() + ".tmp";
    int fd;
    do {
      fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::pair<std::string, int>(std::move(tmp), fd);
    if (errno != EEXIST || attempt >= 100) return Err(last_os_error());
  }
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& dir) {
  const std::string d = dir.empty() ? std::string(".") : dir.native();
  if (has_nul(d)) return 0;
  UniqueFd fd;
  do {
    fd.reset(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } while (fd.get() < 0 && errno == EINTR);
  if (fd.get() < 0) return 0;
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return 0;  // a write runs: its temporary file is in use
  int list_fd = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* list = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!list) {
    if (list_fd >= 0) ::close(list_fd);
    return 0;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(list)) {
    if (is_tagged_temporary(e->d_name)) stale.emplace_back(e->d_name);
  }
  ::closedir(list);
  std::size_t removed = 0;
  for (const auto& s : stale) {
    if (::unlinkat(fd.get(), s.c_str(), 0) == 0) ++removed;
  }
  return removed;  // closing the directory lets the lock go
}

AppResult<void> create_dir_all(const std::filesystem::path& dir, unsigned mode) {
  return mkdir_all(dir.native(), static_cast<mode_t>(mode));
}

AppResult<void> set_exact_mode(const std::filesystem::path& path, unsigned mode) {
  const std::string& p = path.native();
  if (has_nul(p)) return Err(nul_byte_error());
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Err(last_os_error());
  int rc;
  do {
    rc = ::chmod(p.c_str(), static_cast<mode_t>(mode));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Err(last_os_error());
  return {};
}

AppResult<void> set_private_mode(const std::filesystem::path& path) { return set_exact_mode(path, 0600); }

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

  // The parent directory.
  auto parts = split(p);
  if (!parts) {
    return Err(
        AppError::io(fmt::format("Sensitive file path has no parent directory: {}", path_display(path))));
  }

  // Create it (and missing ancestors) private; "" creates nothing.
  if (int e = injected(PrivateWriteStep::CreateParent, path)) return Err(os_error(e));
  if (auto r = mkdir_all(parts->dir, 0700); !r) return r;

  // The file name.
  if (parts->name == "." || parts->name == "..") {
    return Err(AppError::io(fmt::format("Sensitive file path has no file name: {}", path_display(path))));
  }
  if (has_nul(parts->name)) return Err(nul_byte_error());
  // The last component as the caller wrote it: a trailing separator still
  // makes the rename demand a directory.
  const std::string target = p.substr(parts->name_pos);

  // Every later step works relative to the directory, opened once.
  const std::string d = parts->dir.empty() ? std::string(".") : parts->dir;
  UniqueFd dir;
  do {
    dir.reset(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } while (dir.get() < 0 && errno == EINTR);
  if (dir.get() < 0) return Err(last_os_error());
  hold_directory_and_sweep(dir.get(), parts->name);

  std::string tmp;
  UniqueFd file;
  // Clean-up on failure: close the file if open, remove the temporary file,
  // ignore errors of both. `e` is built (errno read) before this runs.
  auto fail = [&](AppError e) -> AppResult<void> {
    file.reset();
    if (!tmp.empty()) ::unlinkat(dir.get(), tmp.c_str(), 0);
    return Err(std::move(e));
  };

  // Create a temporary file of our own, never through a link.
  if (int e = injected(PrivateWriteStep::OpenTemp, path)) return fail(os_error(e));
  if (auto r = create_temporary(dir.get(), parts->name); !r) {
    return fail(std::move(r).error());
  } else {
    tmp = std::move(r->first);
    file.reset(r->second);
  }

  // Write everything.
  if (int e = injected(PrivateWriteStep::WriteTemp, path)) return fail(os_error(e));
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(file.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return fail(AppError::io("failed to write whole buffer"));
    data += n;
    left -= static_cast<size_t>(n);
  }

  // fsync, repeated while interrupted.
  if (int e = injected(PrivateWriteStep::SyncTemp, path)) return fail(os_error(e));
  int rc;
  do {
    rc = ::fsync(file.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_os_error());

  // Restrict the temporary file (the umask may have left it narrower).
  if (int e = injected(PrivateWriteStep::RestrictTemp, path)) return fail(os_error(e));
  if (::fchmod(file.get(), 0600) != 0) return fail(last_os_error());

  // Move it into place.
  if (int e = injected(PrivateWriteStep::Rename, path)) return fail(os_error(e));
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), target.c_str()) != 0) return fail(last_os_error());
  tmp.clear();

  // Restrict the final file through the descriptor that still holds it. A
  // failure from here on is reported although the path already holds the
  // new content.
  if (int e = injected(PrivateWriteStep::RestrictFinal, path)) return fail(os_error(e));
  if (::fchmod(file.get(), 0600) != 0) return fail(last_os_error());
  // A failure to close is ignored.
  file.reset();

  // Make the directory entry durable.
  if (int e = injected(PrivateWriteStep::SyncDir, path)) return fail(os_error(e));
  do {
    rc = ::fsync(dir.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_os_error());
  return {};
}

}  // namespace corvane
