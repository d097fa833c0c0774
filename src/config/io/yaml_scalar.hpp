// How a plain (unquoted, untagged) YAML scalar is read: the YAML 1.2 core
// schema, applied by our own rules (never YAML 1.1, where yes, on and 0777
// mean something else). Shared by the YAML reader and by the writer, which
// quotes a text exactly when its plain form would read as another kind.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/io/doc_value.hpp"

namespace corvane::config {

enum class ScalarKind : std::uint8_t { Null, Bool, Int, Float, String };

struct ResolvedScalar {
  ScalarKind kind = ScalarKind::String;
  // The tree value: null, a boolean, a number or the text. An integer too
  // large for 64 bits becomes the nearest float; a float that is not finite
  // (.inf, -.inf, .nan, or a literal beyond the 64-bit range) becomes null.
  DocValue value;
  bool finite = true;  // false for a Float that is not finite
};

// null: "", "~", null, Null, NULL. bool: true, True, TRUE, false, False,
// FALSE. int: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+. float:
// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?\.(inf|Inf|INF),
// \.(nan|NaN|NAN). Anything else is a text.
ResolvedScalar resolve_plain_scalar(std::string_view text);

// Parses text of the core schema's float form (or a decimal integer) into a
// double; literals beyond the range give an infinity of their sign, tiny
// ones zero. False when the text is not of that form.
bool parse_core_float(std::string_view text, double& out);

}  // namespace corvane::config
