/*
 * Exercises the path of a charging current to the charger: a request is cut down to what may flow,
 * planned together with a permit, sent to a fake charger and its outcome recorded. The steps share
 * the driver runtime, which holds the validity times of the readings, the last applied current and
 * its time, the failure series and a revision number. A plan is made first and performed later,
 * and a new revision or a passed deadline in between leaves the write unsent. The tests move a
 * fake clock by hand to land exactly on the limits.
 */
#include "driver/write_back.hpp"

#include <cmath>
#include <limits>

#include "driver/driver_fixture.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;
using ports::CapabilitySupport;
using ports::CurrentRange;
using ports::TelemetryGroup;
using Write = testing::FakeCharger::Write;

class WriteBackTest : public DriverTest {
 protected:
  // Fresh readings of every group for 30 s.
  void fresh_readings(DriverRuntime& rt) {
    // These are absolute times, so a test that advances the clock by 30 s has to call this again
    // or its readings lapse.
    for (auto& v : rt.telemetry_validity) v = clock->now_monotonic() + 30s;
  }
};

TEST_F(WriteBackTest, EffectiveCurrentLimitsAndFloorsOntoTheChargersGrid) {
  struct Case {
    const char* name;
    persistence::ChargingMode mode;
    float station_max;
    float max_set;
    // Minimum, maximum and step in amperes. Without a range there is no grid to floor onto and no
    // reported minimum.
    std::optional<CurrentRange> range;
    float requested;
    float expected;
  };
  // Ordered comparisons with NaN are false, so a plain cap could let it through. As a request and
  // as a station maximum it has to end in 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The request is capped by the lowest limit, floored to the step, and becomes 0 below the
  // minimum instead of being raised to it. The step 0.001f is slightly more than 0.001, so 10
  // divided by it in double is about 9999.9995 and a bare floor would give 9.999. The flooring
  // needs a tolerance for that, yet less than half a step, since 10.0005 must still become 10.
  const Case cases[] = {
      {"station maximum binds", persistence::ChargingMode::Manual, 16, 32, CurrentRange{6, 32, 1}, 20, 16},
      {"floored onto a 0.1 A grid", persistence::ChargingMode::Manual, 32, 32, CurrentRange{6, 32, 0.1f},
       7.37f, 7.3f},
      {"a grid value stays", persistence::ChargingMode::Manual, 32, 32, CurrentRange{6, 32, 0.1f}, 7.3f,
       7.3f},
      {"a whole ampere on a 0.001 A grid", persistence::ChargingMode::Manual, 32, 32,
       CurrentRange{6, 32, 0.001f}, 10, 10},
      {"the maximum on a 0.001 A grid", persistence::ChargingMode::Manual, 32, 32,
       CurrentRange{6, 32, 0.001f}, 32, 32},
      {"floored onto a 0.001 A grid", persistence::ChargingMode::Manual, 32, 32, CurrentRange{6, 32, 0.001f},
       10.0005f, 10},
      {"a milliampere on a 1 mA grid", persistence::ChargingMode::Manual, 32, 32, CurrentRange{6, 32, 0.001f},
       6.001f, 6.001f},
      {"below the minimum stops", persistence::ChargingMode::Manual, 32, 32, CurrentRange{6, 32, 1}, 5, 0},
      {"above the range maximum", persistence::ChargingMode::Manual, 40, 40, CurrentRange{6, 32, 1}, 40, 32},
      {"auto cannot reach the minimum", persistence::ChargingMode::Auto, 5, 32, std::nullopt, 10, 0},
      {"manual can", persistence::ChargingMode::Manual, 5, 32, std::nullopt, 10, 5},
      {"not a number", persistence::ChargingMode::Manual, 16, 16, std::nullopt, nan, 0},
      {"negative", persistence::ChargingMode::Manual, 16, 16, std::nullopt, -4, 0},
      {"limit not finite", persistence::ChargingMode::Manual, nan, 16, std::nullopt, 10, 0},
      {"a zero step only caps", persistence::ChargingMode::Manual, 16, 16, CurrentRange{6, 12, 0}, 14.5f, 12},
  };
  auto& rt = installed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one runtime, so each sets all four limits again and nothing carries over
    // from the row before.
    rt.mode = c.mode;
    rt.max_current = c.station_max;
    rt.config.controls.max_set_current = c.max_set;
    charger->caps.current_range = c.range;
    // The comparison allows a few units in the last place, about 0.000004 at 10 A. That is far
    // less than a 0.001 A step, so a result one step off still fails.
    EXPECT_FLOAT_EQ(effective_charge_current(rt, c.requested), c.expected);
  }
}

