/*
 * Checks the path of a driver command from sender to effect. The first tests need no driver: they
 * fill a plain queue and look at what one turn takes from it, what it drops and what it leaves for
 * the next, and then at how a send fails once the receiving side is gone. The later tests apply
 * commands to an installed runtime and compare its state with the recorded events, log lines and
 * charger writes. Events are drained by each look at them, while log counts keep growing over a
 * test, so the expected numbers of the two differ.
 */
#include "driver/commands.hpp"

#include <cmath>
#include <limits>

#include "driver/driver_fixture.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;

// The value of each write is its place in the queue, so a test can tell which writes survived and
// in what order. The second field tells the settings apart: 3 throughout makes every write hit the
// same setting, i gives each write a setting of its own.
std::deque<DriverCommand> settings_of(int count, bool same_setting) {
  std::deque<DriverCommand> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(command::SetAutoModeSetting{static_cast<std::uint32_t>(i),
                                              static_cast<std::uint8_t>(same_setting ? 3 : i)});
  }
  return out;
}

std::uint32_t value_of(const DriverCommand& c) {
  return std::get<command::SetAutoModeSetting>(c).value;
}

// Values 0 to 19 go to the same setting and only 19 comes out. The older nineteen are dropped, not
// put off: the queue is empty afterwards.
TEST(TakeCommands, RepeatedWritesToOneSettingLeaveOnlyTheNewest) {
  auto pending = settings_of(20, true);
  auto taken = take_commands(pending);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(value_of(taken[0]), 19u);
  EXPECT_TRUE(pending.empty());
}

// Of twenty different settings, 0 to 15 go in the first turn and 16 to 19 stay queued. The start
// behind them is not held up by the four that wait, which makes 16 + 1 = 17 taken. The next turn
// must begin with 16, so what is left over keeps its order.
TEST(TakeCommands, SixteenSettingsPerTurnTheRestNextTurnInOrder) {
  auto pending = settings_of(20, false);
  pending.push_back(command::StartStop{1});  // behind the settings, still taken now
  auto taken = take_commands(pending);
  ASSERT_EQ(taken.size(), 17u);
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(value_of(taken[i]), i);
  EXPECT_TRUE(std::holds_alternative<command::StartStop>(taken[16]));
  ASSERT_EQ(pending.size(), 4u);
  auto next = take_commands(pending);
  ASSERT_EQ(next.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(value_of(next[i]), 16 + i);
}

// Runs both sides of the limit. With 32 targets all come through, from 0 to 31, although the
// position write makes the queue 33 long, so a setting does not count towards the limit. With 33
// targets only the newest, 32, is left.
TEST(TakeCommands, OtherCommandsThinOnlyAboveThirtyTwo) {
  for (int count : {32, 33}) {
    std::deque<DriverCommand> pending;
    for (int i = 0; i < count; ++i)
      pending.push_back(command::gx_auto_target(static_cast<float>(i), 3, 0, 1));
    pending.push_back(command::SetPosition{1});
    auto taken = take_commands(pending);
    std::vector<float> targets;
    for (const auto& c : taken) {
      if (const auto* t = std::get_if<command::AutoTarget>(&c)) targets.push_back(t->current);
    }
    if (count == 32) {
      ASSERT_EQ(targets.size(), 32u);
      EXPECT_EQ(targets.front(), 0.0f);
      EXPECT_EQ(targets.back(), 31.0f);
    } else {
      EXPECT_EQ(targets, std::vector<float>{32.0f});
    }
    EXPECT_TRUE(std::holds_alternative<command::SetPosition>(taken.back()));  // settings all kept
  }
}

// A survivor stands where its newest write stood, not where its setting first appeared. The phase
// setting opens the queue with 1 and is written again with 9 at the end, so it comes out last,
// behind the mode change that it once preceded. The sixteen protection writes between them shrink
// to the last one, 15.
TEST(TakeCommands, ThinningKeepsTheOrderOfWhatSurvives) {
  std::deque<DriverCommand> pending;
  pending.push_back(command::SetPhaseSetting{1, 2});
  pending.push_back(command::SetMode{1});
  for (int i = 0; i < 16; ++i)
    pending.push_back(command::SetProtectionSetting{static_cast<std::uint32_t>(i), 4});
  pending.push_back(command::SetPhaseSetting{9, 2});  // newer write of the first setting
  auto taken = take_commands(pending);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<command::SetMode>(taken[0]));
  EXPECT_EQ(std::get<command::SetProtectionSetting>(taken[1]).value, 15u);
  EXPECT_EQ(std::get<command::SetPhaseSetting>(taken[2]).value, 9u);
}

