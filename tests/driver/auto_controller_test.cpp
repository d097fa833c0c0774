// The Auto controller: the start decision, the feed-in and battery
// regulation, the stop delay with its back-off, the phase count and the
// state-change lines, driven the way the current decision drives them.

#include "driver/evcs_auto/auto_controller.hpp"

#include "driver_fixture.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;
namespace ar = auto_reason;

// Builds a valid on-grid sample with 3000 W of solar power. Negative grid watts mean export and
// negative battery watts mean discharge. The message counter is left to site().
GxSiteSnapshot reading(std::int32_t grid_w, std::int32_t battery_w = 0, std::uint8_t soc = 95) {
  GxSiteSnapshot s;
  s.freshness = GxDataFreshness::Valid;
  s.connected = true;
  s.active_input_source = 0;
  s.on_grid = true;
  s.grid_total_w = grid_w;
  s.grid_l1_w = grid_w;
  s.battery_power_w = battery_w;
  s.battery_soc_percent = soc;
  s.pv_on_grid_w = 3000;
  s.pv_on_grid_seen = true;
  return s;
}

// Drives the controller on a fake clock. A test changes config before start() and rt->config after
// it, sets a sample with site(), moves the clock and calls poll(). rt is null until start(), so
// c(), site() and poll() must not be used earlier.
class AutoControllerTest : public DriverTest {
 protected:
  DriverRuntime* rt = nullptr;
  std::uint64_t messages = 0;

  AutoControllerTest() { config.evcs.auto_mode_type = config::AutoModeType::FeedIn; }

  // Both current limits are raised to 32 A so that they do not cap the setpoints these tests
  // expect.
  void start() {
    rt = &installed();
    rt->mode = persistence::ChargingMode::Auto;
    rt->start_stop = true;
    rt->max_current = 32.0f;
    rt->config.controls.max_set_current = 32.0f;
  }

  // Each call counts as a new message even when the watts are unchanged; polling again without it
  // reuses the old sample. Feed-in detection depends on this difference.
  void site(GxSiteSnapshot s) {
    s.message_counter = ++messages;
    rt->site = s;
  }

  // One Auto pass as the current decision runs it.
  float poll() {
    // The order matters: detection sets the flag that the Auto inputs carry, so it runs before
    // they are built, and the phase count follows the controller. Log lines are deferred during
    // the pass and reach the test's log after the flush. The steps share one protection.now, so
    // they judge the same instant.
    rt->auto_controller.auto_ready = true;
    const auto protection = build_protection_inputs(*rt);
    run_overload_restart_window(*rt, protection);
    run_feed_in_detection(*rt, protection.now);
    const auto in = build_auto_inputs(*rt, protection.now);
    const float current = run_auto_controller(*rt, in, protection);
    run_auto_phase_count(*rt, protection.now);
    flush_deferred_logs(*rt);
    return current;
  }

  AutoController& c() { return rt->auto_controller; }
};

TEST_F(AutoControllerTest, SolarRisingAndFallingStartsStepsStopsAndRestartsWithoutDelay) {
  start();
  site(reading(-600));
  EXPECT_FLOAT_EQ(poll(), 6.0f);  // Connected: a permitted start is immediate
  EXPECT_EQ(c().state, AutoState::Charging);
  EXPECT_EQ(logs.count({"INFO", "Auto: Connected -> Charging (None, setpoint 6.0 A)"}), 1u);

  site(reading(-300));  // below the increase threshold
  clock->advance(1000ms);
  EXPECT_FLOAT_EQ(poll(), 6.0f);  // exactly the time step: not yet
  clock->advance(1ms);
  EXPECT_NEAR(poll(), 6.2f, 1e-5);
  clock->advance(1001ms);
  EXPECT_NEAR(poll(), 6.4f, 1e-5);

  site(reading(300));  // importing: back down to the minimum
  // Three passes for two steps: 6.4 to 6.2 to 6.0 A, and the third shows that the setpoint does
  // not go below the minimum.
  for (int i = 0; i < 3; ++i) {
    clock->advance(1001ms);
    poll();
  }
  EXPECT_FLOAT_EQ(c().setpoint, 6.0f);
  ASSERT_TRUE(c().above_min_since.has_value());
  const auto at_min = *c().above_min_since;

  // Stop delay: battery_grid_power_timeout_min (30 min) by default.
  while (clock->now_monotonic() - at_min < 1800s) {
    // The last advance is shortened to land on exactly 1800 s, where charging must still go on;
    // the stop comes only after that.
    clock->advance(std::min<ports::Duration>(60s, 1800s - (clock->now_monotonic() - at_min)));
    EXPECT_FLOAT_EQ(poll(), 6.0f);
  }
  clock->advance(1001ms);
  EXPECT_FLOAT_EQ(poll(), 0.0f);
  EXPECT_EQ(c().state, AutoState::WaitingForSun);
  EXPECT_EQ(c().start_timer.kind, StartTimer::Kind::SkipNext);
  EXPECT_EQ(auto_reason_debug(c().reason),
            "Some(FeedInGrid { grid_w: 300, threshold_w: -500, multi_phase: false })");
  EXPECT_EQ(logs.count({"Auto: Charging -> WaitingForSun (Some(FeedInGrid { grid_w: 300, threshold_w: -500, "
                        "multi_phase: false }), setpoint 0.0 A)"}),
            1u);

  site(reading(-600));
  clock->advance(2s);
  EXPECT_FLOAT_EQ(poll(), 6.0f);  // SkipNext: no start delay after a feed-in stop
  EXPECT_EQ(c().state, AutoState::Charging);
}

