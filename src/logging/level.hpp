// Level names: parsing the configured and requested level texts, and telling
// the level of a written log line.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "logging/log.hpp"

namespace corvane::logging {

// Parses a level name: letter case is not significant, "WARNING" means WARN
// and "CRITICAL" means ERROR. White space is not trimmed: " info" is no level
// name (configured levels are trimmed when the configuration is tidied). Any
// other text is AppError::Config "Invalid log level: {}" with the name as
// given.
AppResult<Level> parse_log_level(std::string_view name);

// The level of one written log line (text or JSON form), or none. Colour
// escape sequences are ignored; the first of the JSON level members, then of
// the text level words (" INFO " with one blank on each side), that occurs
// anywhere in the line decides.
std::optional<Level> log_line_level(std::string_view line);

}  // namespace corvane::logging