// Both kinds of sender report a lost receiver as a failed send. The queue's error carries the
// command itself, so the caller still has the 8 A request after moving it in.
TEST(CommandSender, HandsTheCommandBackOnceTheDriverIsGone) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<DriverCommand>();
  auto queued = CommandSender::queue(tx);
  command::SetMode mode{1};
  EXPECT_TRUE(queued.send(std::move(mode)));
  rx.close();
  command::SetCurrent current{8.0f};
  auto refused = queued.send(std::move(current));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<command::SetCurrent>(refused.error()).current, 8.0f);

  auto list = std::make_shared<PendingCommands>();
  auto weak = CommandSender::pending_list(list);
  command::StartStop start{1};
  EXPECT_TRUE(weak.send(std::move(start)));
  EXPECT_EQ(list->items.size(), 1u);
  // This drops the last owner of the list. The next send fails, which shows that the sender does
  // not keep the list alive by itself.
  list.reset();
  command::StartStop stop{0};
  EXPECT_FALSE(weak.send(std::move(stop)));
  EXPECT_EQ(kCommandQueueClosed, "driver command queue is closed");
}

TEST(GxProducerCommands, MapOntoTheDriverCommands) {
  EXPECT_TRUE(std::holds_alternative<command::TakeAutoControl>(command::start_external_control()));
  EXPECT_TRUE(std::holds_alternative<command::ReleaseAutoControl>(command::stop_external_control()));
  // The arguments are current, phases, reason and controller, in that order. The last two are
  // plain numbers turned into enumerators: 2 becomes BatteryLow and 1 becomes DynamicEss, so
  // swapping them would still compile but fail here.
  const auto target = std::get<command::AutoTarget>(command::gx_auto_target(12.5f, 3, 2, 1));
  EXPECT_EQ(target.current, 12.5f);
  EXPECT_EQ(target.phases, 3);
  EXPECT_EQ(target.reason, GxReason::BatteryLow);
  EXPECT_EQ(target.controller, GxController::DynamicEss);
  EXPECT_EQ(std::get<command::GxLinkState>(command::gx_session_active(true)).link, GxLink::Up);
  EXPECT_EQ(std::get<command::GxLinkState>(command::gx_session_active(false)).link, GxLink::Down);
}

class CommandTest : public DriverTest {};

TEST_F(CommandTest, SetModeNamesTheChangeAndTreatsUnknownValuesAsManual) {
  auto& rt = installed();
  auto rev = current_revision(rt);
  run(apply_driver_command(rt, command::SetMode{1}));
  EXPECT_EQ(rt.mode, persistence::ChargingMode::Auto);
  EXPECT_EQ(rt.gx_auto_entries, 1u);  // auto_mode_type defaults to gx_controlled
  EXPECT_TRUE(rt.mode_change_mark);
  EXPECT_GT(current_revision(rt), rev);
  EXPECT_EQ(logs.count({"INFO", "Mode changed: 0 (Manual) -> 1 (Auto)"}), 1u);
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<persistence::event::Mode>(events[0]).new_mode, persistence::ChargingMode::Auto);

  run(apply_driver_command(rt, command::SetMode{7}));
  EXPECT_EQ(rt.mode, persistence::ChargingMode::Manual);
  run(apply_driver_command(rt, command::SetMode{0}));  // unchanged: no event, no line
  // The first look drained the event of the change to Auto, so the one left is from 7, which fell
  // back to Manual. The log is not drained and counts both changes below.
  EXPECT_EQ(take_events().size(), 1u);
  EXPECT_EQ(logs.count({"Mode changed"}), 2u);
  EXPECT_TRUE(charger->writes.empty());
}

