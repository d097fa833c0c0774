// The document-level rules of "config.yaml" and the level names that a
// loaded configuration must not keep.
#pragma once

#include <string_view>

#include "config/io/doc_value.hpp"
#include "core/error.hpp"

namespace corvane::config {

// The rules a configuration document passes before it is read into a
// Config, in this order: the root must be a mapping (AppError::Config
// "Configuration must contain a mapping of settings"); "schema_version",
// when present, must be the integer 0 or 1 (AppError::Config "Unsupported
// configuration schema version"); then the refusals of retired settings
// and the key migrations (legacy_settings.hpp).
AppResult<void> config_document_rules(DocValue& document);

// True for "TRACE" and "DEBUG", whatever the case of their ASCII letters
// and the white space around them.
bool is_verbose_log_level(std::string_view level);

}  // namespace corvane::config