TEST_F(AutoControllerTest, WaitingStateWaitsMoreThanTheStartDelay) {
  start();
  site(reading(0));
  // This refused start leaves Connected, where a permitted start would be immediate, for
  // WaitingForSun, where the start delay applies.
  poll();
  EXPECT_EQ(c().state, AutoState::WaitingForSun);
  site(reading(-600));
  poll();  // the start delay (feed_in_start_delay_s, 30 s) begins
  EXPECT_EQ(c().start_timer.kind, StartTimer::Kind::Running);
  EXPECT_EQ(c().reason, std::nullopt);
  clock->advance(30s);
  EXPECT_FLOAT_EQ(poll(), 0.0f);  // equal whole seconds still wait
  // One nanosecond is enough, so the elapsed time must not be cut to whole seconds before it is
  // compared.
  clock->advance(1ns);
  EXPECT_FLOAT_EQ(poll(), 6.0f);
}

TEST_F(AutoControllerTest, ShortDipKeepsTheStartDelayLongerOneLosesIt) {
  start();
  site(reading(0));
  poll();
  site(reading(-600));
  poll();
  // Kept to show that the dip leaves the original start time in place. Restarting the timer would
  // also look like running, but would lengthen the wait.
  const auto since = c().start_timer.since;
  site(reading(0));
  clock->advance(10s);
  poll();  // abort clock starts
  clock->advance(10s);
  poll();  // 10 s: not more than start_abort_delay_s
  EXPECT_TRUE(c().start_timer.running());
  EXPECT_EQ(c().start_timer.since, since);
  clock->advance(1ms);
  poll();
  EXPECT_EQ(c().start_timer.kind, StartTimer::Kind::Idle);
}

TEST_F(AutoControllerTest, ShortChargingPeriodsGrowTheStartDelayUpToTheMaximum) {
  start();
  auto& s = rt->config.evcs.auto_mode;
  // No poll runs here to choose the algorithm, so it is set by hand before auto_stop_due is called
  // directly.
  c().kind = AutoAlgorithm::FeedIn;
  struct Row {
    std::uint8_t backoff;
    std::uint64_t delay_s;
  };
  // Base 30 s, at most 300 s: x2, x4, x8, then the raise that would pass 300 s is undone.
  for (const Row row : {Row{1, 60}, Row{2, 120}, Row{3, 240}, Row{3, 240}}) {
    const auto now = clock->now_monotonic();
    // Both times equal now, so the charging period is no longer than the stop delay itself and
    // counts as short. The refused call must leave the back-off alone; the call that returns true
    // raises it. In the last row a raise to 4 would give 30 x 16 = 480 s, over 300 s, so it stays
    // at 3.
    c().charging_since = now;
    c().above_min_since = now;
    AutoInputs in;
    in.now = now + 1800s;
    EXPECT_FALSE(auto_stop_due(c(), in, s));  // at most the stop delay
    in.now = now + 1800s + 1ns;
    EXPECT_TRUE(auto_stop_due(c(), in, s));
    EXPECT_EQ(c().backoff, row.backoff);
    EXPECT_EQ(start_delay_s(s.feed_in_start_delay_s, c().backoff, s.start_delay_max_s), row.delay_s);
    // One hour passes the 1800 s used above, so the next row's period begins after the previous
    // one ended.
    clock->advance(1h);
  }
  // A period of at least the stop delay + 60 s resets the back-off.
  const auto now = clock->now_monotonic();
  c().charging_since = now;
  // The 60 s spent above the minimum come before the 1800 s stop delay, so the period lasts just
  // over 1860 s and counts as long enough. It clears the count of full-battery starts along with
  // the back-off.
  c().above_min_since = now + 60s;
  c().full_battery_starts = 4;
  AutoInputs in;
  in.now = now + 1860s + 1ns;
  EXPECT_TRUE(auto_stop_due(c(), in, s));
  EXPECT_EQ(c().backoff, 0);
  EXPECT_EQ(c().full_battery_starts, 0);
}

