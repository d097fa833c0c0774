/*
 * Checks the status number that evcs_status_code derives from a charger reading and the driver's
 * state. A table covers single states, each on a newly built driver, and shows which condition
 * wins when several hold. The other tests call the function repeatedly on one driver while moving
 * the fake clock, because the detection of a charged vehicle and the hold after an operator stop
 * depend on earlier calls. The order of calls and clock steps in those tests therefore matters.
 */
#include "driver/evcs_status.hpp"

#include <functional>

#include "driver/driver_fixture.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;

class EvcsStatusTest : public DriverTest {
 protected:
  DriverRuntime* rt = nullptr;

  EvcsStatusTest() { fresh(); }
  // A new driver, started with 16 A applied.
  DriverRuntime& fresh() {
    // The lock must be released before installed() replaces the driver it belongs to. Pointers
    // into the previous state are invalid afterwards, so rt is set again.
    lock_.reset();
    rt = &installed();
    rt->start_stop = true;
    rt->applied_current = 16.0f;
    return *rt;
  }
  std::uint32_t code(std::optional<std::uint32_t> status, bool rfid = false, std::uint8_t gate = 2) {
    // A missing reading is passed as a false flag with a filler 0, which keeps it distinct from a
    // real status 0.
    return to_number(
        evcs_status_code(*rt, clock->now_monotonic(), status.has_value(), status.value_or(0), rfid, gate));
  }
};

struct Case {
  const char* name;
  // The setup also gets the clock, so that deadlines can be set relative to the current fake time.
  std::function<void(DriverRuntime&, testing::FakeClock&)> setup;
  std::optional<std::uint32_t> status;
  bool rfid;
  std::uint8_t gate;
  std::uint32_t expected;
};

