/*
 * Drives the phase-switch functions one call at a time on a DriverRuntime, with a fake charger and
 * a clock that moves only when a test moves it. A planned write goes from advance_phase_switch or
 * plan_phase_write through write_phases_to_charger to conclude_phase_write, which updates the
 * phases in force, the support state and the failure count; many tests skip the first steps and
 * hand conclude_phase_write a made-up outcome. Reports queued on the fake charger answer its phase
 * writes in order. Tables reset the state that a case may leave behind, because the fake charger
 * and the logs are shared between cases.
 */
#include "driver/evcs_phase/phase_switch.hpp"

#include <fstream>
#include <sstream>

#include "charger_adapters/definition/charger_definition.hpp"
#include "driver/driver_fixture.hpp"
#include "driver/runtime_poll/prefetch.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;
using ports::PhaseWriteReport;
using Write = testing::FakeCharger::Write;

// Leaves write_rejected unset. That flag alone separates this report from rejected_report, and it
// decides whether a switch concludes as Unproven, which may be tried again, or as Refused, which
// turns switching off.
PhaseWriteReport failed_report(std::string error) {
  PhaseWriteReport r;
  r.write_error = std::move(error);
  return r;
}

// The same error text as a plain failure could carry, but with the rejection flag set:
// conclude_phase_write goes by the flag here and moves support to Refused instead of Unproven.
PhaseWriteReport rejected_report(std::string error) {
  PhaseWriteReport r;
  r.write_error = std::move(error);
  r.write_rejected = true;
  return r;
}

// Status 1 stands for a connected vehicle that does not charge, and the tests pass 0 for no
// vehicle. Currents and powers are not set here, so a caller that needs a draw must add it, as
// charging_telemetry does.
ports::ChargerTelemetry idle_telemetry(std::uint8_t phases, std::uint32_t status = 1) {
  ports::ChargerTelemetry t;
  t.status_code = status;
  t.per_phase_complete = true;
  t.active_phases = phases;
  return t;
}

// Status 2 with 10 A and 2300 W on each phase in use: three phases give 6900 W in total, one phase
// gives 2300 W with the other two entries at zero. The switch sequence must see this as still
// drawing and hold its write back.
ports::ChargerTelemetry charging_telemetry(std::uint8_t phases) {
  auto t = idle_telemetry(phases, 2);
  t.currents_a = {10.0, phases == 3 ? 10.0 : 0.0, phases == 3 ? 10.0 : 0.0};
  t.phase_powers_w = {2300.0, phases == 3 ? 2300.0 : 0.0, phases == 3 ? 2300.0 : 0.0};
  t.power_w = 2300.0 * phases;
  return t;
}

// Keeps the order of the phase writes and drops the current writes between them, so a result of 3
// then 1 shows a probe of the present count followed by the switch. A write refused before it
// reaches the charger does not appear.
std::vector<std::uint8_t> sent_phases(const testing::FakeCharger& c) {
  std::vector<std::uint8_t> out;
  for (const auto& w : c.sent_writes()) {
    if (w.kind == Write::Kind::Phases) out.push_back(w.phases);
  }
  return out;
}

// Fixture for a charger that may switch between one and three phases. It has no main loop: a test
// that needs the current to fall to zero sets applied_current itself, and a test that needs a poll
// calls the poll's step directly.
class PhaseSwitchTest : public DriverTest {
 protected:
  // The 10 s relay delay and the 60 s switch interval come back as literal times in the tests
  // below, so changing them here breaks those expectations. The KEBA connection matters too:
  // together with a complete identity it lets a verification binding be formed, which the Dummy
  // and cloud integrations do not.
  PhaseSwitchTest() {
    config.evcs.phase_switch.multiple_relay_charging = true;
    config.evcs.phase_switch.manual_mode_phase = config::PhaseMode::SingleOrThreePhase;
    config.evcs.phase_switch.relay_switch_delay_s = 10;
    config.evcs.phase_switch.phase_switch_interval_s = 60;
    config.poll_interval_ms = 1000;
    config::integration::KebaModbus keba;
    keba.host = "127.0.0.1";
    config.charger_integration = keba;
  }

  // A charger on 3 phases with a complete identity, stopped.
  DriverRuntime& ready(std::uint8_t phases = 3) {
    // Applied and desired phases get the same count, so there is no mismatch to act on until a
    // test creates one. The identity is filled in because a binding needs it: without a serial,
    // for example, phase_verification_binding returns nothing.
    auto& rt = installed();
    rt.applied_phases = applied_phases_from_count(phases);
    rt.desired_phases = phases;
    rt.identity = {"KC-P30", "SN 1", "1.2.3"};
    rt.identity_complete = true;
    return rt;
  }

  // Polls the switch sequence every second until it plans a write or
  // `limit` passes; concludes the write it planned.
  std::optional<PhaseWriteOutcome> poll_until_write(DriverRuntime& rt, const ports::ChargerTelemetry& t,
                                                    ports::Duration limit = 60s) {
    // The end is inclusive: with the default limit the sequence is polled at 0 s, 1 s and so on up
    // to 60 s, which is 61 polls. Running out gives nullopt, so callers assert on the result
    // before they use it.
    const auto end = clock->now_monotonic() + limit;
    while (clock->now_monotonic() <= end) {
      if (auto request = advance_phase_switch(rt, t, clock->now_monotonic())) {
        auto outcome = run(write_phases_to_charger(std::move(*request)));
        // The outcome is concluded here, before it is returned. A caller must not conclude it
        // again, or a failed write would count as two failures.
        conclude_phase_write(rt, outcome);
        return outcome;
      }
      // The clock moves only after a poll that planned nothing, so on return it still stands at
      // the moment of the write. The read-back test relies on this when it expects the retry time
      // to be exactly 60 s from now.
      clock->advance(1s);
    }
    return std::nullopt;
  }
};

// --- the switch sequence

TEST_F(PhaseSwitchTest, ManualSwitchStopsWaitsForTheRelaysProbesAndSwitches) {
  auto& rt = ready(3);
  rt.applied_current = 10.0f;
  rt.evcs_status = EvcsStatus::Charging;
  // Two answers for two writes: the first confirms the probe, which writes the present three
  // phases, and the second confirms the switch to one phase.
  charger->phase_reports = {verified_report(3), verified_report(1)};
  begin_phase_switch(rt, 1);
  EXPECT_EQ(logs.count({"INFO", "Switching to 1 phase: stopping charging first"}), 1u);

  // Still charging: nothing is written.
  for (int i = 0; i < 5; ++i) {
    // Five polls with a drawing vehicle must plan nothing and must not start the relay wait, which
    // counts from the first poll that sees charging stopped.
    clock->advance(1s);
    EXPECT_FALSE(advance_phase_switch(rt, charging_telemetry(3), clock->now_monotonic()));
  }
  // Stands in for the current decision that the main loop would have made. Both the applied
  // current and the telemetry now say stopped, so the next poll sets zero_since.
  rt.applied_current = 0.0f;
  rt.evcs_status = EvcsStatus::Connected;
  clock->advance(1s);
  EXPECT_FALSE(advance_phase_switch(rt, idle_telemetry(3), clock->now_monotonic()));
  ASSERT_TRUE(rt.switching.zero_since);
  const auto stopped_at = *rt.switching.zero_since;
  // 9.9 s after the stop the relays still settle; the write comes at 10 s.
  clock->advance(9900ms);
  EXPECT_FALSE(advance_phase_switch(rt, idle_telemetry(3), clock->now_monotonic()));
  // Together with the 9.9 s before, this makes exactly 10.0 s since zero_since, equal to
  // relay_switch_delay_s. The limit is inclusive: the write is due at 10 s, not after it.
  clock->advance(100ms);
  auto probe = advance_phase_switch(rt, idle_telemetry(3), clock->now_monotonic());
  ASSERT_TRUE(probe);
  EXPECT_EQ(clock->now_monotonic() - stopped_at, 10s);
  // Support is still Unproven, so the first write is a probe. It writes the count already in force
  // (3), which changes nothing at the charger but shows whether it takes a phase write, and it
  // carries the wanted count (1) as the follow-up.
  EXPECT_EQ(probe->mode, kPhaseWriteProbe);
  EXPECT_EQ(probe->target_phases, 3);
  EXPECT_EQ(probe->follow_up_phases, 1);
  // A passed probe proves support but leaves the switch armed. If it were disarmed here, the
  // switch to one phase would never follow from the polls below.
  EXPECT_TRUE(conclude_phase_write(rt, run(write_phases_to_charger(std::move(*probe)))));
  EXPECT_EQ(rt.phase_support, PhaseSupport::Proven);
  EXPECT_TRUE(rt.switching.armed);
  EXPECT_EQ(
      logs.count({"INFO", "Phase switching support probe succeeded; 1P switch will be retried on next poll"}),
      1u);

  auto outcome = poll_until_write(rt, idle_telemetry(3));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->mode, kPhaseWriteSwitch);
  EXPECT_EQ(sent_phases(*charger), (std::vector<std::uint8_t>{3, 1}));
  EXPECT_EQ(rt.applied_phases, AppliedPhases::One);
  EXPECT_FALSE(rt.switching.armed);
  EXPECT_FALSE(rt.switching.write_pending);
  EXPECT_TRUE(rt.phase_support_confirmed);
  EXPECT_EQ(
      logs.count({"INFO", "Switched phases to 1P (verified=true); charging resumes (prev current 0.0 A)"}),
      1u);
  ASSERT_TRUE(rt.phase_verification);
  // The saved proof holds a binding made from the connection and the identity. Comparing it with a
  // freshly computed one shows that the proof belongs to this charger and would not match another.
  EXPECT_EQ(rt.phase_verification->binding, *phase_verification_binding(rt, rt.identity));
  EXPECT_EQ(logs.count({"INFO", "Recorded verified 1P/3P switching for this charger and installation"}), 1u);
}

