// The members a family writes into the connection part of a phase-switch
// binding (a compact JSON document).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json_writer.hpp"

namespace corvane::charger_adapters::binding {

inline void put(JsonWriter& w, std::string_view key, std::string_view text) {
  w.key(key);
  w.value_string(text);
}

inline void put(JsonWriter& w, std::string_view key, std::uint64_t n) {
  w.key(key);
  w.value_uint(n);
}

}  // namespace corvane::charger_adapters::binding
