/*
 * Unpacks a verified package into a staging directory inside the install root, then swaps its
 * parts into place: web interface, watchdog script and, last, the binary. install_update_package
 * holds the install lock throughout. If the binary step fails, the parts swapped before it are put
 * back from the backups made on the way, and those backups are deleted only once the binary is in
 * place. install_staged_binary does the last step and works on any staged file. Steps that touch
 * the disk can first ask injected(), through which registered hooks make them fail with a chosen
 * errno.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/private_file.hpp"
#include "core/text.hpp"
#include "logging/structured.hpp"
#include "updater/tar_reader.hpp"

namespace corvane::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBlock = 8192;

// Null means no injection. The pointer is not owned, so the hooks must outlive their registration.
std::atomic<InstallFaults*> g_install_faults{nullptr};

const logging::LogContext& updater_log() {
  static const logging::LogContext ctx{"updater", std::nullopt, std::nullopt, {}};
  return ctx;
}

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

// The injected errno of a step, 0 to go on.
int injected(InstallStep step, const fs::path& path) {
  // Pairs with the release store in set_install_faults, so what was written to the hooks before
  // registration is visible here.
  InstallFaults* faults = g_install_faults.load(std::memory_order_acquire);
  return faults ? faults->before_step(step, path) : 0;
}

std::error_code do_rename(InstallStep step, const fs::path& from, const fs::path& to) {
  if (int e = injected(step, from)) return errno_code(e);
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_code(errno);
  return {};
}

std::error_code do_remove_all(InstallStep step, const fs::path& path) {
  if (int e = injected(step, path)) return errno_code(e);
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

// Whether `path` exists (a dangling link counts); an error when that cannot
// be told.
Result<bool, std::error_code> path_exists(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  // A missing path can come back with an error code as well as the type not_found, and that is an
  // answer. Other errors, such as a denied search permission, are passed on; otherwise an
  // unreadable backup would be taken for an absent one.
  if (ec && st.type() != fs::file_type::not_found) return Err(ec);
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// A failed lookup gives a type other than regular and so false. With `follow` unset a symbolic
// link is not accepted, whatever it points to.
bool is_regular_file(const fs::path& path, bool follow) {
  std::error_code ec;
  return (follow ? fs::status(path, ec) : fs::symlink_status(path, ec)).type() == fs::file_type::regular;
}

bool is_plain_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

std::error_code write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    // A write may take less than asked: if 5000 of 8192 bytes are accepted, the loop goes on with
    // the remaining 3192.
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies a file's contents and permission bits (following links), creating
// or truncating the destination.
std::error_code copy_file(InstallStep step, const fs::path& from, const fs::path& to) {
  if (int e = injected(step, from)) return errno_code(e);
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return errno_code(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno_code(errno);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return errno_code(errno);
  char buf[kCopyBlock];
  while (true) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    if (n == 0) break;
    if (auto ec = write_all(out.get(), buf, static_cast<std::size_t>(n))) return ec;
  }
  // The mode given to open is narrowed by the umask and ignored for an existing file; 0755 under
  // umask 077 would create 0700. Setting the bits on the descriptor after the last write makes
  // them exact.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno_code(errno);
  return {};
}

AppError io(std::error_code ec) {
  return io_error_to_app_error(ec);
}

AppResult<void> extract_package(int fd, const fs::path& staging) {
  auto gz = gzip_stream(fd);
  TarReader tar(*gz, TarReader::Mode::Package);
  std::vector<char> buf(kCopyBlock);
  while (true) {
    auto next = tar.next();
    if (!next) return Err(AppError::update("Invalid archive entry: " + next.error()));
    if (!*next) return {};
    const TarEntry& entry = **next;
    auto path = normalise_entry_path(entry.path);
    // Joining an absolute path to `staging` would discard `staging`, and ".." would climb out of
    // it, so such a name ends the extraction instead of being skipped.
    if (!path) return Err(AppError::update("Archive contains unsafe path entry"));
    // Filtered before the type is looked at: a link under an unrelated name is ignored, while one
    // under a kept name fails the package below.
    if (!kept_entry(*path)) continue;
    const fs::path dest = staging / *path;
    if (entry.is_directory()) {
      if (int e = injected(InstallStep::ExtractDirectory, dest)) return Err(io(errno_code(e)));
      if (auto r = create_dir_all(dest, 0777); !r) return r;
      continue;
    }
    if (!entry.is_regular()) return Err(AppError::update("Archive contains unsupported entry type"));
    if (int e = injected(InstallStep::ExtractDirectory, dest.parent_path())) return Err(io(errno_code(e)));
    // An archive may list webui/app.js without an entry for webui itself, so parents are created
    // on demand.
    if (auto r = create_dir_all(dest.parent_path(), 0777); !r) return r;
    if (int e = injected(InstallStep::ExtractFile, dest)) return Err(io(errno_code(e)));
    // The mode recorded in the archive is not applied; the binary gets its execute bits later in
    // install_staged_binary.
    UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.valid()) return Err(last_os_error());
    auto failed = [&](const std::string& why) {
      return Err(AppError::update(fmt::format("Failed to extract {}: {}", *path, why)));
    };
    while (true) {
      auto n = tar.read_data(buf.data(), buf.size());
      if (!n) return failed(n.error());
      if (*n == 0) break;
      std::error_code ec;
      if (int e = injected(InstallStep::ExtractWrite, dest)) ec = errno_code(e);
      if (!ec) ec = write_all(out.get(), buf.data(), *n);
      if (ec) return failed(io_error_text(ec));
    }
  }
}

// The web-interface step; `backup_made` tells the caller whether webui.old
// now holds the previous web interface.
AppResult<void> swap_web_ui(const fs::path& staged, const fs::path& live, const fs::path& backup,
                            bool& backup_made) {
  auto backup_exists = path_exists(backup);
  if (!backup_exists) return Err(io(backup_exists.error()));
  // An existing backup may be the only intact copy, left by a restore that failed, so the swap
  // stops before it touches the live directory.
  if (*backup_exists) {
    return Err(AppError::update(fmt::format(
        "Previous web UI backup exists at {}. Recover or remove that backup before retrying; it has not "
        "been overwritten.",
        path_display(backup))));
  }
  auto live_exists = path_exists(live);
  if (!live_exists) return Err(io(live_exists.error()));
  if (*live_exists) {
    if (auto ec = do_rename(InstallStep::WebUiBackup, live, backup)) return Err(io(ec));
    // From here until a later rename succeeds there is no live web interface. The flag makes a
    // failure bring the backup back, where otherwise only the incomplete directory is removed.
    backup_made = true;
  }
  // Directory renames can fail where file renames work, for instance with EXDEV on overlay file
  // systems, hence the copying fallback below.
  const auto rename_error = do_rename(InstallStep::WebUiRename, staged, live);
  if (!rename_error) return {};

  logging::log_warn(updater_log(),
                    fmt::format("Directory rename failed: {}. Preparing a complete copy before "
                                "installation.",
                                io_error_text(rename_error)));
  const std::optional<fs::path> restore_from = backup_made ? std::optional<fs::path>(backup) : std::nullopt;
  const fs::path parent = live.parent_path();
  if (parent.empty()) {
    return Err(
        restore_previous_web_ui(AppError::update("Web UI directory has no parent"), live, restore_from));
  }
  // The copy is made in a sibling directory and renamed when complete, so `live` never shows half
  // a tree. The lambda's scope also ends the prepared directory's life before any restore begins.
  auto copied = [&]() -> AppResult<void> {
    if (int e = injected(InstallStep::WebUiPrepare, parent)) return Err(io(errno_code(e)));
    auto prepared = StagingDir::create(parent, kWebUiPreparedPrefix);
    if (!prepared) return Err(std::move(prepared).error());
    if (int e = injected(InstallStep::WebUiCopy, staged)) return Err(io(errno_code(e)));
    if (auto r = copy_directory_tree(staged, prepared->path()); !r) return r;
    if (auto ec = do_rename(InstallStep::WebUiPreparedRename, prepared->path(), live)) return Err(io(ec));
    return {};  // the prepared directory, renamed or not, goes with its owner
  }();
  if (!copied) return Err(restore_previous_web_ui(std::move(copied).error(), live, restore_from));
  return {};
}

// Holds the mutex for one installation and marks the lock broken if an exception leaves the scope,
// because the files may then be half swapped. Errors returned as values do not mark it.
class LockGuard {
 public:
  explicit LockGuard(InstallLock& lock)
      : lock_(lock), held_(lock.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~LockGuard() {
    // Compared with the count at construction, so a guard created while another exception is
    // already unwinding (1 then, 1 now) is not mistaken for a failure.
    if (std::uncaught_exceptions() > exceptions_) lock_.broken = true;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  InstallLock& lock_;
  std::unique_lock<std::mutex> held_;  // released after the destructor's body
  int exceptions_;
};

}  // namespace

// Drops empty and "." parts and refuses absolute paths and "..": "./webui//app.js" becomes
// "webui/app.js", "webui/" becomes "webui", "a/../b" gives none. "./" yields an empty string,
// which kept_entry then rejects.
std::optional<std::string> normalise_entry_path(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::string out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Expects a normalised path. The slash in the prefix matters: "webui/app.js" is kept,
// "webui2/app.js" is not.
bool kept_entry(std::string_view path) {
  return path == "corvane" || path == "update-watchdog.sh" || path == "webui" || path.starts_with("webui/");
}

// Serialises installations within this process only; another process has its own lock.
InstallLock& process_install_lock() {
  static InstallLock lock;
  return lock;
}

void set_install_faults(InstallFaults* faults) noexcept {
  g_install_faults.store(faults, std::memory_order_release);
}

// `destination` must already exist. Links are followed, so a linked directory arrives as a real
// one, and a failure leaves what was copied so far for the caller to clear.
AppResult<void> copy_directory_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return Err(io(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    const auto st = fs::status(from, ec);
    if (ec) return Err(io(ec));
    if (st.type() == fs::file_type::directory) {
      if (auto r = create_dir_all(to, 0777); !r) return r;
      if (auto r = copy_directory_tree(from, to); !r) return r;
    } else if (auto copy_error = copy_file(InstallStep::WebUiCopy, from, to)) {
      return Err(io(copy_error));
    }
  }
  // A failed increment turns the iterator into the end iterator and leaves its error in `ec`.
  // Without this test a partly read directory would pass as fully copied.
  if (ec) return Err(io(ec));
  return {};
}

// Gives back the original error when the restore works, so the real cause is reported; otherwise
// both failures are joined with a hint on what to do by hand. Without a backup it only removes
// what is at `live`.
AppError restore_previous_web_ui(AppError error, const fs::path& live,
                                 const std::optional<fs::path>& backup) {
  std::error_code failure;
  auto exists = path_exists(live);
  if (!exists) {
    failure = exists.error();
  } else if (*exists) {
    failure = do_remove_all(InstallStep::WebUiRestoreRemove, live);
  }
  // Runs only after `live` is gone, since a directory cannot be renamed onto one that still has
  // entries.
  if (!failure && backup) failure = do_rename(InstallStep::WebUiRestoreRename, *backup, live);
  if (!failure) return error;
  const std::string hint =
      backup ? fmt::format(
                   "Original web UI retained at {}; restore it to {} before retrying. Do not delete the "
                   "backup.",
                   path_display(*backup), path_display(live))
             : fmt::format("Remove the incomplete web UI at {} before retrying.", path_display(live));
  return AppError::update(fmt::format("{}; could not restore the previous web UI: {}. {}", error.to_string(),
                                      io_error_text(failure), hint));
}

AppResult<void> install_staged_binary(const fs::path& target, const fs::path& staged) {
  // Both names lie beside the target, so the final rename stays within one directory: /opt/corvane
  // gives /opt/corvane.new and /opt/corvane.old. An existing extension is replaced, not extended.
  const fs::path new_path = fs::path(target).replace_extension("new");
  const fs::path backup = fs::path(target).replace_extension("old");
  logging::log_info(updater_log(),
                    fmt::format("Applying update: install={}, staging={}, backup={}", path_display(target),
                                path_display(staged), path_display(backup)));
  std::error_code ignored;
  fs::remove(new_path, ignored);
  if (auto rename_error = do_rename(InstallStep::BinaryStage, staged, new_path)) {
    logging::log_warn(updater_log(), fmt::format("Staging rename failed: {}. Falling back to copy.",
                                                 io_error_text(rename_error)));
    // Reached for instance when the staged file lies on another file system, as a download in the
    // temporary directory may; rename cannot cross that border.
    if (auto copy_error = copy_file(InstallStep::BinaryStageCopy, staged, new_path)) {
      fs::remove(new_path, ignored);
      return Err(AppError::update(fmt::format("Failed to stage update: {}; copy fallback failed: {}",
                                              io_error_text(rename_error), io_error_text(copy_error))));
    }
    fs::remove(staged, ignored);
  }

  const auto prepare_error = [&]() -> std::error_code {
    UniqueFd fd(::open(new_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno_code(errno);
    if (int e = injected(InstallStep::BinarySync, new_path)) return errno_code(e);
    // The contents must be on disk before the rename below; otherwise a power loss could leave the
    // program's name on an incomplete file.
    while (::fsync(fd.get()) != 0) {
      if (errno != EINTR) return errno_code(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_code(errno);
    if (int e = injected(InstallStep::BinaryMode, new_path)) return errno_code(e);
    if (::fchmod(fd.get(), 0755) != 0) return errno_code(errno);
    return {};
  }();
  if (prepare_error) {
    fs::remove(new_path, ignored);
    return Err(AppError::update("Failed to prepare staged binary: " + io_error_text(prepare_error)));
  }

  // A leftover backup has to go first, because link fails when its destination exists.
  fs::remove(backup, ignored);
  if (auto target_exists = path_exists(target); target_exists && *target_exists) {
    std::error_code link_error;
    // A hard link gives the current binary a second name without ever taking the first away, so
    // the target exists throughout. Copying covers file systems without hard links, and if both
    // fail the update goes on without a backup.
    if (int e = injected(InstallStep::BinaryBackupLink, target)) {
      link_error = errno_code(e);
    } else if (::link(target.c_str(), backup.c_str()) != 0) {
      link_error = errno_code(errno);
    }
    if (link_error) {
      if (auto copy_error = copy_file(InstallStep::BinaryBackupCopy, target, backup)) {
        logging::log_warn(
            updater_log(),
            fmt::format("Could not keep a backup of the current binary: link failed: {}; copy failed: {}",
                        io_error_text(link_error), io_error_text(copy_error)));
      }
    }
  }

  // Replaces the name in one step, while a running process keeps the old file's contents. Up to
  // this point a failure leaves the target as it was.
  if (auto ec = do_rename(InstallStep::BinaryRename, new_path, target)) {
    fs::remove(new_path, ignored);
    return Err(AppError::update("Failed to apply update: " + io_error_text(ec)));
  }
  // The rename is durable before the update is reported as done.
  const fs::path dir = target.parent_path();
  std::error_code sync_error;
  if (int e = injected(InstallStep::SyncDirectory, dir)) {
    sync_error = errno_code(e);
  } else if (auto r = fsync_directory(dir); !r) {
    sync_error = errno_code(EIO);
  }
  // Only logged, because the new binary is already in place: an error here would make
  // install_update_package put the old web interface back beside it.
  if (sync_error) {
    logging::log_warn(updater_log(),
                      fmt::format("Could not sync {}: {}", path_display(dir.empty() ? "." : dir),
                                  io_error_text(sync_error)));
  }
  logging::log_info(updater_log(), "Update applied via atomic rename");
  return {};
}

AppResult<void> install_update_package(const VerifiedPackage& package, const InstallRoot& root,
                                       InstallLock& lock) {
  // A duplicate can be closed here without closing the package's own descriptor. Both share one
  // file offset, so the seek to the start moves the package's position too.
  UniqueFd fd(::fcntl(package.file.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return Err(last_os_error());
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Err(last_os_error());

  LockGuard guard(lock);
  if (lock.broken) return Err(AppError::update("Previous update installation was interrupted"));

  if (int e = injected(InstallStep::CreateStaging, root.dir)) return Err(io(errno_code(e)));
  // Staged inside the root so that the later moves can be plain renames on the same file system.
  auto staging = StagingDir::create(root.dir, kInstallStagingPrefix);
  if (!staging) return Err(std::move(staging).error());
  if (auto r = extract_package(fd.get(), staging->path()); !r) return r;

  const fs::path staged_binary = staging->path() / "corvane";
  // Nothing live has been touched yet, so an incomplete package can still be refused without any
  // restore.
  if (!is_regular_file(staged_binary, false)) {
    return Err(AppError::update("Package missing 'corvane' binary after extraction"));
  }
  const fs::path staged_webui = staging->path() / "webui";
  const fs::path staged_watchdog = staging->path() / "update-watchdog.sh";
  const bool has_webui = is_plain_directory(staged_webui);
  const bool has_watchdog = is_regular_file(staged_watchdog, false);
  const fs::path live_watchdog = root.dir / "update-watchdog.sh";
  const bool watchdog_backup = has_watchdog && is_regular_file(live_watchdog, true);

  const fs::path live_webui = root.dir / "webui";
  const fs::path webui_backup = root.dir / "webui.old";
  bool webui_backup_made = false;
  if (has_webui) {
    if (auto r = swap_web_ui(staged_webui, live_webui, webui_backup, webui_backup_made); !r) return r;
  }
  const std::optional<fs::path> restore_from =
      webui_backup_made ? std::optional<fs::path>(webui_backup) : std::nullopt;

  const fs::path watchdog_old = root.dir / "update-watchdog.old";
  const fs::path watchdog_new = root.dir / "update-watchdog.new";
  // The result is dropped because the caller is already returning the error that led here. Without
  // a backup this does nothing.
  auto put_watchdog_back = [&] {
    if (watchdog_backup) (void)do_rename(InstallStep::WatchdogRestore, watchdog_old, live_watchdog);
  };
  if (has_watchdog) {
    if (watchdog_backup) {
      if (auto ec = do_rename(InstallStep::WatchdogBackup, live_watchdog, watchdog_old)) return Err(io(ec));
    }
    // Copied under a temporary name and then renamed, so the live script is never seen half
    // written.
    if (auto ec = copy_file(InstallStep::WatchdogCopy, staged_watchdog, watchdog_new)) {
      put_watchdog_back();
      return Err(io(ec));
    }
    if (auto ec = do_rename(InstallStep::WatchdogRename, watchdog_new, live_watchdog)) {
      put_watchdog_back();
      return Err(io(ec));
    }
  }

  if (auto r = install_staged_binary(root.binary, staged_binary); !r) {
    if (watchdog_backup) {
      std::error_code ignored;
      fs::remove(live_watchdog, ignored);
      put_watchdog_back();
    }
    // `restore_from` is empty when there was no earlier web interface; the new one is then just
    // removed.
    if (has_webui) return Err(restore_previous_web_ui(std::move(r).error(), live_webui, restore_from));
    return r;
  }

  // Failed clean-up does not fail the installation. A leftover script backup is overwritten by the
  // next rename, but a leftover webui.old stops the next update in swap_web_ui, hence the warning
  // for that one alone.
  if (watchdog_backup) (void)do_remove_all(InstallStep::RemoveBackups, watchdog_old);
  if (webui_backup_made) {
    if (auto ec = do_remove_all(InstallStep::RemoveBackups, webui_backup)) {
      logging::log_warn(updater_log(),
                        fmt::format("Update installed, but could not remove {}: {}. Remove this "
                                    "obsolete backup before the next update.",
                                    path_display(webui_backup), io_error_text(ec)));
    }
  }
  return {};
}

}  // namespace corvane::updater