TEST(AutoStartDelay, GrowsByDoublingOrThirtySecondStepsAndIsCapped) {
  struct Row {
    std::uint64_t base;
    std::uint8_t backoff;
    std::uint64_t max;
    std::uint64_t delay;
  };
  // From 30 s, three doublings give 240 s, and a fourth gives 480 s, capped at 300 s. Small bases
  // grow by steps instead: 5 + 2 x 30 = 65 s, where doubling would give 20 s, and 0 + 5 x 30 = 150
  // s, where doubling would stay at 0. A base of 400 s above the maximum is kept, not cut to 300
  // s.
  for (const auto& r : {Row{30, 0, 300, 30}, Row{30, 3, 300, 240}, Row{30, 4, 300, 300}, Row{5, 2, 300, 65},
                        Row{400, 1, 300, 400}, Row{30, 40, 300, 300}, Row{0, 5, 300, 150}}) {
    EXPECT_EQ(start_delay_s(r.base, r.backoff, r.max), r.delay) << r.base << " " << int{r.backoff};
  }
  // 30 s doubled 40 times does not fit in 32 bits, so the result stops at the largest value
  // instead of wrapping to a short delay.
  EXPECT_EQ(uncapped_start_delay_s(30, 40), std::numeric_limits<std::uint32_t>::max());
}

TEST_F(AutoControllerTest, SnapshotCountsDownTheSameStartDelay) {
  start();
  c().kind = AutoAlgorithm::FeedIn;
  c().state = AutoState::WaitingForSun;
  // Back-off 2 turns the default 30 s into 120 s; 20 s have passed, so the view must show 100 s. A
  // view that ignored the back-off would show 10 s.
  c().backoff = 2;
  c().start_timer = StartTimer{StartTimer::Kind::Running, clock->now_monotonic()};
  clock->advance(20s);
  const auto view = build_auto_view(c(), clock->now_monotonic(), rt->config.evcs.auto_mode);
  EXPECT_EQ(view.start_in_s, 100u);
}

TEST_F(AutoControllerTest, BatteryPriorityStartSocAndOffGridResume) {
  config.evcs.auto_mode_type = config::AutoModeType::BatteryPowered;
  start();
  site(reading(-2000, 1000, 80));
  poll();
  EXPECT_EQ(c().state, AutoState::LowSoc);
  EXPECT_EQ(auto_reason_debug(c().reason), "Some(StartSoc { soc: 80, start_soc: 90 })");

  // Feed-in on grid has no state-of-charge check.
  rt->config.evcs.auto_mode_type = config::AutoModeType::FeedIn;
  // Resetting drops the LowSoc state, so the same sample can start charging at once instead of
  // waiting for the start delay.
  reset_auto_controller(c());
  EXPECT_FLOAT_EQ(poll(), 6.0f);

  // Off grid: below the minimum, and in LowSoc only from the minimum + 2.
  rt->config.evcs.auto_mode.start_soc_percent = 0;
  reset_auto_controller(c());
  struct Row {
    std::uint8_t soc;
    AutoState state;
  };
  // The rows build on each other and must stay in this order. 19 % is below the minimum of 20 %
  // and enters LowSoc; 21 % is above the minimum but does not leave that state; 22 % does. The gap
  // of 2 keeps a battery hovering at the minimum from switching charging on and off.
  for (const auto& row :
       {Row{19, AutoState::LowSoc}, Row{21, AutoState::LowSoc}, Row{22, AutoState::Charging}}) {
    auto off = reading(-2000, 1000, row.soc);
    off.active_input_source = 240;
    off.on_grid = false;
    site(off);
    clock->advance(1min);
    poll();
    if (row.state == AutoState::Charging) {
      EXPECT_EQ(c().start_timer.kind, StartTimer::Kind::Running);  // LowSoc waits the start delay
      clock->advance(31s);
      poll();
    }
    EXPECT_EQ(c().state, row.state) << int{row.soc};
    if (row.state == AutoState::LowSoc) {
      EXPECT_EQ(auto_reason_debug(c().reason),
                fmt::format("Some(OffGridSoc {{ soc: {}, min_soc: 20 }})", row.soc));
    }
  }
  // The configured type is still FeedIn here; being off grid overrides it.
  EXPECT_EQ(c().kind, AutoAlgorithm::BatteryPowered);  // off grid regulates as the battery kind
}

