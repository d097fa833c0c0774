/*
 * Answers whether the process is healthy and whether it is ready, judged from the latest driver
 * snapshot and its age. The health answer is assembled as text in two steps: a head that depends
 * on the snapshot and is cached with it, and a short tail computed from the clock at each request.
 * The readiness answer is built afresh as a JSON object and also sets the HTTP status. Both take a
 * snapshot as fresh while its age does not exceed a limit derived from the poll interval.
 */
#include "web/health/health.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/rfc3339.hpp"
#include "victron_mqtt/station_watch.hpp"
#include "web/http/json_response.hpp"
#include "web/response/boot_id.hpp"
#include "web/response/json_fields.hpp"
#include "web/status/document.hpp"

namespace corvane::web::health {

namespace {

using nlohmann::json;

// The time-dependent view of a snapshot that the readiness answer is built from; the health answer
// works out the same values in health_answer.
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
  // An age exactly at the limit still counts as fresh.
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
  // A stage still present in the snapshot in any other state is withheld, and the member has no
  // value.
  if (s.driver_state == "ConfigRecovery") stage = s.config_recovery_stage;
  put(o, "config_recovery_stage", stage);
  put(o, "driver_state", s.driver_state);
  put(o, "gx_control_link", link_text(s.gx_control_link));
  put(o, "gx_control_link_down_since", s.gx_control_link_down_since);
  put(o, "modbus_connected", s.modbus_connected);
  put(o, "poll_interval_ms", s.poll_interval_ms);
  put(o, "snapshot_age_ms", j.age_ms);
  put(o, "stale_after_ms", j.stale_after_ms);
  return o;
}

}  // namespace

std::uint64_t snapshot_age_ms(std::string_view timestamp, ports::UtcTime now) {
  const auto t = core::parse_rfc3339(timestamp);
  // A timestamp that cannot be parsed or lies in the future gives age 0. Without the second test a
  // negative difference would become a huge unsigned number.
  if (!t || *t >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *t).count());
}

std::uint64_t stale_after_ms(std::uint64_t poll_interval_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping: kMax / 3 times 3 is exactly kMax, but one more would wrap round
  // to 2 and turn a very long interval into a very short limit.
  const std::uint64_t tripled = poll_interval_ms > kMax / 3 ? kMax : poll_interval_ms * 3;
  return tripled < kMinStaleAfterMs ? kMinStaleAfterMs : tripled;
}

namespace {

// Appends `s` as a JSON string, exactly as the JSON library writes it.
void append_string(std::string& out, std::string_view s) {
  // Printable ASCII without quote or backslash needs no escape in JSON and can be copied as it is;
  // anything else takes the slower way through the library.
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
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion always fits.
  // No terminator is needed, since the append stops at r.ptr.
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_opt_bool(std::string& out, const std::optional<bool>& v) {
  out += !v ? "null" : *v ? "true" : "false";
}

}  // namespace

namespace {

// What the health answer takes from one snapshot, worked out once per
// snapshot: the text up to the members that depend on the time of asking,
// and what those are judged from.
struct HealthParts {
  // The split works because the members that depend on time, "ready" to "status", sort after
  // "poll_interval_ms". A new member sorting after that belongs in health_answer.
  std::string head;  // from '{' to the poll interval's value
  // Parsed once here; empty when the timestamp is unreadable, which health_answer treats as age 0.
  std::optional<ports::UtcTime> taken;
  std::uint64_t stale_after_ms = 0;
  bool running = false;
  // Refers to string literals, so it stays valid for as long as the parts are cached.
  std::string_view verdict;  // when not running
};

HealthParts health_parts(const driver::DriverSnapshot& s) {
  HealthParts p;
  p.taken = core::parse_rfc3339(s.timestamp);
  p.stale_after_ms = stale_after_ms(s.poll_interval_ms);
  bool live = true;
  const std::string& state = s.driver_state;
  // Stays in place for any state not named below. For "Running" it is not used, as health_answer
  // then judges by age.
  p.verdict = "degraded";
  if (state == "Running") {
    p.running = true;
  } else if (state == "Initializing") {
    p.verdict = "starting";
  } else if (state == "SetupRequired") {
    p.verdict = "setup_required";
  } else if (state == "ConfigRecovery") {
    p.verdict = "config_recovery";
  } else if (state == "ShuttingDown") {
    p.verdict = "shutting_down";
    // Shutting down is the one state that clears "live"; the others, recovery included, leave it
    // true.
    live = false;
  }
  // The members in the order of the library's sorted objects, which the
  // answer has always had.
  std::string& out = p.head;
  out.reserve(256);
  out += R"({"charger_credentials_refused":)";
  out += s.charger_credentials_refused ? "true" : "false";
  // The member is left out altogether unless the hold is in effect, which is why "holds_back" can
  // be written as a fixed true.
  if (const auto& hold = s.charging_held; hold && hold->holds_back) {
    // The charger must not resume yet, and nothing charges for it: until
    // when and why.
    out += R"(,"charging_held":{"charger":)";
    append_string(out, hold->charger);
    out += R"(,"clock":)";
    append_string(out, hold->clock);
    out += R"(,"holds_back":true,"until":)";
    append_string(out, hold->until);
    out += R"(,"why":)";
    append_string(out, hold->why);
    out += '}';
  }
  out += R"(,"config_recovery_stage":)";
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
  out += R"(,"gx_control_link_down_since":)";
  if (s.gx_control_link_down_since) {
    append_string(out, *s.gx_control_link_down_since);
  } else {
    out += "null";
  }
  out += R"(,"gx_device_id_shared":)";
  // This and the next member come from station_watch(), not from the snapshot. They are read when
  // the head is built and then kept with it until another snapshot is asked about.
  if (auto shared = victron_mqtt::station_watch().shared_device_id()) {
    append_string(out, *shared);
  } else {
    out += "null";
  }
  out += R"(,"gx_mqtt_session_taken_over":)";
  if (auto taken = victron_mqtt::station_watch().taken_over_client_id()) {
    append_string(out, *taken);
  } else {
    out += "null";
  }
  if (const auto& held = s.gx_view_held) {
    // The GX reads the view kept at an orderly stop, not the charger.
    out += R"(,"gx_view_held":{"kept_at":)";
    append_string(out, held->kept_at);
    out += R"(,"until":)";
    // A missing view leaves out the whole member, but a view without an end keeps "until" and
    // writes null.
    if (held->until) {
      append_string(out, *held->until);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += R"(,"live":)";
  out += live ? "true" : "false";
  out += R"(,"modbus_connected":)";
  append_opt_bool(out, s.modbus_connected);
  out += R"(,"poll_interval_ms":)";
  append_u64(out, s.poll_interval_ms);
  return p;
}

// The whole answer at `now`: the snapshot's part and the members judged
// from the time.
std::string health_answer(const HealthParts& p, ports::UtcTime now) {
  // The same rule as snapshot_age_ms, applied to the timestamp already parsed.
  const std::uint64_t age =
      !p.taken || *p.taken >= now
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - *p.taken).count());
  const bool fresh = age <= p.stale_after_ms;
  const bool ready = p.running && fresh;
  // With a limit of 30000 ms, a running driver whose snapshot is 30000 ms old is ready and "ok";
  // at 30001 it is not ready and "degraded". In the other states the age does not change the
  // verdict.
  const std::string_view verdict = p.running ? (fresh ? "ok" : "degraded") : p.verdict;
  std::string out;
  out.reserve(p.head.size() + 96);
  out += p.head;
  out += ready ? R"(,"ready":true,"snapshot_age_ms":)" : R"(,"ready":false,"snapshot_age_ms":)";
  append_u64(out, age);
  out += R"(,"stale_after_ms":)";
  append_u64(out, p.stale_after_ms);
  out += R"(,"status":")";
  out += verdict;
  out += R"("})";
  return out;
}

