// The body of one driver tick. The main loop reads the charger and the site
// without the driver lock and hands the readings over; the cycle takes the
// lock, folds them into the driver state, runs the protections and the
// phase logic, decides the current, writes it (releasing the lock around
// the slow charger writes), accounts the charging session and ends the poll
// with a new snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "driver/neighbours.hpp"
#include "driver/state_types.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"

namespace corvane::driver {

struct DriverRuntime;

// What the main loop hands to the poll cycle.
struct PollInputs {
  std::uint64_t revision = 0;  // the counter's value when the tick started
  std::shared_ptr<const ports::RevisionCounter> revision_counter;
  DriverHandle driver;
  ports::MonoTime poll_start{};
  std::optional<ports::ChargerTelemetry> telemetry;  // none without an adapter
  std::optional<PollStepTimings> step_timings;       // the read durations of this tick
  std::optional<GxSiteSnapshot> site;
  std::optional<ports::ChargerIdentity> identity;  // only when read this tick
  ports::LinkHealth link_health = ports::LinkHealth::Unknown;
};

// Runs one poll. Drops its inputs unseen when the revision moved on while
// the main loop was reading. After the lock has been released around a
// charger write, a change of the revision by another holder abandons the
// rest of the cycle (the snapshot is still rebuilt and the poll counted);
// the cycle's own changes before the write never do. Every poll that
// reached the driver state ends in one place: the snapshot, the count, then
// the saves offered meanwhile (run_saves), without the lock.
boost::asio::awaitable<void> run_poll_cycle(PollInputs inputs);

// Stores the fault list (sorted, each code once) and logs a change: WARN
// "Charger reports a fault: [GroundFault, OverVoltage]" or INFO "Charger
// fault cleared".
void clear_charger_fault(DriverRuntime& rt, std::vector<std::uint8_t> codes);

// The name of a charger fault code ("GroundFault" ... "Other").
std::string_view charger_fault_name(std::uint8_t code);

// "{label} changed from \"{stored}\" to \"{new}\"" when both texts, trimmed,
// are present, not empty and differ.
std::optional<std::string> compare_identity_field(std::string_view label,
                                                  const std::optional<std::string>& stored,
                                                  const std::optional<std::string>& fresh);

// Whether the reading allows charger control: a status, and a phase count
// or, for chargers without phase read-back, fresh required groups.
bool telemetry_allows_control(const DriverRuntime& rt, const ports::ChargerTelemetry& telemetry);

// Complete per-phase readings, a status other than charging, and no current
// or power flowing.
bool charger_is_idle(const ports::ChargerTelemetry& telemetry);

}  // namespace corvane::driver
