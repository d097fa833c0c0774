/*
 * Sends driver commands to a runtime wired to a fake charger, a fake clock and captured logs, then
 * checks the runtime's fields and the writes that reached the charger. Commands run to completion
 * under the held driver lock, so results can be read on the next line. A target normally only
 * changes state, because the poll does the current writes; a stop is written at once. Time moves
 * only when a test advances the clock, and the watchdog runs only when a test calls it. The
 * restart tests also drain the io context, since the restart comes from a delayed task.
 */
#include "driver/gx_control.hpp"

#include <cmath>
#include <limits>

#include "driver/driver_fixture.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/main_loop.hpp"
#include "driver/restart_preparation.hpp"
#include "runtime/answer_gate.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;
using Write = testing::FakeCharger::Write;

// Tests change `config` before calling the helper, because the runtime is set up from it there.
// Later changes have to go to the runtime's own copy, `rt.config`.
class GxControlTest : public DriverTest {
 protected:
  // In Auto under GX control on three phases, with the take-over's 0 A
  // write forgotten.
  DriverRuntime& gx_controlled() {
    auto& rt = installed();
    rt.mode = persistence::ChargingMode::Auto;
    rt.applied_phases = AppliedPhases::Three;
    // The take-over is accepted only in Auto with the GX-controlled type, so the mode has to be
    // set before this command.
    apply(command::TakeAutoControl{});
    EXPECT_TRUE(rt.external_control.active());
    charger->writes.clear();
    return rt;
  }
  // Needs `lock_` to be engaged, which is the case once installed() has run. A test that resets
  // the lock must install again before applying a command.
  void apply(DriverCommand c) { run(apply_driver_command(**lock_, c)); }
  // Counts sent disable writes only; a current write would not count. Together with the size of
  // sent_writes() this shows that the stop was the sole write.
  std::size_t stop_writes() const {
    std::size_t n = 0;
    for (const auto& w : charger->sent_writes()) n += (w.kind == Write::Kind::Enabled && !w.enabled) ? 1 : 0;
    return n;
  }
};