// The state is set by hand as if a GX target were being followed with charging on. Leaving Auto
// must end that control and clear the start flag, yet reach the charger as a single disable, not
// one write for each of the two.
TEST_F(CommandTest, SetModeUnderGxControlReleasesItWithOneStopWrite) {
  auto& rt = installed();
  rt.mode = persistence::ChargingMode::Auto;
  rt.external_control.kind = ExternalControl::Kind::Targeted;
  rt.start_stop = true;
  run(apply_driver_command(rt, command::SetMode{0}));
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_FALSE(rt.start_stop);
  ASSERT_EQ(charger->writes.size(), 1u);
  EXPECT_EQ(charger->writes[0].kind, testing::FakeCharger::Write::Kind::Enabled);
  EXPECT_FALSE(charger->writes[0].enabled);
}

TEST_F(CommandTest, StartStopEventsSkipARepeatedStartButNotARepeatedStop) {
  auto& rt = installed();
  rt.vehicle_connected = true;
  run(apply_driver_command(rt, command::StartStop{1}));
  run(apply_driver_command(rt, command::StartStop{1}));
  EXPECT_EQ(take_events().size(), 1u);
  EXPECT_EQ(logs.count({"StartStop changed: enabled"}), 1u);

  rt.evcs_status = EvcsStatus::Charging;  // charging when stopped
  run(apply_driver_command(rt, command::StartStop{0}));
  EXPECT_TRUE(rt.charging_hold_since);
  EXPECT_TRUE(rt.stopped_while_connected);
  EXPECT_TRUE(rt.operator_stop_mark);
  run(apply_driver_command(rt, command::StartStop{5}));  // anything but 1 stops
  // The stop by 0 and the stop by 5 each leave an event, though the second changes nothing. The
  // log line is written only for the change, hence one line against two events.
  EXPECT_EQ(take_events().size(), 2u);
  EXPECT_EQ(logs.count({"StartStop changed: stopped"}), 1u);
  EXPECT_EQ(charger->review_resets, 2);
  EXPECT_TRUE(charger->writes.empty());  // the next poll writes the new state
}

