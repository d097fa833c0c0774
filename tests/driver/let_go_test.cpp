#include "driver/let_go.hpp"

#include <nlohmann/json.hpp>

#include "driver/driver_fixture.hpp"
#include "driver/main_loop.hpp"
#include "driver/runtime_poll/session.hpp"
#include "support/temp_dir.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;

config::Config goe_at(std::string url) {
  config::Config c;
  config::integration::GoeHttp goe;
  goe.url = std::move(url);
  c.charger_integration = config::ChargerIntegration(goe);
  return c;
}

class LetGoTest : public DriverTest {
 protected:
  testing::TempDir dir;

  DriverRuntime& start() {
    config = goe_at("http://192.168.1.20");
    auto& rt = installed();
    rt.session_history.path = dir / "sessions.json";
    rt.auto_start = false;
    return rt;
  }
  // A vehicle plugged in at `kwh` on the meter, then charged to `to_kwh`.
  void charge(DriverRuntime& rt, double kwh, double to_kwh) {
    for (auto [status, meter] : {std::pair{1u, kwh}, std::pair{2u, kwh}, std::pair{2u, to_kwh}}) {
      account(rt, status, charger_reading(status, meter, 7000.0), rt.applied_current);
      clock->advance(10min);
    }
  }
};

// The session ends where the last reading left the meter and reaches the
// history as a vehicle leaving would make it; the charger is handed back
// once, no permit prepared before holds, and the adapter is gone.
TEST_F(LetGoTest, EndsTheSessionAndHandsTheChargerBack) {
  auto& rt = start();
  charge(rt, 100.0, 101.5);
  ASSERT_TRUE(rt.current_session);
  const auto id = rt.current_session->id;
  const auto before = ports::PreparedWrite::bind(clock, rt.revision);

  run(let_go_of_charger(rt));
  run(run_saves(rt.saves));

  EXPECT_FALSE(rt.current_session);
  ASSERT_TRUE(rt.last_session);
  EXPECT_EQ(rt.last_session->id, id);
  EXPECT_EQ(rt.last_session->status, session::ChargingSessionStatus::Completed);
  EXPECT_EQ(rt.last_session->end_time, clock->now_utc());
  EXPECT_EQ(rt.last_session->end_energy_kwh, 101.5);
  EXPECT_DOUBLE_EQ(rt.last_session->energy_delivered_kwh, 1.5);
  EXPECT_EQ(logs.count({"component=session", "Ended charging session, delivered 1.500 kWh"}), 1u);
  const auto file = nlohmann::json::parse(testing::TempDir::read(dir / "sessions.json"));
  ASSERT_EQ(file["sessions"].size(), 1u);
  EXPECT_EQ(file["sessions"][0]["id"], id);
  EXPECT_EQ(file["sessions"][0]["energy_delivered_kwh"], 1.5);

  EXPECT_EQ(charger->hand_backs, 1);
  EXPECT_FALSE(rt.adapter);
  EXPECT_FALSE(before.check());
  EXPECT_TRUE(charger->writes.empty());
  EXPECT_EQ(logs.count({"INFO",
                        "Handed the charger back to its own control (go-e local HTTP at "
                        "http://192.168.1.20)"}),
            1u);
}

// A charger that cannot be reached: one WARN naming it and the failure; the
// session still ends and the adapter still goes.
TEST_F(LetGoTest, AnUnreachableChargerIsWarnedAbout) {
  auto& rt = start();
  charge(rt, 5.0, 6.0);
  charger->hand_back_error = AppError::api("go-e request timed out");
  run(let_go_of_charger(rt));
  EXPECT_EQ(logs.count({"WARN",
                        "Could not hand the charger back to its own control (go-e local HTTP at "
                        "http://192.168.1.20): API error: go-e request timed out"}),
            1u);
  EXPECT_FALSE(rt.adapter);
  EXPECT_FALSE(rt.current_session);
  EXPECT_TRUE(rt.last_session);
}