TEST_F(GxControlTest, TargetsAreLimitedToTheMaximaAndRaisedToTheGxMinimum) {
  struct Row {
    float max_set, max_current, min_set, target, expected;
  };
  // The limits apply in both directions: 40 A falls to the smaller maximum and 3 A rises to the
  // rounded-up minimum, so 6.2 A gives 7 A. In the last row the station maximum is not a number
  // and sets no limit, which leaves the 16 A of max_set_current.
  const Row rows[] = {
      {32.0f, 16.0f, 6.0f, 40.0f, 16.0f},  // the station maximum is the smaller limit
      {32.0f, 16.0f, 6.0f, 3.0f, 6.0f},    // below the minimum
      {16.0f, 32.0f, 6.0f, 20.0f, 16.0f},  // controls.max_set_current is the smaller
      {16.0f, 16.0f, 6.2f, 3.0f, 7.0f},    // the minimum rounded up
      {16.0f, std::numeric_limits<float>::quiet_NaN(), 6.0f, 40.0f, 16.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    config.controls.max_set_current = row.max_set;
    config.controls.min_set_current = row.min_set;
    // The lock still belongs to the previous row's runtime; it is let go before the next one is
    // installed.
    lock_.reset();
    auto& rt = gx_controlled();
    // The station maximum is runtime state rather than configuration, so it is set after the
    // installation.
    rt.max_current = row.max_current;
    // The arguments are the current, the phase count, the reason number and the controller number;
    // controller 1 reads back as DynamicEss below.
    apply(command::gx_auto_target(row.target, 3, 0, 1));
    EXPECT_EQ(rt.gx_target_current, row.expected);
    EXPECT_EQ(rt.gx_current, row.expected);
    EXPECT_TRUE(rt.start_stop);
    EXPECT_EQ(rt.external_control.kind, ExternalControl::Kind::Targeted);
    EXPECT_EQ(rt.gx_target_phases, 3);
    EXPECT_EQ(rt.gx_controller, GxController::DynamicEss);
    EXPECT_TRUE(charger->writes.empty());  // the poll writes the current
  }
}

TEST_F(GxControlTest, GxMinimumCurrentRoundsUpWithinSixToThirtyTwo) {
  auto& rt = installed();
  // Rounding up comes with a clamp to 6 to 32 A: 5.6 rounds to 6, 6.2 to 7, and 40 is cut to 32. A
  // value that is not a number falls back to 6.
  for (auto [min, expected] : {std::pair{5.6f, 6.0f},
                               {6.2f, 7.0f},
                               {40.0f, 32.0f},
                               {6.0f, 6.0f},
                               {std::numeric_limits<float>::quiet_NaN(), 6.0f}}) {
    rt.config.controls.min_set_current = min;
    EXPECT_EQ(gx_minimum_current(rt), expected) << min;
  }
}

// A target that is not a number is not clamped like an out-of-range one: it ends control and stops
// charging.
TEST_F(GxControlTest, ANonNumberTargetEndsControlWithOneStopWrite) {
  auto& rt = gx_controlled();
  apply(command::gx_auto_target(std::numeric_limits<float>::quiet_NaN(), 3, 0, 1));
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_FALSE(rt.start_stop);
  EXPECT_EQ(charger->sent_writes().size(), 1u);
  EXPECT_EQ(stop_writes(), 1u);
  apply(command::gx_auto_target(10.0f, 3, 0, 1));  // ignored once control ended
  EXPECT_EQ(rt.gx_current, 0.0f);
}

TEST_F(GxControlTest, ATargetWhileThePhaseStateIsUnknownEndsControl) {
  auto& rt = gx_controlled();
  // The helper set three phases, so the unknown state is put in after the take-over. The 10 A
  // target is valid in itself; the unknown phases alone end control.
  rt.applied_phases = AppliedPhases::Unknown;
  apply(command::gx_auto_target(10.0f, 3, 0, 1));
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_EQ(stop_writes(), 1u);
}

// Zero is a valid target: it stops charging but keeps control, unlike a target that is not a
// number. It is also not raised to the 6 A minimum as 3 A would be.
TEST_F(GxControlTest, AZeroTargetWhileChargingStopsAtOnceAndTheWatchdogKeepsItStopped) {
  auto& rt = gx_controlled();
  apply(command::gx_auto_target(10.0f, 3, 7, 0));
  ASSERT_EQ(rt.gx_current, 10.0f);
  apply(command::gx_auto_target(0.0f, 3, 2, 0));
  EXPECT_EQ(rt.gx_current, 0.0f);
  EXPECT_EQ(rt.gx_target_current, 0.0f);
  EXPECT_EQ(rt.gx_reason, GxReason::BatteryLow);
  EXPECT_TRUE(rt.external_control.active());
  // The 10 A target made no write of its own, so the single write here is the stop.
  ASSERT_EQ(charger->sent_writes().size(), 1u);
  EXPECT_EQ(stop_writes(), 1u);

  // One millisecond past the limit, because exactly 15 s does not count as a timeout.
  clock->advance(15001ms);
  check_external_control_timeout(rt);
  EXPECT_EQ(logs.count({"WARN", "GX Auto targets stopped for 15 s; charging stays stopped"}), 1u);
  EXPECT_EQ(rt.gx_current, 0.0f);
  // With charging already at 0 A the watchdog must not begin a hold, which would raise the current
  // to the minimum.
  EXPECT_FALSE(rt.hold_since);
}

TEST_F(GxControlTest, TakeAutoControlOutsideGxControlledAutoDoesNothing) {
  auto& rt = installed();
  // Neither condition is enough alone: first the type fits but the mode is Manual, then the mode
  // is Auto but the type is FeedIn.
  apply(command::TakeAutoControl{});  // Manual
  rt.mode = persistence::ChargingMode::Auto;
  rt.config.evcs.auto_mode_type = config::AutoModeType::FeedIn;
  apply(command::TakeAutoControl{});
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_TRUE(charger->writes.empty());
  apply(command::gx_auto_target(10.0f, 3, 0, 1));  // before control: ignored
  EXPECT_EQ(rt.gx_current, 0.0f);
}

TEST_F(GxControlTest, AnotherPhaseCountPausesChargingUntilThePhaseChangeIsMade) {
  // Phase switching is enabled in the configuration before the installation; the proof that the
  // charger supports it is set on the runtime below.
  config.evcs.phase_switch.multiple_relay_charging = true;
  config.evcs.phase_switch.auto_mode_phase = config::PhaseMode::SingleOrThreePhase;
  auto& rt = gx_controlled();
  rt.phase_support = PhaseSupport::Proven;
  rt.phase_support_confirmed = true;
  // Charging has to be on when the phase change is requested, since that is what makes the change
  // carry `resume`.
  rt.start_stop = true;
  apply(command::gx_auto_target(10.0f, 1, 0, 1));
  EXPECT_EQ(rt.gx_target_phases, 1);
  ASSERT_TRUE(rt.gx_phase_change);
  EXPECT_EQ(rt.gx_phase_change->target_phases, 1);
  EXPECT_TRUE(rt.gx_phase_change->resume);
  EXPECT_FALSE(rt.start_stop);
  EXPECT_EQ(stop_writes(), 1u);

  const auto rev = current_revision(rt);
  // The phase count is the same as the pending one, so only the target current is replaced. A
  // second stop or a restarted change would show up as another write.
  apply(command::gx_auto_target(12.0f, 1, 0, 1));  // the change in progress goes on
  EXPECT_EQ(charger->sent_writes().size(), 1u);
  EXPECT_EQ(rt.gx_target_current, 12.0f);
  // The revision has to rise with a new target: a poll that was reading the charger meanwhile is
  // then dropped instead of acting on the old state.
  EXPECT_GT(current_revision(rt), rev);

  apply(command::HandAutoBack{});  // with a change pending: control ends with a stop
  EXPECT_FALSE(rt.external_control.active());
  // One stop paused charging for the phase change and the second ended control. Without a pending
  // change, handing back while charging makes no write.
  EXPECT_EQ(stop_writes(), 2u);
}

TEST_F(GxControlTest, WatchdogHoldsTheMinimumAfterFifteenSecondsThenStopsAfterTwoMinutes) {
  auto& rt = gx_controlled();
  // Six rounds of 10 s add up to 60 s, yet no gap exceeds 15 s: each target restarts the
  // watchdog's time.
  for (int i = 0; i < 6; ++i) {
    apply(command::gx_auto_target(10.0f, 3, 0, 1));
    clock->advance(10s);
    check_external_control_timeout(rt);
  }
  EXPECT_EQ(logs.count({"GX Auto targets stopped"}), 0u);
  EXPECT_EQ(rt.gx_current, 10.0f);

  apply(command::gx_auto_target(10.0f, 3, 0, 1));
  const auto rev = current_revision(rt);
  clock->advance(15s);
  check_external_control_timeout(rt);  // exactly 15 s does not count
  EXPECT_EQ(rt.gx_current, 10.0f);
  clock->advance(1ms);
  check_external_control_timeout(rt);
  EXPECT_EQ(rt.gx_current, 6.0f);
  EXPECT_EQ(rt.external_control.kind, ExternalControl::Kind::AwaitingTarget);
  EXPECT_EQ(rt.gx_target_current, 0.0f);
  EXPECT_EQ(
      logs.count({"WARN", "GX Auto targets stopped for 15 s; holding the minimum current for up to 120 s"}),
      1u);

  // The 120 s count from the start of the hold, not from the last target. The hold began 15.001 s
  // after that target, so it still stands at 135.001 s and ends at 135.002 s.
  clock->advance(120s);
  check_external_control_timeout(rt);
  EXPECT_EQ(rt.gx_current, 6.0f);
  clock->advance(1ms);
  check_external_control_timeout(rt);
  EXPECT_EQ(rt.gx_current, 0.0f);
  EXPECT_EQ(logs.count({"WARN", "No GX Auto target for 120 s at the minimum current; charging stopped"}), 1u);
  // A further check after the stop must change nothing and log nothing: the two warnings stay one
  // per step.
  check_external_control_timeout(rt);
  EXPECT_EQ(logs.count({"WARN", "GX Auto"}), 2u);
  EXPECT_EQ(current_revision(rt), rev);  // the poll writes; the watchdog does not
  EXPECT_TRUE(charger->writes.empty());
}

// The charger's own Auto is seeded from the GX's last state, with setpoint, phases and charging
// start, so that it carries on at 8 A instead of starting over.
TEST_F(GxControlTest, HandAutoBackWhileChargingKeepsChargingWithoutAWrite) {
  auto& rt = gx_controlled();
  apply(command::gx_auto_target(8.0f, 3, 0, 1));
  apply(command::HandAutoBack{});
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_TRUE(rt.start_stop);
  const auto& c = rt.auto_controller;
  EXPECT_EQ(c.state, AutoState::Charging);
  EXPECT_EQ(c.setpoint, 8.0f);
  EXPECT_EQ(c.last_phase_setting, 3);
  EXPECT_TRUE(c.charging_since);
  EXPECT_EQ(rt.auto_target_phases, 3);
  EXPECT_TRUE(charger->writes.empty());
  EXPECT_EQ(logs.count({"INFO", "The GX handed Auto back; the charger's own Auto continues (charging)"}), 1u);

  // Taking control again clears the earlier target, so this hand-back finds no current to carry on
  // with and the controller starts at 0 A.
  apply(command::TakeAutoControl{});
  apply(command::HandAutoBack{});  // no target: stopped, waiting for the sun
  EXPECT_EQ(rt.auto_controller.state, AutoState::WaitingForSun);
  EXPECT_EQ(rt.auto_controller.setpoint, 0.0f);
  EXPECT_EQ(logs.count({"(stopped)"}), 1u);
}

TEST_F(GxControlTest, ReleaseAndLinkState) {
  auto& rt = gx_controlled();
  apply(command::GxLinkState{GxLink::Up});
  EXPECT_EQ(rt.gx_link, GxLink::Up);
  // Releasing ends control with a stop, whereas handing back lets the charger's own Auto continue.
  apply(command::ReleaseAutoControl{});
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_EQ(stop_writes(), 1u);
  apply(command::ReleaseAutoControl{});  // not active: nothing
  EXPECT_EQ(charger->sent_writes().size(), 1u);
}

// --- settings

class GxSettingsTest : public GxControlTest {
 protected:
  // Leaves the driver in Manual without GX control; the settings commands are accepted there too.
  DriverRuntime& ready() {
    auto& rt = installed();
    return rt;
  }
};

TEST_F(GxSettingsTest, MinimumCurrentTakesOnlyWholeAmperesWithinTheLimits) {
  auto& rt = ready();
  // In turn: a fraction, below 6 A, above 32 A, the value already set, and not a number.
  for (float v : {6.5f, 5.0f, 33.0f, 6.0f, std::numeric_limits<float>::quiet_NaN()}) {
    apply(command::SetMinCurrent{v});
  }
  // 10 A lies within 6 to 32 A but above the configured maximum of 8 A, so it is refused until the
  // maximum is raised below.
  rt.config.controls.max_set_current = 8.0f;
  apply(command::SetMinCurrent{10.0f});
  EXPECT_EQ(rt.config.controls.min_set_current, 6.0f);
  EXPECT_FALSE(gx_settings_unsaved(rt));
  EXPECT_EQ(logs.lines().size(), 0u);  // ignored silently

  rt.config.controls.max_set_current = 16.0f;
  const auto rev = current_revision(rt);
  apply(command::SetMinCurrent{10.0f});
  EXPECT_EQ(rt.config.controls.min_set_current, 10.0f);
  EXPECT_EQ(logs.count({"INFO", "Minimum current changed from the GX: 6.0 A -> 10 A"}), 1u);
  EXPECT_GT(current_revision(rt), rev);
  // The command only offers the save; the store is written when the queued saves run.
  run(run_saves(saves));
  ASSERT_EQ(store->saved.size(), 1u);  // the first write saves at once
  EXPECT_EQ(store->saved[0].controls.min_set_current, 10.0f);
}

TEST_F(GxSettingsTest, ChargerNamesAreCheckedAndNulPaddingDropped) {
  auto& rt = ready();
  // The length is given because a string made from the literal alone would end at the first NUL.
  // Of the 9 bytes, 6 are the name and 3 are padding.
  apply(command::SetChargerName{std::string("Garage\0\0\0", 9)});
  EXPECT_EQ(rt.config.evcs.custom_name, "Garage");
  EXPECT_EQ(logs.count({"Charger name changed from the GX"}), 1u);

  // One byte over the 44 that fit, a tab, and the UTF-8 form of the control character U+0085. That
  // literal is split because the hex escape would otherwise take in the "a" of "age".
  for (const std::string& bad : {std::string(45, 'x'), std::string("Gar\tage"),
                                 std::string("Gar\xc2\x85"
                                             "age")}) {
    apply(command::SetChargerName{bad});
  }
  EXPECT_EQ(rt.config.evcs.custom_name, "Garage");
  EXPECT_EQ(logs.count({"WARN", "Ignoring a charger name from the GX that the EVCS registers cannot hold"}),
            3u);

  apply(command::SetChargerName{std::string(44, 'y')});
  EXPECT_EQ(rt.config.evcs.custom_name, std::string(44, 'y'));
  apply(command::SetChargerName{""});
  // An empty name clears the setting rather than storing an empty string. A lone NUL then trims to
  // the same empty name, so it counts as no change.
  EXPECT_FALSE(rt.config.evcs.custom_name);
  apply(command::SetChargerName{std::string("\0", 1)});  // unchanged: no line
  EXPECT_EQ(logs.count({"Charger name changed from the GX"}), 3u);
}

TEST_F(GxSettingsTest, AutoModeTypeHandsAutoBackAndCountsGxEntries) {
  auto& rt = gx_controlled();
  apply(command::gx_auto_target(8.0f, 3, 0, 1));
  // Leaving the GX-controlled type acts as a hand-back: control ends, charging goes on and no
  // write is made.
  apply(command::SetAutoModeType{0});
  EXPECT_EQ(rt.config.evcs.auto_mode_type, config::AutoModeType::FeedIn);
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_EQ(rt.auto_controller.state, AutoState::Charging);
  EXPECT_EQ(logs.count({"Auto mode type changed from the GX: GxControlled -> FeedIn"}), 1u);
  const auto entries = rt.gx_auto_entries;
  apply(command::SetAutoModeType{2});
  EXPECT_EQ(rt.gx_auto_entries, entries + 1);
  // Writing the type already in force is not a new entry, so the count stays.
  apply(command::SetAutoModeType{2});
  EXPECT_EQ(rt.gx_auto_entries, entries + 1);
  EXPECT_TRUE(charger->writes.empty());
}

TEST_F(GxSettingsTest, IndexedSettingsChangeOnlyOnANewRegisterValue) {
  auto& rt = ready();
  apply(command::SetAutoModeSetting{100, 16});  // BalanceSocMax
  EXPECT_EQ(rt.config.evcs.auto_mode.balance_soc_max_percent, 100);
  EXPECT_EQ(logs.count({"Auto mode setting BalanceSocMax changed from the GX: 80 -> 100"}), 1u);
  // Negative values travel as the unsigned 32-bit pattern: -1500 arrives as 4294965796 and must be
  // read back as signed before it is compared.
  apply(command::SetAutoModeSetting{static_cast<std::uint32_t>(-1500), 25});  // unchanged
  apply(command::SetAutoModeSetting{static_cast<std::uint32_t>(-1000), 25});
  EXPECT_EQ(rt.config.evcs.auto_mode.feed_in_detection_grid_w, -1000);
  EXPECT_EQ(logs.count({"Auto mode setting FeedInDetectionGrid changed from the GX: -1500 -> -1000"}), 1u);

  apply(command::SetProtectionSetting{150, 1});  // 15.0 A as tenths: unchanged
  EXPECT_EQ(logs.count({"Protection setting"}), 0u);
  // The comparison is made on register values: 15.25 A reads as 152.5 tenths, rounded to 153.
  // Writing 153 back is therefore no change and leaves the finer 15.25 A in place.
  rt.config.evcs.overload.input_current_limit_a = 15.25f;  // reads as 153 (rounded half away)
  apply(command::SetProtectionSetting{153, 1});
  EXPECT_EQ(logs.count({"Protection setting"}), 0u);
  apply(command::SetProtectionSetting{165, 1});
  EXPECT_EQ(rt.config.evcs.overload.input_current_limit_a, 16.5f);
  EXPECT_EQ(logs.count({"Protection setting InputCurrentLimit changed from the GX: 153 -> 165"}), 1u);
  // 300 does not fit a byte and becomes 255; plain truncation would have given 44 s.
  apply(command::SetProtectionSetting{300, 2});  // RestartDelay saturates to a byte
  EXPECT_EQ(rt.config.evcs.overload.overload_restart_delay_s, 255);

  apply(command::SetPhaseSetting{30, 5});
  EXPECT_EQ(rt.config.evcs.phase_switch.phase_switch_interval_s, 30);
  EXPECT_EQ(logs.count({"Phase setting SwitchInterval changed from the GX: 60 -> 30"}), 1u);
}

TEST_F(GxSettingsTest, MultipleRelayChargingChangeClearsTheSavedVerification) {
  auto& rt = ready();
  // An empty verification is enough here, as the test only looks at whether one is present.
  rt.phase_verification = persistence::PhaseVerification{};
  rt.phase_support = PhaseSupport::Proven;
  apply(command::SetPhaseSetting{1, 0});
  EXPECT_TRUE(rt.config.evcs.phase_switch.multiple_relay_charging);
  EXPECT_FALSE(rt.phase_verification);
  EXPECT_EQ(rt.phase_support, PhaseSupport::Unproven);
  EXPECT_EQ(logs.count({"WARN", "Cleared saved phase-switch verification: multiple relay charging changed"}),
            1u);
}

TEST_F(GxSettingsTest, ManualModePhaseOutsideAutoRunsThePhaseCommand) {
  config.evcs.phase_switch.multiple_relay_charging = true;
  auto& rt = ready();
  // Starting from one phase makes the change to three visible: the setting is stored and also
  // takes effect as a desired phase count.
  rt.desired_phases = 1;
  apply(command::SetPhaseSetting{0, 1});  // three_phase
  EXPECT_EQ(rt.config.evcs.phase_switch.manual_mode_phase, config::PhaseMode::ThreePhase);
  EXPECT_EQ(rt.desired_phases, 3);
  EXPECT_EQ(logs.count({"Desired phases changed: 1 -> 3"}), 1u);
}

TEST_F(GxSettingsTest, AFailingStoreKeepsTheSettingUnsaved) {
  store->error = AppError::io("disk full");
  auto& rt = ready();
  apply(command::SetMinCurrent{10.0f});
  run(run_saves(saves));
  // The fake store records failed attempts too, so one entry means one try, not a successful save.
  EXPECT_EQ(store->saved.size(), 1u);
  EXPECT_TRUE(gx_settings_unsaved(rt));
  EXPECT_EQ(logs.count({"WARN", "Failed to save the setting written by the GX: I/O error: disk full"}), 1u);
}

// --- restart preparation

class RestartPreparationTest : public DriverTest {};

TEST_F(RestartPreparationTest, TwoRequestsMakeOneStopWriteOneSaveAndOneRestartAfterTwoSeconds) {
  restart_port = std::make_shared<RecordingRestartPort>();
  auto& rt = installed();
  rt.mode = persistence::ChargingMode::Auto;
  // Control is set directly instead of through the take-over command, so no take-over write
  // disturbs the count below.
  rt.external_control.kind = ExternalControl::Kind::Targeted;
  rt.start_stop = true;
  rt.gx_settings_dirty = true;
  take_events();

  run(prepare_restart(rt));
  // The second request finds the driver already stopped and must add no write, save or restart.
  run(prepare_restart(rt));
  ASSERT_EQ(charger->sent_writes().size(), 1u);
  EXPECT_FALSE(charger->sent_writes()[0].enabled);
  EXPECT_GE(charger->review_resets, 1);
  EXPECT_TRUE(rt.stopped);
  EXPECT_FALSE(rt.adapter);
  EXPECT_FALSE(rt.start_stop);
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_TRUE(take_events().empty());  // the persisted start/stop stays
  EXPECT_EQ(built->endpoints.states.borrow()->kind, DriverState::Kind::Initializing);

  // Stops one millisecond short of the 2 s delay; draining lets the waiting task run if it were
  // due.
  clock->advance(1999ms);
  testing::drain(io);
  EXPECT_EQ(restart_port->calls, 0);
  clock->advance(1ms);
  wait_until([&] { return restart_port->calls > 0; });
  EXPECT_EQ(store->saved.size(), 1u);  // written before the restart
  // Leaves time for a second restart, which would appear if each request had started its own
  // delay.
  clock->advance(10s);
  testing::drain(io);
  EXPECT_EQ(restart_port->calls, 1);
}

TEST_F(RestartPreparationTest, TheRestartWaitsForTheWebAnswersInFlight) {
  restart_port = std::make_shared<RecordingRestartPort>();
  auto& rt = installed();
  // The gate is shared by the whole process, so the announced restart is withdrawn at the end to
  // keep it from reaching other tests.
  const auto& answers = runtime::process_answer_gate();
  auto answer = answers->hold();  // the answer to the request that asks for the restart
  run(prepare_restart(rt));
  EXPECT_TRUE(answers->restart_announced());
  clock->advance(2s);
  // The condition is never met, so this runs the io context for the full 100 ms and gives a
  // premature restart the chance to show.
  testing::run_until(io, [] { return false; }, 100ms);
  EXPECT_EQ(restart_port->calls, 0) << "the answer is still being written";
  answer.release();
  wait_until([&] { return restart_port->calls > 0; });
  answers->withdraw_restart();
}

// Before the process is replaced, "state.json" gets the lifetime energy the
// GX read last: the served count and the save request go out on the change
// channel, and the restart waits for the subscriber's answer.
TEST_F(RestartPreparationTest, TheRestartWaitsForTheServedLifetimeEnergyToBeSaved) {
  restart_port = std::make_shared<RecordingRestartPort>();
  auto& rt = installed();
  auto stop_save = std::make_shared<persistence::StopSave>();
  stop_save->attach(built->endpoints.events);
  rt.stop_save = stop_save;
  ASSERT_TRUE(stop_save->offer(600.25));
  take_events();
  run(prepare_restart(rt));
  clock->advance(2s);
  std::vector<persistence::DriverEvent> sent;
  // Stays at -1 if no save request ever arrives, which the check for 0 below would reveal.
  int restarts_before_the_answer = -1;
  wait_until([&] {
    for (auto& e : take_events()) {
      if (const auto* request = std::get_if<persistence::event::SaveNow>(&e)) {
        // Read before the answer is given, since finishing the request is what lets the restart go
        // ahead.
        restarts_before_the_answer = restart_port->calls;
        request->done->finish(true);  // as the subscriber does once the file is written
      }
      sent.push_back(std::move(e));
    }
    return restart_port->calls > 0;
  });
  EXPECT_EQ(restarts_before_the_answer, 0);
  // The order matters: the energy count has to reach the subscriber before the save request, or
  // the file would be written without it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<persistence::event::LifetimeEnergy>(sent[0]).kwh, 600.25);
  EXPECT_TRUE(std::holds_alternative<persistence::event::SaveNow>(sent[1]));
}

TEST_F(RestartPreparationTest, WithoutARestartPortTheDriverOnlyStops) {
  auto& rt = installed();
  run(prepare_restart(rt));
  EXPECT_TRUE(rt.stopped);
  EXPECT_EQ(charger->sent_writes().size(), 1u);
  // Goes well past the 2 s delay, so that any restart step still pending would run here with no
  // port set.
  clock->advance(10s);
  testing::drain(io);
}

}  // namespace
}  // namespace corvane::driver::test
