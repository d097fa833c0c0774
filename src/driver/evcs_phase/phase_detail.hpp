// What the parts of phase switching share inside the driver: the poll-based
// instants, the phase-count rules and the texts of debug output. Only the
// phase-switching sources include this.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"
#include "driver/runtime.hpp"

namespace corvane::driver::phase_detail {

// The smallest positive single-precision step: a current at or below it is
// no current.
inline constexpr float kCurrentEpsilon = std::numeric_limits<float>::epsilon();
// How long a switch waits for the charger to stop before it gives up.
inline constexpr std::chrono::seconds kStopWaitLimit{180};
// How long a failed idle check waits before the next one.
inline constexpr std::chrono::seconds kIdleCheckRetry{300};
inline constexpr std::string_view kDefaultGuidance =
    "Check whether the charger and installation support phase switching.";

// `from` plus one poll interval, at least 1 ms.
inline ports::MonoTime one_poll_after(const DriverRuntime& rt, ports::MonoTime from) {
  const auto interval = std::min<std::uint64_t>(rt.config.poll_interval_ms, std::uint64_t{1} << 40);
  return from + std::chrono::milliseconds(std::max<std::uint64_t>(interval, 1));
}

inline ports::MonoTime one_poll_from_now(const DriverRuntime& rt) {
  return one_poll_after(rt, rt.now());
}

// Two poll intervals from now, at least 1 ms, without overflow.
inline ports::MonoTime two_polls_from_now(const DriverRuntime& rt) {
  const auto interval = std::min<std::uint64_t>(rt.config.poll_interval_ms, std::uint64_t{1} << 40);
  return rt.now() + std::chrono::milliseconds(std::max<std::uint64_t>(2 * interval, 1));
}

inline ports::Duration switch_interval(const DriverRuntime& rt) {
  return std::chrono::seconds(rt.config.evcs.phase_switch.phase_switch_interval_s);
}

// Whole seconds passed since `since` reach `seconds`.
inline bool whole_seconds_passed(ports::MonoTime now, ports::MonoTime since, std::uint16_t seconds) {
  if (now < since) return seconds == 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count() >= seconds;
}

inline bool known_phases(std::uint8_t phases) {
  return phases == 1 || phases == 3;
}

// The count the charger is taken to use: the applied one when known, else
// the desired one.
inline std::uint8_t present_phases(const DriverRuntime& rt) {
  if (one_or_three(rt.applied_phases)) return to_count(rt.applied_phases);
  return rt.desired_phases < 3 ? 1 : 3;
}

inline bool changes_between_one_and_three(std::uint8_t from, std::uint8_t to) {
  return (from == 1 && to == 3) || (from == 3 && to == 1);
}

// "Some(3)" or "None".
inline std::string debug_count(const std::optional<std::uint8_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// "Some(\"text\")" or "None".
inline std::string debug_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_quoted(*v)) : std::string("None");
}

inline std::string_view error_detail(const ports::PhaseWriteReport& r) {
  if (r.write_error) return *r.write_error;
  if (r.readback_error) return *r.readback_error;
  return "no error detail";
}

}  // namespace corvane::driver::phase_detail
