// The `logging` section.
#include "config/io/sections.hpp"

namespace corvane::config {

// Binds the section's keys to LoggingConfig for reading and writing, and turns the loaded record
// into the settings the logging code takes. The general `level` is required, but the console, file
// and web levels are not, so a file may give `level` alone. The condition on `file` is checked on
// each write, so a record without a log file produces no empty entry.
const RecordSpec<LoggingConfig>& logging_config_spec() {
  static const RecordSpec<LoggingConfig> spec{
      .name = "LoggingConfig",
      .fields = {
          field("level", &LoggingConfig::level).require(),
          field("console_level", &LoggingConfig::console_level),
          field("file_level", &LoggingConfig::file_level),
          field("web_level", &LoggingConfig::web_level),
          // An unset log file leaves the key out of both written forms.
          field("file", &LoggingConfig::file).only_written_when([](const LoggingConfig& l) {
            return l.file.has_value();
          }),
          field("format", &LoggingConfig::format).require(),
          field("max_file_size_mb", &LoggingConfig::max_file_size_mb).require(),
          field("backup_count", &LoggingConfig::backup_count).require(),
          field("console_output", &LoggingConfig::console_output).require(),
          field("json_format", &LoggingConfig::json_format).require(),
      }};
  return spec;
}

std::size_t LoggingConfig::field_from_key(std::string_view key) {
  return logging_config_spec().field_from_key(key);
}

ReadResult<LoggingConfig> LoggingConfig::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, logging_config_spec());
}

ReadResult<LoggingConfig> LoggingConfig::from_json_payload(const DocValue& value, KeyPath path) {
  return read_record_json(value, std::move(path), logging_config_spec());
}

void LoggingConfig::to_json_entry(nlohmann::json& object) const {
  object["logging"] = record_to_json(*this, logging_config_spec());
}

YamlNode LoggingConfig::write_yaml() const {
  return record_to_yaml(*this, logging_config_spec());
}

// Copies the members one by one, so a new setting reaches the logger only when it is added here as
// well as to the spec. `format` is read and written with the section but is not passed on by this
// function. The per-output levels go over as they stand, with no fallback to `level` applied at
// this point.
logging::LogSettings LoggingConfig::log_settings() const {
  return {.level = level,
          .console_level = console_level,
          .file_level = file_level,
          .web_level = web_level,
          .file = file,
          .max_file_size_mb = max_file_size_mb,
          .backup_count = backup_count,
          .console_output = console_output,
          .json_format = json_format};
}

const Codec<LoggingConfig>& logging_config_codec() {
  static const auto codec = record_codec(logging_config_spec());
  return codec;
}

}  // namespace corvane::config
