// Charging-session accounting, the last step of a complete poll before its
// end: vehicle connection and autostart, the charger's raw status text,
// opening and closing sessions with their energy, power, PV share and cost,
// the session history, the measurements the snapshot shows, and the
// diagnostic and status lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "driver/control_codes.hpp"
#include "ports/charger.hpp"
#include "session/session_types.hpp"

namespace corvane::driver {

struct DriverRuntime;

// The step durations the poll measured before the accounting.
struct PollDurations {
  std::uint64_t pv_excess_ms = 0;
  std::uint64_t compute_effective_ms = 0;
  std::optional<std::uint64_t> write_current_ms;
};

// Runs on the locked runtime; awaits only apply_start_stop when autostart
// fires. The poll cycle ends the poll afterwards.
boost::asio::awaitable<void> account_charging_session(DriverRuntime& rt, EvcsStatus evcs_status,
                                                      const ports::ChargerTelemetry& telemetry,
                                                      float applied_current, PollDurations durations);

// Closes the open session (if any) as a vehicle that leaves does: it ends
// at `utc` with the meter at `end_energy_kwh`; an empty session is
// discarded, any other becomes the last session and goes to the history.
void end_charging_session(DriverRuntime& rt, double end_energy_kwh, ports::UtcTime utc);

// Offers an ended session to the history; a change of the list is offered
// to the "sessions.json" lane (written when the poll has let go of the lock).
void record_completed_session(DriverRuntime& rt, const session::ChargingSession& session);

// A random version-4 UUID, lower-case and hyphenated.
std::string new_session_id();

}  // namespace corvane::driver