// The parts of the latest snapshot asked about, kept until another one is.
class HealthCache {
 public:
  std::shared_ptr<const HealthParts> parts(const std::shared_ptr<const driver::DriverSnapshot>& snapshot) {
    {
      std::lock_guard lk(mu_);
      // Compares addresses, not contents. Since snapshot_ keeps the old snapshot alive, its
      // address cannot be reused by a new one and match by accident.
      if (parts_ && snapshot_ == snapshot) return parts_;
    }
    // Built without the lock, so a slow build does not hold up other callers. Two callers may
    // build the same parts at once; each returns its own and the last one stored stays.
    auto fresh = std::make_shared<const HealthParts>(health_parts(*snapshot));
    std::lock_guard lk(mu_);
    snapshot_ = snapshot;
    parts_ = fresh;
    return fresh;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const driver::DriverSnapshot> snapshot_;
  std::shared_ptr<const HealthParts> parts_;
};

}  // namespace

std::string health_text(const driver::DriverSnapshot& s, ports::UtcTime now) {
  return health_answer(health_parts(s), now);
}

json health_body(const driver::DriverSnapshot& s, ports::UtcTime now) {
  // Parses the text form back, so the two forms cannot drift apart.
  return json::parse(health_text(s, now));
}

json ready_body(const driver::DriverSnapshot& s, ports::UtcTime now, bool& ready) {
  const auto j = judge(s, now);
  // Handed back through the parameter as well, so the caller can choose the HTTP status without
  // reading the JSON.
  ready = j.running && j.fresh;
  json o = common_body(s, j);
  put(o, "ready", ready);
  put(o, "status", ready ? "ready" : "not_ready");
  return o;
}

http::Response health(const AppState& state, const ports::Clock& clock) {
  // One cache for the whole process, created at the first call; its mutex covers concurrent
  // requests.
  static HealthCache cache;
  const auto parts = cache.parts(state.snapshots.borrow());
  // The status is 200 whatever the verdict; a prober that goes by the status code has to ask the
  // readiness endpoint.
  auto r = http::json_text_response(200, health_answer(*parts, clock.now_utc()));
  // Lets a page waiting for a restart tell the new process from the old one.
  r.headers.assign("x-corvane-boot-id", boot_id());
  return r;
}

http::Response ready(const AppState& state, const ports::Clock& clock) {
  // Holding the snapshot for the whole function makes the body and the status code speak of the
  // same one.
  const auto snapshot = state.snapshots.borrow();
  bool ok = false;
  auto body = ready_body(*snapshot, clock.now_utc(), ok);
  return http::json_status_response(ok ? 200 : 503, body);
}

}  // namespace corvane::web::health
