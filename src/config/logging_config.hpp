// The `logging` section of the configuration: levels, the log file and its
// rolling, the line format. Read by the logging set-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::config {

struct LoggingConfig {
  std::string level = "INFO";
  std::optional<std::string> console_level;
  std::optional<std::string> file_level;
  std::optional<std::string> web_level;
  std::optional<std::string> file;  // path of the log file, or a folder
  std::string format = "structured";
  std::uint32_t max_file_size_mb = 10;
  std::uint32_t backup_count = 5;
  bool console_output = true;
  bool json_format = false;

  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

}  // namespace corvane::config
