// JSON answers of peers read into values, never exceptions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace corvane::net {

// Parses a whole body; the error is the parser's text (no body content).
Result<nlohmann::json, std::string> parse_json(std::string_view body);

}  // namespace corvane::net
