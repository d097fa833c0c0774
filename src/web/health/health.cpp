#include "web/health/health.hpp"

#include <chrono>
#include <limits>
#include <string_view>

#include "session/rfc3339.hpp"
#include "web/http/json_response.hpp"
#include "web/response/boot_id.hpp"
#include "web/response/json_fields.hpp"
#include "web/status/document.hpp"

namespace corvane::web::health {

namespace {

using nlohmann::json;

struct Judgement {
  std::uint64_t age_ms = 0;
  std::uint64_t stale_after_ms = 0;
  bool fresh = false;
  bool running = false;
};

Judgement judge(const driver::DriverSnapshot& s, ports::UtcTime now) {
  Judgement j;
  j.age_ms = snapshot_age_ms(s.timestamp, now);
  j.stale_after_ms = stale_after_ms(s.poll_interval_ms);
  j.fresh = j.age_ms <= j.stale_after_ms;
  j.running = s.driver_state == "Running";
  return j;
}

std::optional<std::string> link_text(const std::optional<std::uint8_t>& link) {
  if (!link) return std::nullopt;
  return std::string(status::link_name(*link));
}

// The members both answers share.
json common_body(const driver::DriverSnapshot& s, const Judgement& j) {
  json o = json::object();
  std::optional<std::string> stage;
  if (s.driver_state == "ConfigRecovery") stage = s.config_recovery_stage;
  insert_opt_str_field(o, "config_recovery_stage", stage);
  insert_str_field(o, "driver_state", s.driver_state);
  insert_opt_str_field(o, "gx_control_link", link_text(s.gx_control_link));
  insert_opt_bool_field(o, "modbus_connected", s.modbus_connected);
  insert_u64_field(o, "poll_interval_ms", s.poll_interval_ms);
  insert_u64_field(o, "snapshot_age_ms", j.age_ms);
  insert_u64_field(o, "stale_after_ms", j.stale_after_ms);
  return o;
}

}  // namespace

std::uint64_t snapshot_age_ms(std::string_view timestamp, ports::UtcTime now) {
  const auto t = session::parse_rfc3339(timestamp);
  if (!t || *t >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *t).count());
}

std::uint64_t stale_after_ms(std::uint64_t poll_interval_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t tripled = poll_interval_ms > kMax / 3 ? kMax : poll_interval_ms * 3;
  return tripled < kMinStaleAfterMs ? kMinStaleAfterMs : tripled;
}

json health_body(const driver::DriverSnapshot& s, ports::UtcTime now) {
  const auto j = judge(s, now);
  std::string_view status = "degraded";
  bool live = true;
  bool ready = false;
  const std::string& state = s.driver_state;
  if (state == "Running") {
    status = j.fresh ? "ok" : "degraded";
    ready = j.fresh;
  } else if (state == "Initializing") {
    status = "starting";
  } else if (state == "SetupRequired") {
    status = "setup_required";
  } else if (state == "ConfigRecovery") {
    status = "config_recovery";
  } else if (state == "ShuttingDown") {
    status = "shutting_down";
    live = false;
  }
  json o = common_body(s, j);
  insert_opt_bool_field(o, "gx_connected", s.gx_connected);
  insert_bool_field(o, "live", live);
  insert_bool_field(o, "ready", ready);
  insert_str_field(o, "status", status);
  return o;
}

json ready_body(const driver::DriverSnapshot& s, ports::UtcTime now, bool& ready) {
  const auto j = judge(s, now);
  ready = j.running && j.fresh;
  json o = common_body(s, j);
  insert_bool_field(o, "ready", ready);
  insert_str_field(o, "status", ready ? "ready" : "not_ready");
  return o;
}

http::Response health(const AppState& state, const ports::Clock& clock) {
  const auto snapshot = state.snapshots.borrow();
  auto r = http::json_status_response(200, health_body(*snapshot, clock.now_utc()));
  // Lets a page waiting for a restart tell the new process from the old one.
  r.headers.set("x-corvane-boot-id", boot_id());
  return r;
}

http::Response ready(const AppState& state, const ports::Clock& clock) {
  const auto snapshot = state.snapshots.borrow();
  bool ok = false;
  auto body = ready_body(*snapshot, clock.now_utc(), ok);
  return http::json_status_response(ok ? 200 : 503, body);
}

}  // namespace corvane::web::health
