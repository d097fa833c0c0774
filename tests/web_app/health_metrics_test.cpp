/*
 * Checks the health, readiness and metrics answers that are derived from a driver snapshot and the
 * current time. Most tests call the body functions directly with a snapshot of chosen age and a
 * fixed now, so the limits can be hit to the millisecond. The endpoint tests go through the web
 * fixture instead, where a sent snapshot and a fake clock decide the answer. Exact JSON texts are
 * compared where key order and null fields are part of what is checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/rfc3339.hpp"
#include "product_metrics/product_metrics.hpp"
#include "support/fake_clock.hpp"
#include "web/health/health.hpp"
#include "web/http/json_response.hpp"
#include "web/metrics/metrics.hpp"
#include "web_support.hpp"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A fixed now shared by the direct calls; snapshot counts its ages back from it, so no result
// depends on the real clock.
const ports::UtcTime kNow = ports::UtcTime(std::chrono::seconds(1'714'564'800));

// Builds a snapshot whose timestamp lies age before kNow; a negative age puts it in the future.
// Fields not set here keep their defaults, which show up as null or false in the expected texts.
driver::DriverSnapshot snapshot(std::string state, std::chrono::milliseconds age,
                                std::uint64_t poll_ms = 2000) {
  driver::DriverSnapshot s;
  s.driver_state = std::move(state);
  s.timestamp = core::format_utc_datetime(kNow - age);
  s.poll_interval_ms = poll_ms;
  return s;
}

TEST(Health, FreshnessBoundaries) {
  struct Case {
    std::chrono::milliseconds age;
    std::uint64_t poll_ms;
    std::uint64_t stale_after;
    const char* status;
    bool ready;
  };
  // The limit is three poll intervals but at least 5000 ms: 2000 gives 6000, 1000 gives 3000 and
  // is raised to 5000, 1666 gives 4998 and is raised too, 1667 gives 5001. An age equal to the
  // limit is still fresh, so 6000 ms passes and 6001 ms does not.
  const std::vector<Case> cases = {
      {5999ms, 2000, 6000, "ok", true},        {6000ms, 2000, 6000, "ok", true},
      {6001ms, 2000, 6000, "degraded", false}, {4000ms, 1000, 5000, "ok", true},
      {5001ms, 1000, 5000, "degraded", false}, {5000ms, 1666, 5000, "ok", true},
      {5001ms, 1667, 5001, "ok", true},        {-3000ms, 2000, 6000, "ok", true},  // timestamp in the future
  };
  for (const auto& c : cases) {
    const auto s = snapshot("Running", c.age, c.poll_ms);
    const auto h = health::health_body(s, kNow);
    EXPECT_EQ(h["stale_after_ms"], c.stale_after) << c.age.count();
    EXPECT_EQ(h["status"], c.status) << c.age.count();
    EXPECT_EQ(h["ready"], c.ready) << c.age.count();
    EXPECT_EQ(h["live"], true);
    bool ready = false;
    // ready_body reports readiness twice, in the JSON and through its last argument, and both must
    // agree with the table.
    const auto r = health::ready_body(s, kNow, ready);
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(r["status"], c.ready ? "ready" : "not_ready");
    // A timestamp in the future counts as age 0 and not as a negative number.
    EXPECT_EQ(r["snapshot_age_ms"], c.age.count() < 0 ? 0 : c.age.count());
  }
  // Three times this value is past the 64-bit range and would wrap round to 2; the result must
  // stay at the maximum instead.
  EXPECT_EQ(health::stale_after_ms(std::numeric_limits<std::uint64_t>::max() / 3 + 1),
            std::numeric_limits<std::uint64_t>::max());
  // A timestamp that cannot be parsed gives age 0.
  EXPECT_EQ(health::snapshot_age_ms("not a time", kNow), 0u);
}

TEST(Health, StatesAndBodies) {
  struct Case {
    const char* state;
    const char* status;
    bool live;
  };
  // State names are matched exactly, so "running" in lower case is treated like an unknown state
  // and comes out as degraded. The age is 0 in every row, which rules out staleness as the cause.
  const std::vector<Case> cases = {
      {"Initializing", "starting", true},
      {"SetupRequired", "setup_required", true},
      {"ConfigRecovery", "config_recovery", true},
      {"ShuttingDown", "shutting_down", false},
      {"Error", "degraded", true},
      {"running", "degraded", true},
  };
  for (const auto& c : cases) {
    const auto h = health::health_body(snapshot(c.state, 0ms), kNow);
    EXPECT_EQ(h["status"], c.status) << c.state;
    EXPECT_EQ(h["live"], c.live) << c.state;
    EXPECT_EQ(h["ready"], false) << c.state;
  }

  auto recovery = snapshot("ConfigRecovery", 0ms);
  recovery.config_recovery_stage = "peblar_modbus_migration";
  EXPECT_EQ(health::health_body(recovery, kNow)["config_recovery_stage"], "peblar_modbus_migration");
  // The recovery stage is reported in the ConfigRecovery state only; a value left in the snapshot
  // under another state must come out as null.
  auto setup = snapshot("SetupRequired", 0ms);
  setup.config_recovery_stage = "left_over";
  EXPECT_TRUE(health::health_body(setup, kNow)["config_recovery_stage"].is_null());

  // A lost control link, a lost charger connection and refused credentials are reported but do not
  // change the verdict: at 1500 ms, below the limit of 6000, the driver is still ok and ready.
  auto linked = snapshot("Running", 1500ms);
  linked.gx_connected = true;
  linked.gx_control_link = driver::GxLink::Down;
  linked.gx_control_link_down_since = "2026-12-25T18:36:10Z";
  linked.modbus_connected = false;
  linked.charger_credentials_refused = true;
  EXPECT_EQ(
      health::health_text(linked, kNow),
      R"({"charger_credentials_refused":true,"config_recovery_stage":null,"driver_state":"Running",)"
      R"("gx_connected":true,"gx_control_link":"down","gx_control_link_down_since":"2026-12-25T18:36:10Z",)"
      R"("gx_device_id_shared":null,"gx_mqtt_session_taken_over":null,"live":true,"modbus_connected":false,"poll_interval_ms":2000,"ready":true,)"
      R"("snapshot_age_ms":1500,"stale_after_ms":6000,"status":"ok"})");
  // Texts that JSON must escape come out as the JSON library writes them.
  auto odd = snapshot("ConfigRecovery", 0ms);
  // Mixes a quote, a backslash, control characters, a valid two-byte character and a byte that is
  // invalid in UTF-8. The expected text takes this field from compact_json, so the test demands
  // that both writers agree.
  odd.config_recovery_stage = std::string("a\"b\\c\n\x01 \xC3\xA9 \xFF\x7F");
  odd.gx_connected = false;
  const std::string odd_text = health::health_text(odd, kNow);
  EXPECT_EQ(
      odd_text,
      R"({"charger_credentials_refused":false,"config_recovery_stage":)" +
          http::compact_json(json(*odd.config_recovery_stage)) +
          R"(,"driver_state":"ConfigRecovery","gx_connected":false,"gx_control_link":null,"gx_control_link_down_since":null,)"
          R"("gx_device_id_shared":null,"gx_mqtt_session_taken_over":null,"live":true,"modbus_connected":null,"poll_interval_ms":2000,"ready":false,)"
          R"("snapshot_age_ms":0,"stale_after_ms":6000,"status":"config_recovery"})");
  auto weird = snapshot("Stopped \"now\"", 0ms);
  EXPECT_EQ(health::health_body(weird, kNow)["driver_state"], "Stopped \"now\"");

  bool ready = false;
  EXPECT_EQ(
      http::compact_json(health::ready_body(snapshot("Running", 0ms), kNow, ready)),
      R"({"config_recovery_stage":null,"driver_state":"Running","gx_control_link":null,"gx_control_link_down_since":null,)"
      R"("modbus_connected":null,"poll_interval_ms":2000,"ready":true,"snapshot_age_ms":0,)"
      R"("stale_after_ms":6000,"status":"ready"})");
}

TEST(Health, EndpointsAnswerWithTheirStatuses) {
  testing::WebFixture f;
  auto s = snapshot("ShuttingDown", 0ms);
  // The fixture has its own clock, so the timestamp must be replaced; the one from snapshot is
  // relative to kNow.
  s.timestamp = core::format_utc_datetime(f.clock->now_utc());
  f.snapshots.send(s);
  const auto state = f.state();
  // The health endpoint answers 200 even while shutting down; only the ready endpoint turns the
  // state into a 503.
  EXPECT_EQ(health::health(state, *f.clock).status, 200u);
  // The answer follows the clock and each new snapshot.
  for (const auto* driver_state : {"ShuttingDown", "Running", "Initializing"}) {
    s.driver_state = driver_state;
    f.snapshots.send(s);
    // The second pass asks again with the same snapshot 4 s later, so an answer stored per
    // snapshot without regard to time would fail. The timestamp stays put throughout: Running is
    // asked at ages of 8 s and 12 s, both past its limit of 6 s.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(health::health(state, *f.clock).body, health::health_text(s, f.clock->now_utc()))
          << driver_state;
      f.clock->advance(std::chrono::seconds(4));
    }
  }
  // The clock has moved 24 s by now. Without a new timestamp the Running snapshot below would be
  // stale and could not give 200.
  s.timestamp = core::format_utc_datetime(f.clock->now_utc());
  s.driver_state = "ShuttingDown";
  f.snapshots.send(s);
  const auto r = health::ready(state, *f.clock);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(json::parse(r.body)["status"], "not_ready");
  s.driver_state = "Running";
  f.snapshots.send(s);
  EXPECT_EQ(health::ready(state, *f.clock).status, 200u);
}

TEST(Metrics, Body) {
  auto s = snapshot("Running", 250ms);
  s.total_polls = 9;
  s.overrun_count = 1;
  s.poll_duration_ms = 12;
  EXPECT_EQ(http::compact_json(metrics::metrics_body(s, kNow)),
            R"({"age_ms":250,"driver_state":"Running","gx_connected":null,"gx_control_link":null,)"
            R"("modbus_connected":null,"overrun_count":1,"poll_duration_ms":12,"poll_interval_ms":2000,)"
            R"("poll_steps_ms":null,"total_polls":9})");
  // Before this the timings are unset and the whole field is null. Once present, the object lists
  // all its steps, with null for those that were not measured.
  s.poll_steps_ms = driver::PollStepTimings{};
  s.poll_steps_ms->write_current_ms = 4;
  const auto steps = metrics::metrics_body(s, kNow)["poll_steps_ms"];
  EXPECT_EQ(steps.size(), 11u);
  EXPECT_EQ(steps["write_current_ms"], 4);
  EXPECT_TRUE(steps["read_status_ms"].is_null());
}

TEST(Metrics, ProductMetricsAnswersThePreviewUncached) {
  testing::WebFixture f;
  auto state = f.state();
  auto res = metrics::product_metrics(state);  // no product-metrics state: nothing counted
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(json::parse(res.body)["enabled"], false);

  auto clock = std::make_shared<testing::FakeClock>();
  config::Config cfg;
  cfg.product_metrics_enabled = true;
  // Only this copy of the state gets the metrics object, after the first call has shown the answer
  // without one.
  state.product_metrics =
      std::make_shared<product_metrics::ProductMetrics>(clock, true, cfg.charger_integration);
  res = metrics::product_metrics(state);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.headers.get("cache-control"), "no-store");
  // Compares parsed values, so key order and spacing do not matter here.
  EXPECT_EQ(json::parse(res.body), state.product_metrics->preview());
}

}  // namespace
}  // namespace corvane::web
