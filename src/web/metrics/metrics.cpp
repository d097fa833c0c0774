#include "web/metrics/metrics.hpp"

#include "driver/runtime.hpp"
#include "product_metrics/product_metrics.hpp"
#include "web/health/health.hpp"
#include "web/http/json_response.hpp"
#include "web/response/json_fields.hpp"
#include "web/status/document.hpp"

namespace corvane::web::metrics {

using nlohmann::json;

json metrics_body(const driver::DriverSnapshot& s, ports::UtcTime now) {
  json o = json::object();
  insert_u64_field(o, "age_ms", health::snapshot_age_ms(s.timestamp, now));
  insert_str_field(o, "driver_state", s.driver_state);
  insert_opt_bool_field(o, "gx_connected", s.gx_connected);
  if (s.gx_control_link) {
    insert_str_field(o, "gx_control_link", to_text(*s.gx_control_link));
  } else {
    o["gx_control_link"] = nullptr;
  }
  insert_opt_bool_field(o, "modbus_connected", s.modbus_connected);
  insert_u64_field(o, "overrun_count", s.overrun_count);
  insert_opt_u64_field(o, "poll_duration_ms", s.poll_duration_ms);
  insert_u64_field(o, "poll_interval_ms", s.poll_interval_ms);
  o["poll_steps_ms"] = s.poll_steps_ms ? status::poll_steps_object(*s.poll_steps_ms) : json(nullptr);
  insert_u64_field(o, "total_polls", s.total_polls);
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
  r.headers.set("cache-control", "no-store");
  return r;
}

}  // namespace corvane::web::metrics
