#include "web/health/health.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <string_view>

#include "core/rfc3339.hpp"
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

std::optional<std::string> link_text(const std::optional<driver::GxLink>& link) {
  if (!link) return std::nullopt;
  return std::string(to_text(*link));
}

// The members both answers share.
json common_body(const driver::DriverSnapshot& s, const Judgement& j) {
  json o = json::object();
  std::optional<std::string> stage;
  if (s.driver_state == "ConfigRecovery") stage = s.config_recovery_stage;
  put(o, "config_recovery_stage", stage);
  put(o, "driver_state", s.driver_state);
  put(o, "gx_control_link", link_text(s.gx_control_link));
  put(o, "modbus_connected", s.modbus_connected);
  put(o, "poll_interval_ms", s.poll_interval_ms);
  put(o, "snapshot_age_ms", j.age_ms);
  put(o, "stale_after_ms", j.stale_after_ms);
  return o;
}

}  // namespace

std::uint64_t snapshot_age_ms(std::string_view timestamp, ports::UtcTime now) {
  const auto t = core::parse_rfc3339(timestamp);
  if (!t || *t >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *t).count());
}

std::uint64_t stale_after_ms(std::uint64_t poll_interval_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t tripled = poll_interval_ms > kMax / 3 ? kMax : poll_interval_ms * 3;
  return tripled < kMinStaleAfterMs ? kMinStaleAfterMs : tripled;
}

namespace {

// Appends `s` as a JSON string, exactly as the JSON library writes it.
void append_string(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += http::compact_json(json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_opt_bool(std::string& out, const std::optional<bool>& v) {
  out += !v ? "null" : *v ? "true" : "false";
}

}  // namespace

std::string health_text(const driver::DriverSnapshot& s, ports::UtcTime now) {
  const auto j = judge(s, now);
  std::string_view verdict = "degraded";
  bool live = true;
  bool ready = false;
  const std::string& state = s.driver_state;
  if (state == "Running") {
    verdict = j.fresh ? "ok" : "degraded";
    ready = j.fresh;
  } else if (state == "Initializing") {
    verdict = "starting";
  } else if (state == "SetupRequired") {
    verdict = "setup_required";
  } else if (state == "ConfigRecovery") {
    verdict = "config_recovery";
  } else if (state == "ShuttingDown") {
    verdict = "shutting_down";
    live = false;
  }
  // The members in the order of the library's sorted objects, which the
  // answer has always had.
  std::string out;
  out.reserve(320);
  out += R"({"config_recovery_stage":)";
  if (state == "ConfigRecovery" && s.config_recovery_stage) {
    append_string(out, *s.config_recovery_stage);
  } else {
    out += "null";
  }
  out += R"(,"driver_state":)";
  append_string(out, state);
  out += R"(,"gx_connected":)";
  append_opt_bool(out, s.gx_connected);
  out += R"(,"gx_control_link":)";
  if (s.gx_control_link) {
    append_string(out, to_text(*s.gx_control_link));
  } else {
    out += "null";
  }
  out += R"(,"live":)";
  out += live ? "true" : "false";
  out += R"(,"modbus_connected":)";
  append_opt_bool(out, s.modbus_connected);
  out += R"(,"poll_interval_ms":)";
  append_u64(out, s.poll_interval_ms);
  out += R"(,"ready":)";
  out += ready ? "true" : "false";
  out += R"(,"snapshot_age_ms":)";
  append_u64(out, j.age_ms);
  out += R"(,"stale_after_ms":)";
  append_u64(out, j.stale_after_ms);
  out += R"(,"status":)";
  append_string(out, verdict);
  out += '}';
  return out;
}

json health_body(const driver::DriverSnapshot& s, ports::UtcTime now) {
  return json::parse(health_text(s, now));
}

json ready_body(const driver::DriverSnapshot& s, ports::UtcTime now, bool& ready) {
  const auto j = judge(s, now);
  ready = j.running && j.fresh;
  json o = common_body(s, j);
  put(o, "ready", ready);
  put(o, "status", ready ? "ready" : "not_ready");
  return o;
}

http::Response health(const AppState& state, const ports::Clock& clock) {
  const auto snapshot = state.snapshots.borrow();
  auto r = http::json_text_response(200, health_text(*snapshot, clock.now_utc()));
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
