// The "session" object of the status document.
#pragma once

#include <nlohmann/json.hpp>

#include "driver/snapshot.hpp"

namespace corvane::web::status {

// The running and the last session ("current_session", "last_session": the
// session records or null), "charging_time_sec", "price_source" and, with a
// running session, its "start_ts" and those of its totals that are known
// ("energy_delivered_kwh", "cost", "pv_energy_delivered_kwh",
// "grid_energy_delivered_kwh", "saved_cost"). The demo charger's session
// has only "charging_time_sec", "energy_delivered_kwh", "cost" and
// "saved_cost", all 0.
nlohmann::json session_json(const driver::SessionView& view);

}  // namespace corvane::web::status
