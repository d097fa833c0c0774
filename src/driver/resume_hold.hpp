// A charger that must not resume yet (ChargerPort::resume_not_before): the
// snapshot says until when and why, and while that keeps the current the
// driver decided on at 0, the status reason says so in the owner's words.
#pragma once

#include <optional>

#include "driver/snapshot.hpp"
#include "ports/clock.hpp"

namespace corvane::driver {

struct DriverRuntime;

// The charger's hold while it lasts at `now`, whether it keeps a current
// back or not (stopped, or a mode that asks for none); none otherwise.
std::optional<ChargingHold> charging_hold(const DriverRuntime& rt, ports::MonoTime now, ports::UtcTime utc);

// "Resuming at 19:36", "Peblar: resuming at 19:36 — its charger allows
// only 3 pauses in 10 minutes. …".
StatusReason charging_hold_reason(const ChargingHold& hold);

}  // namespace corvane::driver