TEST_F(AutoControllerTest, BatteryDecreaseWaitsForDischargeDetectThenSkipsIncreases) {
  config.evcs.auto_mode_type = config::AutoModeType::BatteryPowered;
  start();
  site(reading(-2000, 1000, 95));
  poll();
  ASSERT_EQ(c().state, AutoState::Charging);
  // A setpoint above the 6 A minimum leaves room for the decrease, and a zero countdown ensures
  // that the later value of 2 comes from that decrease.
  c().setpoint = 8.0f;
  c().next_try_countdown = 0;

  // Discharging beyond balance - threshold: a decrease demand.
  site(reading(0, -1000, 50));
  // The first pass starts the detection time, so the eighth sees exactly 7 s and still holds. The
  // ninth sees 8 s and takes the step.
  for (int i = 0; i < 8; ++i) {
    clock->advance(1s);
    EXPECT_FLOAT_EQ(poll(), 8.0f) << i;  // nothing until more than discharge_detect_s (7 s)
  }
  clock->advance(1s);
  EXPECT_FLOAT_EQ(poll(), 7.0f);
  EXPECT_EQ(c().next_try_countdown, 2);  // max(45 / 15, 2) - 1

  // Increases wanted again: paced by battery_time_step_s, two skipped.
  site(reading(-2000, 1000, 95));
  clock->advance(15s);
  EXPECT_FLOAT_EQ(poll(), 7.0f);  // at most the time step
  clock->advance(1s);
  EXPECT_FLOAT_EQ(poll(), 7.0f);
  EXPECT_EQ(c().next_try_countdown, 1);
  // Each pass more than 15 s after the last one uses up one skipped increase: 2 to 1, then 1 to 0.
  // Not until the third such pass does the current rise by 1 A.
  clock->advance(16s);
  EXPECT_FLOAT_EQ(poll(), 7.0f);
  EXPECT_EQ(c().next_try_countdown, 0);
  clock->advance(16s);
  EXPECT_FLOAT_EQ(poll(), 8.0f);
}

TEST_F(AutoControllerTest, BatteryPassesArePacedAt99Milliseconds) {
  config.evcs.auto_mode_type = config::AutoModeType::BatteryPowered;
  start();
  site(reading(-2000, 1000, 95));
  poll();
  // The time moves only when a pass evaluates the battery, so an unchanged value proves that the
  // pass at exactly 99 ms was skipped.
  const auto started = c().last_battery_eval_at;
  clock->advance(99ms);
  poll();
  EXPECT_EQ(c().last_battery_eval_at, started);
  clock->advance(1ns);
  poll();
  EXPECT_EQ(c().last_battery_eval_at, clock->now_monotonic());
}

TEST_F(AutoControllerTest, StaleLinkEndsChargingAndHoldsStepsWhileOutdated) {
  start();
  site(reading(-600));
  poll();
  // An export of 2000 W would raise the current if the data were fresh, so a steady 6 A shows that
  // the outdated sample is not acted on. The stale sample has the same watts and still ends
  // charging.
  auto outdated = reading(-2000);
  outdated.freshness = GxDataFreshness::Outdated;
  site(outdated);
  clock->advance(2s);
  EXPECT_FLOAT_EQ(poll(), 6.0f);  // outdated: no step
  auto stale = reading(-2000);
  stale.freshness = GxDataFreshness::Stale;
  site(stale);
  clock->advance(2s);
  EXPECT_FLOAT_EQ(poll(), 0.0f);
  EXPECT_EQ(c().state, AutoState::WaitingForSun);
  EXPECT_EQ(auto_reason_debug(c().reason), "Some(GxDataNotReady { communication_lost: true })");
  // A missing snapshot is a different case from a stale one: it gives its own state and reason.
  rt->site.reset();
  poll();
  EXPECT_EQ(c().state, AutoState::WaitingForStart);
  EXPECT_EQ(auto_reason_debug(c().reason), "Some(NoGxData)");
}