TEST_F(PhaseSwitchTest, ChargerThatKeepsDrawingAbandonsAfter180SecondsAndThreeTimesStopsSwitching) {
  auto& rt = ready(3);
  // Proven beforehand, so that no probe comes into play and the rounds test the stop wait alone.
  rt.phase_support = PhaseSupport::Proven;
  for (int round = 1; round <= 3; ++round) {
    // From the second round on, this arms directly after the last abandon. begin_phase_switch does
    // not wait for the retry interval itself; holding a retry back is up to its caller.
    begin_phase_switch(rt, 1);
    clock->advance(1s);
    EXPECT_FALSE(
        advance_phase_switch(rt, charging_telemetry(3), clock->now_monotonic()));  // the stop wait starts
    // The wait starts at the poll above, so this loop covers 1 s to 180 s after it. At exactly 180
    // s the switch is still armed; the poll at 181 s abandons it, adds one failure and marks the
    // stop as unconfirmed.
    for (int s = 1; s <= 180; ++s) {
      clock->advance(1s);
      advance_phase_switch(rt, charging_telemetry(3), clock->now_monotonic());
      if (s == 180) {
        EXPECT_TRUE(rt.switching.armed) << "abandoned at 180 s";
      }
    }
    clock->advance(1s);
    EXPECT_FALSE(advance_phase_switch(rt, charging_telemetry(3), clock->now_monotonic()));
    EXPECT_FALSE(rt.switching.armed);
    EXPECT_EQ(rt.switching.failures, round);
    EXPECT_TRUE(rt.switching.stop_unconfirmed);
  }
  // While the charger keeps drawing, no phase write may go out, not even a probe: phases are
  // changed only after a stop has been seen.
  EXPECT_TRUE(charger->sent_writes().empty());
  EXPECT_EQ(logs.count(
                {"WARN", "Phase switch to 1P abandoned: the charger did not report a safe stop within 180s"}),
            3u);
  EXPECT_EQ(logs.count({"WARN",
                        "Three phase changes in a row did not complete, and the charger did not confirm "
                        "that charging stopped"}),
            1u);
  // Three failures would otherwise read as Failed, as in the read-back test below. The unconfirmed
  // stop gives the more exact reason, StopUnconfirmed.
  EXPECT_EQ(phase_switching_availability(rt), PhaseAvailability::StopUnconfirmed);
}

TEST_F(PhaseSwitchTest, ReadBackOfTheOldCountCountsAFailureAndMakesSupportUnproven) {
  auto& rt = ready(3);
  rt.phase_support = PhaseSupport::Proven;
  rt.phase_support_confirmed = true;
  // A proof saved earlier, so that the test can see it withdrawn. The first failed read-back
  // clears it; the later rounds find nothing saved, which is why the line about clearing is
  // expected once and not three times.
  rt.phase_verification = persistence::PhaseVerification{1, *phase_verification_binding(rt, rt.identity)};
  charger->phase_reports = {readback_report(3), readback_report(3), readback_report(3)};
  for (int round = 1; round <= 3; ++round) {
    rt.phase_support = PhaseSupport::Proven;  // proven again (a probe would come first otherwise)
    begin_phase_switch(rt, 1);
    auto outcome = poll_until_write(rt, idle_telemetry(3));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->mode, kPhaseWriteSwitch);
    EXPECT_EQ(rt.applied_phases, AppliedPhases::Three);
    EXPECT_EQ(rt.phase_support, PhaseSupport::Unproven);
    EXPECT_EQ(rt.switching.failures, round);
    // The retry time counts from the write that failed, since poll_until_write leaves the clock
    // there. The wait equals phase_switch_interval_s, here 60 s.
    EXPECT_EQ(*rt.switching.retry_not_before, clock->now_monotonic() + 60s);
    // The Auto target falls back to the count the charger really has. Were it left at 1, Auto
    // would go on working for a phase count that is not in force.
    EXPECT_EQ(rt.auto_target_phases, 3);
  }
  EXPECT_EQ(logs.count({"WARN", "Phase write verification failed: wrote 1P but charger reports Some(3)"}),
            3u);
  EXPECT_FALSE(rt.phase_verification);
  EXPECT_EQ(
      logs.count({"WARN", "Cleared saved phase-switch verification: phase write or exact readback failed"}),
      1u);
  EXPECT_EQ(logs.count({"WARN", "The charger did not change phases three times in a row"}), 1u);
  EXPECT_EQ(phase_switching_availability(rt), PhaseAvailability::Failed);
}

TEST_F(PhaseSwitchTest, SwitchConclusionsByReport) {
  struct Case {
    const char* name;
    PhaseWriteReport report;
    PhaseSupport support_after;
    const char* line;
  };
  // A write that went through but whose check could not be made: no reported count, only a
  // read-back error. It must count as a failure and keep the previous phase state, because nobody
  // knows whether the relays moved.
  PhaseWriteReport no_readback = readback_report(1);
  no_readback.reported_phases.reset();
  no_readback.readback_error = "timed out";
  const Case cases[] = {
      {"nothing read back", readback_report(1), PhaseSupport::Unproven, "charger reports Some(1)"},
      {"read-back failed", no_readback, PhaseSupport::Unproven,
       "Phase write verification read-back failed: timed out; keeping the previous phase state"},
      {"rejected", rejected_report("Illegal data value"), PhaseSupport::Refused,
       "Phase switch rejected by charger; disabling phase switching. Check whether the charger and "
       "installation "
       "support phase switching."},
      {"failed", failed_report("connection reset"), PhaseSupport::Unproven,
       "Failed to write phase configuration to the charger: connection reset"},
      {"failed without detail", PhaseWriteReport{}, PhaseSupport::Unproven,
       "Failed to write phase configuration to the charger: no error "
       "detail"},
  };
  auto& rt = ready(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one runtime, so support and the failure count go back to their start each
    // time. Otherwise the count would climb from case to case and the check for exactly one
    // failure would hold for the first case only.
    rt.phase_support = PhaseSupport::Proven;
    rt.switching.failures = 0;
    // The last two values are the follow-up count and the target. A switch has no follow-up, hence
    // 0 and 1; a probe of three phases on the way to one has 1 and 3.
    PhaseWriteOutcome outcome{c.report, 0.0f, kPhaseWriteSwitch, 0, 1};
    if (c.report.verified) outcome.report.reported_phases.reset();
    EXPECT_FALSE(conclude_phase_write(rt, outcome));
    EXPECT_EQ(rt.phase_support, c.support_after);
    EXPECT_EQ(rt.switching.failures, 1);
    EXPECT_EQ(rt.applied_phases, AppliedPhases::Three);
    EXPECT_EQ(logs.count({"WARN", c.line}), 1u);
  }
}