// One gate is closed at a time, and each is opened or satisfied again before the next, so a zero
// can be traced to the condition just set.
TEST_F(WriteBackTest, EffectiveCurrentIsZeroWhileTheChargerMustNotCharge) {
  auto& rt = installed();
  EXPECT_EQ(effective_charge_current(rt, 10), 10);

  charger->resume_at = clock->now_monotonic() + 1s;
  EXPECT_EQ(effective_charge_current(rt, 32), 0);
  // The pause ends at resume_at itself: a time equal to now no longer holds the current at zero.
  charger->resume_at = clock->now_monotonic();
  EXPECT_EQ(effective_charge_current(rt, 10), 10);

  charger->caps.required_telemetry.status = true;  // required and never read
  EXPECT_EQ(effective_charge_current(rt, 10), 0);
  rt.telemetry_validity[static_cast<std::size_t>(TelemetryGroup::Status)] = clock->now_monotonic() + 1s;
  EXPECT_EQ(effective_charge_current(rt, 10), 10);
  // This lands exactly on the validity time, so a reading counts only while now is before it.
  clock->advance(1s);  // the reading lapses
  EXPECT_EQ(effective_charge_current(rt, 10), 0);
  // Without this the lapsed status reading would keep the result at zero and hide the single-phase
  // checks below.
  charger->caps.required_telemetry.status = false;

  // Single-phase operation needs its own unexpired confirmation; the setting alone stops charging
  // until valid_until lies ahead.
  rt.config.controls.single_phase_only = true;
  EXPECT_EQ(effective_charge_current(rt, 10), 0);
  rt.single_phase.valid_until = clock->now_monotonic() + 5s;
  EXPECT_EQ(effective_charge_current(rt, 10), 10);

  rt.adapter.reset();  // the factory's capabilities stand in for the adapter's
  factory->caps.required_telemetry.powers = true;
  EXPECT_EQ(effective_charge_current(rt, 10), 0);
}

// With no group required, the deadline is the earliest of status, currents and powers, and it
// exists only once all three have been read. Required groups replace that set, and a single-phase
// limit adds its own expiry.
TEST_F(WriteBackTest, PermitDeadlineFollowsTheReadingsAnEnablingWriteDependsOn) {
  auto& rt = installed();
  const auto now = clock->now_monotonic();
  EXPECT_FALSE(prepare_charger_write(rt, true).deadline);  // nothing read yet

  rt.telemetry_validity[static_cast<std::size_t>(TelemetryGroup::Status)] = now + 9s;
  rt.telemetry_validity[static_cast<std::size_t>(TelemetryGroup::Currents)] = now + 4s;
  EXPECT_FALSE(prepare_charger_write(rt, true).deadline);  // powers missing: no bound from the three
  rt.telemetry_validity[static_cast<std::size_t>(TelemetryGroup::Powers)] = now + 6s;
  // The earliest of 9, 4 and 6 s.
  EXPECT_EQ(prepare_charger_write(rt, true).deadline, now + 4s);

  charger->caps.required_telemetry.status = true;  // only the required group counts then
  // Currents still lapse at 4 s but no longer count, so the deadline moves out to 9 s.
  EXPECT_EQ(prepare_charger_write(rt, true).deadline, now + 9s);

  rt.config.controls.single_phase_only = true;
  rt.single_phase.valid_until = now + 2s;
  // The confirmation at 2 s comes before the status reading at 9 s.
  EXPECT_EQ(prepare_charger_write(rt, true).deadline, now + 2s);

  // A stop is bound to no reading, even with the single-phase limit still set, but it carries the
  // revision it was prepared under.
  auto stop = prepare_charger_write(rt, false);
  EXPECT_FALSE(stop.deadline);
  EXPECT_EQ(stop.generation, current_revision(rt));
}

