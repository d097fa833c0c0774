// The logging set-up: runs once per process, derives the levels from the
// `logging` settings and installs the outputs.
//
//   console  file mode with console_output, always in console-only mode;
//            the console level, fixed at set-up; standard output
//   file     file mode; the runtime log level; a bounded lossy queue to one
//            writer thread and the rolling log file
//   capture  always; the runtime log level; the log broadcast channel
//
// Console-only mode is chosen when CORVANE_DISABLE_FILE_LOG is present (the
// empty value too). NO_COLOR with a non-empty value turns colour codes off.
// CORVANE_LOG may hold filter directives (see filter.hpp); they govern the
// set-up's summary line only, since the set-up ends by installing the filter
// of the configured levels.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "logging/log.hpp"
#include "logging/settings.hpp"
#include "logging/subscriber.hpp"
#include "ports/clock.hpp"

namespace corvane::logging {

inline constexpr const char* kDisableFileLogEnv = "CORVANE_DISABLE_FILE_LOG";
inline constexpr const char* kNoColorEnv = "NO_COLOR";
inline constexpr std::size_t kLogFileQueueCapacity = 128000;

// What the set-up takes from the process; tests substitute their own. An
// empty member means the process's own (no variables for `env`).
struct LoggingEnvironment {
  // Raw bytes of an environment variable; nullopt when it is not set.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // The data directory, home of the default log path.
  std::function<std::filesystem::path()> data_dir;
  // Time stamps of lines and dates of log files.
  std::shared_ptr<const ports::Clock> clock;
  // Where the console output writes.
  std::shared_ptr<LineSink> console;

  // The process environment, the resolved data directory, the system clock
  // and standard output.
  static LoggingEnvironment system();
};

// The levels derived from the settings: `console`, `file` and `capture` fall
// back (console and file to base, capture to file) when their setting is
// absent or does not parse; `filter` is the more verbose of console and
// capture. Fails only when `logging.level` does not parse.
struct LogLevels {
  Level base, console, file, capture, filter;
};
AppResult<LogLevels> derive_log_levels(const LogSettings& settings);

// The one-time set-up; later calls do nothing. It returns nothing: when it
// fails, nothing is installed (no output at all for the rest of the process)
// and logging_init_failure() holds the display text of the error, which the
// caller turns into its start-up error.
void run_logging_init(const LogSettings& settings);
void run_logging_init(const LogSettings& settings, const LoggingEnvironment& environment);
std::optional<std::string> logging_init_failure();

// Replaces the global filter by the program's filter at the more verbose of
// the console level and `capture_level`. Does nothing before the set-up has
// installed its outputs.
void reload_log_filter(Level capture_level);

// Waits until the lines queued for the log file so far are written, at most
// `limit`; true when they were (or when there is no log file).
bool flush_log_file(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Undoes the set-up entirely (outputs, writer thread, once cell, failure
// text, console level, runtime level, task-failure hook) so that a test can
// run it again. Nothing else may log meanwhile.
void reset_logging_for_tests();

}  // namespace corvane::logging
