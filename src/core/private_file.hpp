// The private-file writer: every file with credentials, keys,
// tokens or persistent state is replaced atomically through
// write_private_file, restricted to its owner and made durable before success
// is reported. Every failure is an AppError::Io. All calls block.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/text.hpp"

namespace corvane {

// Writes `bytes` to `path` through a hidden temporary file ".{name}.tmp" in the
// same directory (mode 0600, fsync, rename, directory fsync). Missing parent
// directories are created with mode 0700 (before the umask). A relative path
// without a directory part is written in the current directory, which is then
// the directory that gets synced. On failure the temporary file is removed and,
// for every failure before the rename, the old content stays in place.
AppResult<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Reads the file's status (so a missing file fails), then sets its permission
// bits to 0600.
AppResult<void> set_private_mode(const std::filesystem::path& path);

// Opens the directory for reading, fsyncs it (repeated while interrupted) and
// closes it. The empty path means the current directory.
AppResult<void> fsync_directory(const std::filesystem::path& dir);

// Creates `dir` and every missing ancestor, each with `mode` before the
// umask; an existing directory is not an error and keeps its mode. The empty
// path is accepted and creates nothing. Errors carry the system's text, for
// example "Not a directory (os error 20)". Shared with the data-directory code.
AppResult<void> create_dir_all(const std::filesystem::path& dir, unsigned mode);

}  // namespace corvane
