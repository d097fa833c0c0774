#include "driver/runtime_poll/session.hpp"

#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "driver/driver_fixture.hpp"
#include "driver/restart_preparation.hpp"
#include "session/history.hpp"
#include "support/temp_dir.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;

class SessionTest : public DriverTest {
 protected:
  testing::TempDir dir;
  DriverRuntime& rt = installed();

  SessionTest() {
    rt.session_history.path = dir / "sessions.json";
    rt.auto_start = false;
  }

  void account(const ports::ChargerTelemetry& t, std::uint32_t evcs_status = 1) {
    DriverTest::account(rt, evcs_status, t, rt.applied_current);
    run(run_saves(rt.saves));
  }
  std::size_t session_lines(std::string_view text) { return logs.count({"component=session", text}); }
};

TEST_F(SessionTest, OpensOnAVehicleAndDiscardsASessionWithoutEnergy) {
  account(charger_reading(0, 100.0));
  EXPECT_FALSE(rt.current_session);
  account(charger_reading(1, 100.0));
  ASSERT_TRUE(rt.current_session);
  const auto id = rt.current_session->id;
  EXPECT_TRUE(
      std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(session_lines("Started charging session " + id), 1u);
  EXPECT_EQ(rt.current_session->start_time, clock->now_utc());
  EXPECT_EQ(rt.current_session->start_energy_kwh, 100.0);

  account(charger_reading(1, 100.0005));  // 0.5 Wh, priced at 0.000125
  account(charger_reading(0, 100.0005));
  EXPECT_FALSE(rt.current_session);
  EXPECT_EQ(session_lines("Discarded empty charging session " + id + " (no energy delivered)"), 1u);
  EXPECT_FALSE(rt.last_session);
  EXPECT_TRUE(rt.session_history.sessions.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "sessions.json"));
}

TEST_F(SessionTest, ClosesADeliveringSessionIntoTheHistory) {
  account(charger_reading(1, 200.0));
  clock->advance(30min);
  account(charger_reading(2, 200.25, 500.0));
  ASSERT_TRUE(rt.current_session);
  clock->advance(1min);
  account(charger_reading(0, 200.25));

  EXPECT_FALSE(rt.current_session);
  EXPECT_EQ(session_lines("Ended charging session, delivered 0.250 kWh"), 1u);
  ASSERT_TRUE(rt.last_session);
  const auto& s = *rt.last_session;
  EXPECT_EQ(s.status, session::ChargingSessionStatus::Completed);
  EXPECT_EQ(s.end_energy_kwh, 200.25);
  EXPECT_DOUBLE_EQ(s.energy_delivered_kwh, 0.25);
  EXPECT_EQ(s.peak_power_w, 500.0);
  EXPECT_NEAR(s.average_power_w, 500.0, 1e-6);  // 0.25 kWh over the first half hour
  EXPECT_NEAR(*s.cost, 0.25 * 0.25, 1e-12);
  EXPECT_FALSE(rt.previous_energy_kwh);

  ASSERT_EQ(rt.session_history.sessions.size(), 1u);
  EXPECT_EQ(rt.session_history.sessions[0].id, s.id);
  EXPECT_EQ(rt.session_history.sessions[0].price_source, "static");
  const auto file = nlohmann::json::parse(testing::TempDir::read(dir / "sessions.json"));
  EXPECT_EQ(file["sessions"][0]["id"], s.id);

  // A later empty session is discarded; the earlier one is offered again
  // unchanged and stays the last session.
  account(charger_reading(1, 200.25));
  account(charger_reading(0, 200.25));
  EXPECT_EQ(rt.last_session->id, s.id);
  EXPECT_EQ(rt.session_history.sessions.size(), 1u);
}