// Without an adapter (none built, or none set up) only the session ends; an
// empty session is discarded as on unplugging.
TEST_F(LetGoTest, WithoutAnAdapterOnlyTheSessionEnds) {
  auto& rt = start();
  charge(rt, 7.0, 7.0);
  rt.adapter.reset();
  run(let_go_of_charger(rt));
  EXPECT_FALSE(rt.current_session);
  EXPECT_FALSE(rt.last_session);
  EXPECT_EQ(logs.count({"Discarded empty charging session"}), 1u);
  EXPECT_EQ(charger->hand_backs, 0);
  EXPECT_EQ(logs.count({"own control"}), 0u);
}

// Replacing the adapter for another charger: the old charger is let go of
// once the new adapter is built and before it is initialised; a new
// adapter that cannot be built leaves the old one as it was.
TEST_F(LetGoTest, ReplacingTheAdapterLetsGoOnlyOnceTheNewOneIsBuilt) {
  auto& rt = start();
  auto next_charger = std::make_shared<testing::FakeCharger>(clock);
  factory->charger = next_charger;
  const auto next = goe_at("http://192.168.1.21");

  factory->error = AppError::config("refused");
  EXPECT_FALSE(run(replace_charger_adapter(rt, next, true)));
  EXPECT_EQ(charger->hand_backs, 0);
  EXPECT_EQ(rt.adapter, charger);

  factory->error.reset();
  next_charger->initialize_error = AppError::api("not yet");
  ASSERT_TRUE(run(replace_charger_adapter(rt, next, true)));
  EXPECT_EQ(charger->hand_backs, 1);
  EXPECT_EQ(next_charger->initialize_calls, 1);
  EXPECT_EQ(rt.adapter, next_charger);

  // The same charger rebuilt (another retry count): nothing is handed back.
  ASSERT_TRUE(run(replace_charger_adapter(rt, next, false)));
  EXPECT_EQ(next_charger->hand_backs, 0);
}

TEST(ChargerConnection, WhatCountsAsAnotherCharger) {
  const auto base = goe_at("http://192.168.1.20");
  struct Row {
    const char* name;
    std::function<void(config::Config&)> change;
    bool changes;
  };
  const Row rows[] = {
      {"nothing", [](config::Config&) {}, false},
      {"the poll interval", [](config::Config& c) { c.poll_interval_ms = 777; }, false},
      {"the retry count", [](config::Config& c) { c.controls.max_retries += 1; }, false},
      {"the url", [](config::Config& c) { c = goe_at("http://192.168.1.21"); }, true},
      {"a setting of the integration",
       [](config::Config& c) {
         auto goe = std::get<config::integration::GoeHttp>(c.charger_integration.as_variant());
         goe.timeout_ms += 1;
         c.charger_integration = config::ChargerIntegration(goe);
       },
       true},
      {"another family", [](config::Config& c) { c.charger_integration = config::ChargerIntegration{}; },
       true},
      {"the Modbus address", [](config::Config& c) { c.modbus.ip = "10.0.0.9"; }, true},
      {"the Modbus station", [](config::Config& c) { c.modbus.station_id += 1; }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto next = base;
    row.change(next);
    EXPECT_EQ(charger_connection_changes(base, next), row.changes);
  }
}

TEST(ChargerConnection, NamesForTheLog) {
  config::Config modbus;
  modbus.modbus.ip = "192.168.1.30";
  modbus.modbus.port = 502;
  EXPECT_EQ(charger_name(modbus), "Alfen Eve (Modbus TCP) at 192.168.1.30:502");
  EXPECT_EQ(charger_name(goe_at("http://192.168.1.20")), "go-e local HTTP at http://192.168.1.20");
  config::Config keba;
  config::integration::KebaModbus k;
  k.host = "192.168.1.40";
  keba.charger_integration = config::ChargerIntegration(k);
  EXPECT_EQ(charger_name(keba), "KEBA P30/P40 at 192.168.1.40:502");
  config::Config cloud;
  config::integration::ZaptecCloud z;
  z.charger_id = "c0ffee00-0000-4000-8000-00000000000a";
  cloud.charger_integration = config::ChargerIntegration(z);
  EXPECT_EQ(charger_name(cloud), "Zaptec Go/Go 2/Pro cloud, charger c0ffee00-0000-4000-8000-00000000000a");
}

}  // namespace
}  // namespace corvane::driver::test
