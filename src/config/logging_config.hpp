// The `logging` section of the configuration: levels, the log file and its
// rolling, the line format. The logging set-up reads it as log_settings().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/io/doc_value.hpp"
#include "config/io/key_path.hpp"
#include "config/io/read_error.hpp"
#include "logging/settings.hpp"

namespace corvane::config {

class YamlNode;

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

  // The field number 0..9 of a key; 10 for any other key.
  static std::size_t field_from_key(std::string_view key);
  static ReadResult<LoggingConfig> from_yaml_value(const DocValue& value);
  static ReadResult<LoggingConfig> from_json_payload(const DocValue& value, KeyPath path = {});
  void to_json_entry(nlohmann::json& object) const;
  YamlNode write_yaml() const;
  // What the logging set-up reads of this section.
  logging::LogSettings log_settings() const;

  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

}  // namespace corvane::config
