/*
 * Turns raw 16-bit register words into pilot states, electrical readings, energy and text, with no
 * I/O and no shared state. Numeric values that are rejected come back as charger I/O errors, while
 * unusable text simply gives no value. Single and per-phase electrical readings pass through one
 * helper, so both get the same sign check and scaling.
 */
#include "charger_adapters/peblar_modbus/decode.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace corvane::charger_adapters::peblar {

namespace {

constexpr std::size_t kMaxTextBytes = 24;

// The sign bit of the 32-bit value sits in the high word, so testing that word is enough. Words 1
// and 34464 give 65536 + 34464 = 100000, which is 100.0 at a scale of 1000.
AppResult<double> pair_value(std::uint16_t high, std::uint16_t low, double scale) {
  if (static_cast<std::int16_t>(high) < 0) {
    return Err(peblar_error(ChargerIoClass::InvalidValue, "Negative Peblar electrical reading"));
  }
  const auto raw = (std::uint32_t{high} << 16) | low;
  return static_cast<double>(raw) / scale;
}

}  // namespace

AppError peblar_error(ChargerIoClass cls, std::string message) {
  return AppError::charger_io(ChargerIoError{cls, std::nullopt, std::move(message)});
}

AppResult<PilotState> decode_pilot_state(std::uint16_t word) {
  switch (word) {
    case 'A':
      return PilotState{"A", 0};
    case 'B':
      return PilotState{"B", 1};
    case 'C':
      return PilotState{"C", 2};
    default:
      return Err(peblar_error(ChargerIoClass::InvalidValue, fmt::format("Invalid Peblar status: {}", word)));
  }
}

AppResult<double> decode_electrical(std::span<const std::uint16_t> words, double scale) {
  if (words.size() != 2) {
    return Err(peblar_error(ChargerIoClass::InvalidResponse, "Incomplete Peblar electrical reading"));
  }
  return pair_value(words[0], words[1], scale);
}

AppResult<std::array<double, 3>> decode_phase_values(std::span<const std::uint16_t> words, double scale) {
  std::array<double, 3> values{};
  // Only whole pairs are read: three words fill L1 and leave L2 and L3 at 0, and words after the
  // sixth are ignored.
  for (std::size_t phase = 0; phase < values.size() && 2 * phase + 1 < words.size(); ++phase) {
    auto value = pair_value(words[2 * phase], words[2 * phase + 1], scale);
    if (!value) return Err(std::move(value).error());
    values[phase] = *value;
  }
  return values;
}

AppResult<double> decode_energy(std::span<const std::uint16_t> words) {
  if (words.size() != 4) {
    return Err(peblar_error(ChargerIoClass::InvalidResponse, "Incomplete Peblar energy reading"));
  }
  std::uint64_t wh = 0;
  // Words 0, 0, 1, 0 give 65536 Wh, returned as 65.536 kWh.
  for (auto w : words) wh = (wh << 16) | w;
  return static_cast<double>(wh) / 1000.0;
}

std::optional<std::string> decode_peblar_text(std::span<const std::uint16_t> words) {
  std::string text;
  for (auto word : words) {
    const char high = static_cast<char>(word >> 8);
    const char low = static_cast<char>(word & 0xFF);
    if (high == '\0' || text.size() >= kMaxTextBytes) break;
    text.push_back(high);
    if (low == '\0' || text.size() >= kMaxTextBytes) break;
    text.push_back(low);
  }
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace corvane::charger_adapters::peblar
