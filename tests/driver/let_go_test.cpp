#include "driver/let_go.hpp"

#include <nlohmann/json.hpp>

#include "charger_adapters/factory/families.hpp"
#include "driver/access.hpp"
#include "driver/driver_fixture.hpp"
#include "driver/main_loop.hpp"
#include "driver/restart_preparation.hpp"
#include "driver/runtime_poll/session.hpp"
#include "driver/snapshot_hold.hpp"
#include "driver/write_back.hpp"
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
  EXPECT_EQ(next_charger->taken_over_from, nullptr);  // another charger: nothing of the old one's goes on

  // The same charger rebuilt (another retry count): nothing is handed back,
  // and the new adapter takes over from the old one before it starts.
  auto rebuilt = std::make_shared<testing::FakeCharger>(clock);
  factory->charger = rebuilt;
  ASSERT_TRUE(run(replace_charger_adapter(rt, next, false)));
  EXPECT_EQ(next_charger->hand_backs, 0);
  EXPECT_EQ(rebuilt->taken_over_from, next_charger.get());
  EXPECT_EQ(rt.adapter, rebuilt);
}

// The write records describe the charger let go of: the next one gets the
// current in force at its first poll, not once the re-assert interval has
// passed since the old one's last write.
TEST_F(LetGoTest, TheNextChargerGetsItsCurrentAtTheFirstPoll) {
  auto& rt = start();
  rt.config.controls.current_update_interval = 30000;
  for (auto& v : rt.telemetry_validity) v = clock->now_monotonic() + 30s;
  record_current_write(rt, true, 10.0f);
  ASSERT_FALSE(plan_current_write(rt, {}, 10.0f, 0.0f));  // the old charger holds 10 A

  auto next_charger = std::make_shared<testing::FakeCharger>(clock);
  factory->charger = next_charger;
  ASSERT_TRUE(run(replace_charger_adapter(rt, goe_at("http://192.168.1.21"), true)));
  const auto plan = plan_current_write(rt, {}, 10.0f, 0.0f);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->adapter, next_charger);
  EXPECT_EQ(plan->current, 10.0f);
}

// Every orderly stop records the running session as on unplugging, in
// "sessions.json" once the driver's saves ran: the restart the driver
// prepares (changed settings, the web restart) and the stop that leaves it
// running (the restart into an update). Nothing is handed back.
TEST_F(LetGoTest, AnOrderlyStopRecordsTheRunningSession) {
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "the restart into an update" : "the restart the driver prepares");
    lock_.reset();
    auto& rt = start();
    charge(rt, 100.0, 100.25);
    const auto id = rt.current_session->id;
    auto stop_save = std::make_shared<persistence::StopSave>();
    rt.stop_save = stop_save;
    if (update) {
      lock_.reset();
      run(end_session_for_stop(built->handle));  // writes the history itself
      // Until the process is replaced, the vehicle still charging opens no
      // session of its own.
      EXPECT_FALSE(stop_save->save(0ms));  // seals; no channel in this test
      lock_.emplace(state());
      account(**lock_, 2, charger_reading(2, 100.3, 7000.0), 10.0f);
      EXPECT_FALSE((*lock_)->current_session);
    } else {
      run(prepare_restart(rt));
      run(run_saves(rt.saves));  // as restart_after_delay does
    }
    settle_saves();
    const auto file = nlohmann::json::parse(testing::TempDir::read(dir / "sessions.json"));
    ASSERT_EQ(file["sessions"].size(), 1u);
    EXPECT_EQ(file["sessions"][0]["id"], id);
    EXPECT_EQ(file["sessions"][0]["energy_delivered_kwh"], 0.25);
    EXPECT_EQ(charger->hand_backs, 0);
  }
}

// The view kept for the GX is of the charger it was read from: letting go
// of that charger before it answered ends the hold and the carried session.
TEST_F(LetGoTest, AViewKeptForTheGxGoesWithItsCharger) {
  config = goe_at("http://192.168.1.20");
  persistence::GxStopView view;
  view.charger = charger_adapters::charger_key_digest(config);
  view.kept_at = std::chrono::duration_cast<std::chrono::seconds>(clock->now_utc().time_since_epoch()).count();
  view.status = to_number(EvcsStatus::Charging);
  view.ac_power = 6900.0;
  view.session_time_s = 100;
  seed.gx_stop_view = view;
  auto& rt = installed();
  ASSERT_TRUE(gx_view_held(rt, rt.now()));
  ASSERT_TRUE(rt.gx_session_carry);

  run(let_go_of_charger(rt));
  EXPECT_FALSE(gx_view_held(rt, rt.now()));
  EXPECT_FALSE(rt.gx_session_carry);
  const auto s = build_driver_snapshot(rt);
  EXPECT_FALSE(s.evcs.held_view);
  EXPECT_FALSE(s.gx_view_held);
  EXPECT_EQ(s.session.gx_charging_time_s(), 0u);
}

TEST(ChargerConnection, WhatCountsAsAnotherCharger) {
  const auto base = goe_at("http://192.168.1.20");
  struct Row {
    const char* name;
    std::function<void(config::Config&)> change;
    bool changes;
    // Whether the adapter is rebuilt (for the same charger or another).
    std::optional<bool> rebuilt;
  };
  const Row rows[] = {
      {"nothing", [](config::Config&) {}, false, {}},
      {"the poll interval", [](config::Config& c) { c.poll_interval_ms = 777; }, false, {}},
      {"the retry count", [](config::Config& c) { c.controls.max_retries += 1; }, false, {}},
      {"the url", [](config::Config& c) { c = goe_at("http://192.168.1.21"); }, true, {}},
      {"the time limits of the integration",
       [](config::Config& c) {
         auto goe = std::get<config::integration::GoeHttp>(c.charger_integration.as_variant());
         goe.timeout_ms += 1;
         goe.stale_after_ms += 1;
         c.charger_integration = config::ChargerIntegration(goe);
       },
       false, true},
      {"the url with a trailing slash", [](config::Config& c) { c = goe_at("http://192.168.1.20/"); }, false,
       true},
      {"another family", [](config::Config& c) { c.charger_integration = config::ChargerIntegration{}; },
       true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto next = base;
    row.change(next);
    EXPECT_EQ(charger_connection_changes(base, next), row.changes);
    EXPECT_EQ(charger_settings_change(base, next), row.rebuilt.value_or(row.changes));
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
  // The simulated charger goes by the pages' name for it.
  config::Config demo;
  demo.charger_integration = config::ChargerIntegration(config::integration::Dummy{});
  EXPECT_EQ(charger_name(demo), "Demo charger");
}

}  // namespace
}  // namespace corvane::driver::test
