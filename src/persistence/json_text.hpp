// Generic JSON values in the text of the service's own files: the pretty
// layout of core/json_writer.hpp.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace corvane::persistence {

// Writes a generic value; object keys come in the order the value holds
// them. A binary value fails the writer.
void write_json(JsonWriter& w, const nlohmann::json& v);
void write_json(JsonWriter& w, const nlohmann::ordered_json& v);

// A generic value as pretty text.
AppResult<std::string> json_pretty_text(const nlohmann::json& value);

}  // namespace corvane::persistence
