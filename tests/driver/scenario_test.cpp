// Decision scenarios through the driver's main-loop turn: schedules with
// zones, prices and the home-battery condition; Auto following the sun or
// the home battery with its delays and back-off; the overload and
// inverter-temperature protection; the Auto phase target.

#include "driver/scenario_harness.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;

// An empty day list leaves the window open on whatever day it is; a listed day is the day the
// window starts, with 0 for Monday. The item is made active here because the tests expect it to
// take effect without further setup.
config::ScheduleItem window(std::string start, std::string end, std::vector<std::uint8_t> days = {}) {
  config::ScheduleItem item;
  item.active = true;
  item.start_time = std::move(start);
  item.end_time = std::move(end);
  item.days = std::move(days);
  return item;
}

// --- Scheduled

class ScheduledScenario : public Scenario {
 protected:
  // The house load and a state of charge are set before start(), so the first poll already finds a
  // GX reading. Tests that need another site call with_site() again, which replaces the whole row.
  ScheduledScenario() {
    config.poll_interval_ms = 60'000;  // a poll a minute over whole nights
    with_site(SiteRow{0, 500, 0, 80});
  }
};

// The window belongs to the day it opens. Monday 06:59 would fall in Sunday's night, which is not
// listed, so the charger stays at 0 A; Tuesday 06:59 is still Monday's night and charges. From
// 06:59, 15 h + 60 s lands on Monday 22:00 and 24 h + 60 s on Tuesday 07:00, so the start minute
// counts as inside and the end minute as outside.
TEST_F(ScheduledScenario, OvernightWindowOnMonday) {
  config.schedule.items = {window("22:00", "07:00", {0})};
  start(persistence::ChargingMode::Scheduled, utc(2026, 3, 2, 6, 59));  // Monday
  const double h = 3600;
  play({
      {.at_s = 0, .label = "Monday 06:59 belongs to Sunday", .amps = 0.0f, .evcs_status = 6u},
      {.at_s = 15 * h + 60, .label = "Monday 22:00", .amps = 16.0f},
      {.at_s = 15 * h + 120, .label = "the vehicle charges", .amps = 16.0f, .evcs_status = 2u},
      {.at_s = 24 * h, .label = "Tuesday 06:59", .amps = 16.0f, .evcs_status = 2u},
      {.at_s = 24 * h + 60, .label = "Tuesday 07:00", .amps = 0.0f},
      {.at_s = 24 * h + 120, .label = "waiting for the schedule", .amps = 0.0f, .evcs_status = 6u},
  });
}

// Local clocks jump from 02:00 CET to 03:00 CEST at 01:00Z, so the 02:30 end does not occur that
// night. The window must close at the jump, after 30 minutes instead of 60, and not stay open for
// want of its end time.
TEST_F(ScheduledScenario, AmsterdamSpringForward) {
  config.timezone = "Europe/Amsterdam";
  config.schedule.items = {window("01:30", "02:30")};
  start(persistence::ChargingMode::Scheduled, utc(2026, 3, 29, 0, 29));
  play({
      {.at_s = 0, .label = "00:29Z is 01:29 CET", .amps = 0.0f},
      {.at_s = 60, .label = "00:30Z is 01:30 CET", .amps = 16.0f},
      {.at_s = 30 * 60, .label = "00:59Z", .amps = 16.0f},
      {.at_s = 31 * 60, .label = "01:00Z is 03:00 CEST", .amps = 0.0f},
  });
}

// Clocks go back from 03:00 CEST to 02:00 CET at 01:00Z, so 02:15 to 02:45 occurs twice: 00:15Z to
// 00:45Z and again 01:15Z to 01:45Z. The window is matched on local time alone, and the gap
// between the two passes must stop charging.
TEST_F(ScheduledScenario, AmsterdamFallBackRunsTheWindowTwice) {
  config.timezone = "Europe/Amsterdam";
  config.schedule.items = {window("02:15", "02:45")};
  start(persistence::ChargingMode::Scheduled, utc(2026, 10, 25, 0, 14));
  play({
      {.at_s = 0, .label = "00:14Z", .amps = 0.0f},
      {.at_s = 60, .label = "00:15Z is 02:15 CEST", .amps = 16.0f},
      {.at_s = 30 * 60, .label = "00:44Z", .amps = 16.0f},
      {.at_s = 31 * 60, .label = "00:45Z", .amps = 0.0f},
      {.at_s = 60 * 60, .label = "01:14Z", .amps = 0.0f},
      {.at_s = 61 * 60, .label = "01:15Z is 02:15 CET", .amps = 16.0f},
      {.at_s = 90 * 60, .label = "01:44Z", .amps = 16.0f},
      {.at_s = 91 * 60, .label = "01:45Z", .amps = 0.0f},
  });
}

