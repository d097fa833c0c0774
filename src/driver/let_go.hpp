// Letting go of a charger: what the driver does before a saved
// configuration removes or replaces the charger it controls, whichever road
// the save took (applied at run time or followed by a restart). The running
// charging session ends as it would when the vehicle leaves, and the
// charger is handed back to its own control instead of being left in a
// state that this service made (forced on, held at a current, paused).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"

namespace corvane::driver {

struct DriverRuntime;

// Whether `next` names another charger than `in_force`: another family,
// address, port, serial, account, Modbus socket or station, or register map
// (charger_adapters::same_charger). Settings that say how the same charger
// is signed in to or driven (user names, passwords, time limits, options)
// keep it.
bool charger_connection_changes(const config::Config& in_force, const config::Config& next);

// Whether the adapter for `next` differs from the one for `in_force` in any
// setting (charger_adapters::same_adapter_settings). True whenever
// charger_connection_changes is; where only this one is, the adapter is
// rebuilt for the same charger.
bool charger_settings_change(const config::Config& in_force, const config::Config& next);

// The charger that `config` names, for log lines: its family's label and
// where it is reached ("go-e local HTTP at http://192.168.1.20", "Zaptec
// Go/Go 2/Pro cloud, charger <id>").
std::string charger_name(const config::Config& config);

// Under the driver lock: ends the open charging session as a vehicle
// leaving would, where the last reading left the meter, and records it in
// the history. Nothing without an open session.
void end_open_session(DriverRuntime& rt);

// Under the driver lock: ends the running session (end_open_session),
// clears the write records (the next charger gets its first write at the
// next poll), voids every write permit prepared for the
// charger in force, asks its adapter to hand the charger back and drops
// the adapter. A charger that cannot be reached, or refuses, is logged at
// WARN and the caller goes on; the wait is bounded by the adapter's own time
// limits. Without an adapter only the session ends. What became of the
// session and the charger (handed back; refused, in the adapter's words; not
// reached now; never reached since it was set up) is kept in
// `DriverRuntime::charger_release` for the save's answer (left empty when no
// charger was set up and no session ran).
boost::asio::awaitable<void> let_go_of_charger(DriverRuntime& rt);

}  // namespace corvane::driver
