/*
 * Builds the JSON answers for the driver's polling figures and for the product metrics, both with
 * status 200. The first is made from one borrowed snapshot and the clock's current time, the
 * second from an optional state object, with a fixed body when there is none.
 */
#include "web/metrics/metrics.hpp"

#include "product_metrics/product_metrics.hpp"
#include "web/health/health.hpp"
#include "web/http/json_response.hpp"
#include "web/response/json_fields.hpp"
#include "web/status/document.hpp"

namespace corvane::web::metrics {

using nlohmann::json;

json metrics_body(const driver::DriverSnapshot& s, ports::UtcTime now) {
  json o = json::object();
  put(o, "age_ms", health::snapshot_age_ms(s.timestamp, now));
  put(o, "driver_state", s.driver_state);
  put(o, "gx_connected", s.gx_connected);
  // Without a link the key is still written, as null; poll_steps_ms below does the same.
  if (s.gx_control_link) {
    put(o, "gx_control_link", to_text(*s.gx_control_link));
  } else {
    o["gx_control_link"] = nullptr;
  }
  put(o, "modbus_connected", s.modbus_connected);
  put(o, "overrun_count", s.overrun_count);
  put(o, "poll_duration_ms", s.poll_duration_ms);
  put(o, "poll_interval_ms", s.poll_interval_ms);
  o["poll_steps_ms"] = s.poll_steps_ms ? status::poll_steps_object(*s.poll_steps_ms) : json(nullptr);
  put(o, "total_polls", s.total_polls);
  return o;
}

http::Response metrics(const AppState& state, const ports::Clock& clock) {
  const auto snapshot = state.snapshots.borrow();
  return http::json_status_response(200, metrics_body(*snapshot, clock.now_utc()));
}

http::Response product_metrics(const AppState& state) {
  json body;
  if (state.product_metrics) {
    body = state.product_metrics->preview();
  } else {
    // No product-metrics state in this server: nothing is counted.
    body = json{{"enabled", false}, {"pending_report", nullptr}, {"report", nullptr}};
  }
  auto r = http::json_status_response(200, body);
  // Keeps caches from storing an answer that may differ at the next request.
  r.headers.set("cache-control", "no-store");
  return r;
}

}  // namespace corvane::web::metrics
