// The reading side of the log files that the rolling log writer keeps: where
// the log lives, which file is being written now, a bounded window of it,
// and the form of a path shown in the support bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace corvane::web::logs {

// The most of one log file read into memory.
inline constexpr std::uint64_t kLogReadWindow = 4'194'304;

// The configured `logging.file` trimmed, when it holds more than blanks;
// else `data_dir` joined with "corvane.log" (invalid UTF-8 replaced).
std::string log_file_path(const std::optional<std::string>& configured,
                          const std::filesystem::path& data_dir);
// The same in the data directory of this process.
std::string log_file_path(const std::optional<std::string>& configured);

// The file of the log set (named as the writer names them, a regular file,
// never a symbolic link) with the latest modification time, the first
// listed on a tie; none when the directory cannot be read or holds none.
// Never fails; a listing that fails half-way keeps what it found.
std::optional<std::filesystem::path> find_latest_log_file_blocking(std::string_view log_path);
// The same, run on the blocking pool.
boost::asio::awaitable<std::optional<std::filesystem::path>> find_latest_log_file(std::string log_path);

struct LogWindow {
  std::string bytes;       // raw, not checked for UTF-8
  bool truncated = false;  // the file was larger than the window when its size was taken
  std::int64_t modified = 0;  // the file's modification time, Unix seconds
};

// Up to `window` bytes of the file: its start, or with `from_end` its end
// when it is larger. Errors are AppError::Io with the system's text.
AppResult<LogWindow> read_log_file_blocking(const std::filesystem::path& path, bool from_end,
                                            std::uint64_t window = kLogReadWindow);
// The same, run on the blocking pool.
boost::asio::awaitable<AppResult<LogWindow>> read_log_file(std::filesystem::path path, bool from_end);

// "<redacted-path>/" and the final name of the path; "<redacted-path>" when
// the path ends in the root, "." or ".."; empty for an empty or blank path.
std::string redact_log_path(std::string_view path);

// `text` with the folder of each of `log_paths` written as "<redacted-path>"
// wherever it stands as a path of its own or the start of one (the log's
// own lines name the file they are written to), so that it reads as
// redact_log_path shows the file. A folder that is the root or relative is
// left alone: it names no place of the owner's.
std::string redact_log_folders(std::string text, std::initializer_list<std::string_view> log_paths);

}  // namespace corvane::web::logs
