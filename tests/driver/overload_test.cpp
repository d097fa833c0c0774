// The overload and inverter-temperature protection: the supervision while
// charging in both check modes, the restart window, the current reduction
// after repeated overloads, and the temperature limit in Manual and Auto.

#include "driver/evcs_auto/overload.hpp"

#include "driver/evcs_auto/auto_controller.hpp"
#include "driver_fixture.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;

// The alarm value drives most cases: in the alarm check, 1 first holds the current at the minimum,
// while 2 stops charging at once. Only L1 and L2 can be set; the total is their sum.
GxSiteSnapshot site_with(std::uint8_t alarm, std::int32_t l1_w = 0, std::int32_t l2_w = 0) {
  GxSiteSnapshot s;
  s.freshness = GxDataFreshness::Valid;
  s.on_grid = true;
  s.active_input_source = 0;
  s.alarm_overload = alarm;
  s.grid_l1_w = l1_w;
  s.grid_l2_w = l2_w;
  s.grid_total_w = l1_w + l2_w;
  return s;
}

// The protection's functions on their own records, with a moving instant.
class OverloadTest : public ::testing::Test {
 protected:
  OverloadState st;
  DeferredLogList logs;
  ProtectionInputs in;
  ports::MonoTime t0{std::chrono::hours(1)};

  // Every case begins with the protection on and a quiet site. Settings not touched here keep
  // their defaults, and several expectations rest on these: the first overload already reduces the
  // current, and 16 A becomes 13 A.
  OverloadTest() {
    in.now = t0;
    in.settings.overload_protection = true;
    in.site = site_with(0);
  }

  // The offset counts from t0, not from the previous call, so at(11s) after at(1s) means 11 s in
  // total. ProtectionTest differs: its clock->advance() steps add up.
  void at(ports::Duration d) { in.now = t0 + d; }
  // The current goes in as the requested value and comes back limited, so a test must set it again
  // before each pass. A true result means charging must stop.
  bool supervise(float& current) {
    return supervise_overload(st, in, OverloadCheck{OverloadMode::Manual, 100ms}, current, logs);
  }
  // Puts level and text into one string so that a single comparison covers content, severity and
  // order. Any level other than Warn is shown as INFO.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : logs)
      out.push_back((l.level == DeferredLog::Level::Warn ? "WARN " : "INFO ") + l.text);
    return out;
  }
};

TEST_F(OverloadTest, AlarmWarningHoldsTheMinimumThenStopsAfterTheCutoff) {
  in.site = site_with(1);
  float current = 16.0f;
  EXPECT_FALSE(supervise(current));
  EXPECT_FLOAT_EQ(current, 6.0f);
  at(5s);
  // Alarm 1 at the minimum stops at once, so the request has to lie above 6 A for the timed cutoff
  // to be what decides here.
  current = 6.5f;
  EXPECT_FALSE(supervise(current));  // not more than the 5 s cutoff
  at(5s + 1ms);
  EXPECT_TRUE(supervise(current));
  EXPECT_TRUE(st.start_blocked);
  EXPECT_TRUE(st.overload_stopped);
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "INFO Overload cntr: 1", "WARN Overload! Manual mode current reduced to 13A!",
                         "WARN Stop charging - overload will happen(inverter overload notification: 1)!"}));
}

TEST_F(OverloadTest, AlarmStopsAtOnceOnAlarmTwoOrAtTheMinimum) {
  for (const auto& [alarm, current_a] :
       {std::pair{std::uint8_t{2}, 16.0f}, std::pair{std::uint8_t{1}, 6.0f}}) {
    // Without a fresh state, the hold and counter from the alarm 2 row would carry over into the
    // alarm 1 row.
    st = {};
    logs.clear();
    in.site = site_with(alarm);
    float current = current_a;
    EXPECT_TRUE(supervise(current)) << int{alarm};
    EXPECT_EQ(st.last_overload, in.now);
    EXPECT_EQ(
        logs.back().text,
        fmt::format("Stop charging - overload will happen(inverter overload notification: {})!", alarm));
  }
}