// Each row sets how long ago a hold or an overload happened, and both limits are open at the end:
// a hold refuses at 2999 ms but not at 3000, and the 10 s restart delay refuses at 9 s but not at
// 10. A hold time ahead of the clock counts as recent. Scheduled mode and missing telemetry
// control let the start through even at zero age.
TEST_F(CommandTest, OverloadProtectionRefusesRecentStarts) {
  auto& rt = installed();
  rt.config.evcs.overload.overload_restart_delay_s = 10;
  struct Case {
    const char* name;
    bool control_ready;
    persistence::ChargingMode mode;
    std::optional<std::chrono::milliseconds> held_ago;
    std::optional<std::chrono::seconds> overload_ago;
    bool refused;
  };
  const Case cases[] = {
      {"held just now", true, persistence::ChargingMode::Manual, 2999ms, std::nullopt, true},
      {"held a while ago", true, persistence::ChargingMode::Manual, 3000ms, std::nullopt, false},
      {"held in the future", true, persistence::ChargingMode::Manual, -5000ms, std::nullopt, true},
      {"inside the restart delay", true, persistence::ChargingMode::Auto, std::nullopt, 9s, true},
      {"restart delay over", true, persistence::ChargingMode::Auto, std::nullopt, 10s, false},
      {"scheduled mode", true, persistence::ChargingMode::Scheduled, 0ms, 0s, false},
      {"no telemetry control", false, persistence::ChargingMode::Manual, 0ms, 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted start in the row before leaves this true, and a refused one would then look
    // accepted.
    rt.start_stop = false;
    rt.control_ready = c.control_ready;
    rt.mode = c.mode;
    const auto now = clock->now_monotonic();
    rt.overload.held_at.reset();
    rt.overload.last_overload.reset();
    if (c.held_ago) rt.overload.held_at = now - *c.held_ago;
    if (c.overload_ago) rt.overload.last_overload = now - *c.overload_ago;
    const auto refusal_before = rt.start_stop_refusal;
    run(apply_driver_command(rt, command::StartStop{1}));
    EXPECT_EQ(rt.start_stop, !c.refused);
    // The whole refusal is compared, not just its code. Later refused rows repeat the same code,
    // and only the counter beside it shows that a new refusal took place.
    EXPECT_EQ(rt.start_stop_refusal != refusal_before, c.refused);
    if (c.refused) {
      EXPECT_EQ(rt.start_stop_refusal.code, StartStopRefusal::OverloadProtection);
    }
  }
  EXPECT_EQ(logs.count({"WARN", "The command is ignored due to Overload protection!"}), 3u);
  EXPECT_EQ(logs.count({"Start/stop command refused: OverloadProtection"}), 3u);
}

// Five refusals for one reason give the counts 1, 2, 3, 0, 1. The published snapshot must carry
// the same pair as the runtime.
TEST_F(CommandTest, RefusalCounterAdvancesModuloFour) {
  auto& rt = installed();
  for (int i = 1; i <= 5; ++i) {
    run(apply_driver_command(rt, command::RefuseStartStop{StartStopRefusal::DisplayUpdate}));
    EXPECT_EQ(rt.start_stop_refusal,
              (LastStartStopRefusal{StartStopRefusal::DisplayUpdate, static_cast<std::uint8_t>(i % 4)}));
  }
  EXPECT_EQ(built->endpoints.snapshots.borrow()->start_stop_refusal, rt.start_stop_refusal);
}

TEST_F(CommandTest, SetCurrentClampsToZeroAndTheConfiguredMaximum) {
  auto& rt = installed();
  rt.set_current = 6.0f;
  struct Case {
    float requested;
    float stored;
  };
  // NaN has a row of its own because it compares false with both bounds, so a clamp built on
  // comparisons alone could let it through. It must end as 0 A.
  for (auto c : {Case{-3.0f, 0.0f}, Case{std::nanf(""), 0.0f}, Case{40.0f, 16.0f}, Case{10.5f, 10.5f}}) {
    run(apply_driver_command(rt, command::SetCurrent{c.requested}));
    EXPECT_EQ(rt.set_current, c.stored);
  }
  EXPECT_EQ(take_events().size(), 3u);                        // the second zero changed nothing
  run(apply_driver_command(rt, command::SetCurrent{10.5f}));  // unchanged: no event
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(rt.set_current_changed_at, clock->now_monotonic());
}

TEST_F(CommandTest, SetMaxCurrentBelowTheSetCurrentLowersItWithOneEvent) {
  auto& rt = installed();
  rt.set_current = 16.0f;
  run(apply_driver_command(rt, command::SetMaxCurrent{10.0f}));
  EXPECT_EQ(rt.max_current, 10.0f);
  EXPECT_EQ(rt.set_current, 10.0f);
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<persistence::event::SetCurrent>(events[0]).set_current, 10.0f);
  EXPECT_EQ(logs.count({"MaxCurrent changed: 16.0 A -> 10.0 A"}), 1u);

  // Raising the limit again does not bring back the 16 A that was set before: the lowered set
  // current stays at 10 A.
  run(apply_driver_command(rt, command::SetMaxCurrent{50.0f}));  // never above the station maximum
  EXPECT_EQ(rt.max_current, 16.0f);
  EXPECT_EQ(rt.set_current, 10.0f);
}

TEST_F(CommandTest, SetPositionClampsAndMirrorsIntoTheConfiguration) {
  auto& rt = installed();
  run(apply_driver_command(rt, command::SetPosition{1}));
  EXPECT_EQ(rt.position, Position::AcInput);
  EXPECT_EQ(rt.config.position, 1);
  EXPECT_EQ(built->endpoints.snapshots.borrow()->position, Position::AcInput);
  // Out of range means position 0, not the nearest valid one, so 4 moves the charger from 1 back
  // to 0. That is a real change, with its own event and log line besides the warning.
  run(apply_driver_command(rt, command::SetPosition{4}));
  EXPECT_EQ(rt.position, Position::AcOutput);
  EXPECT_EQ(logs.count({"WARN", "Position request 4 out of range; clamping to 0"}), 1u);
  EXPECT_EQ(logs.count({"Position changed: 0 -> 1"}), 1u);
  EXPECT_EQ(logs.count({"Position changed: 1 -> 0"}), 1u);
  EXPECT_EQ(take_events().size(), 2u);
}

