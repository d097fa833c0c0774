// The private-file writer: every file with credentials, keys,
// tokens or persistent state is replaced atomically through
// write_private_file, restricted to its owner and made durable before success
// is reported. Every failure is an AppError::Io. All calls block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/text.hpp"

namespace corvane {

// Writes `bytes` to `path` through a hidden temporary file
// ".{name}.{8 random letters or digits}.tmp" in the same directory, created
// exclusively and never through a link (mode 0600, fsync, rename, directory
// fsync). Concurrent writers of one path each have their own temporary file;
// temporaries of the same file left by a crash are removed by the next write
// that finds no other write running in the directory (writers hold a shared
// flock on the directory while they write). Missing parent directories are
// created with mode 0700 (before the umask). A relative path without a
// directory part is written in the current directory, which is then the
// directory that gets synced. On failure the temporary file is removed and,
// for every failure before the rename, the old content stays in place.
AppResult<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Removes from `dir` the temporary files of write_private_file that a process
// killed before its rename left behind (".{name}.{8 letters or digits}.tmp";
// entries of that form are removed, never followed), unless a write in the
// directory runs now (the same directory lock that the writes take). Best
// effort: a failure leaves the rest in place. Gives the number removed. For
// the start of a process that owns the directory, before it writes there.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

// Reads the file's status (so a missing file fails), then sets its permission
// bits to exactly `mode` (no umask applies).
AppResult<void> set_exact_mode(const std::filesystem::path& path, unsigned mode);
// The same with 0600.
AppResult<void> set_private_mode(const std::filesystem::path& path);

// Opens the directory for reading, fsyncs it (repeated while interrupted) and
// closes it. The empty path means the current directory.
AppResult<void> fsync_directory(const std::filesystem::path& dir);

// Creates `dir` and every missing ancestor, each with `mode` before the
// umask; an existing directory is not an error and keeps its mode. The empty
// path is accepted and creates nothing. Errors carry the system's text, for
// example "Not a directory (os error 20)". Shared with the data-directory code.
AppResult<void> create_dir_all(const std::filesystem::path& dir, unsigned mode);

// Test seam: the steps of write_private_file, in their order.
enum class PrivateWriteStep : std::uint8_t {
  CreateParent,   // create the parent directory
  OpenTemp,       // open the temporary file
  WriteTemp,      // write the bytes
  SyncTemp,       // fsync the temporary file
  RestrictTemp,   // set its mode to 0600
  Rename,         // move it into place
  RestrictFinal,  // set the final file's mode to 0600 (through the same descriptor)
  SyncDir,        // fsync the directory
};

// Fault injection for tests that prove what a failure or a crash at each
// step of a write leaves on disk. Production code never installs one.
class PrivateWriteFaults {
 public:
  virtual ~PrivateWriteFaults() = default;
  // Called before each step of every write. A non-zero errno value makes the
  // step fail as if its system call had failed with it; the hook may also
  // throw to stop the process's work at that point, as a crash would.
  virtual int before_step(PrivateWriteStep step, const std::filesystem::path& path) = 0;
};

// Installs the hook for every later write of the process; nullptr removes
// it. For tests only; the hook must outlive its installation.
void set_private_write_faults(PrivateWriteFaults* faults) noexcept;

}  // namespace corvane