TEST_F(EvcsStatusTest, StatusNumbersFromTheReadingAndTheDriverState) {
  const auto none = [](DriverRuntime&, testing::FakeClock&) {};
  const Case cases[] = {
      {"no reading, last poll disconnected", none, std::nullopt, false, 2, 0},
      {"no reading keeps the last status", [](auto& r, auto&) { r.evcs_status = EvcsStatus::Connected; },
       std::nullopt, false, 2, 1},
      {"a fault number passes through", none, 9u, false, 2, 9},
      {"charging", none, 2u, false, 2, 2},
      {"a fault list while connected", [](auto& r, auto&) { r.charger_faults = {5}; }, 2u, false, 2, 1},
      {"stopped by the operator", [](auto& r, auto&) { r.start_stop = false; }, 1u, false, 2, 6},
      {"start blocked by the overload protection", [](auto& r, auto&) { r.overload.start_blocked = true; },
       2u, false, 2, 1},
      {"waiting for an RFID card", none, 1u, true, 2, 5},
      {"Auto waiting for sun",
       [](auto& r, auto&) {
         r.mode = persistence::ChargingMode::Auto;
         r.auto_controller.state = AutoState::WaitingForSun;
       },
       1u, false, 2, 4},
      {"Auto waiting for sun while stopped",
       [](auto& r, auto&) {
         r.mode = persistence::ChargingMode::Auto;
         r.start_stop = false;
         // Same controller state as the case before, but the operator's stop takes precedence: 6
         // and not 4.
         r.auto_controller.state = AutoState::WaitingForSun;
       },
       1u, false, 2, 6},
      {"Auto with a low home battery",
       [](auto& r, auto&) {
         r.mode = persistence::ChargingMode::Auto;
         r.auto_controller.state = AutoState::LowSoc;
       },
       1u, false, 2, 7},
      {"Auto waiting for start",
       [](auto& r, auto&) {
         r.mode = persistence::ChargingMode::Auto;
         r.auto_controller.state = AutoState::WaitingForStart;
       },
       2u, false, 2, 6},
      {"Auto in its start grace",
       [](auto& r, auto& c) {
         r.mode = persistence::ChargingMode::Auto;
         r.auto_controller.state = AutoState::Charging;
         // The grace period lies ahead, so a connected vehicle reports 21 while charging is about
         // to begin.
         r.auto_controller.grace_until = c.now_monotonic() + 10s;
       },
       1u, false, 2, 21},
      {"Scheduled with the home-battery condition not met",
       [](auto& r, auto&) { r.mode = persistence::ChargingMode::Scheduled; }, 1u, false, 1, 7},
      {"Scheduled outside its window",
       [](auto& r, auto&) {
         r.mode = persistence::ChargingMode::Scheduled;
         r.schedule_state = ScheduleState::NotAllowed;
       },
       1u, false, 2, 6},
      {"GX Auto holding at zero for a low home battery",
       [](auto& r, auto&) {
         r.mode = persistence::ChargingMode::Auto;
         r.external_control.kind = ExternalControl::Kind::Targeted;
         // With the external target at zero current, gx_reason alone separates this case from the
         // next: BatteryLow gives 7 and Other gives 4.
         r.applied_current = 0.0f;
         r.gx_reason = GxReason::BatteryLow;
       },
       1u, false, 2, 7},
      {"GX Auto holding at zero otherwise",
       [](auto& r, auto&) {
         r.mode = persistence::ChargingMode::Auto;
         r.external_control.kind = ExternalControl::Kind::Targeted;
         r.applied_current = 0.0f;
         r.gx_reason = GxReason::Other;
       },
       1u, false, 2, 4},
      {"a GX phase change to three phases",
       [](auto& r, auto&) {
         r.external_control.kind = ExternalControl::Kind::Targeted;
         // The target phase count selects the number, here and for the driver's own switches: 22
         // for three phases, 23 for one.
         r.gx_phase_change = PendingGxPhaseChange{std::nullopt, true, 3};
       },
       1u, false, 2, 22},
      {"a phase switch to one phase settling",
       [](auto& r, auto& c) {
         r.switching.settle_deadline = c.now_monotonic() + 5s;
         r.switching.write_pending = true;
         r.switching.write_pending_target = 1;
       },
       2u, false, 2, 23},
      {"a phase switch whose settle time is over",
       [](auto& r, auto& c) {
         // A deadline equal to the current time counts as over, so the charger's own status 2
         // shows again even though the write is still marked pending.
         r.switching.settle_deadline = c.now_monotonic();
         r.switching.write_pending = true;
         r.switching.write_pending_target = 1;
       },
       2u, false, 2, 2},
      {"an armed switch past its settle deadline",
       [](auto& r, auto& c) { r.switching.arm(3, c.now_monotonic() - 2s, c.now_monotonic() - 1s); }, 2u,
       false, 2, 22},
      {"an armed switch waiting for the charger to stop",
       [](auto& r, auto& c) { r.switching.arm(1, c.now_monotonic(), std::nullopt); }, 1u, false, 2, 23},
      {"an armed switch without a vehicle",
       [](auto& r, auto& c) { r.switching.arm(1, c.now_monotonic(), c.now_monotonic() + 1s); }, 0u, false, 2,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fresh() runs first and moves rt to the new driver, so code() below reads the state that the
    // setup has just changed.
    c.setup(fresh(), *clock);
    EXPECT_EQ(code(c.status, c.rfid, c.gate), c.expected);
  }
}

TEST_F(EvcsStatusTest, AVehicleThatNeverChargesCountsAsChargedAfterTwoMinutes) {
  // This first call with a connected vehicle and current applied starts the two minutes. At 119 s
  // the status is still 1, and at exactly 120 s it becomes 3.
  EXPECT_EQ(code(1u), 1u);
  clock->advance(119s);
  EXPECT_EQ(code(1u), 1u);
  clock->advance(1s);
  EXPECT_EQ(code(1u), 3u);
  rt->applied_current = 0.0f;  // charging no longer allowed: the detection starts over
  EXPECT_EQ(code(1u), 1u);
  rt->applied_current = 16.0f;
  // Restoring the current does not bring the 3 back, since the two minutes have to pass again.
  EXPECT_EQ(code(1u), 1u);
}

TEST_F(EvcsStatusTest, AVehicleThatChargedOnceIsChargedAsSoonAsItStops) {
  EXPECT_EQ(code(2u), 2u);
  // Having charged once removes the wait: the clock has not moved since the call before.
  EXPECT_EQ(code(1u), 3u);
  // A list holding just the number 0 still counts as a fault, since what matters is that the list
  // is not empty.
  rt->charger_faults = {0};
  EXPECT_EQ(code(1u), 1u);  // a fault clears the detection
  rt->charger_faults.clear();
  // The earlier charging was forgotten with the fault, so the vehicle is merely connected again.
  EXPECT_EQ(code(1u), 1u);
}

TEST_F(EvcsStatusTest, AnOperatorStopKeepsReportingChargingForAtMostThirtySeconds) {
  // The stop records a hold for a driver that reports Charging, so this status has to be set
  // before apply_start_stop runs.
  rt->evcs_status = EvcsStatus::Charging;
  run(apply_start_stop(*rt, false));
  ASSERT_TRUE(rt->charging_hold_since);
  EXPECT_EQ(code(2u), 2u);
  clock->advance(30s);
  EXPECT_EQ(code(2u), 2u);  // exactly 30 s still holds
  rt->charger_faults = {6};
  EXPECT_EQ(code(2u), 1u);  // faulted while held
  rt->charger_faults.clear();
  // The smallest step past 30 s ends the hold. The stop then shows as 6 although the charger still
  // reports charging, and the stored start time is cleared.
  clock->advance(1ns);
  EXPECT_EQ(code(2u), 6u);
  EXPECT_FALSE(rt->charging_hold_since);
}

TEST_F(EvcsStatusTest, TheHoldEndsAsSoonAsTheChargerStopsCharging) {
  rt->evcs_status = EvcsStatus::Charging;
  run(apply_start_stop(*rt, false));
  // A reading of 1 means the charger has stopped, so the hold ends at once and the operator's stop
  // is reported.
  EXPECT_EQ(code(1u), 6u);
  // No time has passed, so the 30 s are not over; the hold stays off because the previous call
  // ended it.
  EXPECT_EQ(code(2u), 6u);  // it does not come back
}

}  // namespace
}  // namespace corvane::driver::test
