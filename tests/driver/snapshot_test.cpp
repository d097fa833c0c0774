#include "driver/snapshot.hpp"

#include "charger_adapters/factory/families.hpp"
#include "driver/driver_fixture.hpp"
#include "driver/runtime_poll/finish.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;

class SnapshotTest : public DriverTest {
 protected:
  DriverSnapshot snapshot() {
    auto rt = state();
    return build_driver_snapshot(*rt);
  }
  // The installed charger charging at 16 A on three phases, every reading
  // fresh for `fresh_for`, in a session of 60 s whose energy was last read
  // `energy_age` ago.
  DriverRuntime& charging(ports::Duration fresh_for, ports::Duration energy_age) {
    auto& rt = installed();
    for (auto& v : rt.telemetry_validity) v = clock->now_monotonic() + fresh_for;
    rt.measurements.voltages_v = {230.0, 231.0, 229.0};
    rt.measurements.currents_a = {16.0, 16.0, 16.0};
    rt.measurements.phase_powers_w = {3680.0, 3690.0, 3681.0};
    rt.measurements.power_w = 11051.0;
    rt.evcs_status = EvcsStatus::Charging;
    session::ChargingSession session;
    session.id = "s1";
    session.start_time = clock->now_utc() - 60s;
    rt.current_session = session;
    rt.energy_measured_at = clock->now_utc() - energy_age;
    return rt;
  }
};