TEST_F(AutoControllerTest, PhaseSettingChangeRestartsAtTheMinimumAndCarPhasesNeedTwoPolls) {
  start();
  rt->applied_phases = AppliedPhases::One;
  site(reading(-600));
  poll();
  // The setpoint is raised by hand so that the fall to 6 A can be seen. The two polls come 500 ms
  // apart, within the 1 s time step, so regulation cannot cause that fall; the change of applied
  // phases does.
  c().setpoint = 10.0f;
  c().detected_phases = 3;
  clock->advance(500ms);
  poll();
  // The detected 3 has been through one poll here and the count is still 1. It becomes 3 on the
  // next poll, when three phases are applied as well.
  EXPECT_EQ(c().car_phases, 1);
  rt->applied_phases = AppliedPhases::Three;
  clock->advance(500ms);
  EXPECT_FLOAT_EQ(poll(), 6.0f);
  EXPECT_EQ(c().car_phases, 3);
}

TEST_F(AutoControllerTest, EmulatedBatteryReplacesReadingsAndNeverGrantsAFullBatteryStart) {
  config.evcs.auto_mode_type = config::AutoModeType::BatteryPowered;
  config.evcs.auto_mode.battery_emulation = true;
  // The emulated battery discharges 50 W at 100 %, and the start is refused for its balance. The
  // real battery below has the same two values and is granted the start, so the difference comes
  // from the emulation alone.
  config.evcs.auto_mode.emulated_battery_power_w = -50;
  config.evcs.auto_mode.emulated_battery_soc_percent = 100;
  start();
  site(reading(0, 3000, 10));  // no surplus; the GX battery would allow it
  poll();
  EXPECT_EQ(auto_reason_debug(c().reason), "Some(BatteryBalance { battery_w: -50, balance_w: 0 })");
  rt->config.evcs.auto_mode.battery_emulation = false;
  site(reading(0, -50, 100));
  clock->advance(1s);
  reset_auto_controller(c());
  EXPECT_FLOAT_EQ(poll(), 6.0f);  // the real full battery grants it
  EXPECT_EQ(c().full_battery_starts, 1);
}

TEST_F(AutoControllerTest, AutoTargetGoesToThreePhasesAboveThePowerThreshold) {
  config.evcs.phase_switch.multiple_relay_charging = true;
  config.evcs.phase_switch.auto_mode_phase = config::PhaseMode::SingleOrThreePhase;
  start();
  rt->applied_phases = AppliedPhases::One;
  site(reading(-600));
  poll();
  ASSERT_EQ(c().state, AutoState::Charging);
  EXPECT_EQ(rt->auto_target_phases, 1);
  // The car's power is set directly, above the 4800 W threshold. Two conditions must both hold:
  // power above it for more than 10 s, and at least 60 s of charging. At 22 s the first holds and
  // the second does not; at 62 s both do.
  c().ev_power_w = 5000.0;
  clock->advance(11s);
  poll();  // the "above" timer starts
  clock->advance(10s);
  poll();
  EXPECT_EQ(rt->auto_target_phases, 1);  // not more than phase_conditions_delay_s
  clock->advance(1s);
  poll();
  EXPECT_EQ(rt->auto_target_phases, 1);  // 22 s: charging started less than 60 s ago
  clock->advance(40s);
  poll();
  EXPECT_EQ(rt->auto_target_phases, 3);
  EXPECT_EQ(logs.count({"INFO", "Auto: 5000 W above the 4800 W threshold; switching to 3 phases"}), 1u);

  // The switch is marked as carried out by hand, so the way back to one phase can be tested. It
  // uses a lower threshold of 4300 W, and the 500 W gap keeps a power near one limit from toggling
  // the phases.
  rt->applied_phases = AppliedPhases::Three;
  c().ev_power_w = 1000.0;
  clock->advance(1s);
  poll();
  clock->advance(11s);
  poll();
  EXPECT_EQ(rt->auto_target_phases, 1);
  EXPECT_EQ(logs.count({"INFO", "Auto: 1000 W below the 4300 W threshold; switching to 1 phase"}), 1u);
}