TEST_F(WriteBackTest, AStateChangeOrALapsedReadingVoidsAPlannedWrite) {
  auto& rt = installed();
  rt.start_stop = true;
  fresh_readings(rt);
  auto plan = plan_current_write(rt, {}, 10.0f, 0.0f);
  ASSERT_TRUE(plan);
  increment_revision(rt);  // a command arrives before the write is made
  EXPECT_FALSE(run(perform_planned_write(*plan)));
  // The fake charger lists attempts too, with sent telling whether the permit let them out. There
  // is one entry, not two, because the enabling write is not tried after the current write fails.
  ASSERT_EQ(charger->writes.size(), 1u);
  EXPECT_FALSE(charger->writes[0].sent);

  charger->writes.clear();
  rt.telemetry_validity.fill(clock->now_monotonic() + 3s);
  // The plan has to be made anew, as the first one holds the revision from before the increment
  // and could never be sent.
  plan = plan_current_write(rt, {}, 10.0f, 0.0f);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->permit.deadline, clock->now_monotonic() + 3s);
  // The clock now equals the deadline, which is already too late.
  clock->advance(3s);
  EXPECT_FALSE(run(perform_planned_write(*plan)));
  EXPECT_TRUE(charger->sent_writes().empty());

  // A stop carries no deadline and goes through.
  charger->writes.clear();
  // All readings have lapsed by now and the stop is still planned. It consists of the enable write
  // alone, so one sent write is expected.
  plan = plan_current_write(rt, {}, 0.0f, 0.0f);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(run(perform_planned_write(*plan)));
  ASSERT_EQ(charger->sent_writes().size(), 1u);
  EXPECT_FALSE(charger->sent_writes()[0].enabled);
}

TEST_F(WriteBackTest, PlanWritesChangesAndRefreshesAndReassertsOnlyAfterTheIntervals) {
  auto& rt = installed();
  // The update interval is in milliseconds and the watchdog in seconds. At 30 s against 60 s the
  // update interval comes due first, so the watchdog plays no part until it is shortened below.
  rt.config.controls.update_difference_threshold = 1.0f;
  rt.config.controls.current_update_interval = 30000;
  rt.config.controls.watchdog_interval_seconds = 60;
  fresh_readings(rt);

  auto first = plan_current_write(rt, {}, 10.0f, 0.0f);  // no write yet: always due
  ASSERT_TRUE(first);
  EXPECT_EQ(first->current, 10.0f);
  // Recording stores the applied current and the time that later plans are measured against.
  // Planning alone does not, so the checks below keep comparing with 10 A.
  record_current_write(rt, true, 10.0f);

  EXPECT_FALSE(plan_current_write(rt, {}, 10.0f, 0.0f));
  EXPECT_FALSE(plan_current_write(rt, {}, 9.7f, 0.0f));  // within the difference threshold
  // 1.5 A away from the applied 10 A, over the 1 A threshold, so it is due at once. The last
  // argument is the PV excess, which shows up in the log line.
  ASSERT_TRUE(plan_current_write(rt, {}, 8.5f, 1200.0f));
  EXPECT_EQ(logs.count({"DEBUG",
                        "Adjusting available current: 10.00 A -> 8.50 A (reason=manual, "
                        "pv_excess=1200 W, station_max=16.0 A, phases=3P)"}),
            1u);

  // The charger can ask for its setpoint again, which makes an unchanged 10 A due. The flag is
  // cleared afterwards, or the later checks for no plan would fail.
  charger->refresh_setpoint = true;
  EXPECT_TRUE(plan_current_write(rt, {}, 10.0f, 0.0f));
  charger->refresh_setpoint = false;

  rt.max_current = 8.0f;  // the applied current is now above what may be written
  auto lowered = plan_current_write(rt, {}, 10.0f, 0.0f);
  ASSERT_TRUE(lowered);
  EXPECT_EQ(lowered->current, 8.0f);
  // Left at 8 A, the station maximum would cap the 9.7 A requests below.
  rt.max_current = 16.0f;

  clock->advance(29999ms);
  // Renewed here because the first readings lapse at 30 s, the very moment of the reassertion.
  fresh_readings(rt);
  EXPECT_FALSE(plan_current_write(rt, {}, 9.7f, 0.0f));
  // The interval is inclusive: nothing is due at 29999 ms, a write is due at 30000 ms. It carries
  // the 9.7 A now requested, not the 10 A applied before.
  clock->advance(1ms);
  auto reassert = plan_current_write(rt, {}, 9.7f, 0.0f);
  ASSERT_TRUE(reassert);
  EXPECT_FLOAT_EQ(reassert->current, 9.7f);
  EXPECT_EQ(logs.count({"DEBUG", "Reasserting available current: 9.70 A"}), 1u);

  // The watchdog interval also forces a write.
  rt.config.controls.current_update_interval = 600000;
  // With the update interval moved out to ten minutes, only the 5 s watchdog can make the
  // unchanged 10 A due. The record below starts both intervals again.
  rt.config.controls.watchdog_interval_seconds = 5;
  record_current_write(rt, true, 10.0f);
  clock->advance(4999ms);
  EXPECT_FALSE(plan_current_write(rt, {}, 10.0f, 0.0f));
  clock->advance(1ms);
  EXPECT_TRUE(plan_current_write(rt, {}, 10.0f, 0.0f));
}

