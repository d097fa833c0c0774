/*
 * Loads a Config from a path and holds the checks on a raw configuration document. Config::load
 * reads the document, converts it and then resets verbose log levels. config_document_rules works
 * on the document before conversion and may change it through the legacy migrations.
 */
#include "config/loading.hpp"

#include <string>

#include "config/io/load.hpp"
#include "config/legacy_settings.hpp"
#include "config/model.hpp"
#include "core/ascii_text.hpp"
#include "core/unicode_space.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kInfo = "INFO";

bool supported_schema_version(const DocValue& document) {
  const DocValue* v = document.find("schema_version");
  if (!v) return true;  // an absent version counts as 0
  // Only an unsigned 0 or 1 passes; a version held as text or as a float is refused.
  return v->kind() == DocValue::Kind::U64 && v->as_u64() <= 1;
}

void reset_if_verbose(std::string& level) {
  if (is_verbose_log_level(level)) level = std::string(kInfo);
}

void reset_if_verbose(std::optional<std::string>& level) {
  if (level) reset_if_verbose(*level);
}

}  // namespace

AppResult<void> config_document_rules(DocValue& document) {
  if (!document.is_map()) return Err(AppError::config("Configuration must contain a mapping of settings"));
  // Checked before the legacy rules, so a document of an unsupported version is not migrated.
  if (!supported_schema_version(document))
    return Err(AppError::config("Unsupported configuration schema version"));
  return apply_legacy_settings_rules(document);
}

bool is_verbose_log_level(std::string_view level) {
  // Trimmed and upper-cased, so " debug " counts as verbose too.
  const std::string upper = ascii_upper(core::trim_unicode_space(level));
  return upper == "TRACE" || upper == "DEBUG";
}

void Config::reset_verbose_log_levels() {
  reset_if_verbose(logging.level);
  reset_if_verbose(logging.console_level);
  reset_if_verbose(logging.file_level);
  reset_if_verbose(logging.web_level);
}

AppResult<std::optional<Config>> Config::load(const std::filesystem::path& path) {
  auto document = load_config_value(path);
  if (!document) return Err(std::move(document).error());
  // No document is a success with an empty optional, which callers must tell apart from an error.
  if (!*document) return std::optional<Config>();
  auto config = from_yaml_value(**document);
  if (!config) {
    return Err(AppError::serialization("invalid configuration payload: " + config.error().to_string()));
  }
  config->reset_verbose_log_levels();
  return std::optional<Config>(std::move(*config));
}

}  // namespace corvane::config
