// The JSON side of the configuration document tree: a JSON value (the body
// of a configuration save) becomes a document tree for the readers, and the
// writers' number forms.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "config/io/doc_value.hpp"

namespace corvane::config {

// Objects keep the order the JSON value gives them (byte order for
// nlohmann::json); non-negative integers become unsigned, negative ones
// signed; floats that are not finite become null.
DocValue doc_from_json(const nlohmann::json& value);

// A document value as JSON (floats that are not finite as null).
nlohmann::json doc_to_json(const DocValue& value);

// A 32-bit float widened exactly to 64 bits (0.1f gives
// 0.10000000149011612); null when not finite.
nlohmann::json json_f32(float v);
// A 64-bit float; null when not finite.
nlohmann::json json_f64(double v);

}  // namespace corvane::config