TEST_F(WriteBackTest, NoAdapterOrAnUnsupportedControlPlansNoWrite) {
  auto& rt = installed();
  fresh_readings(rt);
  charger->caps.current_limit = CapabilitySupport::Unsupported;
  EXPECT_FALSE(plan_current_write(rt, {}, 10.0f, 0.0f));
  EXPECT_TRUE(plan_current_write(rt, {}, 0.0f, 0.0f));  // a stop needs no current limit
  EXPECT_FALSE(run(write_back_charger(rt, 10.0f)));
  charger->caps.current_limit = CapabilitySupport::Unknown;  // unknown does not block
  EXPECT_TRUE(plan_current_write(rt, {}, 10.0f, 0.0f));
  // A stop is made with the enable write, so without that control not even a stop can be planned.
  charger->caps.charging_enabled = CapabilitySupport::Unsupported;
  EXPECT_FALSE(plan_current_write(rt, {}, 0.0f, 0.0f));
  rt.adapter.reset();
  EXPECT_FALSE(plan_current_write(rt, {}, 10.0f, 0.0f));
  EXPECT_FALSE(run(write_back_charger(rt, 0.0f)));
  // The two refused calls above returned false without reaching the charger.
  EXPECT_TRUE(charger->writes.empty());
}

TEST_F(WriteBackTest, WriteBackSendsCurrentAndEnableInOneCall) {
  auto& rt = installed();
  fresh_readings(rt);
  EXPECT_TRUE(run(write_back_charger(rt, 20.0f)));
  auto sent = charger->sent_writes();
  ASSERT_EQ(sent.size(), 2u);
  // The 20 A request is capped to the station's 16 A and sent before the enable, so the new limit
  // is in place when charging is allowed. Both writes go out under the same revision.
  EXPECT_EQ(sent[0].kind, Write::Kind::Current);
  EXPECT_EQ(sent[0].amps, 16.0f);
  EXPECT_TRUE(sent[1].enabled);
  EXPECT_EQ(sent[0].permit.generation, sent[1].permit.generation);

  // A charger error comes back as false, not as an exception.
  charger->enabled_error = AppError::timeout("no answer");
  EXPECT_FALSE(run(write_back_charger(rt, 0.0f)));
}