class PricedScenario : public ScheduledScenario {
 protected:
  // The base constructor has run by now, so the poll interval set here replaces its minute. The
  // window covers the day up to 23:59, which leaves the price as the deciding condition at the
  // noon times used below. The rates object has to exist before start(), which hands it to the
  // runtime only when the pointer is set.
  PricedScenario() {
    config.poll_interval_ms = 2000;
    rates = std::make_shared<FakeRates>();
    rates->value.connected = true;
    auto item = window("00:00", "23:59");
    item.max_price_per_kwh = 0.20;
    config.schedule.items = {item};
  }
  // Rates are keyed by whole Unix seconds of the slot's start; the cast drops any fraction of a
  // second.
  static std::int64_t unix_at(ports::UtcTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  // Builds a row's edit that stores a price just before that row's turn, so the same poll decides
  // on it. The driver holds the same FakeRates object, so no call into the runtime is needed.
  // Value and slot are captured by copy because the callback runs after this function has
  // returned.
  std::function<void(DriverRuntime&)> price(double value, ports::UtcTime slot) {
    return [this, value, slot](DriverRuntime&) { rates->value.rates[unix_at(slot)] = value; };
  }
};

// The limit is inclusive: 0.20 charges, 0.2001 stops in the same poll. The waiting status 6 is
// checked one poll after the current drops to 0 A.
TEST_F(PricedScenario, PriceAtTheLimitAllowsAndAboveWaits) {
  const auto slot = utc(2026, 3, 2, 12, 0);
  rates->value.rates[unix_at(slot)] = 0.20;
  start(persistence::ChargingMode::Scheduled, slot);
  play({
      {.at_s = 0, .label = "0.20 at a 0.20 limit", .amps = 16.0f},
      {.at_s = 2, .label = "charging", .amps = 16.0f, .evcs_status = 2u},
      {.at_s = 4, .label = "0.2001", .edit = price(0.2001, slot), .amps = 0.0f},
      {.at_s = 6, .label = "waiting for a lower price", .amps = 0.0f, .evcs_status = 6u},
      {.at_s = 8,
       .label = "VRM gone",
       .edit =
           [this](DriverRuntime& rt) {
             // The price falls to 0.1, well under the limit, so the lost connection alone can
             // explain why the charger keeps waiting. A price left over from before the loss must
             // not be used.
             rates->value.rates[unix_at(utc(2026, 3, 2, 12, 0))] = 0.1;
             rates->value.connected = false;
             (void)rt;
           },
       .amps = 0.0f,
       .evcs_status = 6u},
  });
}

// 12:07:30 has no entry of its own and must be looked up under 12:00, giving 0.10 and 16 A. After
// 450 s the clock is at exactly 12:15:00, where the 0.50 price applies at once and exceeds the
// 0.20 limit.
TEST_F(PricedScenario, TheSlotIsKeyedByItsStart) {
  rates->value.rates[unix_at(utc(2026, 3, 2, 12, 0))] = 0.10;
  rates->value.rates[unix_at(utc(2026, 3, 2, 12, 15))] = 0.50;
  start(persistence::ChargingMode::Scheduled, utc(2026, 3, 2, 12, 7, 30));
  play({
      {.at_s = 0, .label = "12:07:30 uses the 12:00 price", .amps = 16.0f},
      {.at_s = 450, .label = "12:15:00 uses its own", .amps = 0.0f},
  });
}

// The price of 0.10 passes throughout, so the changes come from the battery condition. Its limit
// is inclusive, as a state of charge of 50 starts charging. Being held by the battery shows as
// status 7, while waiting for time or price shows as 6.
TEST_F(PricedScenario, HomeBatteryConditionGatesThePricedWindow) {
  config.schedule.items[0].min_battery_soc = 50.0;
  rates->value.rates[unix_at(utc(2026, 3, 2, 12, 0))] = 0.10;
  with_site(SiteRow{0, 500, 0, 40});
  start(persistence::ChargingMode::Scheduled, utc(2026, 3, 2, 12, 0));
  // 80 % is well above the required 50 %, so it is the freshness that must stop charging here, not
  // the level.
  SiteRow stale{0, 500, 0, 80};
  stale.freshness = GxDataFreshness::Stale;
  play({
      {.at_s = 0, .label = "SoC 40 below 50", .amps = 0.0f, .evcs_status = 7u},
      {.at_s = 2, .label = "SoC 50", .soc_override = 50, .amps = 16.0f},
      {.at_s = 4, .label = "charging", .amps = 16.0f, .evcs_status = 2u},
      {.at_s = 6, .label = "stale reading", .site = stale, .amps = 0.0f},
      {.at_s = 8, .label = "held by the battery", .amps = 0.0f, .evcs_status = 7u},
      {.at_s = 10, .label = "SoC 101 is no reading", .site = SiteRow{0, 500, 0, 101}, .amps = 0.0f},
      {.at_s = 12, .label = "valid again", .soc_override = 90, .amps = 16.0f},
  });
  // The last row overrides just the state of charge, on top of the valid site from the row with
  // 101. The stored value must therefore be the new 90 and marked valid, with nothing left of the
  // rejected reading.
  auto rt = state();
  EXPECT_TRUE(rt->schedule_soc_valid);
  EXPECT_EQ(rt->schedule_soc, 90.0);
}

// Clearing the pointer before start() leaves the runtime without a rates provider. The window
// still has its price limit, so an unknown price must hold charging back instead of letting it
// through.
TEST_F(PricedScenario, WithoutVrmAPricedWindowWaits) {
  rates.reset();
  start(persistence::ChargingMode::Scheduled, utc(2026, 3, 2, 12, 0));
  play({
      {.at_s = 0, .label = "no VRM service", .amps = 0.0f},
      {.at_s = 2, .label = "waiting", .amps = 0.0f, .evcs_status = 6u},
  });
}

// --- Auto by the sun

class FeedInScenario : public Scenario {
 protected:
  FeedInScenario() {
    config.evcs.auto_mode_type = config::AutoModeType::FeedIn;
    // The stop delay is the feed-in one, not the grid-power allowance.
    config.evcs.auto_mode.allow_battery_grid_power = false;
    // One phase keeps the minimum within the sun used here: 6 A at 230 V is 1380 W, against 3000 −
    // 500 = 2500 W of surplus. Three phases would need 4140 W at the minimum.
    charger->vehicle->phases = 1;
  }
};

// The setpoint moves 0.2 A a poll. With 1000 W of sun the surplus is 500 W, below the 1380 W
// minimum, so it steps from 6.4 A to 6.0 A at 8 s and then holds. Charging goes on at 66 s and
// stops at 68 s, 60 s after reaching the minimum. The sun is back 2 s later, and charging resumes
// in that very poll.
TEST_F(FeedInScenario, SolarRisingAndFalling) {
  start(persistence::ChargingMode::Auto);
  play({
      {.at_s = 0,
       .label = "sun at the start",
       .site = SiteRow{3000, 500},
       .amps = 6.0f,
       .setpoint = 6.0f,
       .state = AutoState::Charging,
       .logs = {"Auto: Connected -> Charging (None, setpoint 6.0 A)"}},
      {.at_s = 2, .label = "surplus: a step up", .setpoint = 6.2f},
      {.at_s = 4, .label = "another", .setpoint = 6.4f},
      {.at_s = 6, .label = "clouds: a step down", .site = SiteRow{1000, 500}, .setpoint = 6.2f},
      {.at_s = 8, .label = "down to the minimum", .setpoint = 6.0f},
      {.at_s = 66, .label = "the stop delay runs", .setpoint = 6.0f, .state = AutoState::Charging},
      {.at_s = 68,
       .label = "stop",
       .amps = 0.0f,
       .state = AutoState::WaitingForSun,
       .logs = {"Auto: Charging -> WaitingForSun"}},
      {.at_s = 70,
       .label = "sun again: no start delay",
       .site = SiteRow{3000, 500},
       .amps = 6.0f,
       .state = AutoState::Charging},
  });
}

// Driven by hand instead of through play(), because the moment of each state change is measured,
// not fixed in a row.
TEST_F(FeedInScenario, ShortPeriodsRaiseTheStartDelay) {
  config.evcs.auto_mode.start_delay_max_s = 240;  // base 30 s
  with_site(SiteRow{3000, 500});
  start(persistence::ChargingMode::Auto);
  turn();
  ASSERT_EQ(state()->auto_controller.state, AutoState::Charging);
  // Polls in 2 s steps until the state is reached and returns the seconds it took. On a timeout it
  // returns at least the limit, so the caller has to check the state or the time.
  auto poll_until_state = [&](AutoState wanted, double limit_s) {
    const double from = elapsed_s();
    while (state()->auto_controller.state != wanted && elapsed_s() - from < limit_s) {
      // With a step equal to the poll interval, poll_until() just moves the clock and does not
      // poll; the turn() after it does. Without that turn the state could not change and the loop
      // would run to its limit.
      poll_until(elapsed_s() + 2);
      turn();
    }
    return elapsed_s() - from;
  };
  // The delay doubles from the 30 s base after each short charging period: 60, 120, 240. The last
  // round would reach 480 and shows the cap of 240.
  for (const double delay : {60.0, 120.0, 240.0, 240.0}) {
    SCOPED_TRACE(delay);
    with_site(SiteRow{0, 500});
    // The limit leaves room for the 60 s stop delay and for stepping down to the minimum first.
    poll_until_state(AutoState::WaitingForSun, 100);
    ASSERT_EQ(state()->auto_controller.state, AutoState::WaitingForSun);
    poll_until(elapsed_s() + 20);  // longer than the start abort delay: the timer starts afresh
    with_site(SiteRow{3000, 500});
    const double waited = poll_until_state(AutoState::Charging, 400);
    // The clock stands between polls when the sun returns, so the first sunny poll comes 2 s into
    // the measured wait. A 60 s delay thus ends at 62 s at the earliest, hence strictly greater,
    // and the 4 s margin allows one more poll.
    EXPECT_GT(waited, delay);
    EXPECT_LE(waited, delay + 4);
  }
}

// --- Auto by the home battery

class BatteryScenario : public Scenario {
 protected:
  BatteryScenario() {
    config.evcs.auto_mode_type = config::AutoModeType::BatteryPowered;
    charger->vehicle->phases = 1;
  }
};

// The first row is held by start_soc, so the second lowers it to 10 in the running configuration
// to let the off-grid rule show. That rule resumes at the minimum of 20 plus 2. At 22 the reason
// clears but the state stays LowSoc until the start delay has run, from 6 s to the check at 38 s.
TEST_F(BatteryScenario, StartSocAndOffGridResume) {
  start(persistence::ChargingMode::Auto);
  SiteRow off_grid{3000, 500, 1000, 19};
  off_grid.on_grid = false;
  play({
      {.at_s = 0,
       .label = "below start_soc",
       .site = SiteRow{3000, 500, 1000, 50},
       .amps = 0.0f,
       .state = AutoState::LowSoc,
       .reason = "StartSoc { soc: 50, start_soc: 90 }"},
      {.at_s = 2,
       .label = "off grid below the minimum",
       .site = off_grid,
       .edit = [](DriverRuntime& rt) { rt.config.evcs.auto_mode.start_soc_percent = 10; },
       .state = AutoState::LowSoc,
       .reason = "OffGridSoc { soc: 19, min_soc: 20 }"},
      {.at_s = 4, .label = "min + 1 is not enough", .soc_override = 21, .reason = "OffGridSoc { soc: 21"},
      {.at_s = 6,
       .label = "min + 2 resumes",
       .soc_override = 22,
       .state = AutoState::LowSoc,
       .reason = "None"},
      {.at_s = 38, .label = "after the start delay", .amps = 6.0f, .state = AutoState::Charging},
  });
}

// A start_soc of 50 lets the 70 % battery start in the first poll. Only the sign of the battery
// power changes at 50 s. The discharge has lasted 6 s at 56 s, which is not enough, and 8 s at 58
// s, when the setpoint drops 1 A to 6 A without ending the charge.
TEST_F(BatteryScenario, DecreaseOnlyAfterTheDischargeLasts) {
  config.evcs.auto_mode.start_soc_percent = 50;
  start(persistence::ChargingMode::Auto);
  play({
      {.at_s = 0,
       .label = "start at once",
       .site = SiteRow{5000, 500, 1000, 70},
       .amps = 6.0f,
       .state = AutoState::Charging},
      {.at_s = 46, .label = "two increase chances skipped", .setpoint = 6.0f},
      {.at_s = 48, .label = "a step up", .setpoint = 7.0f},
      {.at_s = 50,
       .label = "the battery discharges",
       .site = SiteRow{5000, 500, -1000, 70},
       .setpoint = 7.0f},
      {.at_s = 56, .label = "not longer than discharge_detect_s", .setpoint = 7.0f},
      {.at_s = 58, .label = "then a step down", .setpoint = 6.0f, .state = AutoState::Charging},
  });
}

// --- Protection

class ProtectionScenario : public Scenario {
 protected:
  // A reduction count of 2 lets the first overload pass with the full 16 A afterwards, while the
  // second one lowers the Manual limit.
  ProtectionScenario() {
    config.evcs.overload.overload_protection = true;
    config.evcs.overload.overload_reduction_count = 2;
    with_site(SiteRow{0, 500});
  }
  // A row's site replaces the previous one entirely, so the usual 500 W house load is repeated
  // here. alarm(0) is the way to clear an alarm, which otherwise stays up from row to row.
  static SiteRow alarm(std::uint8_t overload, std::uint8_t temperature = 0) {
    SiteRow s{0, 500};
    s.alarm_overload = overload;
    s.alarm_high_temperature = temperature;
    return s;
  }
};

// A warning of 1 first drops to 6 A and cuts off 6 s later, while 2 stops in the same poll.
// Clearing the alarm does not restart charging at once: it is cleared at 12 s, still blocked at 18
// s and released by 24 s. After the second overload the current comes back as 13 A, not 16 A.
TEST_F(ProtectionScenario, InverterOverload) {
  start(persistence::ChargingMode::Manual);
  play({
      {.at_s = 0, .label = "Manual 16 A", .amps = 16.0f},
      {.at_s = 4,
       .label = "warning: the minimum",
       .site = alarm(1),
       .amps = 6.0f,
       .logs = {"Overload cntr: 1"}},
      {.at_s = 8, .label = "still held", .amps = 6.0f},
      {.at_s = 10,
       .label = "cut off",
       .amps = 0.0f,
       .logs = {"Stop charging - overload will happen(inverter overload notification: 1)!"}},
      {.at_s = 12, .label = "restart blocked", .site = alarm(0), .amps = 0.0f},
      {.at_s = 18, .label = "still blocked", .amps = 0.0f},
      {.at_s = 24, .label = "released", .amps = 16.0f},
      {.at_s = 30,
       .label = "alarm 2 stops at once, second overload",
       .site = alarm(2),
       .amps = 0.0f,
       .logs = {"Overload cntr: 2", "Overload! Manual mode current reduced to 13A!",
                "Stop charging - overload will happen(inverter overload notification: 2)!"}},
      {.at_s = 32, .label = "blocked", .site = alarm(0), .amps = 0.0f},
      {.at_s = 50, .label = "the reduced limit", .amps = 13.0f},
  });
}

// The hold counts from the last hot report, not the first. The alarm is cleared just before the
// poll at 10 s, so the poll at 8 s was the last hot one; 66 s is 58 s later and still held, 68 s
// is 60 s later and released.
TEST_F(ProtectionScenario, HotInverterHoldsTheMinimum) {
  start(persistence::ChargingMode::Manual);
  play({
      {.at_s = 0, .label = "Manual 16 A", .amps = 16.0f},
      {.at_s = 4, .label = "hot", .site = alarm(0, 1), .amps = 6.0f},
      {.at_s = 10, .label = "cool again, held", .site = alarm(0, 0), .amps = 6.0f},
      {.at_s = 66, .label = "within 60 s of the last report", .amps = 6.0f},
      {.at_s = 68, .label = "released", .amps = 16.0f},
  });
}

// --- Phases

TEST_F(FeedInScenario, AutoAsksForThreePhasesAboveThePower) {
  auto& phase = config.evcs.phase_switch;
  phase.multiple_relay_charging = true;
  phase.auto_mode_phase = config::PhaseMode::SingleOrThreePhase;
  // One phase at 16 A and 230 V gives the 3680 W in the expected log line. The threshold lies
  // between 13 A (2990 W) and 14 A (3220 W), so the setpoint has to climb before a switch can be
  // considered.
  phase.three_phase_power_w = 3000;
  // Five steps of 2 A take the setpoint from 6 A to 16 A well before the check at 20 s. At the 0.2
  // A a poll seen in SolarRisingAndFalling it would take 50 polls, or 100 s, past the end of this
  // scenario.
  config.evcs.auto_mode.feed_in_current_step_a = 2.0f;
  start(persistence::ChargingMode::Auto);
  play({
      {.at_s = 0, .label = "start on 1P", .site = SiteRow{12000, 500}, .state = AutoState::Charging},
      {.at_s = 2, .label = "phase read back", .phases = 1},
      {.at_s = 20, .label = "16 A on one phase", .setpoint = 16.0f},
      {.at_s = 58, .label = "not yet eligible", .absent_logs = {"switching to 3 phases"}},
      {.at_s = 62,
       .label = "switch armed",
       .amps = 0.0f,
       .armed_target = 3,
       .logs = {"Auto: 3680 W above the 3000 W threshold; switching to 3 phases",
                "Switching to 3 phases: stopping charging first"}},
  });
}

// A charger back from a reset on one phase while three are wanted.
class RestoreScenario : public Scenario {
 protected:
  RestoreScenario() {
    seed.desired_phases = 3;
    charger->vehicle->phases = 1;
  }
  // Puts the runtime in the state that follows a reset, without playing the reset itself. Both
  // fields are set under the lock before the row's turn, so the first poll already sees a due
  // restore together with the support that decides its outcome.
  static std::function<void(DriverRuntime&)> reset_with_support(PhaseSupport support) {
    return [support](DriverRuntime& rt) {
      rt.restore_3p = Restore3p::Due;
      rt.phase_support = support;
    };
  }
};

// The restore arms and stops charging within one turn, as an Auto switch does, but without its
// "Switching to" line.
TEST_F(RestoreScenario, ProvenSupportArmsTheRestoreQuietly) {
  start(persistence::ChargingMode::Manual);
  play({
      {.at_s = 0,
       .label = "restore due",
       .edit = reset_with_support(PhaseSupport::Proven),
       .amps = 0.0f,
       .armed_target = 3,
       .absent_logs = {"Switching to", "Could not restore"}},
  });
  // Attempted, not NothingToDo: the switch is armed but not yet carried out.
  EXPECT_EQ(state()->restore_3p, Restore3p::Attempted);
}

// The poll that writes the restore's switch decides its current while the
// write is still to come: the restore is under way, not failed.
TEST_F(RestoreScenario, TheRestoreSwitchesWithoutAFalseWarning) {
  // Logs are cleared after each row, so the second row's absence check covers the polls between
  // the two rows, including the one that writes the switch.
  start(persistence::ChargingMode::Manual);
  play({
      {.at_s = 0,
       .label = "restore due",
       .edit = reset_with_support(PhaseSupport::Proven),
       .armed_target = 3},
      {.at_s = 30,
       .label = "switched",
       .amps = 16.0f,
       .phases = 3,
       .logs = {"Switched phases to 3P (verified=true)"},
       .absent_logs = {"Could not restore"}},
  });
  // A completed switch settles the restore, so it is not due again.
  EXPECT_EQ(state()->restore_3p, Restore3p::NothingToDo);
}

// Without support the driver charges at 16 A on one phase in the same turn instead of waiting for
// a switch that cannot come. The second row checks that the warning is not repeated on the next
// poll.
TEST_F(RestoreScenario, RefusedSupportChargesOnOnePhaseWithOneWarning) {
  start(persistence::ChargingMode::Manual);
  play({
      {.at_s = 0,
       .label = "refused: no restore",
       .edit = reset_with_support(PhaseSupport::Refused),
       .amps = 16.0f,
       .phases = 1,
       .logs = {"Could not restore 3P after the charger's reset; charging on 1P"}},
      {.at_s = 2,
       .label = "charging on",
       .amps = 16.0f,
       .evcs_status = 2u,
       .absent_logs = {"Could not restore"}},
  });
  // The refused restore is closed, not left due, and no switch remains armed that could later stop
  // the charge.
  auto rt = state();
  EXPECT_EQ(rt->restore_3p, Restore3p::NothingToDo);
  EXPECT_FALSE(rt->switching.armed);
}

}  // namespace
}  // namespace corvane::driver::test