TEST_F(OverloadTest, ClearedOverloadKeepsTheMinimumForTheRestartDelay) {
  in.site = site_with(1);
  float current = 16.0f;
  supervise(current);
  in.site = site_with(0);
  // The clear time starts with this pass at 1 s, the first one that sees no alarm. At 11 s exactly
  // 10 s have passed, which still holds the minimum; one millisecond more releases it.
  at(1s);
  current = 16.0f;
  EXPECT_FALSE(supervise(current));
  EXPECT_FLOAT_EQ(current, 6.0f);  // clear since 1 s
  at(11s);
  current = 16.0f;
  supervise(current);
  EXPECT_FLOAT_EQ(current, 6.0f);  // not more than 10 s clear
  at(11s + 1ms);
  current = 16.0f;
  supervise(current);
  // The full 16 A comes back although the overload also set a 13 A reduction: supervision does not
  // apply the reduced limit itself. The driver-level tests below see it applied in protect().
  EXPECT_FLOAT_EQ(current, 16.0f);
  EXPECT_FALSE(st.held_at.has_value());
}

TEST_F(OverloadTest, CheckModeFollowsThePosition) {
  in.settings.input_current_limit_a = 15.0f;
  // 3680 W counts as 16.0 A, that is 230 V per phase, which reaches the 15 A limit. Alarm 2 would
  // have stopped charging in the alarm mode, so a false result shows that it played no part.
  in.site = site_with(2, 0, 3680);  // L2 16 A, and an inverter alarm
  in.per_phase = true;
  float current = 10.0f;
  EXPECT_FALSE(supervise(current));  // per phase: the alarm is ignored, L2 is a condition
  EXPECT_FLOAT_EQ(current, 6.0f);
  ASSERT_TRUE(st.description.has_value());
  EXPECT_EQ(describe_overload(*st.description),
            "overload will happen on L2(curr 16.0A >= input curr lim 15.0A)!");

  // The hold from the per-phase part would otherwise keep the current at 6 A and hide whether the
  // 9000 W on L2 is ignored.
  st = {};
  in.per_phase = false;
  in.site = site_with(0, 0, 9000);
  current = 10.0f;
  EXPECT_FALSE(supervise(current));  // alarm mode: grid currents are ignored
  EXPECT_FLOAT_EQ(current, 10.0f);

  // One phase in use: L2 does not count.
  in.per_phase = true;
  in.phases = 1;
  EXPECT_FALSE(find_overloaded_phase(in.phases, site_with(0, 0, 9000), 15.0f).has_value());
  // The minimum charging current is added to the present load before the comparison: 9.5 + 6 =
  // 15.5 A reaches the 15 A limit, 8.9 + 6 = 14.9 A does not. The returned phase number counts
  // from 1.
  EXPECT_EQ(first_phase_at_limit({9.5f, 0.0f, 0.0f}, 3, 15.0f, 6.0f), std::optional<std::uint8_t>(1));
  EXPECT_EQ(first_phase_at_limit({8.9f, 0.0f, 0.0f}, 3, 15.0f, 6.0f), std::nullopt);
}

TEST_F(OverloadTest, ReductionStepIsAtLeastOneAndNeverBelowTheMinimum) {
  struct Row {
    float current;
    std::uint8_t percent;
    float min_current;
    OverloadMode mode;
    std::optional<std::uint8_t> limit;
  };
  // The result is cut to whole amperes: 7.9 A less the smallest step of 1 gives 6.9, stored as 6.
  // For 7 A at 50 percent the step is 3, and the resulting 4 A is raised to 6.
  const Row rows[] = {
      {16.0f, 20, 6.0f, OverloadMode::Manual, 13},           // 16 x 20 / 100 = 3
      {7.9f, 10, 6.0f, OverloadMode::Manual, 6},             // 0 becomes 1
      {7.0f, 50, 6.0f, OverloadMode::Scheduled, 6},          // never below the minimum
      {6.0f, 20, 6.0f, OverloadMode::Manual, std::nullopt},  // already at the minimum
      {0.0f, 20, 6.0f, OverloadMode::Auto, std::nullopt},
  };
  for (const auto& row : rows) {
    st = {};
    // With a count of 2 the first record only raises the counter. The second reaches the count,
    // sets the limit where there is room for one, and returns the counter to 0.
    in.settings.overload_reduction_count = 2;
    in.settings.overload_reduction_percent = row.percent;
    in.min_current = row.min_current;
    record_overload(st, in, row.mode, row.current, logs);
    EXPECT_FALSE(st.reduced_limit_active);
    EXPECT_EQ(st.counter, 1);
    record_overload(st, in, row.mode, row.current, logs);
    EXPECT_EQ(st.counter, 0);
    EXPECT_EQ(active_reduced_limit(st, in), row.limit) << row.current << " " << int{row.percent};
  }
  // The logs are not cleared between rows, so these indexes still point at the first row's
  // entries; index 0 holds its first counter message.
  EXPECT_EQ(logs[1].text, "Overload cntr: 2");
  EXPECT_EQ(logs[2].text, "Overload! Manual mode current reduced to 13A!");
}