TEST_F(AutoControllerTest, FeedInDetectionNeedsTheGridBelowItsThresholdLongerThanTheAbortDelay) {
  start();
  site(reading(-2000));
  // Detection is called directly, so no charging decision takes part. This first call starts the
  // clock; 10 s later is equal to the delay and not enough.
  run_feed_in_detection(*rt, clock->now_monotonic());
  clock->advance(10s);
  run_feed_in_detection(*rt, clock->now_monotonic());
  EXPECT_FALSE(c().feed_in_detected);
  clock->advance(1ms);
  run_feed_in_detection(*rt, clock->now_monotonic());
  EXPECT_TRUE(c().feed_in_detected);
  site(reading(-2000));  // a new sample starts over
  run_feed_in_detection(*rt, clock->now_monotonic());
  EXPECT_FALSE(c().feed_in_detected);
}

// The start decision alone: the first check that refuses, or the cause a
// permitted start is counted under (start_soc 0 so the power checks decide).
TEST(AutoStartDecision, FirstRefusalOrTheCountedStartCause) {
  // The defaults describe a permitted start, and a row names just the fields that matter to its
  // case. The expected reason "None" also means that the state must become Charging.
  struct Row {
    std::string_view name;
    std::int32_t grid = 0;
    std::int32_t battery = 0;
    std::uint8_t soc = 95;
    std::int32_t pv = 3000;
    bool pv_detected = true;
    bool detected = false;  // feed-in detection on and detected
    bool low_excess = false;
    std::uint16_t sun_start = 100;
    config::AutoModeType type = config::AutoModeType::BatteryPowered;
    std::string_view reason = "None";
    int full_starts = 0;
    int low_starts = 0;
  };
  // With detected feed-in, export must cover both the battery's discharge and the 1405 W needed:
  // 2000 - 100 = 1900 W starts, while 1000 - 100 = 900 W does not. Allowing low excess accepts the
  // 900 W and counts the start separately. Battery balance is 500 W at 50 % charge, and a battery
  // at 99 % overrides the balance check. For the surplus check, low excess accepts 600 W against a
  // threshold of 1000 W but refuses 400 W.
  const Row rows[] = {
      {.name = "no pv", .pv_detected = false, .reason = "Some(PvNotDetected)"},
      {.name = "battery below balance",
       .battery = -100,
       .soc = 50,
       .reason = "Some(BatteryBalance { battery_w: -100, balance_w: 500 })"},
      {.name = "full battery overrides balance", .battery = -100, .soc = 99, .full_starts = 1},
      {.name = "detected export covers battery and minimum",
       .grid = -2000,
       .battery = -100,
       .soc = 50,
       .detected = true},
      {.name = "detected export short of the minimum",
       .grid = -1000,
       .battery = -100,
       .soc = 50,
       .detected = true,
       .reason = "Some(BatteryBalance { battery_w: -100, balance_w: 500 })"},
      {.name = "low excess covers a short export",
       .grid = -1000,
       .battery = -100,
       .soc = 50,
       .detected = true,
       .low_excess = true,
       .low_starts = 1},
      {.name = "available short of the minimum",
       .grid = -500,
       .battery = 600,
       .soc = 50,
       .detected = true,
       .reason = "Some(AvailablePower { available_w: 600, needed_w: 1405 })"},
      {.name = "low excess covers short available power",
       .grid = -500,
       .battery = 600,
       .soc = 50,
       .detected = true,
       .low_excess = true,
       .low_starts = 1},
      {.name = "surplus short", .pv = 50, .reason = "Some(SolarSurplus { surplus_w: 50, threshold_w: 100 })"},
      {.name = "full battery overrides surplus", .soc = 100, .pv = 50, .full_starts = 1},
      {.name = "low excess covers surplus",
       .pv = 600,
       .low_excess = true,
       .sun_start = 1000,
       .low_starts = 1},
      {.name = "low excess surplus too small",
       .pv = 400,
       .low_excess = true,
       .sun_start = 1000,
       .reason = "Some(SolarSurplus { surplus_w: 400, threshold_w: 1000 })"},
      {.name = "grid import", .grid = 100, .reason = "Some(GridImport { grid_w: 100, threshold_w: 25 })"},
      {.name = "grid import into a charging battery", .grid = 100, .battery = 300},
      {.name = "feed-in grid above threshold",
       .grid = -400,
       .type = config::AutoModeType::FeedIn,
       .reason = "Some(FeedInGrid { grid_w: -400, threshold_w: -500, multi_phase: false })"},
      {.name = "feed-in battery discharging",
       .grid = -600,
       .battery = -400,
       .type = config::AutoModeType::FeedIn,
       .reason = "Some(FeedInBattery { battery_w: -400, threshold_w: -100 })"},
      {.name = "feed-in export covers the discharge",
       .grid = -1000,
       .battery = -400,
       .type = config::AutoModeType::FeedIn},
  };
  for (const auto& row : rows) {
    // Settings and controller are new for each row, so the start counters begin at zero and a
    // refusal cannot carry over.
    config::EvcsConfig evcs;
    evcs.auto_mode.start_soc_percent = 0;
    evcs.auto_mode.feed_in_detection = row.detected;
    evcs.auto_mode.allow_low_excess_solar = row.low_excess;
    evcs.auto_mode.sun_power_start_w = row.sun_start;
    OverloadState overload;
    const ProtectionInputs protection;
    DeferredLogList logs;
    AutoInputs in;
    in.grid_w = row.grid;
    in.battery_w = row.battery;
    in.soc = row.soc;
    in.pv_w = row.pv;
    // build_auto_inputs is not used here, so the link and grid flags must be set by hand;
    // otherwise a row could be refused for its data instead of its watts.
    in.gx_data = in.link_valid = in.link_fresh = in.on_grid = true;
    in.pv_detected = row.pv_detected;
    in.feed_in_detected = row.detected;
    in.auto_mode_type = row.type;
    AutoController c;
    evaluate_auto_start(c, in, false, AutoEnvironment{evcs, overload, protection, logs});
    EXPECT_EQ(auto_reason_debug(c.reason), row.reason) << row.name;
    EXPECT_EQ(c.state == AutoState::Charging, row.reason == "None") << row.name;
    EXPECT_EQ(c.full_battery_starts, row.full_starts) << row.name;
    EXPECT_EQ(c.low_excess_starts, row.low_starts) << row.name;
  }
}

