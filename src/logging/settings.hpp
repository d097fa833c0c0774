// What the logging set-up reads: the levels, the log file and its rolling,
// the console output and the line form. The configuration's `logging`
// section fills it (config::LoggingConfig::log_settings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::logging {

struct LogSettings {
  std::string level = "INFO";
  std::optional<std::string> console_level;
  std::optional<std::string> file_level;
  std::optional<std::string> web_level;
  std::optional<std::string> file;  // path of the log file, or a folder
  std::uint32_t max_file_size_mb = 10;
  std::uint32_t backup_count = 5;
  bool console_output = true;
  bool json_format = false;

  friend bool operator==(const LogSettings&, const LogSettings&) = default;
};

}  // namespace corvane::logging