TEST_F(OverloadTest, ReducedLimitAndCounterExpireAfterTheReductionTimeout) {
  record_overload(st, in, OverloadMode::Manual, 16.0f, logs);
  EXPECT_EQ(active_reduced_limit(st, in), std::optional<std::uint8_t>(13));
  at(5min - 1ms);
  // The step is taken from the limit in force, not from the 16 A passed in: 13 x 20 / 100 gives 2,
  // so 13 becomes 11.
  record_overload(st, in, OverloadMode::Manual, 16.0f, logs);  // from the active 13 A
  EXPECT_EQ(st.reduced_limit, 11);
  at(10min);
  // 10 min lies 5 min and 1 ms after the second record. The lookup also changes the state: it
  // drops the active flag once the limit has run out.
  EXPECT_EQ(active_reduced_limit(st, in), std::nullopt);
  EXPECT_FALSE(st.reduced_limit_active);
}

TEST_F(OverloadTest, StartCheckRefusesAndSwitchedOffProtectionClearsEverything) {
  in.site = site_with(1);
  // Before a start, alarm 1 is enough to refuse; there is no phase at the minimum current as there
  // is while charging.
  EXPECT_TRUE(check_overload_before_start(st, in, logs));
  EXPECT_TRUE(st.start_blocked);
  EXPECT_EQ(logs.back().text,
            "Can't start charging - overload will happen(inverter overload notification: 1)!");
  // The alarm is still 1 here, but stale site data is not taken as an overload, so the start is no
  // longer refused.
  in.site->freshness = GxDataFreshness::Stale;
  EXPECT_FALSE(check_overload_before_start(st, in, logs));
  in.settings.overload_protection = false;
  in.site = site_with(2);
  float current = 16.0f;
  EXPECT_FALSE(supervise(current));
  EXPECT_FALSE(st.last_overload.has_value());
}

// The protection inside the driver: the restart window and the Manual step.
class ProtectionTest : public DriverTest {
 protected:
  // Not owned, and null until start() has run, so each test calls start() before protect() or any
  // use of rt.
  DriverRuntime* rt = nullptr;

  void start(persistence::ChargingMode mode) {
    config.evcs.overload.overload_protection = true;
    rt = &installed();
    rt->mode = mode;
    rt->start_stop = true;
    rt->auto_controller.auto_ready = true;
    rt->site = site_with(0);
  }
  // One protection pass in the order the state needs. The restart window runs first, so a block
  // that has just expired no longer forces the request to 0 in the same pass. The flush comes
  // last, since messages are collected during the pass and reach the checked logs only then.
  float protect(float requested) {
    const auto in = build_protection_inputs(*rt);
    run_overload_restart_window(*rt, in);
    const float current = rt->overload.start_blocked ? 0.0f : requested;
    const float result = protect_charging_current(*rt, in, current);
    flush_deferred_logs(*rt);
    return result;
  }
};

