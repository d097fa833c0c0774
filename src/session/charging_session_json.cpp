/*
 * Turns a charging session and its cost slices into JSON objects. Each key is always written: an
 * absent optional or a number that is not finite becomes null, so a reader cannot tell these two
 * apart. charging_session_json() nests the result of cost_slice_json() for each slice of the
 * breakdown.
 */
#include "session/charging_session_json.hpp"

#include <cmath>

#include "core/rfc3339.hpp"

namespace corvane::session {

namespace {

using nlohmann::json;

// JSON has no NaN or infinity; null is stored in the tree itself, not only in the dumped text.
json number(double v) {
  return std::isfinite(v) ? json(v) : json(nullptr);
}
json optional_number(const std::optional<double>& v) {
  return v ? number(*v) : json(nullptr);
}

json slice_map(const session::SliceEnergy& m) {
  // Starts as an object so that an empty map gives {} and not null.
  json out = json::object();
  for (const auto& [key, kwh] : m) out[key] = number(kwh);
  return out;
}

}  // namespace

json cost_slice_json(const session::CostSlice& c) {
  json out = json::object();
  out["starts_at"] = c.starts_at;
  out["ends_at"] = c.ends_at;
  out["energy_kwh"] = number(c.energy_kwh);
  out["price_eur_per_kwh"] = number(c.price_eur_per_kwh);
  out["cost_eur"] = number(c.cost_eur);
  out["price_source"] = c.price_source;
  return out;
}

json charging_session_json(const session::ChargingSession& s) {
  json out = json::object();
  out["id"] = s.id;
  out["start_time"] = core::format_utc_datetime(s.start_time);
  out["end_time"] = s.end_time ? json(core::format_utc_datetime(*s.end_time)) : json(nullptr);
  out["start_energy_kwh"] = number(s.start_energy_kwh);
  out["end_energy_kwh"] = optional_number(s.end_energy_kwh);
  out["energy_delivered_kwh"] = number(s.energy_delivered_kwh);
  out["peak_power_w"] = number(s.peak_power_w);
  out["average_power_w"] = number(s.average_power_w);
  out["cost"] = optional_number(s.cost);
  out["status"] = std::string(to_string(s.status));
  out["energy_by_slice_kwh"] = slice_map(s.energy_by_slice_kwh);
  out["pv_energy_by_slice_kwh"] = slice_map(s.pv_energy_by_slice_kwh);
  out["pv_energy_delivered_kwh"] = number(s.pv_energy_delivered_kwh);
  out["grid_energy_delivered_kwh"] = number(s.grid_energy_delivered_kwh);
  if (s.cost_breakdown) {
    // An empty breakdown gives [], which stays distinct from the null of a session without one.
    json slices = json::array();
    for (const auto& c : *s.cost_breakdown) slices.push_back(cost_slice_json(c));
    out["cost_breakdown"] = std::move(slices);
  } else {
    out["cost_breakdown"] = nullptr;
  }
  out["saved_cost"] = optional_number(s.saved_cost);
  out["energy_estimated"] = s.energy_estimated;
  return out;
}

}  // namespace corvane::session
