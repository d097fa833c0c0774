/*
 * Answers with the driver's retained sessions, newest first, and totals over them. The handler
 * passes a callback to the driver access. That callback has sessions_view copy the records, sum
 * them and take the configured currency into a view owned by the coroutine. The JSON is built from
 * that copy after the read has ended. With no driver the untouched view is rendered: an empty
 * list, zero sums and null costs.
 */
#include "web/sessions/sessions.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/rfc3339.hpp"
#include "driver/access.hpp"
#include "web/http/json_response.hpp"

namespace corvane::web::sessions {

namespace {

using nlohmann::ordered_json;

// JSON has no form for NaN or infinity, so such a value goes out as null.
ordered_json number(double v) {
  return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr);
}

ordered_json optional_number(const std::optional<double>& v) {
  return v ? number(*v) : ordered_json(nullptr);
}

ordered_json session_json(const session::CompletedSessionRecord& r) {
  ordered_json o = ordered_json::object();
  o["id"] = r.id;
  o["start_time"] = core::format_utc_datetime(r.start_time);
  o["end_time"] = core::format_utc_datetime(r.end_time);
  o["energy_delivered_kwh"] = number(r.energy_delivered_kwh);
  o["pv_energy_delivered_kwh"] = number(r.pv_energy_delivered_kwh);
  o["grid_energy_delivered_kwh"] = number(r.grid_energy_delivered_kwh);
  o["cost"] = optional_number(r.cost);
  o["saved_cost"] = optional_number(r.saved_cost);
  o["peak_power_w"] = number(r.peak_power_w);
  o["average_power_w"] = number(r.average_power_w);
  o["price_source"] = r.price_source;
  o["energy_estimated"] = r.energy_estimated;
  return o;
}

// An absent value leaves the sum as it is, so the sum stays empty until a session has one. Absent,
// 2.0, absent, 3.0 gives 5.0, while absent values alone give null in the answer rather than a cost
// of 0.
void add_to(std::optional<double>& sum, const std::optional<double>& v) {
  if (v) sum = sum ? *sum + *v : *v;
}

}  // namespace

SessionsView sessions_view(const std::vector<session::CompletedSessionRecord>& retained,
                           std::string currency) {
  SessionsView view;
  // The reversal relies on the retained list being oldest first; start times are not compared
  // here.
  view.sessions.assign(retained.rbegin(), retained.rend());
  auto& t = view.totals;
  for (const auto& r : retained) {
    ++t.count;
    t.energy_kwh += r.energy_delivered_kwh;
    t.pv_energy_kwh += r.pv_energy_delivered_kwh;
    t.grid_energy_kwh += r.grid_energy_delivered_kwh;
    add_to(t.cost, r.cost);
    add_to(t.saved_cost, r.saved_cost);
    // The earliest start is found by comparison, so unlike the list above it does not depend on
    // the order of the records.
    if (!t.first_start || r.start_time < *t.first_start) t.first_start = r.start_time;
  }
  view.currency = std::move(currency);
  return view;
}

std::string sessions_json(const SessionsView& view) {
  ordered_json doc = ordered_json::object();
  ordered_json list = ordered_json::array();
  for (const auto& r : view.sessions) list.push_back(session_json(r));
  doc["sessions"] = std::move(list);
  const auto& t = view.totals;
  ordered_json totals = ordered_json::object();
  totals["count"] = t.count;
  totals["energy_kwh"] = number(t.energy_kwh);
  totals["pv_energy_kwh"] = number(t.pv_energy_kwh);
  totals["grid_energy_kwh"] = number(t.grid_energy_kwh);
  totals["cost"] = optional_number(t.cost);
  totals["saved_cost"] = optional_number(t.saved_cost);
  totals["first_start"] =
      t.first_start ? ordered_json(core::format_utc_datetime(*t.first_start)) : ordered_json(nullptr);
  doc["totals"] = std::move(totals);
  doc["currency"] = view.currency;
  return http::compact_json(doc);
}

boost::asio::awaitable<http::Response> list(AppState state) {
  SessionsView view;
  if (state.driver) {
    co_await driver::read_sessions(state.driver, [&view](const session::SessionHistory& history,
                                                         const config::Config& in_force) {
      view = sessions_view(history.sessions, in_force.pricing.currency_symbol);
    });
  }
  co_return http::json_text_response(200, sessions_json(view));
}

}  // namespace corvane::web::sessions
