/*
 * Turns a SessionView into JSON, with an early return for the demo charger and otherwise a set of
 * members that depends on whether a session is running.
 */
#include "web/status/session_json.hpp"

#include <cmath>

#include "core/rfc3339.hpp"
#include "session/charging_session_json.hpp"

namespace corvane::web::status {

namespace {

using nlohmann::json;

// Leaves the key out for NaN and infinity too, which nlohmann's dump would write as null.
void put_known(json& o, const char* key, std::optional<double> value) {
  if (value && std::isfinite(*value)) o[key] = *value;
}

}  // namespace

json session_json(const driver::SessionView& view) {
  json o = json::object();
  if (view.demo) {
    o["charging_time_sec"] = 0;
    o["cost"] = 0.0;
    o["energy_delivered_kwh"] = 0.0;
    o["saved_cost"] = 0.0;
    return o;
  }
  // A default json() is null, so both session keys are present even without a session.
  o["current_session"] = view.current ? session::charging_session_json(*view.current) : json();
  o["last_session"] = view.last ? session::charging_session_json(*view.last) : json();
  o["charging_time_sec"] = view.charging_time_s;
  o["price_source"] = view.price_source;
  // These come from the running session only; a finished one shows its totals in "last_session".
  if (const auto& s = view.current) {
    o["start_ts"] = core::format_utc_datetime(s->start_time);
    put_known(o, "energy_delivered_kwh", s->energy_delivered_kwh);
    put_known(o, "cost", s->cost);
    put_known(o, "pv_energy_delivered_kwh", s->pv_energy_delivered_kwh);
    put_known(o, "grid_energy_delivered_kwh", s->grid_energy_delivered_kwh);
    put_known(o, "saved_cost", s->saved_cost);
  }
  return o;
}

}  // namespace corvane::web::status
