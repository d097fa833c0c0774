// Installing a verified release package beside the running program: the
// archive is extracted into a private staging directory, then the web
// interface, the update watchdog and last the program binary are swapped,
// each previous version kept as a backup until the later steps succeeded.
// All calls block; they run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "updater/signed_package.hpp"

namespace corvane::updater {

// Where an installation goes: the directory of the running executable and the
// installed program's path in it (normally "corvane").
struct InstallRoot {
  std::filesystem::path dir;
  std::filesystem::path binary;
};

// Serialises installations. An installation that ends by an exception while
// holding it breaks the lock: every later one is refused with "Previous
// update installation was interrupted" until the process restarts.
class InstallLock {
 public:
  std::mutex mutex;
  bool broken = false;  // guarded by mutex
};
// The lock of this process.
InstallLock& process_install_lock();

// Extracts the package and swaps web interface, watchdog and binary in
// `root`. The package's handle is duplicated, not consumed. Arming the
// rollback bookkeeping is left to the caller.
// The path of a package's archive entry by its components: "." dropped,
// names kept; none for a root or a ".." anywhere.
std::optional<std::string> normalise_entry_path(std::string_view path);
// Whether an entry (by its normalised path) is one the installer extracts:
// "corvane", "update-watchdog.sh", "webui" and what is inside it.
bool kept_entry(std::string_view path);

AppResult<void> install_update_package(const VerifiedPackage& package, const InstallRoot& root,
                                       InstallLock& lock = process_install_lock());

// Puts `staged` in place of `target`: ".new" beside it (rename, else copy),
// flushed and made 0755, the current target kept as ".old" (hard link, else
// copy, else a warning), then an atomic rename and a directory sync.
AppResult<void> install_staged_binary(const std::filesystem::path& target,
                                      const std::filesystem::path& staged);

// Copies a directory tree (contents and permission bits); symbolic links are
// followed. The first failure ends it with AppError::Io.
AppResult<void> copy_directory_tree(const std::filesystem::path& source,
                                    const std::filesystem::path& destination);

// After a failed web-interface or binary step: removes the live web interface
// and renames the backup (when given) back. Gives `error` unchanged, or a
// combined text naming what to restore or remove when that fails.
AppError restore_previous_web_ui(AppError error, const std::filesystem::path& live,
                                 const std::optional<std::filesystem::path>& backup);

// Test seam: every file-system step of an installation, in their order.
enum class InstallStep : std::uint8_t {
  CreateStaging,        // create "update-staging-XXXXXX"
  ExtractDirectory,     // create a directory of the package in staging
  ExtractFile,          // create a file of the package in staging
  ExtractWrite,         // write a block of that file
  WebUiBackup,          // rename "webui" to webui.old
  WebUiRename,          // rename the staged "webui" into place
  WebUiPrepare,         // create "webui-prepared-XXXXXX"
  WebUiCopy,            // copy the staged "webui" into it
  WebUiPreparedRename,  // rename the prepared copy to "webui"
  WebUiRestoreRemove,   // remove the new "webui" after a failure
  WebUiRestoreRename,   // rename webui.old back
  WatchdogBackup,       // rename "update-watchdog.sh" to update-watchdog.old
  WatchdogCopy,         // copy the staged script to update-watchdog.new
  WatchdogRename,       // rename update-watchdog.new into place
  WatchdogRestore,      // put update-watchdog.old back after a failure
  BinaryStage,          // rename the staged binary to corvane.new
  BinaryStageCopy,      // copy it there when the rename failed
  BinarySync,           // fsync corvane.new
  BinaryMode,           // make it 0755
  BinaryBackupLink,     // hard-link the current binary to corvane.old
  BinaryBackupCopy,     // copy it there when linking failed
  BinaryRename,         // rename corvane.new over the binary
  SyncDirectory,        // fsync the installation directory
  RemoveBackups,        // remove update-watchdog.old and webui.old after success
};

// Fault injection for tests of what a failure or a crash at each step leaves
// on disk. Production code never installs one.
class InstallFaults {
 public:
  virtual ~InstallFaults() = default;
  // Called before each step. A non-zero errno value makes the step fail as if
  // its system call had failed with it; the hook may also throw to stop the
  // installation at that point, as a crash would.
  virtual int before_step(InstallStep step, const std::filesystem::path& path) = 0;
};

// Installs the hook for every later installation; nullptr removes it. For
// tests only; the hook must outlive its installation.
void set_install_faults(InstallFaults* faults) noexcept;

}  // namespace corvane::updater
