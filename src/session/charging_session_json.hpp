// The JSON forms of the driver's session record, as the driver reports its
// running and its last ended session. Generic JSON values: written out, their
// keys come in ascending byte order. Numbers that are not finite are null.
#pragma once

#include <nlohmann/json.hpp>

#include "session/session_types.hpp"

namespace corvane::session {

// The sixteen keys from `id` to `saved_cost` and `energy_estimated` (whether
// the energy is summed from power readings); `end_time`, `end_energy_kwh`,
// `cost`, `saved_cost` and `cost_breakdown` are null when absent; `status`
// is the status name.
nlohmann::json charging_session_json(const session::ChargingSession& session);

// `starts_at`, `ends_at`, `energy_kwh`, `price_eur_per_kwh`, `cost_eur`,
// `price_source`.
nlohmann::json cost_slice_json(const session::CostSlice& slice);

}  // namespace corvane::session
