// A charger that must not resume yet (ChargerPort::resume_not_before), while
// that keeps the current the driver decided on at 0: the snapshot says until
// when and why, and the status reason says so in the owner's words.
#pragma once

#include <optional>

#include "driver/snapshot.hpp"
#include "ports/clock.hpp"

namespace corvane::driver {

struct DriverRuntime;

// The hold of the last poll, while it lasts at `now`; none otherwise.
std::optional<ChargingHold> charging_hold(const DriverRuntime& rt, ports::MonoTime now, ports::UtcTime utc);

// "Resuming at 19:36", "Peblar: resuming at 19:36 — its charger allows
// only 3 pauses in 10 minutes. …".
StatusReason charging_hold_reason(const ChargingHold& hold);

}  // namespace corvane::driver