TEST_F(ProtectionTest, OverloadStopBlocksRestartsForTheRestartDelay) {
  start(persistence::ChargingMode::Manual);
  EXPECT_FLOAT_EQ(protect(16.0f), 16.0f);
  rt->site = site_with(1);
  clock->advance(1s);
  EXPECT_FLOAT_EQ(protect(16.0f), 6.0f);
  EXPECT_EQ(logs.count({"INFO", "Overload cntr: 1"}), 1u);
  EXPECT_EQ(logs.count({"WARN", "Overload! Manual mode current reduced to 13A!"}), 1u);
  // The first whole millisecond past the 5 s cutoff, counted from the pass that first saw the
  // alarm.
  clock->advance(5001ms);
  EXPECT_FLOAT_EQ(protect(16.0f), 0.0f);
  EXPECT_EQ(logs.count({"WARN", "Stop charging - overload will happen(inverter overload notification: 1)!"}),
            1u);

  rt->site = site_with(0);
  clock->advance(9s);
  EXPECT_FLOAT_EQ(protect(16.0f), 0.0f);
  EXPECT_TRUE(rt->overload.start_blocked);
  // An operator start inside the window is refused.
  rt->control_ready = true;
  rt->start_stop = false;
  run(apply_driver_command(*rt, command::StartStop{1}));
  EXPECT_FALSE(rt->start_stop);
  EXPECT_EQ(logs.count({"WARN", "The command is ignored due to Overload protection!"}), 1u);
  // Set by hand because the refused command left it false, and the passes below need charging to
  // be requested.
  rt->start_stop = true;
  // The Auto controller shows the block as its reason.
  rt->mode = persistence::ChargingMode::Auto;
  const auto in = build_protection_inputs(*rt);
  // Both input sets use the same instant, so the controller and the protection judge the window at
  // one point in time.
  run_auto_controller(*rt, build_auto_inputs(*rt, in.now), in);
  EXPECT_EQ(auto_reason_debug(rt->auto_controller.reason), "Some(Overload)");
  rt->mode = persistence::ChargingMode::Manual;

  clock->advance(1s);
  EXPECT_FLOAT_EQ(protect(16.0f), 13.0f);  // window over; the reduced limit holds
  EXPECT_FALSE(rt->overload.start_blocked);
}

TEST_F(ProtectionTest, OperatorStopMarkWaitsForTheWindowThenClearsTheReduction) {
  start(persistence::ChargingMode::Manual);
  protect(16.0f);
  // Alarm 2 stops in its first pass and also counts as an overload, which gives the test a running
  // window and an active reduction together.
  rt->site = site_with(2);
  EXPECT_FLOAT_EQ(protect(16.0f), 0.0f);
  ASSERT_TRUE(rt->overload.reduced_limit_active);
  rt->operator_stop_mark = true;
  rt->site = site_with(0);
  clock->advance(10s);
  protect(0.0f);
  EXPECT_TRUE(rt->operator_stop_mark);  // the window still runs
  clock->advance(1ms);
  protect(0.0f);
  EXPECT_FALSE(rt->operator_stop_mark);
  EXPECT_FALSE(rt->overload.reduced_limit_active);
  // 16 A instead of 13 A proves that the reduction is really gone, not just hidden by the zero
  // request.
  EXPECT_FLOAT_EQ(protect(16.0f), 16.0f);
}

TEST_F(ProtectionTest, HotInverterLimitsManualAndBatteryAutoToTheMinimum) {
  start(persistence::ChargingMode::Manual);
  auto hot = site_with(0);
  hot.alarm_high_temperature = 1;
  rt->site = hot;
  EXPECT_FLOAT_EQ(protect(16.0f), 6.0f);
  rt->site = site_with(0);
  // The hold ends at 60 s inclusive: 59 s after the hot reading the minimum still applies, and one
  // second later the full request passes.
  clock->advance(59s);
  EXPECT_FLOAT_EQ(protect(16.0f), 6.0f);  // inverter_temperature_hold_s
  clock->advance(1s);
  EXPECT_FLOAT_EQ(protect(16.0f), 16.0f);

  // Auto, battery kind: the charging pass caps the set-point; feed-in does not.
  rt->mode = persistence::ChargingMode::Auto;
  auto& c = rt->auto_controller;
  for (const auto kind : {AutoAlgorithm::BatteryPowered, AutoAlgorithm::FeedIn}) {
    rt->site = hot;
    c.state = AutoState::Charging;
    c.kind = kind;
    c.setpoint = 10.0f;
    // Cleared so that the feed-in round does not start with the times left by the battery round.
    c.last_adjust_at.reset();
    c.last_battery_eval_at.reset();
    AutoInputs in;
    in.now = clock->now_monotonic();
    in.min_current = 6.0f;
    in.max_allowed = 16.0f;
    in.on_grid = true;
    in.soc = 95;
    in.grid_w = 0;
    in.link_valid = true;
    // Built after the hot site is in place, so the charging pass gets inputs that carry the
    // temperature alarm.
    const auto protection = build_protection_inputs(*rt);
    run_auto_charging_pass(c, in,
                           AutoEnvironment{rt->config.evcs, rt->overload, protection, rt->deferred_logs});
    EXPECT_FLOAT_EQ(c.setpoint, kind == AutoAlgorithm::BatteryPowered ? 6.0f : 10.0f)
        << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace corvane::driver::test
