// The Peblar register values: the control-pilot letter, 32-bit electrical
// values, the 64-bit energy meter and the identity texts. Words are 16 bit,
// the most significant first; texts hold two bytes per register, high byte
// first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"

namespace corvane::charger_adapters::peblar {

// Scales of the electrical values: watts and volts as read, milliamperes to
// amperes.
inline constexpr double kUnitScale = 1.0;
inline constexpr double kMilliScale = 1000.0;

// A charger I/O error of `cls` without a code.
AppError peblar_error(ChargerIoClass cls, std::string message);

struct PilotState {
  std::string raw;         // "A", "B" or "C"
  std::uint32_t code = 0;  // 0, 1 or 2

  friend bool operator==(const PilotState&, const PilotState&) = default;
};

// 65 "A" -> 0, 66 "B" -> 1, 67 "C" -> 2; any other value fails with "Invalid
// Peblar status: {}" (InvalidValue).
AppResult<PilotState> decode_pilot_state(std::uint16_t word);

// Exactly two words ("Incomplete Peblar electrical reading", InvalidResponse)
// whose high word is not negative as a signed number ("Negative Peblar
// electrical reading", InvalidValue): high * 65536 + low, divided by `scale`.
AppResult<double> decode_electrical(std::span<const std::uint16_t> words, double scale);

// Pairs of words for L1, L2 and L3, each as decode_electrical; a phase
// without a pair is 0.
AppResult<std::array<double, 3>> decode_phase_values(std::span<const std::uint16_t> words, double scale);

// Exactly four words ("Incomplete Peblar energy reading", InvalidResponse):
// an unsigned 64-bit count of Wh, in kWh.
AppResult<double> decode_energy(std::span<const std::uint16_t> words);

// The text up to the first zero byte, at most 24 bytes; none when empty or
// not valid UTF-8.
std::optional<std::string> decode_peblar_text(std::span<const std::uint16_t> words);

}  // namespace corvane::charger_adapters::peblar
