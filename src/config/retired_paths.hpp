#pragma once

#include <string_view>

namespace corvane::config {

// Where earlier releases kept a custom Alfen register map; a leftover one
// fails the Alfen checks and is never read.
inline constexpr std::string_view kRetiredAlfenDefinitionFile = "/data/chargers/alfen-eve.yaml";

}  // namespace corvane::config
