// RollingLogFile: the byte sink behind the log file. Each line goes to a file
// named after the current UTC date ("corvane.2024-05-01.log"); a further file
// of the same day is started when the current one would grow past the size
// threshold ("corvane.2024-05-01.1.log", ".2.log", ...); after each switch the
// oldest files beyond the number kept are deleted.
//
// Used by exactly one thread, the log-file writer; it needs no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ports/clock.hpp"

namespace corvane::logging {

// Where the log files go, derived from the log path: for a path whose last
// component is an ordinary name with a "." after its first character, the
// parent folder ("." when there is none), the name up to its last "." and the
// part after it; for any other path the path itself is the folder, with
// "corvane" and "log".
struct LogPathParts {
  std::filesystem::path folder;
  std::string prefix;
  std::string suffix;
};
LogPathParts split_log_path(std::string_view path);

// One file of the log set: prefix "." date ["." index] "." suffix.
struct LogFileEntry {
  std::string date;  // "2024-05-01"
  std::uint32_t index = 0;
  std::filesystem::path path;

  friend bool operator==(const LogFileEntry&, const LogFileEntry&) = default;
};

// Whether a directory entry belongs to the log set: a regular file (not a
// symbolic link) whose name is valid UTF-8 and has the form above, with a
// calendar date and an index of ASCII digits that fits 32 bits.
std::optional<LogFileEntry> log_file_entry(const std::filesystem::directory_entry& entry,
                                           std::string_view prefix, std::string_view suffix);
// The log set of `folder`, oldest first (date, then index, then path); empty
// when the folder cannot be read.
std::vector<LogFileEntry> scan_log_directory(const std::filesystem::path& folder, std::string_view prefix,
                                             std::string_view suffix);

class RollingLogFile {
 public:
  // `size_threshold` in bytes; `files_kept` 0 keeps every file.
  RollingLogFile(std::filesystem::path folder, std::string prefix, std::string suffix,
                 std::uint64_t size_threshold, std::uint64_t files_kept,
                 std::shared_ptr<const ports::Clock> clock);
  ~RollingLogFile();
  RollingLogFile(const RollingLogFile&) = delete;
  RollingLogFile& operator=(const RollingLogFile&) = delete;

  // Writes one whole line, switching files first when the date changed or the
  // line would take the current file past the threshold (an empty file takes
  // any line). Errors are AppError::Io.
  AppResult<void> write(std::string_view bytes);
  // Opens the file to continue for `date`: the highest index of that date, or
  // the next one when that file has reached the threshold.
  AppResult<void> open(const std::string& date);
  // Opens the file of `date` and `index`, then deletes the oldest files
  // beyond the number kept.
  AppResult<void> rotate(const std::string& date, std::uint32_t index);

  // The name of the file of `date` and `index` in the folder.
  std::filesystem::path file_path(std::string_view date, std::uint32_t index) const;
  // The open file, or an empty path.
  std::filesystem::path current_path() const;
  std::uint64_t current_size() const { return size_; }

 private:
  void prune(const std::filesystem::path& keep);

  std::filesystem::path folder_;
  std::string prefix_;
  std::string suffix_;
  std::uint64_t threshold_;
  std::uint64_t files_kept_;
  std::shared_ptr<const ports::Clock> clock_;

  std::optional<std::string> date_;  // set while a file is open
  std::uint32_t index_ = 0;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

}  // namespace corvane::logging
