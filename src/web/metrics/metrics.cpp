#include "web/metrics/metrics.hpp"

#include <mutex>

#include "driver/runtime.hpp"
#include "web/health/health.hpp"
#include "web/http/json_response.hpp"
#include "web/response/json_fields.hpp"
#include "web/status/document.hpp"

namespace corvane::web::metrics {

namespace {

using nlohmann::json;


// The report being gathered, from the state's counters and dimensions.
json report_object(const driver::ProductMetrics& m) {
  json o = json::object();
  json counters = json::object();
  for (const auto& [name, value] : m.counters) counters[name] = value;
  json dimensions = json::object();
  for (const auto& [name, value] : m.dimensions) dimensions[name] = value;
  o["counters"] = std::move(counters);
  o["dimensions"] = std::move(dimensions);
  o["report_id"] = "";
  o["schema_version"] = 1;
  return o;
}

}  // namespace

json metrics_body(const driver::DriverSnapshot& s, ports::UtcTime now) {
  json o = json::object();
  insert_u64_field(o, "age_ms", health::snapshot_age_ms(s.timestamp, now));
  insert_str_field(o, "driver_state", s.driver_state);
  insert_opt_bool_field(o, "gx_connected", s.gx_connected);
  if (s.gx_control_link) {
    insert_str_field(o, "gx_control_link",
                     *s.gx_control_link == 0 ? "up" : (*s.gx_control_link == 1 ? "down" : "unknown"));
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

json product_metrics_body(const driver::ProductMetrics& m) {
  json o = json::object();
  insert_bool_field(o, "enabled", m.active);
  insert_u64_field(o, "observed_minutes", m.observed_millis / 60000);
  o["pending_report"] = nullptr;
  o["report"] = report_object(m);
  return o;
}

http::Response metrics(const AppState& state, const ports::Clock& clock) {
  const auto snapshot = state.snapshots.borrow();
  return http::json_status_response(200, metrics_body(*snapshot, clock.now_utc()));
}

boost::asio::awaitable<http::Response> product_metrics(AppState state) {
  std::shared_ptr<driver::ProductMetrics> pm;
  if (state.driver) {
    auto guard = co_await state.driver->lock();
    pm = guard->product_metrics;
  }
  json body;
  if (pm) {
    std::lock_guard lk(pm->mu);
    body = product_metrics_body(*pm);
  } else {
    // No product-metrics state: collection is off.
    driver::ProductMetrics empty;
    body = product_metrics_body(empty);
  }
  auto r = http::json_status_response(200, body);
  r.headers.set("cache-control", "no-store");
  co_return r;
}

}  // namespace corvane::web::metrics