TEST_F(PhaseSwitchTest, AWriteWhoseRevisionMovedIsRefusedAndConcludesAsFailed) {
  auto& rt = ready(3);
  rt.phase_support = PhaseSupport::Proven;
  // The request is tied to the revision in force when it is planned. Any command or settings
  // change that comes before the write raises the revision, and the write must then not reach the
  // charger, as it was decided on old state.
  auto request = plan_phase_write(rt, 1, kPhaseWriteSwitch, 0);
  increment_revision(rt);
  auto outcome = run(write_phases_to_charger(std::move(request)));
  EXPECT_TRUE(sent_phases(*charger).empty());
  // The refused write is still concluded, and costs one failure like any other failed write, while
  // the phases in force stay at three.
  EXPECT_FALSE(conclude_phase_write(rt, outcome));
  EXPECT_EQ(rt.applied_phases, AppliedPhases::Three);
  EXPECT_EQ(rt.switching.failures, 1);
  EXPECT_EQ(logs.count({"WARN", "Failed to write phase configuration to the charger: "}), 1u);
}

TEST_F(PhaseSwitchTest, ProbeFailuresTellWhatFollowsAndARepeatedTextGoesToDebug) {
  auto& rt = ready(3);
  for (int round = 1; round <= 3; ++round) {
    rt.phase_support = PhaseSupport::Unproven;
    // A probe of the present three phases with one phase to follow, failing with the same reason
    // in each round. That one reason drives both the failure count and the choice of log level.
    PhaseWriteOutcome outcome{failed_report("timed out"), 0.0f, kPhaseWriteProbe, 1, 3};
    EXPECT_FALSE(conclude_phase_write(rt, outcome));
    EXPECT_EQ(rt.switching.failures, round);
    EXPECT_EQ(rt.last_probe_failure, "timed out");
  }
  const std::string text =
      "Phase switching support probe failed without a rejection; timed out, or repeat the phase command once "
      "the "
      "cause is fixed. ";
  // Round one warns. Round two gives the same line at DEBUG. Round three reaches the limit of
  // three failures, so its ending changes to say that switching has stopped, yet it also goes to
  // DEBUG: a repeat is judged by the reason kept in last_probe_failure and not by the whole line.
  EXPECT_EQ(logs.count({"WARN", text + "Corvane tries again when charging starts after 60 s"}), 1u);
  EXPECT_EQ(logs.count({"DEBUG", text + "Corvane tries again when charging starts after 60 s"}), 1u);
  EXPECT_EQ(logs.count({"DEBUG", text + "Corvane stopped switching phases after repeated failures"}), 1u);

  // A rejection is handled apart from the repeats above: it warns with its own text and sets
  // Refused at once, whatever the failure count says.
  PhaseWriteOutcome rejected{rejected_report("Illegal data value"), 0.0f, kPhaseWriteProbe, 1, 3};
  rt.phase_support = PhaseSupport::Unproven;
  EXPECT_FALSE(conclude_phase_write(rt, rejected));
  EXPECT_EQ(rt.phase_support, PhaseSupport::Refused);
  EXPECT_EQ(logs.count({"WARN",
                        "Phase switching support probe was rejected by the charger; disabling phase "
                        "switching. Check whether"}),
            1u);
}

TEST_F(PhaseSwitchTest, PhaseSettingsChangeSetsTheDesiredCountAndResetsFailures) {
  auto& rt = ready(3);
  // The worst state a charger can be in: three failures, an unconfirmed stop and a refusal. A
  // changed phase setting must clear all of it, so that the new wish gets a fresh try.
  rt.switching.failures = 3;
  rt.switching.stop_unconfirmed = true;
  rt.phase_support = PhaseSupport::Refused;
  // A copy taken before the edit. apply_phase_settings compares it with the settings now in
  // rt.config, so a reference would show no difference and nothing would be applied.
  const auto before = rt.config.evcs.phase_switch;
  rt.config.evcs.phase_switch.manual_mode_phase = config::PhaseMode::SinglePhase;
  const auto revision = current_revision(rt);
  apply_phase_settings(rt, before);
  EXPECT_EQ(rt.desired_phases, 1);
  EXPECT_EQ(rt.phase_support, PhaseSupport::Unproven);
  EXPECT_EQ(rt.switching.failures, 0);
  EXPECT_FALSE(rt.switching.stop_unconfirmed);
  EXPECT_GT(current_revision(rt), revision);
  bool sent = false;
  for (const auto& e : take_events()) {
    // The new count must also leave as an event, not only change in memory. Other events may come
    // with it, so the loop looks for this one and ignores the rest.
    if (const auto* d = std::get_if<persistence::event::DesiredPhases>(&e)) sent = d->phases == 1;
  }
  EXPECT_TRUE(sent);

  // Nothing changed: nothing happens.
  const auto again = current_revision(rt);
  // The old and new settings are the same object here, so there is nothing to apply. The revision
  // must stay put, because raising it would make a planned write stale for no reason.
  apply_phase_settings(rt, rt.config.evcs.phase_switch);
  EXPECT_EQ(current_revision(rt), again);
}

TEST_F(PhaseSwitchTest, ChargerReturningToOnePhaseMakesTheThreePhaseRestoreDue) {
  auto& rt = ready(3);
  charger->reverts_to_one_phase = true;
  // Each call leaves out one condition. Here the charger reads one phase but is not stopped, next
  // it is stopped while 6 A is still applied, then it is stopped but still reads three phases.
  // Only with all of them met does the return to one phase count.
  EXPECT_FALSE(note_return_to_one_phase(rt, false, 1));
  rt.applied_current = 6.0f;
  EXPECT_FALSE(note_return_to_one_phase(rt, true, 1));
  rt.applied_current = 0.0f;
  // Stopped but still reading 3 phases: switched while no charge ran, or
  // the return has not reached the registers yet.
  EXPECT_FALSE(note_return_to_one_phase(rt, true, 3));
  EXPECT_EQ(rt.applied_phases, AppliedPhases::Three);
  EXPECT_TRUE(note_return_to_one_phase(rt, true, 1));
  EXPECT_EQ(rt.applied_phases, AppliedPhases::One);
  EXPECT_EQ(rt.restore_3p, Restore3p::Due);
  EXPECT_EQ(logs.count({"INFO", "Charger returned to 1P after stopping"}), 1u);
  EXPECT_FALSE(note_return_to_one_phase(rt, true, 1));  // already on 1P
  rt.applied_phases = AppliedPhases::Three;
  // With no phase reading at all the return is assumed, since this charger is known to fall back
  // when it stops. Only a reading of three phases speaks against it.
  EXPECT_TRUE(note_return_to_one_phase(rt, true, std::nullopt));  // no read-back to go by
}