TEST_F(WriteBackTest, FailuresWarnOncePerTenMinutesAndRecoveryCountsThem) {
  auto& rt = installed();
  for (int i = 0; i < 10; ++i) {
    record_current_write(rt, false, 10.0f);
    clock->advance(10s);
  }
  EXPECT_EQ(logs.count({"WARN", "Failed to write charger current limit"}), 1u);
  EXPECT_EQ(logs.count({"still failing"}), 0u);
  // Ten failures 10 s apart have used up 100 s, so the eleventh falls exactly 600 s after the
  // first warning and is logged with the running count.
  clock->advance(600s - 100s);
  record_current_write(rt, false, 10.0f);
  EXPECT_EQ(logs.count({"WARN", "Failed to write charger current limit (still failing after 11 attempts)"}),
            1u);
  EXPECT_EQ(rt.current_write_failures.failures(), 11u);
  // The recovery line takes the count of 11 before the success ends the series.
  record_current_write(rt, true, 10.0f);
  EXPECT_EQ(logs.count({"INFO", "Charger current limit write recovered (failed attempts: 11)"}), 1u);
  EXPECT_FALSE(rt.current_write_failures.failing());
}

// A charger that charges only at its own maximum, above the current in
// force: the refusal offers the owner only the steps that change something,
// all the limits that hold the current below together, or the charger's own
// maximum; the same in the status reason and the warning.
TEST_F(WriteBackTest, ARefusalNamingTheNeededCurrentOffersOnlyTheStepsThatReachIt) {
  using Mode = persistence::ChargingMode;
  struct Case {
    const char* name;
    Mode mode;
    float station_max, max_set, set_current, needed;
    bool easee;
    // The text starts with its own colon so that it can be appended to a message as it stands.
    const char* steps;
  };
  // A limit becomes a step only when it is below the needed current; an equal one is left out. In
  // the first case both maxima are already 16 A and only the set current of 10 A is named. In Auto
  // the set current of 6 A is skipped although 32 A is needed.
  const Case cases[] = {
      {"only the set current is lower", Mode::Manual, 16, 16, 10, 16, true,
       ": set the current to 16 A, or lower the charger's maximum in the Easee app"},
      {"every limit is lower", Mode::Manual, 16, 16, 16, 32, true,
       ": raise Station max current to 32 A, raise Max set current to 32 A and set the current to 32 A, or "
       "lower the charger's maximum in the Easee app"},
      {"Max set current and the set current", Mode::Manual, 32, 16, 16, 32, true,
       ": raise Max set current to 32 A and set the current to 32 A, or lower the charger's maximum in the "
       "Easee app"},
      {"no limit holds it: only the charger's own", Mode::Manual, 32, 32, 32, 16, true,
       ": lower the charger's maximum in the Easee app"},
      {"Auto: the set current is not in force", Mode::Auto, 32, 16, 6, 32, true,
       ": raise Max set current to 32 A, or lower the charger's maximum in the Easee app"},
      {"a family without an own step", Mode::Manual, 16, 16, 10, 16, false, ": set the current to 16 A"},
      {"nothing to offer", Mode::Manual, 32, 32, 32, 16, false, ""},
  };
  auto& rt = installed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt.mode = c.mode;
    rt.max_current = c.station_max;
    rt.config.controls.max_set_current = c.max_set;
    rt.set_current = c.set_current;
    // The family's own step follows the configured integration; the same fake charger stays
    // installed in all cases.
    rt.config.charger_integration =
        c.easee ? config::ChargerIntegration(config::integration::EaseeCloud{"u", "p", "EH1"})
                : config::ChargerIntegration(config::integration::Dummy{});
    const auto error = AppError::api("The charger needs more").refusal().needing_current(c.needed);
    EXPECT_EQ(remedy_for(rt, error), c.steps);
    // Each case has to be the first failure of a series, or the ten-minute limit would hold its
    // warning back.
    rt.current_write_failures = {};
    record_current_write(rt, false, 10.0f, &error);
    EXPECT_EQ(rt.current_write_refusal, std::string("The charger needs more") + c.steps);
    EXPECT_EQ(logs.count({"WARN", std::string("Failed to write charger current limit: API error: The charger "
                                              "needs more") +
                                      c.steps}),
              1u);
    // The last case expects the message without steps, which is also part of every earlier
    // warning, so old lines would be counted with it.
    logs.clear();
  }
  // An error that names no current gets nothing.
  EXPECT_EQ(remedy_for(rt, AppError::api("refused").refusal()), "");
}