// The status of a poll is kept whenever its status reading is fresh, with
// or without a fresh meter; a charger that has a meter opens and closes its
// sessions only by a fresh one.
TEST_F(SessionTest, AStaleEnergyReadingNeitherOpensNorCloses) {
  auto t = charger_reading(1, 10.0);
  t.validity[static_cast<std::size_t>(ports::TelemetryGroup::Energy)].reset();
  account(t, 1);
  EXPECT_FALSE(rt.current_session);
  EXPECT_EQ(rt.evcs_status, EvcsStatus::Connected);
  account(charger_reading(1, 10.0), 1);
  t.status_code = 0;
  account(t, 0);
  EXPECT_TRUE(rt.current_session);
  EXPECT_EQ(rt.evcs_status, EvcsStatus::Disconnected);

  // Without a fresh status the status of the last poll that had one stays.
  auto blind = charger_reading(2, 10.0);
  blind.validity[static_cast<std::size_t>(ports::TelemetryGroup::Status)].reset();
  account(blind, 2);
  EXPECT_EQ(rt.evcs_status, EvcsStatus::Disconnected);
}

// A charger without an energy meter (a Zaptec): its fresh status opens and
// closes the session, whose energy is its power summed over the poll times.
class UnmeteredSessionTest : public SessionTest {
 protected:
  UnmeteredSessionTest() { charger->caps.lifetime_energy = ports::CapabilitySupport::Unsupported; }

  // Every group fresh for 30 s but the energy, which the charger never has.
  ports::ChargerTelemetry reading(std::uint32_t status, double power_w) {
    auto t = charger_reading(status, 0.0, power_w);
    t.validity_of(ports::TelemetryGroup::Energy).reset();
    return t;
  }
  void poll(std::uint32_t status, double power_w) { account(reading(status, power_w), status); }
  void poll_without_power(std::uint32_t status) {
    auto t = reading(status, 0.0);
    t.validity_of(ports::TelemetryGroup::Powers).reset();
    account(t, status);
  }
  double delivered() const { return rt.current_session->energy_delivered_kwh; }
};

TEST_F(UnmeteredSessionTest, OpensByStatusAndSumsThePowerIntoTheHistory) {
  poll(0, 0.0);
  EXPECT_FALSE(rt.current_session);
  poll(2, 6900.0);  // opens; the first reading only sets the baseline
  EXPECT_EQ(rt.evcs_status, EvcsStatus::Charging);
  ASSERT_TRUE(rt.current_session);
  EXPECT_TRUE(rt.current_session->energy_estimated);
  EXPECT_EQ(delivered(), 0.0);
  clock->advance(10s);
  poll(2, 7200.0);  // the 6900 W read before held for these 10 s
  EXPECT_NEAR(delivered(), 6900.0 * 10 / 3600 / 1000, 1e-12);
  clock->advance(20s);
  poll(2, 7200.0);
  const double kwh = (6900.0 * 10 + 7200.0 * 20) / 3600 / 1000;
  EXPECT_NEAR(delivered(), kwh, 1e-12);
  EXPECT_EQ(rt.current_session->peak_power_w, 7200.0);
  EXPECT_NEAR(rt.current_session->grid_energy_delivered_kwh, kwh, 1e-12);
  ASSERT_EQ(rt.current_session->energy_by_slice_kwh.size(), 1u);
  EXPECT_NEAR(rt.current_session->energy_by_slice_kwh.begin()->second, kwh, 1e-12);
  EXPECT_GT(*rt.current_session->cost, 0.0);

  clock->advance(2s);
  poll(1, 0.0);  // stopped, the vehicle still plugged in: the session goes on
  EXPECT_EQ(rt.evcs_status, EvcsStatus::Connected);
  ASSERT_TRUE(rt.current_session);
  clock->advance(2s);
  poll(0, 0.0);
  EXPECT_EQ(rt.evcs_status, EvcsStatus::Disconnected);
  EXPECT_FALSE(rt.current_session);
  ASSERT_TRUE(rt.last_session);
  const double total = kwh + 7200.0 * 2 / 3600 / 1000;
  EXPECT_NEAR(rt.last_session->energy_delivered_kwh, total, 1e-12);
  EXPECT_TRUE(rt.last_session->energy_estimated);
  EXPECT_EQ(session_lines(fmt::format("Ended charging session, delivered {:.3f} kWh", total)), 1u);
  ASSERT_EQ(rt.session_history.sessions.size(), 1u);
  EXPECT_TRUE(rt.session_history.sessions[0].energy_estimated);
  EXPECT_NEAR(rt.session_history.sessions[0].average_power_w, total / (34.0 / 3600) * 1000, 1e-6);
  const auto file = nlohmann::json::parse(testing::TempDir::read(dir / "sessions.json"));
  EXPECT_EQ(file["sessions"][0]["energy_estimated"], true);

  // Plugged in and out again without any power: nothing to keep.
  poll(1, 0.0);
  clock->advance(5s);
  poll(0, 0.0);
  EXPECT_EQ(rt.session_history.sessions.size(), 1u);
  EXPECT_NEAR(rt.last_session->energy_delivered_kwh, total, 1e-12);
}

