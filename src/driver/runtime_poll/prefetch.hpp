// The current decision of a poll: the current the charger should get now,
// for every charging mode, decided under the driver lock before the write
// is planned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::driver {

struct DriverRuntime;

// The home battery's state of charge as the poll hands it over: absent
// without a site reading, a percentage, or why there is none.
struct BatterySocInput {
  std::optional<double> percent;
  std::optional<std::string> error;  // "No current GX data"
};

struct PrefetchResult {
  float current = 0.0f;  // amperes; 0: do not charge
  // 0 the active schedule window's home-battery condition is met, 1 it is
  // not (the current is 0), 2 no such condition applies.
  std::uint8_t battery_gate = 2;
  std::uint64_t elapsed_ms = 0;
};

// Decides this poll's current. Stands in for the current decision until the
// Auto controller, the schedules, the overload protection and the phase
// targets are built: the GX watchdog runs; Manual charges with the smaller
// of the set current and the station maximum (within
// controls.max_set_current); Auto charges only under GX control, with the
// GX's current; Scheduled does not charge (its schedule counts as not
// allowing it now); a start blocked by the overload protection, a
// single-phase-only installation without a valid confirmation and a phase
// change settling give 0 A; the result is the effective charge current.
PrefetchResult prefetch_poll_inputs(DriverRuntime& rt, double unix_seconds, const BatterySocInput& soc,
                                    float set_current, float pv_excess_w);

// The phase indication of the driver state: 0 unknown, 1 one phase, 2 three
// phases, 3 switching between one and three phases.
std::uint8_t phase_mode_code(const DriverRuntime& rt);

}  // namespace corvane::driver