// The current decision arms a switch, for the Manual phase or for the
// three-phase restore, only while a vehicle is connected (or the reading has
// no status) and no phase write is planned; otherwise nothing is armed or
// logged, the restore stays due, and charging is held at 0 A all the same.
TEST_F(PhaseSwitchTest, TheCurrentDecisionArmsASwitchOnlyWithAVehicle) {
  struct Case {
    const char* name;
    bool restore;  // else the Manual phase asks for 1P
    std::optional<std::uint32_t> status;
    bool write_planned;
    bool armed;
  };
  const Case cases[] = {
      {"Manual phase, no vehicle", false, 0u, false, false},
      {"Manual phase, a fault number", false, 9u, false, false},
      {"Manual phase, connected", false, 1u, false, true},
      {"Manual phase, no status read", false, std::nullopt, false, true},
      {"Manual phase, a phase write planned", false, 1u, true, false},
      {"restore, no vehicle", true, 0u, false, false},
      {"restore, charging", true, 2u, false, true},
      {"restore, a phase write planned", true, 2u, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lock_.reset();
    logs.clear();
    // The restore cases start on one phase and want three back; the Manual cases start on three
    // and want one. In both, the applied count differs from the wanted one, so whether a switch is
    // armed depends only on the vehicle status and the planned write.
    auto& rt = ready(c.restore ? 1 : 3);
    rt.mode = persistence::ChargingMode::Manual;
    rt.start_stop = true;
    rt.phase_support = PhaseSupport::Proven;
    if (c.restore) {
      rt.desired_phases = 3;
      rt.restore_3p = Restore3p::Due;
    } else {
      rt.config.evcs.phase_switch.manual_mode_phase = config::PhaseMode::SinglePhase;
    }
    // Puts the runtime in the state between planning a write and concluding it. Arming a second
    // switch there would leave it standing after the first one is concluded.
    if (c.write_planned) {
      rt.switching.write_pending = true;
      rt.switching.write_pending_target = c.restore ? 3 : 1;
    }
    auto t = idle_telemetry(c.restore ? 1 : 3, c.status.value_or(0));
    // idle_telemetry takes a plain number, so a missing status cannot be passed through it. This
    // puts the optional itself back; without it the case with no status read would look like
    // status 0, no vehicle, and would arm nothing.
    t.status_code = c.status;
    rt.telemetry = t;
    const auto now = clock->now_monotonic();
    const auto result = prefetch_poll_inputs(rt, now, 0.0, {}, 16.0f, 0.0f);
    EXPECT_EQ(rt.switching.armed, c.armed);
    EXPECT_EQ(result.current, 0.0f);
    if (c.armed) {
      EXPECT_EQ(rt.switching.target, c.restore ? 3 : 1);
    } else {
      EXPECT_EQ(logs.count({"INFO", "Switching to"}), 0u);
    }
    if (c.restore) {
      // The restore is marked as attempted only when a switch is really armed. If it were marked
      // while no vehicle is there, the restore would be lost before it had a chance to run.
      EXPECT_EQ(rt.restore_3p, c.armed ? Restore3p::Attempted : Restore3p::Due);
    }
  }
}

TEST_F(PhaseSwitchTest, ExternalTransitionFailsClosedWithDebugForms) {
  auto& rt = ready(3);
  PhaseWriteOutcome outcome{readback_report(3), 0.0f, kPhaseWriteSwitch, 0, 1};
  // The quote inside the text checks the escaping: the log must show it as a quoted string with a
  // backslash before the inner quote. A missing value is written as None.
  outcome.report.write_error = "x\"y";
  verify_external_phase_transition(rt, outcome);
  // Stricter than a switch that Corvane makes itself: a read-back of the wrong count gives
  // Unproven there, but Refused here.
  EXPECT_EQ(rt.phase_support, PhaseSupport::Refused);
  EXPECT_EQ(logs.count({"WARN",
                        "External phase transition failed closed: target=1P, write_succeeded=true, "
                        "verified=false, actual=Some(3), write_error=Some(\"x\\\"y\"), readback_error=None"}),
            1u);
  // A verified outcome lifts the refusal set just above and proves support again, so Refused after
  // an external transition is not final.
  verify_external_phase_transition(rt, PhaseWriteOutcome{verified_report(1), 0.0f, kPhaseWriteSwitch, 0, 1});
  EXPECT_EQ(rt.applied_phases, AppliedPhases::One);
  EXPECT_EQ(rt.phase_support, PhaseSupport::Proven);
  EXPECT_TRUE(rt.phase_support_confirmed);
  EXPECT_EQ(logs.count({"INFO", "External phase transition verified at 1P after zero-current settle"}), 1u);
}

// --- availability and the idle check

TEST_F(PhaseSwitchTest, AvailabilityAndPhaseBlockEdges) {
  auto& rt = ready(3);
  // Both reasons against switching hold at once. Off is reported first, and SinglePhaseOnly shows
  // only once relay switching is turned on.
  rt.config.evcs.phase_switch.multiple_relay_charging = false;
  rt.config.controls.single_phase_only = true;
  EXPECT_EQ(phase_switching_availability(rt), PhaseAvailability::Off);
  rt.config.evcs.phase_switch.multiple_relay_charging = true;
  EXPECT_EQ(phase_switching_availability(rt), PhaseAvailability::SinglePhaseOnly);
  // The vehicle has used two phases at most during this connection, so the block shows two for the
  // car while the charger still offers three.
  rt.connection_phase_peak = 2;
  auto block = build_phase_block(rt);
  EXPECT_EQ(block.nr_of_phases, 3);
  EXPECT_EQ(block.car_phases, 2);
  rt.config.controls.single_phase_only = false;
  // An unknown capability does not block switching once support is proven, and two failures are
  // still below the limit of three.
  charger->caps.phase_switching = ports::CapabilitySupport::Unknown;
  rt.phase_support = PhaseSupport::Proven;
  rt.switching.failures = 2;
  EXPECT_EQ(phase_switching_availability(rt), PhaseAvailability::Available);
  rt.mode = persistence::ChargingMode::Auto;
  rt.config.evcs.phase_switch.auto_mode_phase = config::PhaseMode::SingleOrThreePhase;
  // With one phase in force, the car's count is capped at 1 although the peak of this connection
  // is still 2.
  rt.applied_phases = AppliedPhases::One;
  block = build_phase_block(rt);
  EXPECT_EQ(block.car_phases, 1);
  EXPECT_EQ(block.nr_of_phases, 1);
}

TEST_F(PhaseSwitchTest, IdleCheckDueTable) {
  struct Case {
    const char* name;
    // Spoils or adds one condition on a runtime and a reading that would otherwise make the check
    // due, so a wrong result points at that single condition.
    std::function<void(DriverRuntime&, ports::ChargerTelemetry&)> setup;
    bool due;
  };
  const Case cases[] = {
      {"idle and unproven", [](DriverRuntime&, ports::ChargerTelemetry&) {}, true},
      {"switching off",
       [](DriverRuntime& rt, ports::ChargerTelemetry&) {
         rt.config.evcs.phase_switch.multiple_relay_charging = false;
       },
       false},
      {"a proof is saved",
       [](DriverRuntime& rt, ports::ChargerTelemetry&) {
         rt.phase_verification = persistence::PhaseVerification{1, "x"};
       },
       false},
      {"refused and confirmed",
       [](DriverRuntime& rt, ports::ChargerTelemetry&) {
         // A refusal outweighs the saved proof. The case before shows that a proof alone makes the
         // check needless, but a refused charger is checked again, as that is how switching can
         // come back without a command.
         rt.phase_support = PhaseSupport::Refused;
         rt.phase_support_confirmed = true;
         rt.phase_verification = persistence::PhaseVerification{1, "x"};
       },
       true},
      {"GX requests 6 A",
       [](DriverRuntime& rt, ports::ChargerTelemetry&) {
         rt.external_control.kind = ExternalControl::Kind::AwaitingTarget;
         rt.gx_target_current = 6.0f;
       },
       false},
      {"phases differ", [](DriverRuntime&, ports::ChargerTelemetry& t) { t.active_phases = 1; }, false},
      {"current applied", [](DriverRuntime& rt, ports::ChargerTelemetry&) { rt.applied_current = 6.0f; },
       false},
      {"charger returns to 1P when stopped, vehicle connected",
       [this](DriverRuntime&, ports::ChargerTelemetry&) { charger->reverts_to_one_phase = true; }, false},
      {"charger returns to 1P, no vehicle",
       [this](DriverRuntime&, ports::ChargerTelemetry& t) {
         charger->reverts_to_one_phase = true;
         // Status 0 means no vehicle. Writing phases to a charger that falls back to one phase is
         // held off while a vehicle is connected, and allowed once none is there.
         t.status_code = 0;
       },
       true},
      {"next check not yet",
       [this](DriverRuntime& rt, ports::ChargerTelemetry&) {
         rt.idle_check_not_before = clock->now_monotonic() + 60s;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    built.reset();
    lock_.reset();
    // The fake charger outlives the driver that is rebuilt for each case, so a flag set by an
    // earlier case has to be taken back by hand.
    charger->reverts_to_one_phase = false;
    auto& rt = ready(3);
    auto t = idle_telemetry(3);
    c.setup(rt, t);
    // Continuous idleness: false for the first 9 s, due from 10 s.
    for (int s = 0; s < 10; ++s) {
      // Ten polls, at 0 s to 9 s, of which the first starts the idle time. None may be due,
      // whatever the case; the poll after the loop is at exactly 10 s and gives the real answer.
      EXPECT_FALSE(idle_phase_check_due(rt, t, true)) << s;
      clock->advance(1s);
    }
    EXPECT_EQ(idle_phase_check_due(rt, t, true), c.due);
    // A failed condition clears the start of the idle time, so the 10 s must run again. A
    // next-check time still ahead only holds the check back and keeps the idle time, which is why
    // that case is named apart.
    EXPECT_EQ(rt.idle_check_since.has_value(), c.due || std::string_view(c.name) == "next check not yet");
  }
}

TEST_F(PhaseSwitchTest, IdleCheckDelayRestartsWhenAConditionFails) {
  auto& rt = ready(3);
  const auto t = idle_telemetry(3);
  EXPECT_FALSE(idle_phase_check_due(rt, t, true));
  clock->advance(9s);
  // The false argument breaks the idleness at 9 s. The poll at 10 s starts a new period, so the
  // check is due at 20 s: not yet 9.999 s into that period, and due 1 ms later.
  EXPECT_FALSE(idle_phase_check_due(rt, t, false));
  EXPECT_FALSE(rt.idle_check_since);
  clock->advance(1s);
  EXPECT_FALSE(idle_phase_check_due(rt, t, true));
  clock->advance(9999ms);
  EXPECT_FALSE(idle_phase_check_due(rt, t, true));
  clock->advance(1ms);
  EXPECT_TRUE(idle_phase_check_due(rt, t, true));
}

TEST_F(PhaseSwitchTest, IdleCheckConclusions) {
  struct Case {
    const char* name;
    // Answers in the order of the writes: first the change to the other count, then the way back
    // to the starting one.
    std::vector<PhaseWriteReport> reports;
    bool saved_proof;
    const char* line;  // "" for a passed check
    // Zero stands for unknown phases. It is expected when the way back fails without a read-back,
    // because the charger may then be on either count.
    std::uint8_t applied_after;
    std::uint8_t failures_after;
    PhaseSupport support_after;
  };
  // The full stop at the end is on purpose: the reason is put inside a sentence that has its own,
  // so trailing dots must be removed. The busy case does the same with three dots.
  auto unknown_back = failed_report("timed out.");
  const Case cases[] = {
      {"both verified", {verified_report(1), verified_report(3)}, false, "", 3, 0, PhaseSupport::Proven},
      {"refused",
       {rejected_report("Illegal data value")},
       true,
       "WARN|Phase switching check did not pass: the charger refused the phase change. Check whether the "
       "charger and "
       "installation support phase switching. Corvane checks again in 5 minutes while the charger is idle",
       3,
       0,
       PhaseSupport::Refused},
      {"stayed on 3P",
       {readback_report(3)},
       true,
       "WARN|Phase switching check did not pass: the charger stayed on 3P after the write to 1P. Corvane "
       "checks "
       "again in 5 minutes",
       3,
       1,
       PhaseSupport::Unproven},
      {"first unconfirmed",
       {failed_report("busy..."), verified_report(3)},
       false,
       "WARN|Phase switching check did not pass: the write to 1P was not confirmed: busy. Corvane checks "
       "again",
       3,
       0,
       PhaseSupport::Unproven},
      {"write back failed",
       {verified_report(1), unknown_back},
       false,
       "WARN|Phase switching check did not pass: the charger could not be switched back to 3P and its phases "
       "are "
       "unknown: timed out. Corvane",
       0,
       0,
       PhaseSupport::Unproven},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    built.reset();
    lock_.reset();
    logs.clear();
    auto& rt = ready(3);
    if (c.saved_proof) {
      rt.phase_support_confirmed = true;
      rt.phase_verification = persistence::PhaseVerification{1, "old"};
    }
    charger->phase_reports.assign(c.reports.begin(), c.reports.end());
    run(run_idle_phase_check(rt));
    EXPECT_EQ(logs.count({"INFO", "Checking phase switching while the charger is idle: 3P to 1P and back"}),
              1u);
    EXPECT_EQ(to_count(rt.applied_phases), c.applied_after);
    // Only a charger that provably stayed on its old count adds a failure. A refusal or an
    // unconfirmed write adds none, so a poor connection during idle checks does not use up the
    // three tries.
    EXPECT_EQ(rt.switching.failures, c.failures_after);
    EXPECT_EQ(rt.phase_support, c.support_after);
    const std::string_view line = c.line;
    if (line.empty()) {
      EXPECT_TRUE(rt.phase_support_confirmed);
      EXPECT_FALSE(rt.idle_check_not_before);
      EXPECT_EQ(logs.count({"INFO", "Phase switching checked: the charger switches between 1 and 3 phases"}),
                1u);
      ASSERT_TRUE(rt.phase_verification);
    } else {
      // The expected line is stored as level and text in one string, split at the first bar.
      const auto bar = line.find('|');
      EXPECT_EQ(logs.count({line.substr(0, bar), line.substr(bar + 1)}), 1u);
      EXPECT_EQ(*rt.idle_check_not_before, clock->now_monotonic() + 300s);
      EXPECT_FALSE(rt.last_check_failure->ends_with('.'));
      if (c.saved_proof) {
        EXPECT_FALSE(rt.phase_verification);
        EXPECT_EQ(
            logs.count({"Cleared saved phase-switch verification: the phase switching check did not pass"}),
            1u);
      }
      // The same reason at the next check goes to DEBUG.
      const auto reason = *rt.last_check_failure;
      // The same reason with a full stop added still counts as a repeat, as the dots are removed
      // before the comparison. The reason was copied first, because this call may write
      // last_check_failure, the field it came from.
      fail_phase_check(rt, reason + ".");
      EXPECT_EQ(logs.count({"DEBUG", "Phase switching check did not pass: " + reason + ". Corvane"}), 1u);
    }
  }
}

TEST_F(PhaseSwitchTest, IdleCheckOnAFailedStateSaysSwitchingIsBack) {
  auto& rt = ready(1);
  rt.switching.failures = 3;
  // Starting from one phase, the check runs the other way round: up to three phases, then back to
  // one, so the charger ends where it began.
  charger->phase_reports = {verified_report(3), verified_report(1)};
  run(run_idle_phase_check(rt));
  EXPECT_EQ(sent_phases(*charger), (std::vector<std::uint8_t>{3, 1}));
  // Three failures had stopped switching. A passed check sets the count to zero, which makes
  // switching available again without a command from the user.
  EXPECT_EQ(rt.switching.failures, 0);
  EXPECT_EQ(phase_switching_availability(rt), PhaseAvailability::Available);
  EXPECT_EQ(logs.count({"INFO", "between 1 and 3 phases again; Corvane switches phases as the settings ask"}),
            1u);
}

// --- the verification binding

class BindingTest : public PhaseSwitchTest {
 protected:
  // Opened as binary so that the bytes are compared as stored. Line ends at the end of the file
  // are cut off, because the document under test has none while an editor may add one. A file that
  // cannot be opened gives an empty text.
  static std::string fixture(const std::string& name) {
    std::ifstream in(std::string(CORVANE_DRIVER_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto text = ss.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

TEST_F(BindingTest, AlfenDocumentAndDigestMatchTheFixture) {
  config.charger_integration = config::integration::Alfen{};
  config.modbus.ip = "127.0.0.1";
  config.modbus.port = 5020;
  auto& rt = installed();
  // An Alfen gets a binding only with its charger definition loaded; the case without a profile in
  // NoBindingCases shows that none is made otherwise.
  rt.charger_profile = charger_adapters::load_charger_definition(rt.config.modbus);
  ASSERT_TRUE(rt.charger_profile);
  const ports::ChargerIdentity identity{"NG910-60023", "ACE0012345 ", "6.5.0-4217"};
  EXPECT_EQ(phase_verification_document(rt, identity), fixture("phase_binding_alfen.json"));
  // A SHA-256 digest is 64 hexadecimal characters. Taking just those leaves out anything that
  // follows the digest in the file, such as a file name.
  EXPECT_EQ(phase_verification_binding(rt, identity), fixture("phase_binding_alfen.sha256").substr(0, 64));
  const ports::ChargerIdentity trimmed{"NG910-60023", "ACE0012345", "6.5.0-4217"};
  // The first serial ends in a space and the second does not. Both must give the same digest, or a
  // charger that pads its serial differently would lose its proof.
  EXPECT_EQ(phase_verification_binding(rt, identity), phase_verification_binding(rt, trimmed));
}

TEST_F(BindingTest, TextsAreEscapedAndKebaPortsDiffer) {
  auto& rt = ready(3);
  // Fields: model, serial, firmware; the document lists product, firmware,
  // serial. U+2028 is white space: trimmed at the ends, kept inside.
  const ports::ChargerIdentity identity{"a\"b\\c\b\t\n\f\r\x01\x1f", "\u00e9\u2028x\u2028", " 7 "};
  // Control characters with a short JSON escape use it, and the others, 0x01 and 0x1f, become
  // four-digit escapes. The accented letter stays as it is, and the firmware loses its outer
  // spaces. The digest is taken over this text, so a change in escaping or field order would void
  // proofs already saved.
  EXPECT_EQ(
      phase_verification_document(rt, identity),
      R"(["phase-verification-v1",{"type":"keba_modbus","host":"127.0.0.1","port":502,"timeout_ms":3000,)"
      R"("stale_after_ms":30000},"a\"b\\c\b\t\n\f\r\u0001\u001f","7","é)"
      "\u2028"
      R"(x"])");
  const auto at_502 = phase_verification_binding(rt, rt.identity);
  // The binding is computed from rt.config at each call, so an edit there shows at once. A
  // different port may lead to a different charger, so the proof for port 502 must not hold for
  // 503.
  std::get<config::integration::KebaModbus>(rt.config.charger_integration.as_variant()).port = 503;
  const auto at_503 = phase_verification_binding(rt, rt.identity);
  ASSERT_TRUE(at_502 && at_503);
  EXPECT_EQ(at_502->size(), 64u);
  EXPECT_NE(*at_502, *at_503);
}

TEST_F(BindingTest, WarpDocumentLeavesThePasswordOut) {
  config::integration::WarpHttp warp;
  warp.url = "http://127.0.0.1:8080";
  warp.username = "admin";
  warp.password = "hunter2";
  config.charger_integration = warp;
  auto& rt = ready(3);
  // The user name belongs to the document but the password does not. A new password therefore
  // keeps the proof, and the secret is not carried into the document.
  EXPECT_EQ(
      phase_verification_document(rt, rt.identity),
      R"(["phase-verification-v1",{"type":"warp_http","url":"http://127.0.0.1:8080","username":"admin",)"
      R"("meter_index":0,"timeout_ms":3000,"stale_after_ms":15000},"KC-P30","1.2.3","SN 1"])");
  const auto before = phase_verification_binding(rt, rt.identity);
  std::get<config::integration::WarpHttp>(rt.config.charger_integration.as_variant()).password = "other";
  EXPECT_EQ(phase_verification_binding(rt, rt.identity), before);
}

TEST_F(BindingTest, GoeAndPeblarDocumentsNameTheirConnection) {
  struct Case {
    config::ChargerIntegration integration;
    std::string connection;
  };
  const Case cases[] = {
      {config::integration::GoeHttp{"http://127.0.0.1:8080/", 2500, 20000},
       R"({"type":"goe_http","url":"http://127.0.0.1:8080/","timeout_ms":2500,"stale_after_ms":20000})"},
      {config::integration::PeblarModbus{"fd00::5", 1502, 7, 2000, 9000},
       R"({"type":"peblar_modbus","host":"fd00::5","port":1502,"unit_id":7,"timeout_ms":2000,)"
       R"("stale_after_ms":9000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    built.reset();
    lock_.reset();
    config.charger_integration = c.integration;
    auto& rt = ready(3);
    // The URL keeps its closing slash and the IPv6 host gets no brackets: connection values go in
    // as configured, so two spellings of one address count as two connections.
    EXPECT_EQ(phase_verification_document(rt, rt.identity),
              R"(["phase-verification-v1",)" + c.connection + R"(,"KC-P30","1.2.3","SN 1"])");
  }
}

TEST_F(BindingTest, NoBindingCases) {
  struct Case {
    const char* name;
    // Gets the runtime and a copy of its identity, so a case can remove a field without touching
    // the identity in the runtime.
    std::function<void(DriverRuntime&, ports::ChargerIdentity&)> setup;
  };
  const Case cases[] = {
      {"dummy",
       [](DriverRuntime& rt, auto&) { rt.config.charger_integration = config::integration::Dummy{}; }},
      {"easee",
       [](DriverRuntime& rt, auto&) { rt.config.charger_integration = config::integration::EaseeCloud{}; }},
      {"zaptec",
       [](DriverRuntime& rt, auto&) { rt.config.charger_integration = config::integration::ZaptecCloud{}; }},
      {"bender",
       [](DriverRuntime& rt, auto&) { rt.config.charger_integration = config::integration::BenderModbus{}; }},
      {"peblar http",
       [](DriverRuntime& rt, auto&) { rt.config.charger_integration = config::integration::PeblarHttp{}; }},
      {"alfen without profile",
       [](DriverRuntime& rt, auto&) { rt.config.charger_integration = config::integration::Alfen{}; }},
      {"serial missing", [](DriverRuntime&, ports::ChargerIdentity& id) { id.serial.reset(); }},
      {"firmware blank", [](DriverRuntime&, ports::ChargerIdentity& id) { id.firmware = " \u00a0"; }},
      {"switching off",
       [](DriverRuntime& rt, auto&) { rt.config.evcs.phase_switch.multiple_relay_charging = false; }},
      {"single phase only", [](DriverRuntime& rt, auto&) { rt.config.controls.single_phase_only = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    built.reset();
    lock_.reset();
    auto& rt = ready(3);
    auto identity = rt.identity;
    // Shows that a binding exists before the setup runs. Without this check, a case could pass
    // merely because the fixture never had a binding to lose.
    ASSERT_TRUE(phase_verification_binding(rt, identity));
    c.setup(rt, identity);
    EXPECT_FALSE(phase_verification_binding(rt, identity));
  }
}

TEST_F(BindingTest, RecordingTwiceSendsOneEvent) {
  auto& rt = ready(3);
  rt.phase_support_confirmed = true;
  // Drops the events sent while the driver was set up, so that the count below holds only what the
  // recording sends.
  take_events();
  record_phase_verification(rt);
  // The binding is unchanged, so the second call finds the proof already saved and sends no event
  // and no log line. This lets callers record after each verified switch without filling the
  // store.
  record_phase_verification(rt);
  int sent = 0;
  for (const auto& e : take_events())
    sent += std::holds_alternative<persistence::event::PhaseVerification>(e) ? 1 : 0;
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(logs.count({"Recorded verified 1P/3P switching"}), 1u);
  clear_phase_verification(rt, "charger identity changed");
  // Nothing is saved any more after the first call, so the second one stays silent and the warning
  // appears once.
  clear_phase_verification(rt, "charger identity changed");
  EXPECT_EQ(logs.count({"WARN", "Cleared saved phase-switch verification: charger identity changed"}), 1u);
}

// --- phase commands

TEST_F(PhaseSwitchTest, PhaseCommandEdgeCases) {
  struct Case {
    const char* name;
    std::function<void(DriverRuntime&)> setup;
    std::uint8_t requested;
    PhaseCommandResult outcome;
    PhaseApplied applied;
    // The phases in force after the command. When they are unknown this shows 3, so a refused
    // command can name three effective phases although nothing has confirmed them.
    std::uint8_t effective;
    std::optional<std::string> message;
    std::vector<std::uint8_t> writes;
    bool armed;
  };
  const std::string guidance = "Check whether the charger and installation support phase switching.";
  const Case cases[] = {
      {"auto stores only",
       [](DriverRuntime& rt) { rt.mode = persistence::ChargingMode::Auto; },
       1,
       PhaseCommandResult::Deferred,
       PhaseApplied::NotKnownYet,
       3,
       "Saved for Manual and Scheduled; Auto uses the Auto mode phase",
       {},
       false},
      {"charging on 1P defers",
       [](DriverRuntime& rt) {
         rt.applied_phases = AppliedPhases::One;
         rt.desired_phases = 1;
         rt.phase_support = PhaseSupport::Proven;
         // The vehicle is charging, so nothing may be written now. The switch is armed instead,
         // and the polls carry it out once charging has stopped.
         rt.applied_current = 10.0f;
       },
       3,
       PhaseCommandResult::Deferred,
       PhaseApplied::NotKnownYet,
       1,
       "Phase change will apply when charging has stopped",
       {},
       true},
      {"charging under GX control refused",
       [](DriverRuntime& rt) {
         rt.applied_phases = AppliedPhases::One;
         rt.desired_phases = 1;
         rt.phase_support = PhaseSupport::Proven;
         rt.applied_current = 10.0f;
         // Under GX control no later poll would retry the change, so arming it would promise
         // something that does not happen. The command is refused and tells the user to stop
         // charging first.
         rt.external_control.kind = ExternalControl::Kind::AwaitingTarget;
       },
       3,
       PhaseCommandResult::Refused,
       PhaseApplied::No,
       1,
       "Phase change not applied: the charger is charging and Corvane does not retry phase changes on its "
       "own while "
       "the GX device controls Auto, so the change cannot be retried automatically. Stop charging and repeat "
       "the "
       "phase command",
       {},
       false},
      {"phases unknown, read gives none",
       [this](DriverRuntime& rt) {
         rt.applied_phases = AppliedPhases::Unknown;
         // One queued read that succeeds but holds no phase count. Without a known present count
         // there is nothing a probe could safely write, so the command ends before any write.
         charger->phase_reads.push_back(std::optional<std::uint8_t>{});
       },
       1,
       PhaseCommandResult::Refused,
       PhaseApplied::No,
       3,
       "Phase change not applied: the charger's current phase setting is unknown. " + guidance,
       {},
       false},
      {"probe then switch",
       [this](DriverRuntime& rt) {
         rt.applied_phases = AppliedPhases::Unknown;
         charger->phase_reads.push_back(std::optional<std::uint8_t>{3});
         // The read gives three phases, so the probe writes 3 and the switch then writes 1, both
         // within this one command, since the charger is not charging.
         charger->phase_reports = {verified_report(3), verified_report(1)};
       },
       1,
       PhaseCommandResult::Applied,
       PhaseApplied::Yes,
       1,
       std::nullopt,
       {3, 1},
       false},
      {"probe read finds the target",
       [this](DriverRuntime& rt) {
         rt.applied_phases = AppliedPhases::Unknown;
         // The read already finds the wanted count. The command is done without a probe or a
         // switch, which is why no writes are expected.
         charger->phase_reads.push_back(std::optional<std::uint8_t>{1});
       },
       1,
       PhaseCommandResult::Applied,
       PhaseApplied::Yes,
       1,
       std::nullopt,
       {},
       false},
      {"probe read fails",
       [this](DriverRuntime& rt) {
         rt.applied_phases = AppliedPhases::Unknown;
         // The effective count equals the requested one, yet the answer is not applied: 3 is only
         // what unknown phases show as, not a reading.
         charger->read_phases_error = AppError::io("read timed out");
       },
       3,
       PhaseCommandResult::Refused,
       PhaseApplied::No,
       3,
       "Phase change not applied: the charger's current phase setting is unknown. " + guidance,
       {},
       false},
      {"rejected switch",
       [this](DriverRuntime& rt) {
         // The wish is already 1, so the command does not change it and the proof set on the next
         // line stands. A changed wish would make support unproven and put a probe of three phases
         // before the switch.
         rt.desired_phases = 1;
         rt.phase_support = PhaseSupport::Proven;
         charger->phase_reports = {rejected_report("Illegal data value")};
       },
       1,
       PhaseCommandResult::Refused,
       PhaseApplied::No,
       3,
       "Phase change not applied: the charger refused the phase change, so phase switching is off. " +
           guidance,
       {1},
       false},
      {"already there",
       [](DriverRuntime&) {},
       3,
       PhaseCommandResult::Applied,
       PhaseApplied::Yes,
       3,
       std::nullopt,
       {},
       false},
      {"refused earlier",
       [](DriverRuntime& rt) {
         // Again the wish already equals the request. A new wish would lift the refusal, and the
         // command would then try the change instead of naming the earlier refusal.
         rt.desired_phases = 1;
         rt.phase_support = PhaseSupport::Refused;
       },
       1,
       PhaseCommandResult::Refused,
       PhaseApplied::No,
       3,
       "Phase change not applied: phase switching is off after the charger refused an earlier change. " +
           guidance,
       {},
       false},
      // Without a vehicle the current offered is no charge, and a switch
      // waits for the plug-in.
      {"current offered without a vehicle keeps the wish",
       [](DriverRuntime& rt) {
         rt.applied_phases = AppliedPhases::One;
         rt.desired_phases = 1;
         rt.phase_support = PhaseSupport::Proven;
         rt.applied_current = 10.0f;
         rt.telemetry = idle_telemetry(1, 0);
       },
       3,
       PhaseCommandResult::Deferred,
       PhaseApplied::NotKnownYet,
       1,
       "Phase change will apply when a vehicle is plugged in",
       {},
       false},
      {"nothing offered without a vehicle: nothing written",
       [](DriverRuntime& rt) {
         // No current is offered, so a write would be possible, but the command still waits for a
         // vehicle, and neither a probe nor a switch is sent.
         rt.phase_support = PhaseSupport::Proven;
         rt.telemetry = idle_telemetry(3, 0);
       },
       1,
       PhaseCommandResult::Deferred,
       PhaseApplied::NotKnownYet,
       3,
       "Phase change will apply when a vehicle is plugged in",
       {},
       false},
      {"phases unknown, current offered without a vehicle",
       [](DriverRuntime& rt) {
         rt.applied_phases = AppliedPhases::Unknown;
         rt.applied_current = 10.0f;
         rt.telemetry = idle_telemetry(3, 0);
         // The reading must not supply a count either, so the phases stay unknown. That reason
         // comes before the wait for a vehicle: the command is refused and not deferred.
         rt.telemetry->active_phases.reset();
       },
       1,
       PhaseCommandResult::Refused,
       PhaseApplied::No,
       3,
       "Phase change not applied: the charger's current phase setting is unknown. " + guidance,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    built.reset();
    lock_.reset();
    // Answers left in the fake charger's queues would be used by the next case, and old writes
    // would show up in its list, so all of them are emptied first.
    charger->writes.clear();
    charger->phase_reports.clear();
    charger->phase_reads.clear();
    charger->read_phases_error.reset();
    logs.clear();
    auto& rt = ready(3);
    c.setup(rt);
    const auto revision = current_revision(rt);
    const auto out = run(apply_phase_command(rt, c.requested));
    EXPECT_EQ(out.outcome, c.outcome);
    EXPECT_EQ(out.applied, c.applied);
    EXPECT_EQ(out.requested_phases, c.requested);
    EXPECT_EQ(out.effective_phases, c.effective);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(sent_phases(*charger), c.writes);
    EXPECT_EQ(rt.switching.armed, c.armed);
    // The wish is kept in each of these cases, also when the change is refused, and the revision
    // moves with it, so that a write planned for the old wish can no longer go out.
    EXPECT_EQ(rt.desired_phases, c.requested);
    EXPECT_GT(current_revision(rt), revision);
    if (std::string_view(c.name) == "rejected switch") {
      EXPECT_EQ(rt.phase_support, PhaseSupport::Refused);
    }
    if (std::string_view(c.name) == "probe read fails") {
      EXPECT_EQ(logs.count({"WARN", "Failed to read current phase configuration before phase support probe: ",
                            "read timed out"}),
                1u);
    }
    if (std::string_view(c.name) == "charging under GX control refused") {
      EXPECT_EQ(logs.count({"WARN", "Phase change not applied: the charger is charging"}), 1u);
    }
    if (std::string_view(c.name) == "current offered without a vehicle keeps the wish") {
      EXPECT_EQ(logs.count({"INFO", "No vehicle connected: switching to 3 phases once one is plugged in"}),
                1u);
      EXPECT_EQ(logs.count({"Switching to"}), 0u);
    }
    if (std::string_view(c.name) == "nothing offered without a vehicle: nothing written") {
      EXPECT_EQ(logs.count({"INFO", "No vehicle connected: switching to 1 phase once one is plugged in"}),
                1u);
      EXPECT_EQ(logs.count({"Switching to"}), 0u);
    }
  }
}

TEST_F(PhaseSwitchTest, DescribeWriteOutcome) {
  struct Case {
    PhaseWriteReport report;
    // A rejection gives the number and no text, so callers can tell it apart and use their own
    // wording. The other cases give the reason as text, ready to be put into a sentence.
    std::variant<std::string, std::uint8_t> expected;
  };
  auto readback_failed = readback_report(1);
  readback_failed.reported_phases.reset();
  readback_failed.readback_error = "timed out";
  auto nothing_back = readback_report(1);
  nothing_back.reported_phases.reset();
  auto verified_not_applied = verified_report(1);
  // Verified but not applied: the charger reads the wanted count, yet did not take the change. It
  // counts as not accepted, so a matching read-back alone is not enough.
  verified_not_applied.switch_applied = false;
  const Case cases[] = {
      {rejected_report("x"), std::uint8_t{1}},
      {readback_report(3), std::string("the charger reports 3P after the write to 1P")},
      {readback_failed, std::string("the phase read-back failed: timed out")},
      {verified_not_applied, std::string("the charger did not accept the phase change")},
      {nothing_back, std::string("the charger reports no phase setting after the write")},
      {failed_report("reset"), std::string("reset")},
      {PhaseWriteReport{}, std::string("no error detail")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_phase_write_outcome(PhaseWriteOutcome{c.report, 0.0f, kPhaseWriteSwitch, 0, 1}),
              c.expected);
  }
}

// --- single-phase installations

class SinglePhaseTest : public PhaseSwitchTest {
 protected:
  // The limit of three attempts is what the retry cases count against, and the Alfen connection is
  // needed for the rejection text that names the ACE setting.
  SinglePhaseTest() {
    config.controls.single_phase_only = true;
    config.controls.max_retries = 3;
    config.charger_integration = config::integration::Alfen{};
  }
};

TEST_F(SinglePhaseTest, RequestsOnASinglePhaseInstallation) {
  auto& rt = ready(1);
  rt.control_ready = true;
  auto out = run(request_single_phase_verification(rt, 3));
  EXPECT_EQ(out.outcome, PhaseCommandResult::Refused);
  EXPECT_EQ(out.message, "Single-phase only installation: 3-phase charging is not permitted");
  EXPECT_EQ(out.effective_phases, 1);

  // A confirmation that is still valid answers the request at once. The attempt count and the
  // revision must stay as they were, since nothing new is started.
  rt.single_phase.valid_until = clock->now_monotonic() + 1s;
  rt.single_phase.attempts = 2;
  const auto revision = current_revision(rt);
  out = run(request_single_phase_verification(rt, 1));
  EXPECT_EQ(out.outcome, PhaseCommandResult::Applied);
  EXPECT_EQ(out.applied, PhaseApplied::Yes);
  EXPECT_EQ(rt.single_phase.attempts, 2u);
  EXPECT_EQ(current_revision(rt), revision);

  // Brings the clock exactly to valid_until, where the confirmation no longer counts. The same
  // request now starts over: it clears the block and the attempts and waits for zero current.
  clock->advance(1s);
  rt.single_phase.blocked = true;
  out = run(request_single_phase_verification(rt, 1));
  EXPECT_EQ(out.outcome, PhaseCommandResult::Deferred);
  EXPECT_EQ(out.message, "Waiting for the charger to confirm 1 phase");
  EXPECT_EQ(rt.single_phase.attempts, 0u);
  EXPECT_FALSE(rt.single_phase.blocked);
  EXPECT_EQ(rt.single_phase.state, SinglePhaseState::WaitingForZero);
}

TEST_F(SinglePhaseTest, AttemptsBlockOnRejectionNamesOrTheRetryLimit) {
  struct Case {
    const char* name;
    PhaseWriteReport report;
    // Attempts made so far, this one included. With the limit at 3, a time-out at attempt 2 leaves
    // the retry open and one at attempt 3 blocks. The named Modbus exceptions, a wrong count and a
    // rejection block at attempt 1, as trying again would not help.
    std::uint32_t attempts;
    bool blocked;
    const char* warn;
  };
  const Case cases[] = {
      {"IllegalDataAddress blocks at once", failed_report("Modbus exception: IllegalDataAddress"), 1, true,
       "The charger did not confirm 1 phase."},
      {"IllegalDataValue blocks at once", failed_report("IllegalDataValue"), 1, true,
       "The charger did not confirm 1 phase."},
      {"a time-out below the limit", failed_report("timed out"), 2, false,
       "The single-phase request could not be verified. Charging remains held at zero until the next retry."},
      {"a time-out at the limit", failed_report("timed out"), 3, true,
       "The charger did not confirm 1 phase."},
      {"a wrong count", readback_report(3), 1, true, "The charger did not confirm 1 phase."},
      {"rejected on an Alfen", rejected_report("Illegal data value"), 1, true,
       "Alfen rejected the request for 1 phase. In ACE, have your installer check Load balancing > Active "
       "balancing "
       "> Allow single-/multiphase charging. This permission is also needed to switch from 3 to 1 phase. "
       "Keep "
       "Single-phase only enabled in Corvane, then select Retry single-phase verification. Charging remains "
       "blocked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    built.reset();
    lock_.reset();
    logs.clear();
    auto& rt = ready(3);
    rt.single_phase.attempts = c.attempts;
    rt.single_phase.state = SinglePhaseState::WaitingForPhase;  // as when the poll made the attempt
    EXPECT_FALSE(conclude_phase_write(rt, PhaseWriteOutcome{c.report, 0.0f, kPhaseWriteSinglePhase, 0, 1}));
    EXPECT_EQ(rt.single_phase.blocked, c.blocked);
    EXPECT_EQ(rt.single_phase.state, SinglePhaseState::Retry);
    // The retry time is set in each case, also when the attempt blocks, so the time alone does not
    // mean that a retry will come: blocked has to be looked at too.
    EXPECT_EQ(*rt.single_phase.retry_at, clock->now_monotonic() + 60s);
    EXPECT_EQ(logs.count({"WARN", c.warn}), 1u);
    ASSERT_TRUE(rt.single_phase.last_attempt);
    EXPECT_TRUE(rt.single_phase.last_attempt->timestamp.ends_with("+00:00"));
  }
}

TEST_F(SinglePhaseTest, AttemptLineUsesDebugForms) {
  auto& rt = ready(3);
  // A fixed wall-clock time, so that the whole log line can be compared, its timestamp included.
  // The monotonic clock, which drives the time limits, is a separate one.
  clock->set_utc(ports::UtcTime{} + std::chrono::seconds(1700000000));
  rt.single_phase.attempts = 1;
  EXPECT_TRUE(
      conclude_phase_write(rt, PhaseWriteOutcome{verified_report(1), 0.0f, kPhaseWriteSinglePhase, 0, 1}));
  EXPECT_EQ(logs.count({"INFO",
                        "Single-phase verification attempt: time=2023-11-14T22:13:20+00:00 requested=1P "
                        "reported=Some(1) write_succeeded=true write_rejected=false write_error=None "
                        "readback_error=None retries_exhausted=false"}),
            1u);
  EXPECT_FALSE(rt.single_phase.blocked);
}

TEST_F(SinglePhaseTest, ConfirmationReadsTheStoredDesiredCount) {
  auto& rt = ready(1);
  // Holds no published values yet, so the stored phase count is unknown and must be treated as
  // different from 1.
  auto stored = std::make_shared<persistence::StoredValues>();
  rt.stored_values = stored;
  take_events();
  // Nothing published: the stored count is unknown, so 1 is sent.
  confirm_single_phase(rt);
  EXPECT_EQ(take_events().size(), 1u);
  EXPECT_EQ(rt.single_phase.state, SinglePhaseState::Verified);
  EXPECT_EQ(*rt.single_phase.valid_until, clock->now_monotonic() + 2s);

  // The path does not exist, which does not matter here: the store is only filled in memory and
  // published from there.
  auto store = persistence::DataStore::create("/nonexistent/state.json");
  ASSERT_TRUE(store->set_json("desired_phases", 1));
  stored->publish(*store);
  // The stored count now reads 1, so a second confirmation sends nothing. Without this comparison
  // each renewal of the confirmation would cause another write of the same value.
  confirm_single_phase(rt);
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace corvane::driver::test
