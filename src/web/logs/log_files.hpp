// The reading side of the log files that the rolling log writer keeps: where
// the log lives, which file is being written now, a bounded window of it,
// and the form of a path shown in the support bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace corvane::web::logs {

// The most of one log file read into memory.
inline constexpr std::uint64_t kLogReadWindow = 4'194'304;
// What a reader that goes through the window a block of lines at a time
// takes in one step.
inline constexpr std::size_t kLogBlock = 65'536;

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

// The same window of a file, opened once and read whole, or a block of
// lines at a time by a reader that never holds it whole. Blocks: run on
// the blocking pool.
class LogWindowReader {
 public:
  // Takes the file's size and opens it at the window's start; errors as
  // read_log_file_blocking's.
  static AppResult<LogWindowReader> open(const std::filesystem::path& path, bool from_end,
                                         std::uint64_t window = kLogReadWindow);

  bool truncated() const { return truncated_; }
  std::int64_t modified() const { return modified_; }

  // The window whole, read into a buffer sized once.
  AppResult<std::string> read_all();
  // The window's bytes in order, handed to `each` in blocks of about
  // `block` bytes, each ending with a line end but the window's last (a
  // line longer than `block` comes whole in a block of its own). What was
  // handed on before a read failed stays handed on.
  AppResult<void> read_lines(std::size_t block, const std::function<void(std::string_view)>& each);
  // The same blocks one at a time: the next one, none once the window has
  // been read whole. Not to be mixed with read_lines' own calls.
  AppResult<std::optional<std::string>> next_lines(std::size_t block);

  // How many bytes at the window's end (a reader opened `from_end`), or at
  // its start, hold its last (first) `count` lines, as the window's size
  // was taken: from just after the line end before them, or up to the line
  // end of the last of them; the whole window when it holds no more. A line
  // end that closes the window does not start a line. Looked for `block`
  // bytes at a time, so that no more than a block is held meanwhile.
  AppResult<std::uint64_t> span_of_lines(std::uint64_t count, std::size_t block);
  // `bytes`, the part of the window read so far from its end (a reader
  // opened `from_end`) or from its start, grown by up to `more` bytes of
  // the window as its size was taken: put before them, or after them.
  // False once the window has been read whole (a file that shrank
  // meanwhile ends it where it ends). Not to be mixed with read_all and
  // read_lines.
  AppResult<bool> read_more(std::string& bytes, std::size_t more);

 private:
  LogWindowReader() = default;
  UniqueFd file_;
  std::uint64_t size_ = 0;
  std::uint64_t window_ = 0;
  bool from_end_ = false;
  bool truncated_ = false;
  std::int64_t modified_ = 0;
  // Where next_lines stands: what it read and has not handed on, how much
  // of that holds no line end, the window's bytes read, and whether it is
  // at the window's end.
  std::string pending_;
  std::size_t no_lf_before_ = 0;
  std::uint64_t taken_ = 0;
  bool lines_done_ = false;
};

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