TEST_F(SnapshotTest, BeforeTheAdapterExistsTheFactoryAnswers) {
  factory->caps.current_range = ports::CurrentRange{6.0f, 32.0f, 1.0f};
  build();
  auto s = snapshot();
  EXPECT_EQ(s.timestamp, "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(s.charger_capabilities, factory->caps);
  EXPECT_FALSE(s.charger_command);
  EXPECT_TRUE(s.config_warnings.empty());
  EXPECT_FALSE(s.modbus_connected);
  EXPECT_FALSE(s.poll_duration_ms);
  EXPECT_FALSE(s.gx_connected);
  EXPECT_FALSE(s.gx_data);
  EXPECT_EQ(s.status_reason->code, "driver_not_running");  // still Initializing
  EXPECT_FALSE(s.single_phase_status);
  EXPECT_FALSE(s.single_phase_last_attempt);
  EXPECT_EQ(s.energy_rate, 0.25);
  EXPECT_TRUE(s.evcs.lifetime_energy_pending);
  EXPECT_FALSE(s.session.current);
  EXPECT_FALSE(s.session.last);
  EXPECT_EQ(s.session.charging_time_s, 0u);
  EXPECT_EQ(s.session.price_source, "static");
  EXPECT_FALSE(s.session.demo);
}

// The GX is answered from the first read after a start, before any poll:
// the count restored from the state file is a known count.
TEST_F(SnapshotTest, ARestoredLifetimeEnergyIsServedBeforeTheFirstPoll) {
  seed.lifetime_energy_kwh = 5.5;
  build();
  auto s = snapshot();
  EXPECT_EQ(s.total_energy_kwh, 5.5);
  EXPECT_FALSE(s.evcs.lifetime_energy_pending);
}

// The charger set up, by its key's digest; none while none is set up.
TEST_F(SnapshotTest, NamesTheChargerSetUp) {
  config.charger_integration = config::integration::Alfen{};
  config.modbus.ip = "192.168.1.100";
  build();
  EXPECT_EQ(snapshot().charger_key, charger_adapters::charger_key_digest(config));
  auto& rt = installed();
  rt.config.modbus.ip = "192.168.1.101";
  EXPECT_EQ(build_driver_snapshot(rt).charger_key, charger_adapters::charger_key_digest(rt.config));
  EXPECT_NE(build_driver_snapshot(rt).charger_key, charger_adapters::charger_key_digest(config));
  rt.config.modbus.ip = " ";
  EXPECT_FALSE(build_driver_snapshot(rt).charger_key);
}

TEST_F(SnapshotTest, EvcsMinimumCurrentIsAWholeAmpereBetweenSixAndThirtyTwo) {
  const std::pair<float, std::uint16_t> cases[] = {{5.4f, 6}, {6.2f, 7}, {40.0f, 32}, {std::nanf(""), 6}};
  for (const auto& [setting, expected] : cases) {
    SCOPED_TRACE(setting);
    config.controls.min_set_current = setting;
    build();
    EXPECT_EQ(snapshot().evcs.min_current, expected);
  }
}

TEST_F(SnapshotTest, MeasurementsAndTheSessionView) {
  auto& rt = installed();
  for (auto& v : rt.telemetry_validity) v = clock->now_monotonic() + 10s;
  rt.measurements.currents_a = {0.05, std::nan(""), 12.0};
  rt.measurements.phase_powers_w = {30.0, 0.0, 2760.0};
  rt.connection_phase_peak = 3;
  rt.vrm = nullptr;
  session::ChargingSession s;
  s.id = "s1";
  s.start_time = clock->now_utc() - 95s;
  s.energy_delivered_kwh = 1.5;
  s.cost = 0.3;
  s.cost_breakdown = std::vector<session::CostSlice>{{"a", "b", 1.0, 0.2, 0.2, "vrm"},
                                                     {"c", "d", 0.5, 0.2, 0.1, "static_fallback"}};
  rt.current_session = s;
  auto snap = build_driver_snapshot(rt);
  EXPECT_EQ(snap.detected_phases, 2);
  EXPECT_EQ(snap.ac_current, 12.0);
  EXPECT_EQ(snap.max_detected_phases, 3);
  EXPECT_EQ(snap.session.charging_time_s, 95u);
  EXPECT_EQ(snap.session.energy_kwh(), 1.5);
  EXPECT_EQ(snap.session.cost(), 0.3);
  EXPECT_EQ(snap.session.saved_cost(), 0.0);  // unknown
  EXPECT_EQ(snap.session.price_source, "static_fallback");
  ASSERT_TRUE(snap.session.current);
  EXPECT_EQ(snap.session.current->id, "s1");

  rt.current_session->start_time = clock->now_utc() + 1h;  // the wall clock stepped back
  EXPECT_EQ(build_driver_snapshot(rt).session.charging_time_s, 0u);
}

// A charger that stopped answering: once a reading has lapsed, what it
// carried reads 0, a charge cannot be claimed (status 2 becomes 1, connected)
// and the session timer stands at the last fresh energy reading.
TEST_F(SnapshotTest, LapsedReadingsShowNoLoad) {
  auto& rt = charging(10s, 0s);
  auto fresh = build_driver_snapshot(rt);
  EXPECT_EQ(fresh.ac_power, 11051.0);
  EXPECT_EQ(fresh.ac_current, 16.0);
  EXPECT_EQ(fresh.status, EvcsStatus::Charging);
  EXPECT_EQ(fresh.detected_phases, 3);
  EXPECT_EQ(fresh.session.charging_time_s, 60u);

  clock->advance(10s);
  auto lapsed = build_driver_snapshot(rt);
  EXPECT_EQ(lapsed.status, EvcsStatus::Connected);
  for (double v : {lapsed.ac_power, lapsed.ac_current, lapsed.l1_power, lapsed.l2_power, lapsed.l3_power,
                   lapsed.l1_current, lapsed.l2_current, lapsed.l3_current, lapsed.l1_voltage}) {
    EXPECT_EQ(v, 0.0);
  }
  EXPECT_EQ(lapsed.detected_phases, 0);
  EXPECT_EQ(lapsed.session.charging_time_s, 60u);
  clock->advance(30s);
  EXPECT_EQ(build_driver_snapshot(rt).session.charging_time_s, 60u);

  // Only the power readings lapsed: the status stands, the currents show.
  rt.telemetry_validity[static_cast<std::size_t>(ports::TelemetryGroup::Status)] = clock->now_monotonic() + 10s;
  rt.telemetry_validity[static_cast<std::size_t>(ports::TelemetryGroup::Currents)] = clock->now_monotonic() + 10s;
  auto partial = build_driver_snapshot(rt);
  EXPECT_EQ(partial.status, EvcsStatus::Charging);
  EXPECT_EQ(partial.ac_current, 16.0);
  EXPECT_EQ(partial.ac_power, 0.0);
  EXPECT_EQ(partial.l1_power, 0.0);

  // Starting or switching phases when the readings lapsed: no longer under
  // way either; other codes stay as last seen.
  clock->advance(10s);
  for (std::uint32_t code : {21u, 22u, 23u}) {
    rt.evcs_status = evcs_status_from_number(code);
    EXPECT_EQ(build_driver_snapshot(rt).status, EvcsStatus::Connected) << code;
  }
  for (std::uint32_t code : {0u, 3u, 4u, 6u, 7u}) {
    rt.evcs_status = evcs_status_from_number(code);
    EXPECT_EQ(to_number(build_driver_snapshot(rt).status), code) << code;
  }
}

// The link reads lost in a snapshot only with every reading gone and the
// reason saying so: whether the adapter found it lost after the poll read
// the charger (a cloud stream given up, or a Modbus write that failed, while
// the poll goes on), or the poll found it lost with no word of the adapter's.
// An adapter rebuilt for the same charger has no word before its first
// poll: the last poll's link and readings stand.
TEST_F(SnapshotTest, ALostLinkTakesTheReadingsWithItInTheSameSnapshot) {
  using H = ports::LinkHealth;
  auto& rt = charging(60s, 20s);
  set_driver_state(rt, DriverState::of(DriverState::Kind::Running));
  struct Case {
    const char* what;
    H adapter;
    H poll;
    bool polled;
    bool lost;
  };
  const Case cases[] = {
      {"the adapter finds it lost after the poll", H::Unhealthy, H::Healthy, true, true},
      {"the poll found it lost, the adapter has no word", H::Unknown, H::Unhealthy, true, true},
      {"the adapter has it back before the next poll", H::Healthy, H::Unhealthy, true, false},
      {"up", H::Healthy, H::Healthy, true, false},
      {"a rebuilt adapter before its first poll", H::Unhealthy, H::Healthy, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    charger->link = c.adapter;
    rt.link_health = c.poll;
    rt.adapter_polled = c.polled;
    auto s = build_driver_snapshot(rt);
    EXPECT_EQ(s.modbus_connected, !c.lost);
    ASSERT_TRUE(s.status_reason);
    EXPECT_EQ(s.status_reason->code == "charger_connection_lost", c.lost) << s.status_reason->code;
    EXPECT_EQ(s.status, c.lost ? EvcsStatus::Connected : EvcsStatus::Charging);
    EXPECT_EQ(s.ac_power, c.lost ? 0.0 : 11051.0);
    for (double v : {s.l1_current, s.l2_current, s.l3_current, s.l1_power, s.l1_voltage})
      EXPECT_EQ(v == 0.0, c.lost) << v;
    EXPECT_EQ(s.charger_telemetry == ports::TelemetryCoverage{}, c.lost);
    // A lost link stops the session's time at its last energy reading.
    EXPECT_EQ(s.session.charging_time_s, c.lost ? 40u : 60u);
  }
}

TEST_F(SnapshotTest, GxControlOfAutoHidesTheAutoView) {
  auto& rt = installed();
  rt.mode = persistence::ChargingMode::Auto;
  rt.start_stop = true;
  EXPECT_TRUE(build_driver_snapshot(rt).auto_view);
  rt.external_control.kind = ExternalControl::Kind::Targeted;
  rt.gx_controller = GxController::DynamicEss;
  rt.gx_target_current = 8.0f;
  rt.gx_target_phases = 1;
  auto s = build_driver_snapshot(rt);
  EXPECT_FALSE(s.auto_view);
  EXPECT_EQ(s.auto_control_source, 1);
  EXPECT_TRUE(s.external_control_active);
  EXPECT_EQ(s.gx_controller, GxController::DynamicEss);
  EXPECT_EQ(s.external_requested_current, 8.0f);
  EXPECT_EQ(s.evcs.phases.gx_phases, 1);
}

TEST_F(SnapshotTest, TheDemoChargerShowsNoLoad) {
  config.charger_integration = config::integration::Dummy{};
  auto& rt = installed();
  rt.instance_name = "garage";
  for (auto& v : rt.telemetry_validity) v = clock->now_monotonic() + 10s;
  rt.evcs_status = EvcsStatus::Charging;
  rt.measurements.voltages_v = {229.0, 230.0, 231.0};
  rt.measurements.currents_a = {10.0, 10.0, 10.0};
  rt.measurements.power_w = 6900.0;
  rt.measurements.setpoint.requested_current_a = 10.0;
  rt.lifetime_energy_kwh = 12.0;
  rt.current_session = session::ChargingSession{.id = "s1", .start_time = clock->now_utc() - 60s};
  auto s = build_driver_snapshot(rt);
  EXPECT_EQ(s.product_name, "Corvane demo (zero load)");
  EXPECT_EQ(s.serial, "DEMO-garage");
  EXPECT_EQ(s.status, EvcsStatus::Connected);
  EXPECT_EQ(s.ac_power, 0.0);
  EXPECT_EQ(s.l1_current, 0.0);
  EXPECT_EQ(s.total_energy_kwh, 0.0);
  EXPECT_EQ(s.detected_phases, 0);
  EXPECT_EQ(s.l2_voltage, 230.0);
  EXPECT_FALSE(s.current_setpoint_diagnostics.any());
  EXPECT_TRUE(s.session.demo);
  EXPECT_FALSE(s.session.current);
  EXPECT_EQ(s.session.charging_time_s, 0u);
}

TEST_F(SnapshotTest, PublishingWithoutReceiversStoresNothing) {
  runtime::watch::Sender<DriverSnapshot> sender{DriverSnapshot{}};
  auto fresh = std::make_shared<const DriverSnapshot>(DriverSnapshot{.driver_state = "Running"});
  EXPECT_EQ(publish_driver_snapshot(sender, fresh), fresh);
  EXPECT_EQ(sender.borrow()->driver_state, "Initializing");
  auto rx = sender.subscribe();
  EXPECT_EQ(publish_driver_snapshot(sender, fresh), nullptr);
  EXPECT_EQ(rx.borrow(), fresh);
}

TEST_F(SnapshotTest, ErrorStateShowsItsNameOnly) {
  auto& rt = installed();
  set_driver_state(rt, DriverState::error("disk full"));
  EXPECT_EQ(built->endpoints.snapshots.borrow()->driver_state, "Error");
}

TEST(AutoView, StartAndStopCountdowns) {
  const auto now = ports::MonoTime{} + 1h;
  config::AutoModeSettings settings;
  settings.feed_in_start_delay_s = 30;
  settings.start_delay_max_s = 600;
  AutoController c;
  c.kind = AutoAlgorithm::FeedIn;
  c.state = AutoState::WaitingForSun;
  c.backoff = 2;
  c.reason = auto_reason::SolarSurplus{100, 500};
  c.start_timer = StartTimer{StartTimer::Kind::Running, now - 20s};
  auto v = build_auto_view(c, now, settings);
  EXPECT_EQ(v.start_in_s, 100u);  // min(max(120, 90), 600) - 20
  EXPECT_EQ(v.waiting_for, c.reason);
  c.start_timer.since = now + 5s;  // elapsed time cannot be taken
  EXPECT_EQ(build_auto_view(c, now, settings).start_in_s, 120u);

  settings.allow_battery_grid_power = false;
  settings.feed_in_stop_delay_s = 2;
  c.state = AutoState::Charging;
  c.setpoint = 9.0f;
  c.above_min_since = now;
  v = build_auto_view(c, now, settings);
  EXPECT_EQ(v.stop_in_s, 0u);  // 2 s remain: more than the grace of 1 s
  EXPECT_EQ(v.setpoint_a, 9.0f);
  EXPECT_FALSE(v.waiting_for);
  EXPECT_EQ(build_auto_view(c, now + 1s, settings).stop_in_s, 1u);
}

}  // namespace
}  // namespace corvane::driver::test
