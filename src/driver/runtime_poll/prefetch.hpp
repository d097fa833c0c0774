// The current decision of a poll: the current the charger should get now,
// for every charging mode, decided under the driver lock before the write
// is planned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ports/clock.hpp"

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

// Decides this poll's current, in this order: the GX watchdog, the
// overload restart window, the feed-in detection, the Auto controller (in
// Auto without GX control), the mode's current (Auto's or the GX's; the
// schedule's with its home-battery condition; Manual's), the overload start
// block, the three-phase restore after a charger reset, a pending phase
// change, the hold while a phase change settles, the effective charge
// current and the protection of Manual and Scheduled charging. `now` is the
// poll's instant: the phase switch and the EVCS status are decided at the
// same one. A switch is armed only with a vehicle connected, and while one
// is armed the current is 0 in every mode.
PrefetchResult prefetch_poll_inputs(DriverRuntime& rt, ports::MonoTime now, double unix_seconds,
                                    const BatterySocInput& soc, float set_current, float pv_excess_w);

// The phase indication of the driver state: 0 unknown, 1 one phase, 2 three
// phases, 3 switching between one and three phases.
std::uint8_t phase_mode_code(const DriverRuntime& rt);

}  // namespace corvane::driver