TEST_F(CommandTest, SetPhasesStoresTheManualPhaseOnlyWhereSwitchingIsPossible) {
  auto& rt = installed();
  run(apply_driver_command(rt, command::SetPhases{1}));  // multiple relay charging off
  EXPECT_EQ(rt.desired_phases, 3);
  EXPECT_TRUE(store->saved.empty());

  rt.config.evcs.phase_switch.multiple_relay_charging = true;
  rt.config.evcs.phase_switch.manual_mode_phase = config::PhaseMode::ThreePhase;
  // Starts above zero so that the reset is visible: the invalid count 2 must leave it alone, and
  // the accepted count 1 must clear it.
  rt.switching.failures = 2;
  run(apply_driver_command(rt, command::SetPhases{2}));  // not a phase count
  EXPECT_EQ(rt.switching.failures, 2);
  run(apply_driver_command(rt, command::SetPhases{1}));
  EXPECT_EQ(rt.config.evcs.phase_switch.manual_mode_phase, config::PhaseMode::SinglePhase);
  EXPECT_EQ(rt.switching.failures, 0);
  EXPECT_EQ(rt.desired_phases, 1);
  run(run_saves(rt.saves));            // what the holder of the lock runs after it
  ASSERT_EQ(store->saved.size(), 1u);  // the GX-written setting is saved at once
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<persistence::event::DesiredPhases>(events[0]).phases, 1);
}

TEST_F(CommandTest, ChangeLinesBeyondTheBudgetGoToDebugAndAreCountedLater) {
  auto& rt = installed();
  // Begins with false and alternates, so each of the 21 commands is a real change and asks for a
  // log line. Twenty fit the budget and the last goes to debug.
  for (int i = 0; i < 21; ++i)
    run(apply_driver_command(rt, command::SetAutoStart{i % 2 == 0 ? false : true}));
  EXPECT_EQ(logs.count({"INFO", "AutoStart changed"}), 20u);
  EXPECT_EQ(logs.count({"DEBUG", "AutoStart changed"}), 1u);
  clock->advance(60s);
  run(apply_driver_command(rt, command::SetAutoStart{!rt.auto_start}));
  // After a minute the next line is at info level again and reports the one held back. The line
  // after it has nothing to report, so the note appears once.
  EXPECT_EQ(logs.count({"INFO", "AutoStart changed", "(1 earlier changes logged at debug level)"}), 1u);
  run(apply_driver_command(rt, command::SetAutoStart{!rt.auto_start}));
  EXPECT_EQ(logs.count({"earlier changes logged at debug level"}), 1u);
}

// Control is given back here before any target came, with 10 A still applied. The charger gets one
// disable, and the applied current falls to 0 to match.
TEST_F(CommandTest, ReleaseControlAndWriteBackStopsTheCharger) {
  auto& rt = installed();
  rt.external_control.kind = ExternalControl::Kind::AwaitingTarget;
  rt.applied_current = 10.0f;
  EXPECT_TRUE(run(release_control_and_write_back(rt)));
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_EQ(rt.applied_current, 0.0f);
  ASSERT_EQ(charger->sent_writes().size(), 1u);
  EXPECT_FALSE(charger->sent_writes()[0].enabled);
}

TEST_F(CommandTest, QueuedCommandsAreDroppedWhileStopped) {
  auto& rt = installed();
  send(command::SetCurrent{12.0f});
  rt.stopped = true;
  run(apply_driver_commands(rt));
  EXPECT_EQ(rt.set_current, 6.0f);
  rt.stopped = false;
  // Running again after the stop is what tells dropped from put off: a command still queued would
  // now raise the current from 6 A to 12 A.
  run(apply_driver_commands(rt));  // nothing left over
  EXPECT_EQ(rt.set_current, 6.0f);
}

}  // namespace
}  // namespace corvane::driver::test
