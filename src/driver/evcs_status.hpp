// The EVCS status the driver reports to the GX (register 5015 and the
// snapshot's `status`): derived once per poll from the charger's own status
// reading, the driver's decisions and a few timers. It also keeps the
// charged detection of a connected vehicle. A status reading that is none
// of the EVCS statuses (a charger fault number) passes through unchanged.
#pragma once

#include <chrono>
#include <cstdint>

#include "driver/control_codes.hpp"
#include "ports/clock.hpp"

namespace corvane::driver {

struct DriverRuntime;

// How long an operator stop keeps reporting charging while the charger
// still charges.
inline constexpr std::chrono::seconds kChargingHold{30};
// A vehicle that stays connected this long with charging allowed and a
// current applied, without ever charging, counts as charged.
inline constexpr std::chrono::seconds kChargedAfter{120};

// This poll's EVCS status at the poll's instant `now`. `status_present`/
// `status_reading` are the telemetry's status reading, `awaiting_rfid` its
// RFID flag, `battery_gate` the current decision's home-battery gate (0 met,
// 1 not met, 2 none). A phase switch in progress shows as switching while a
// vehicle is connected. Updates the hold and the charged detection.
EvcsStatus evcs_status_code(DriverRuntime& rt, ports::MonoTime now, bool status_present,
                            std::uint32_t status_reading, bool awaiting_rfid, std::uint8_t battery_gate);

// Auto (not under GX control), started, charging, within the start grace.
bool start_grace_active(const DriverRuntime& rt);

}  // namespace corvane::driver
