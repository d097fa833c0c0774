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

// Whether `next` reaches another charger than `in_force`: another
// integration or any of its settings, another Modbus address, port, socket
// or station, or another register map.
bool charger_connection_changes(const config::Config& in_force, const config::Config& next);

// The charger that `config` names, for log lines: its family's label and
// where it is reached ("go-e local HTTP at http://192.168.1.20", "Zaptec
// Go/Go 2/Pro cloud, charger <id>").
std::string charger_name(const config::Config& config);

// Under the driver lock: ends the running session (recorded in the history
// like any ended session), voids every write permit prepared for the
// charger in force, asks its adapter to hand the charger back and drops
// the adapter. A charger that cannot be reached is logged at WARN and the
// caller goes on; the wait is bounded by the adapter's own time limits.
// Without an adapter only the session ends.
boost::asio::awaitable<void> let_go_of_charger(DriverRuntime& rt);

}  // namespace corvane::driver