TEST_F(WriteBackTest, CrossingTheMinimumCurrentLogsActiveAndStopped) {
  auto& rt = installed();
  rt.start_stop = true;
  // The threshold lies 0.05 A under 6 A, so a current slightly below 6 A, such as 5.97 A, still
  // counts as active.
  record_current_write(rt, true, 6.0f);
  EXPECT_EQ(logs.count({"INFO",
                        "Charger current active: 0.00A -> 6.00A (threshold=5.95A, reason=manual, "
                        "start_stop=true)"}),
            1u);
  record_current_write(rt, true, 8.0f);  // stays above: no line
  rt.start_stop = false;
  // The line reports 8 A as the old value, so the quiet step from 6 to 8 A was recorded as well.
  record_current_write(rt, true, 0.0f);
  EXPECT_EQ(logs.count({"INFO",
                        "Charger current stopped: 8.00A -> 0.00A (threshold=5.95A, reason=manual, "
                        "start_stop=false)"}),
            1u);
  EXPECT_EQ(logs.count({"Charger current"}), 2u);
  EXPECT_EQ(rt.last_write_at, clock->now_monotonic());
}

TEST_F(WriteBackTest, AFailedEnablingWriteUnderGxControlEndsItWithAStop) {
  auto& rt = installed();
  rt.mode = persistence::ChargingMode::Auto;
  rt.external_control.kind = ExternalControl::Kind::Targeted;
  // The failure is handed in ready-made, without a call to the charger, so the one write found
  // below must be the stop that the booking itself sends.
  const AppResult<void> failed = Err(AppError::timeout("no answer"));
  run(book_planned_write(rt, 10.0f, failed));
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_FALSE(rt.current_write_failures.failing());  // the stop write went through
  ASSERT_EQ(charger->sent_writes().size(), 1u);
  EXPECT_FALSE(charger->sent_writes()[0].enabled);
  EXPECT_EQ(logs.count({"Failed to write charger current limit"}), 1u);
}

TEST_F(WriteBackTest, ReleasingGxControlVoidsPermitsOnlyWhenItWasActive) {
  auto& rt = installed();
  auto rev = current_revision(rt);
  // Releasing without active control changes nothing, so permits already given out stay valid.
  release_gx_control(rt);
  EXPECT_EQ(current_revision(rt), rev);
  EXPECT_EQ(charger->review_resets, 0);

  rt.external_control.kind = ExternalControl::Kind::Targeted;
  rt.start_stop = true;
  rt.switching.armed = true;
  rt.switching.started_at = clock->now_monotonic();
  release_gx_control(rt);
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_FALSE(rt.start_stop);
  EXPECT_FALSE(rt.switching.armed);
  EXPECT_FALSE(rt.switching.started_at);
  // Only growth is checked, as the number of increments within a release is not part of the rule.
  EXPECT_GT(current_revision(rt), rev);
  EXPECT_EQ(charger->review_resets, 1);
}

TEST_F(WriteBackTest, PausingForAGxPhaseChangeArmsItWithTheResumeFlag) {
  auto& rt = installed();
  rt.external_control.kind = ExternalControl::Kind::Targeted;
  rt.start_stop = true;
  rt.gx_current = 10.0f;
  // The running state moves into the resume flag before start_stop and the current are cleared, so
  // charging can go on after the change.
  pause_for_gx_phase_change(rt, 1);
  ASSERT_TRUE(rt.gx_phase_change);
  EXPECT_TRUE(rt.gx_phase_change->resume);
  EXPECT_EQ(rt.gx_phase_change->target_phases, 1);
  EXPECT_FALSE(rt.gx_phase_change->settle_at);
  EXPECT_FALSE(rt.start_stop);
  EXPECT_EQ(rt.gx_current, 0.0f);
  // start_stop is already false here. Taking the flag from it again would lose the resume, so only
  // the target is replaced.
  pause_for_gx_phase_change(rt, 3);  // a change already pending keeps its resume flag
  EXPECT_TRUE(rt.gx_phase_change->resume);
  EXPECT_EQ(rt.gx_phase_change->target_phases, 3);
}

}  // namespace
}  // namespace corvane::driver::test