// What a gap in the power readings adds: a reading vouches for its power
// until the next poll, never past its own validity (30 s here), and a poll
// without one ends what the one before vouched for.
TEST_F(UnmeteredSessionTest, AGapInThePowerReadingsCountsOnlyWhatAReadingVouchesFor) {
  constexpr double kW = 3600.0;  // 1 Wh a second
  poll(2, kW);
  clock->advance(100s);  // the loop stood still; the reading was valid for 30 s
  poll(2, kW);
  EXPECT_NEAR(delivered(), 0.030, 1e-12);
  clock->advance(2s);
  poll_without_power(2);  // the reading has gone: nothing for this stretch
  clock->advance(300s);
  poll_without_power(2);
  clock->advance(2s);
  poll(2, kW);  // a new baseline
  EXPECT_NEAR(delivered(), 0.030, 1e-12);
  clock->advance(4s);
  poll(2, kW);
  EXPECT_NEAR(delivered(), 0.034, 1e-12);

  // Without a fresh status the session neither closes nor stops summing.
  auto blind = reading(0, kW);
  blind.validity_of(ports::TelemetryGroup::Status).reset();
  clock->advance(1s);
  account(blind, 0);
  ASSERT_TRUE(rt.current_session);
  EXPECT_NEAR(delivered(), 0.035, 1e-12);
}

// A restart ends the running session as an unplugging does: it is recorded
// with its estimate marker, and the next process reads it back so.
TEST_F(UnmeteredSessionTest, ARestartRecordsTheRunningSessionAsEstimated) {
  poll(2, 7200.0);
  clock->advance(20s);
  poll(2, 7200.0);
  ASSERT_TRUE(rt.current_session);
  const auto id = rt.current_session->id;
  run(prepare_restart(rt));
  run(run_saves(rt.saves));
  settle_saves();
  EXPECT_FALSE(rt.current_session);
  const auto kept = session::load_session_history(dir.path());
  ASSERT_EQ(kept.sessions.size(), 1u);
  EXPECT_EQ(kept.sessions[0].id, id);
  EXPECT_NEAR(kept.sessions[0].energy_delivered_kwh, 0.04, 1e-12);
  EXPECT_TRUE(kept.sessions[0].energy_estimated);
}

TEST_F(SessionTest, SplitsEachIncrementIntoPvAndGrid) {
  account(charger_reading(1, 50.0, 4000.0));  // opens; the first update only sets the baseline
  ASSERT_TRUE(rt.current_session);
  EXPECT_EQ(rt.current_session->pv_energy_delivered_kwh + rt.current_session->grid_energy_delivered_kwh, 0.0);
  EXPECT_EQ(rt.previous_energy_kwh, 50.0);

  rt.excess_pv_power_w = 2000.0f;
  account(charger_reading(2, 50.1, 4000.0));
  EXPECT_NEAR(rt.current_session->pv_energy_delivered_kwh, 0.05, 1e-12);
  EXPECT_NEAR(rt.current_session->grid_energy_delivered_kwh, 0.05, 1e-12);

  account(charger_reading(2, 50.2, 0.5));  // no meaningful power: all grid
  EXPECT_NEAR(rt.current_session->pv_energy_delivered_kwh, 0.05, 1e-12);
  EXPECT_NEAR(rt.current_session->grid_energy_delivered_kwh, 0.15, 1e-12);

  account(charger_reading(2, std::nan(""), 4000.0));  // a broken meter adds nothing
  EXPECT_EQ(rt.previous_energy_kwh, 50.2);
  const auto& slices = rt.current_session->energy_by_slice_kwh;
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices.begin()->first, "2024-05-01T12:00:00+00:00");
  EXPECT_NEAR(slices.begin()->second, 0.2, 1e-12);
}

