// The members of the JSON objects the web API builds: `put` sets one member
// (replacing one of the same key) from a value of any of these types:
//
//   bool                      true / false
//   unsigned integers         as unsigned, signed integers as signed
//   float, double             the number, a 32-bit float widened to 64 bits
//                             first (6.1f is 6.099999904632568); null when
//                             not finite
//   text                      a string
//   config::PhaseMode         "three_phase", "single_phase",
//                             "single_or_three_phase"
//   std::optional of these    null when absent (std::nullopt too)
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/evcs_config.hpp"

namespace corvane::web {

// The JSON value of a member (see above). Constrained so that nothing is
// converted on the way: a text never becomes a bool.
template <class T>
requires std::same_as<T, bool> nlohmann::json json_value(T v) {
  return v;
}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) nlohmann::json json_value(T v) {
  return static_cast<std::uint64_t>(v);
}
template <std::signed_integral T>
nlohmann::json json_value(T v) {
  return static_cast<std::int64_t>(v);
}
template <std::floating_point T>
nlohmann::json json_value(T v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}
inline nlohmann::json json_value(std::string_view v) {
  return std::string(v);
}
nlohmann::json json_value(config::PhaseMode v);
inline nlohmann::json json_value(std::nullopt_t) {
  return nullptr;
}
template <class T>
nlohmann::json json_value(const std::optional<T>& v) {
  return v ? json_value(*v) : nlohmann::json(nullptr);
}

template <class T>
void put(nlohmann::json& object, std::string_view key, const T& value) {
  object[std::string(key)] = json_value(value);
}

}  // namespace corvane::web