TEST(AutoReasonDebug, ShowsVariantAndFields) {
  struct Row {
    std::optional<AutoReason> reason;
    std::string_view text;
  };
  // The lowest 32-bit value is written as -2147483647 - 1 because 2147483648 does not fit an int,
  // and its negation would be a wider type that braces refuse to narrow.
  const Row rows[] = {
      {std::nullopt, "None"},
      {ar::NoGxData{}, "Some(NoGxData)"},
      {ar::GxDataNotReady{false}, "Some(GxDataNotReady { communication_lost: false })"},
      {ar::FeedInGrid{-300, -500, false},
       "Some(FeedInGrid { grid_w: -300, threshold_w: -500, multi_phase: false })"},
      {ar::FeedInBattery{-400, -100}, "Some(FeedInBattery { battery_w: -400, threshold_w: -100 })"},
      {ar::AvailablePower{100, 1405}, "Some(AvailablePower { available_w: 100, needed_w: 1405 })"},
      {ar::SolarSurplus{-2147483647 - 1, 100},
       "Some(SolarSurplus { surplus_w: -2147483648, threshold_w: 100 })"},
      {ar::GridImport{30, 25}, "Some(GridImport { grid_w: 30, threshold_w: 25 })"},
  };
  for (const auto& row : rows) EXPECT_EQ(auto_reason_debug(row.reason), row.text);
  EXPECT_EQ(to_string(AutoState::WaitingForStart), "WaitingForStart");
}

TEST_F(AutoControllerTest, WattArithmeticSaturates) {
  config.evcs.auto_mode_type = config::AutoModeType::BatteryPowered;
  start();
  // The extreme values make plain 32-bit sums overflow, such as the two solar readings added
  // together. The battery power must stay at the minimum: wrapped to a positive number, it would
  // pass the balance check and permit a start.
  auto s = reading(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(), 95);
  s.pv_on_grid_w = std::numeric_limits<std::int32_t>::max();
  s.pv_dc_w = std::numeric_limits<std::int32_t>::max();
  site(s);
  poll();
  EXPECT_EQ(auto_reason_debug(c().reason), "Some(BatteryBalance { battery_w: -2147483648, balance_w: 0 })");
}

}  // namespace
}  // namespace corvane::driver::test