TEST_F(SessionTest, AutostartStartsChargingOnceWhenAVehicleArrives) {
  rt.auto_start = true;
  account(charger_reading(0, 1.0));
  EXPECT_FALSE(rt.start_stop);
  account(charger_reading(1, 1.0));
  EXPECT_TRUE(rt.start_stop);
  EXPECT_EQ(logs.count({"StartStop changed: enabled"}), 1u);

  // Stopped by the operator while connected: switching autostart on does
  // not start again until the vehicle has left and returned.
  run(apply_start_stop(rt, false));
  set_autostart(rt, false);
  set_autostart(rt, true);
  account(charger_reading(1, 1.0));
  EXPECT_FALSE(rt.start_stop);
  account(charger_reading(0, 1.0));
  account(charger_reading(1, 1.0));
  EXPECT_TRUE(rt.start_stop);
}

TEST_F(SessionTest, AutostartLeavesAutoUnderGxControlAlone) {
  rt.auto_start = true;
  rt.mode = persistence::ChargingMode::Auto;
  rt.external_control.kind = ExternalControl::Kind::AwaitingTarget;
  account(charger_reading(1, 1.0));
  EXPECT_FALSE(rt.start_stop);
}

TEST_F(SessionTest, LogsChangesOfTheRawStatusText) {
  auto t = charger_reading(2, 1.0);
  t.status_raw = "C2";
  account(t);
  EXPECT_EQ(logs.count({"Charger status observed: raw=C2 mapped=Charging (2)"}), 1u);
  t.status_raw = "  C2 ";
  account(t);
  t.status_raw = "   ";
  account(t);
  EXPECT_EQ(logs.count({"Charger status"}), 1u);
  t.status_raw = "B1";
  t.status_code = 1;
  account(t);
  EXPECT_EQ(logs.count({"Charger status changed: raw=C2 -> B1 mapped=Connected (1)"}), 1u);
  t.status_raw = "F";
  t.status_code.reset();
  account(t);
  EXPECT_EQ(logs.count({"Charger status changed: raw=B1 -> F mapped=Unknown (-1)"}), 1u);
}

TEST_F(SessionTest, SendsAStatusLineToItsSubscribers) {
  auto lines = built->endpoints.status_lines.subscribe();
  rt.set_current = 10.0f;
  account(charger_reading(1, 5.0, 1234.0));
  clock->advance(150s);
  account(charger_reading(2, 5.5, 1234.0));
  auto text = lines.try_recv();
  ASSERT_TRUE(text);
  text = lines.try_recv();
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"ac_power":1234.0,"applied_current":0.0,"auto_control_source":"corvane","energy_delivered_kwh":0.5,)"
      R"("energy_forward_kwh":0.5,"mode":0,"session_active":true,"session_duration_min":2,"set_current":10.0,)"
      R"("start_stop":0,"station_max_current":16.0,"timestamp":"2024-05-01T12:02:30+00:00"})");
}

// A subscriber that reads nothing while 128 lines go out still gets every
// one of them.
TEST_F(SessionTest, StatusLinesWaitForASlowSubscriber) {
  auto lines = built->endpoints.status_lines.subscribe();
  for (int i = 0; i < 128; ++i) {
    clock->advance(1s);
    account(charger_reading(2, 5.0 + 0.01 * i, 1000.0 + i));
  }
  for (int i = 0; i < 128; ++i) {
    auto text = lines.try_recv();
    ASSERT_TRUE(text) << i << " missed " << text.error().missed;
    EXPECT_NE(text->find(fmt::format("\"ac_power\":{}.0", 1000 + i)), std::string::npos) << *text;
  }
}

}  // namespace
}  // namespace corvane::driver::test
