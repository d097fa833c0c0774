// Phase switching through the driver's main-loop turn: a Manual switch from
// three phases to one with its stop, relay wait, support probe and switch;
// a charger that never stops; a switch whose deadline falls between the
// clock reads of a poll; a switch that waits for a vehicle; a failed phase
// write; Auto switching up and down where the charger keeps its phases;
// three failed changes in a row.

#include "driver/access.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/scenario_harness.hpp"
#include "runtime/notify.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;
using Write = testing::FakeCharger::Write;

// The web's phase and current commands, as a request whose sign-in stands
// gives them: under the held lock, its saves written once it is let go.
const HoldDecision kSignedIn = []() -> boost::asio::awaitable<bool> { co_return true; };

boost::asio::awaitable<PhaseCommandOutcome> change_phases(const DriverHandle& driver, std::uint8_t phases) {
  auto held = co_await hold_driver(driver, kSignedIn);
  auto outcome = co_await held->change_phases(phases);
  co_await let_go(std::move(*held));
  co_return outcome;
}

boost::asio::awaitable<float> change_current(const DriverHandle& driver, float amps) {
  auto held = co_await hold_driver(driver, kSignedIn);
  const float stored = held->change_current(amps);
  co_await let_go(std::move(*held));
  co_return stored;
}

class PhaseScenario : public Scenario {
 protected:
  PhaseScenario() {
    config.poll_interval_ms = 1000;
    auto& phase = config.evcs.phase_switch;
    phase.multiple_relay_charging = true;
    phase.manual_mode_phase = config::PhaseMode::SinglePhase;
    phase.relay_switch_delay_s = 5;
    phase.phase_switch_interval_s = 60;
  }

  std::vector<std::uint8_t> phase_writes() const {
    std::vector<std::uint8_t> out;
    for (const auto& w : charger->sent_writes()) {
      if (w.kind == Write::Kind::Phases) out.push_back(w.phases);
    }
    return out;
  }

  // The vehicle keeps drawing 10 A on every phase whatever it is told.
  void keep_drawing() {
    charger->on_read_telemetry = [this] {
      auto& t = charger->telemetry;
      t.status_code = 2;
      t.status_raw = "C2";
      t.zero_current_idle = false;
      t.power_w = 0.0;
      for (std::size_t i = 0; i < 3; ++i) {
        t.currents_a[i] = 10.0;
        t.phase_powers_w[i] = 2300.0;
        t.power_w += 2300.0;
      }
      t.setpoint_diagnostics.actual_applied_current_a = 10.0;
      publish_site();
    };
  }

  // No vehicle at the charger, which stays on `phases`.
  void unplug(std::uint8_t phases = 3) {
    charger->vehicle.reset();
    charger->on_read_telemetry = [this, phases] {
      charger->set_fresh_telemetry(0);
      auto& t = charger->telemetry;
      t.status_raw = "A1";
      t.active_phases = phases;
      t.per_phase_complete = true;
      t.zero_current_idle = false;
      t.power_w = 0.0;
      t.currents_a = {0.0, 0.0, 0.0};
      t.phase_powers_w = {0.0, 0.0, 0.0};
      t.setpoint_diagnostics.actual_applied_current_a = 0.0;
      publish_site();
    };
  }

  // A vehicle that follows the set-point on the charger's `phases`.
  void plug_in(std::uint8_t phases = 3) {
    charger->vehicle = testing::FakeCharger::Vehicle{phases};
    charger->on_read_telemetry = [this] { publish_site(); };
  }

  // Current writes that reached the charger, from the `from`th write on.
  std::vector<float> sent_currents_from(std::size_t from) const {
    std::vector<float> out;
    const auto sent = charger->sent_writes();
    for (std::size_t i = from; i < sent.size(); ++i) {
      if (sent[i].kind == Write::Kind::Current) out.push_back(sent[i].amps);
    }
    return out;
  }
};

TEST_F(PhaseScenario, ManualSwitchFromThreePhasesToOne) {
  start(persistence::ChargingMode::Manual);
  play({
      {.at_s = 0,
       .label = "on 3P, one phase wanted: stop first",
       .amps = 0.0f,
       .phases = 3,
       .armed_target = 1,
       .once_logs = {"Switching to 1 phase: stopping charging first"}},
      {.at_s = 1, .label = "stop seen: the relay wait starts", .amps = 0.0f, .armed_target = 1},
      {.at_s = 5, .label = "4 s after the stop", .absent_logs = {"support probe"}},
      {.at_s = 6,
       .label = "5 whole seconds: the probe writes the present 3P",
       .amps = 0.0f,
       .armed_target = 1,
       .logs = {"Phase switching support probe succeeded; 1P switch will be retried on next poll"},
       .absent_logs = {"Switching to"}},
      {.at_s = 11, .label = "relay wait again", .absent_logs = {"Switched phases", "Switching to"}},
      {.at_s = 12,
       .label = "the switch to 1P",
       .amps = 16.0f,
       .phases = 1,
       .logs = {"Switched phases to 1P (verified=true); charging resumes (prev current 0.0 A)"},
       .absent_logs = {"Switching to"}},
      {.at_s = 14, .label = "charging on 1P", .amps = 16.0f, .evcs_status = 2u, .phases = 1},
  });
  EXPECT_EQ(phase_writes(), (std::vector<std::uint8_t>{3, 1}));
  auto rt = state();
  EXPECT_EQ(rt->phase_support, PhaseSupport::Proven);
  EXPECT_TRUE(rt->phase_support_confirmed);
  EXPECT_EQ(rt->vehicle_phases, 1);
}

TEST_F(PhaseScenario, ChargerThatNeverStopsCostsOneFailureEach180Seconds) {
  seed.desired_phases = 3;
  start(persistence::ChargingMode::Manual);
  keep_drawing();
  state()->phase_support = PhaseSupport::Proven;
  const std::string abandoned =
      "Phase switch to 1P abandoned: the charger did not report a safe stop within 180s";
  const std::string stop_text =
      "Three phase changes in a row did not complete, and the charger did not confirm that charging stopped";
  play({
      {.at_s = 0, .label = "armed", .amps = 0.0f, .armed_target = 1},
      {.at_s = 181, .label = "180 s of drawing", .armed_target = 1, .absent_logs = {abandoned}},
      {.at_s = 182, .label = "181 s: abandoned, charging goes on", .amps = 16.0f, .logs = {abandoned}},
      {.at_s = 242, .label = "the retry interval passed: armed again", .armed_target = 1},
      {.at_s = 424, .label = "second abandon", .logs = {abandoned}, .absent_logs = {stop_text}},
      {.at_s = 666, .label = "third abandon", .logs = {abandoned, stop_text}},
      {.at_s = 800, .label = "switching stopped", .absent_logs = {"Switching to"}},
  });
  auto rt = state();
  EXPECT_EQ(rt->switching.failures, 3);
  EXPECT_TRUE(rt->switching.stop_unconfirmed);
  EXPECT_EQ(phase_switching_availability(*rt), PhaseAvailability::StopUnconfirmed);
  EXPECT_TRUE(phase_writes().empty());
}

// A real clock moves between the reads of one poll. However the settle
// deadline of a stop wait falls between them, the armed switch gets no
// current and shows as switching.
TEST_F(PhaseScenario, AnArmedSwitchGetsNoCurrentWhereverItsDeadlineFallsInAPoll) {
  constexpr auto step = 3us;
  seed.desired_phases = 3;
  start(persistence::ChargingMode::Manual);
  keep_drawing();
  state()->phase_support = PhaseSupport::Proven;
  clock->set_read_step(step);
  turn();
  ASSERT_TRUE(state()->switching.armed);
  const auto armed_at = charger->sent_writes().size();
  auto poll_at = [&](ports::MonoTime at) {
    const auto now = clock->now_monotonic();
    ASSERT_GT(at, now);
    clock->advance(at - now);
    turn();
    auto rt = state();
    ASSERT_TRUE(rt->switching.armed);
    EXPECT_EQ(rt->applied_current, 0.0f);
    EXPECT_EQ(rt->evcs_status, EvcsStatus::SwitchingTo1Phase);
  };
  // Each swept poll starts one read more before the stop wait's deadline
  // than the last, so the deadline moves across every read of the poll.
  for (int reads_before = 0; reads_before < 60; ++reads_before) {
    SCOPED_TRACE(::testing::Message() << "poll starting " << reads_before << " reads before the deadline");
    auto deadline = state()->switching.settle_deadline;
    if (!deadline || *deadline - reads_before * step <= clock->now_monotonic()) {
      // A poll past the deadline sets the next one, a poll interval on.
      poll_at(clock->now_monotonic() + 1s);
      deadline = state()->switching.settle_deadline;
      ASSERT_TRUE(deadline);
    }
    poll_at(*deadline - reads_before * step);
  }
  for (const float amps : sent_currents_from(armed_at)) EXPECT_EQ(amps, 0.0f);
  EXPECT_TRUE(phase_writes().empty());
}

// A switch runs only with a vehicle there: without one nothing is armed,
// nothing is logged and the GX reads "disconnected"; but the Manual current
// is held at 0 A, so that a car plugged in does not charge on the old phase
// count until the poll that stops it for the switch. The switch starts at the
// plug-in, and an unplug cancels it until the next.
TEST_F(PhaseScenario, ASwitchWaitsForAVehicleAtZeroAmperes) {
  seed.desired_phases = 3;
  start(persistence::ChargingMode::Manual);
  unplug();
  {
    // Switching is proven here: the check while idle has nothing to prove.
    auto rt = state();
    rt->phase_support = PhaseSupport::Proven;
    rt->phase_support_confirmed = true;
  }
  const std::string arming = "Switching to 1 phase: stopping charging first";
  auto plugged = [this](DriverRuntime&) { plug_in(); };
  auto unplugged = [this](DriverRuntime&) { unplug(); };
  play({
      {.at_s = 0, .label = "never plugged: held for the switch", .amps = 0.0f, .evcs_status = 0u},
      {.at_s = 30,
       .label = "still no vehicle: nothing armed, nothing logged",
       .amps = 0.0f,
       .evcs_status = 0u,
       .phases = 3,
       .quiet = true},
      {.at_s = 31,
       .label = "plugged in: the switch starts",
       .edit = plugged,
       .amps = 0.0f,
       .evcs_status = 23u,
       .armed_target = 1,
       .once_logs = {arming}},
      {.at_s = 33,
       .label = "unplugged during the stop: still held",
       .edit = unplugged,
       .amps = 0.0f,
       .evcs_status = 0u},
      {.at_s = 90, .label = "no vehicle: nothing switches", .amps = 0.0f, .evcs_status = 0u, .quiet = true},
      {.at_s = 91,
       .label = "plugged in again",
       .edit = plugged,
       .amps = 0.0f,
       .evcs_status = 23u,
       .armed_target = 1,
       .once_logs = {arming}},
      {.at_s = 100,
       .label = "switched to 1P",
       .phases = 1,
       .logs = {"Switched phases to 1P (verified=true)"},
       .absent_logs = {arming}},
      {.at_s = 102, .label = "charging on 1P", .amps = 16.0f, .evcs_status = 2u, .phases = 1},
  });
  EXPECT_EQ(phase_writes(), (std::vector<std::uint8_t>{1}));
}

// A phase command with no vehicle at the charger arms nothing, by the API and
// by the GX alike: the wish is kept, the answer and the log say that it
// applies at the plug-in, and it does.
TEST_F(PhaseScenario, APhaseCommandWithoutAVehicleWaitsForThePlugIn) {
  const std::string waits = "No vehicle connected: switching to 1 phase once one is plugged in";
  const std::string arming = "Switching to 1 phase: stopping charging first";
  struct Road {
    const char* name;
    std::function<std::optional<PhaseCommandOutcome>()> command;
  };
  const Road roads[] = {
      {"the API", [this] { return std::optional(run(change_phases(built->handle, 1))); }},
      {"the GX",
       [this] {
         send(command::SetPhaseSetting{1, 1});  // the Manual mode phase: single phase
         turn();
         return std::optional<PhaseCommandOutcome>();
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    built.reset();
    charger->writes.clear();
    config.evcs.phase_switch.manual_mode_phase = config::PhaseMode::ThreePhase;
    seed.desired_phases = 3;
    start(persistence::ChargingMode::Manual);
    unplug();
    {
      auto rt = state();
      rt->phase_support = PhaseSupport::Proven;
      rt->phase_support_confirmed = true;
    }
    play({{.at_s = 0,
           .label = "no vehicle, on 3P: the Manual current is offered",
           .amps = 16.0f,
           .phases = 3}});
    logs.clear();
    const auto answer = road.command();
    if (answer) {
      EXPECT_EQ(answer->outcome, PhaseCommandResult::Deferred);
      EXPECT_EQ(answer->applied, PhaseApplied::NotKnownYet);
      EXPECT_EQ(answer->message, "Phase change will apply when a vehicle is plugged in");
      EXPECT_EQ(answer->effective_phases, 3);
    }
    EXPECT_EQ(logs.count({"INFO", waits}), 1u);
    EXPECT_EQ(logs.count({arming}), 0u);
    {
      auto rt = state();
      EXPECT_FALSE(rt->switching.armed);
      EXPECT_EQ(rt->desired_phases, 1);
      EXPECT_EQ(rt->config.evcs.phase_switch.manual_mode_phase, config::PhaseMode::SinglePhase);
    }
    auto plugged = [this](DriverRuntime&) { plug_in(); };
    play({
        {.at_s = 1, .label = "still no vehicle: held for the switch", .amps = 0.0f, .evcs_status = 0u},
        {.at_s = 30, .label = "nothing armed, nothing logged", .amps = 0.0f, .phases = 3, .quiet = true},
        {.at_s = 31,
         .label = "plugged in: the switch starts",
         .edit = plugged,
         .amps = 0.0f,
         .armed_target = 1,
         .absent_logs = {waits},
         .once_logs = {arming}},
        // The new desired count makes support unproven: a probe first.
        {.at_s = 40, .label = "the probe", .logs = {"Phase switching support probe succeeded"}},
        {.at_s = 45,
         .label = "switched to 1P",
         .phases = 1,
         .logs = {"Switched phases to 1P (verified=true)"}},
        {.at_s = 47, .label = "charging on 1P", .amps = 16.0f, .evcs_status = 2u, .phases = 1},
    });
    EXPECT_EQ(phase_writes(), (std::vector<std::uint8_t>{3, 1}));
  }
}

// A phase write that fails without a rejection costs one failed change: no
// switch is armed while the write is planned, so nothing is left to try it
// again at once; the next try comes after the interval, and the switch is
// announced once each time.
TEST_F(PhaseScenario, AFailedPhaseWriteCostsOneFailureAndWaitsTheInterval) {
  seed.desired_phases = 3;
  start(persistence::ChargingMode::Manual);
  state()->phase_support = PhaseSupport::Proven;
  ports::PhaseWriteReport timed_out;
  timed_out.write_error = "Modbus request timed out";
  charger->phase_reports = {timed_out, timed_out};
  const std::string arming = "Switching to 1 phase: stopping charging first";
  const std::string failed = "Failed to write phase configuration to the charger: Modbus request timed out";
  play({
      {.at_s = 0, .label = "armed", .amps = 0.0f, .armed_target = 1, .once_logs = {arming}},
      {.at_s = 6,
       .label = "the write fails",
       .edit = [](DriverRuntime& rt) { EXPECT_EQ(rt.switching.failures, 0); },
       .phases = 3,
       .absent_logs = {arming},
       .once_logs = {failed}},
      {.at_s = 8,
       .label = "one failure; charging goes on on 3P",
       .edit = [](DriverRuntime& rt) {
         EXPECT_EQ(rt.switching.failures, 1);
         EXPECT_FALSE(rt.switching.armed);
       },
       .amps = 16.0f,
       .evcs_status = 2u,
       .phases = 3},
      {.at_s = 65, .label = "the interval runs", .amps = 16.0f, .absent_logs = {arming, failed}},
      {.at_s = 66, .label = "the interval passed: armed again", .armed_target = 1, .once_logs = {arming}},
  });
  auto rt = state();
  EXPECT_EQ(rt->switching.failures, 1);
  EXPECT_EQ(phase_writes(), (std::vector<std::uint8_t>{1}));
}

TEST_F(PhaseScenario, ThreeFailedChangesInARowStopSwitching) {
  start(persistence::ChargingMode::Manual);
  // Each round: the probe of 3P passes, the switch to 1P reads back 3P.
  for (int i = 0; i < 3; ++i) {
    charger->phase_reports.push_back(verified_report(3));
    charger->phase_reports.push_back(readback_report(3));
  }
  const std::string failed = "Phase write verification failed: wrote 1P but charger reports Some(3)";
  const std::string three = "The charger did not change phases three times in a row";
  play({
      {.at_s = 0, .label = "armed", .armed_target = 1},
      {.at_s = 12, .label = "first failure", .phases = 3, .logs = {failed}},
      {.at_s = 72, .label = "the retry interval passed: armed again", .armed_target = 1},
      {.at_s = 84, .label = "second failure", .phases = 3, .logs = {failed}, .absent_logs = {three}},
      {.at_s = 156, .label = "third failure", .phases = 3, .logs = {failed, three}},
      {.at_s = 300, .label = "switching stopped", .amps = 16.0f, .absent_logs = {"Switching to", three}},
  });
  auto rt = state();
  EXPECT_EQ(rt->switching.failures, 3);
  EXPECT_EQ(phase_switching_availability(*rt), PhaseAvailability::Failed);
  EXPECT_EQ(phase_writes(), (std::vector<std::uint8_t>{3, 1, 3, 1, 3, 1}));
}

// A charger whose phase write reaches it at once but is answered only when
// the test lets it, as a charger that takes its time to switch (a KEBA waits
// two seconds before it reads its phases back).
class SlowPhaseCharger : public testing::FakeCharger {
 public:
  using FakeCharger::FakeCharger;
  std::optional<std::uint8_t> slow_target;  // the write answered late
  bool answer_waiting = false;
  runtime::Notify answer;

  boost::asio::awaitable<ports::PhaseWriteReport> set_phases(std::uint8_t phases,
                                                             ports::PreparedWrite permit) override {
    auto report = co_await FakeCharger::set_phases(phases, std::move(permit));
    if (slow_target != phases) co_return report;
    answer_waiting = true;
    co_await answer.notified();
    answer_waiting = false;
    co_return report;
  }
};

class SlowPhaseWriteScenario : public PhaseScenario {
 protected:
  SlowPhaseWriteScenario() {
    slow->identity = charger->identity;
    slow->vehicle = charger->vehicle;
    slow->on_read_telemetry = [this] { publish_site(); };
    charger = slow;
    factory->charger = slow;
    // A charger family whose proof of switching is bound to its connection.
    config::integration::KebaModbus keba;
    keba.host = "127.0.0.1";
    config.charger_integration = keba;
  }

  // One main-loop turn whose phase write waits for its answer: `meanwhile`
  // runs while it waits, with the driver lock free, then the answer comes.
  void turn_with_slow_phase_write(const std::function<void()>& meanwhile) {
    {
      auto rt = state();
      run(apply_driver_commands(*rt));
    }
    bool done = false;
    boost::asio::co_spawn(io, poll_once(built->handle), [&](std::exception_ptr e) {
      done = true;
      if (e) ADD_FAILURE() << "the poll threw";
    });
    wait_until([&] { return slow->answer_waiting || done; });
    ASSERT_TRUE(slow->answer_waiting) << "no phase write waits for its answer";
    meanwhile();
    slow->answer.notify_one();
    wait_until([&] { return done; });
  }

  std::shared_ptr<SlowPhaseCharger> slow = std::make_shared<SlowPhaseCharger>(clock);
};

// A command that comes while the switch's write waits for the charger's
// answer: the write is concluded all the same (the phases in force, the
// proof of the switch), and only the rest of that poll is dropped. The next
// poll finds no mismatch, and the next switch needs no probe.
TEST_F(SlowPhaseWriteScenario, ACommandDuringAPhaseWriteLeavesTheWriteConcludedAndProved) {
  slow->slow_target = 1;
  start(persistence::ChargingMode::Manual);
  play({
      {.at_s = 0, .label = "on 3P, one phase wanted: stop first", .amps = 0.0f, .armed_target = 1},
      {.at_s = 6,
       .label = "the probe of 3P",
       .logs = {"Phase switching support probe succeeded; 1P switch will be retried on next poll"}},
      {.at_s = 11, .label = "relay wait again", .phases = 3},
  });
  take_events();
  const auto currents_before = charger->sent_currents().size();
  clock->advance(1s);
  std::uint64_t revision_before = 0;
  turn_with_slow_phase_write([&] {
    revision_before = current_revision(*state());
    EXPECT_EQ(run(change_current(built->handle, 10.0f)), 10.0f);  // the web's set-current command
    EXPECT_GT(current_revision(*state()), revision_before);
  });
  EXPECT_EQ(
      logs.count({"INFO", "Switched phases to 1P (verified=true); charging resumes (prev current 0.0 A)"}),
      1u);
  EXPECT_EQ(logs.count({"INFO", "Recorded verified 1P/3P switching for this charger and installation"}), 1u);
  {
    auto rt = state();
    EXPECT_EQ(rt->applied_phases, AppliedPhases::One);
    EXPECT_EQ(rt->phase_support, PhaseSupport::Proven);
    EXPECT_TRUE(rt->phase_support_confirmed);
    EXPECT_TRUE(rt->phase_verification);
    EXPECT_FALSE(rt->switching.armed);
    EXPECT_FALSE(rt->switching.write_pending);
  }
  const auto events = take_events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const persistence::DriverEvent& e) {
    return std::holds_alternative<persistence::event::PhaseVerification>(e);
  }));
  // The rest of that poll, decided before the command, wrote nothing.
  EXPECT_EQ(charger->sent_currents().size(), currents_before);

  clock->advance(1s);
  play({
      {.at_s = 13,
       .label = "charging on 1P at the new current",
       .amps = 10.0f,
       .phases = 1,
       .absent_logs = {"Phase mismatch", "Cleared saved phase-switch verification"}},
      {.at_s = 15, .label = "charging", .amps = 10.0f, .evcs_status = 2u, .phases = 1},
  });
  // Back to three phases: proven, so no probe comes first.
  logs.clear();
  slow->slow_target.reset();
  EXPECT_EQ(run(change_phases(built->handle, 3)).message,
            "Phase change will apply when charging has stopped");
  clock->advance(1s);
  play({
      {.at_s = 16, .label = "armed", .amps = 0.0f, .armed_target = 3},
      {.at_s = 23,
       .label = "switched to 3P without a probe",
       .phases = 3,
       .logs = {"Switched phases to 3P (verified=true)"},
       .absent_logs = {"support probe"}},
  });
  EXPECT_EQ(phase_writes(), (std::vector<std::uint8_t>{3, 1, 3}));
}

class AutoPhaseScenario : public PhaseScenario {
 protected:
  AutoPhaseScenario() {
    config.evcs.auto_mode_type = config::AutoModeType::FeedIn;
    config.evcs.auto_mode.allow_battery_grid_power = false;
    config.evcs.auto_mode.feed_in_current_step_a = 2.0f;
    auto& phase = config.evcs.phase_switch;
    phase.auto_mode_phase = config::PhaseMode::SingleOrThreePhase;
    phase.three_phase_power_w = 3000;
    charger->vehicle->phases = 1;
  }
};

TEST_F(AutoPhaseScenario, UpToThreePhasesAndADownSwitchTheChargerKeeps) {
  // The probe of 1P and the switch to 3P pass; the switch back to 1P reads
  // back 3P.
  charger->phase_reports = {verified_report(1), verified_report(3), readback_report(3)};
  start(persistence::ChargingMode::Auto);
  const std::string kept = "Phase write verification failed: wrote 1P but charger reports Some(3)";
  play({
      {.at_s = 0, .label = "start on 1P", .site = SiteRow{12000, 500}, .state = AutoState::Charging},
      {.at_s = 62, .label = "up: switch armed", .amps = 0.0f, .armed_target = 3},
      {.at_s = 72,
       .label = "switched to 3P",
       .phases = 3,
       .logs = {"Phase switching support probe succeeded; 3P switch will be retried on next poll",
                "Switched phases to 3P (verified=true); charging resumes (prev current 0.0 A)"}},
      {.at_s = 80,
       .label = "less sun: 6 A on three phases",
       .site = SiteRow{5000, 500},
       .edit = [](DriverRuntime& rt) { rt.config.evcs.phase_switch.three_phase_power_w = 6000; }},
      {.at_s = 133,
       .label = "down: switch armed",
       .amps = 0.0f,
       .armed_target = 1,
       .logs = {"Auto: 4140 W below the 4300 W threshold; switching to 1 phase"}},
      {.at_s = 139, .label = "the charger keeps 3P", .phases = 3, .logs = {kept}},
      {.at_s = 140,
       .label = "charging goes on on 3P",
       .edit =
           [this](DriverRuntime& rt) {
             EXPECT_EQ(rt.phase_support, PhaseSupport::Unproven);
             EXPECT_EQ(rt.switching.failures, 1);
             EXPECT_EQ(rt.auto_target_phases, 3);
             EXPECT_EQ(rt.switching.retry_not_before, clock->now_monotonic() - 1s + 60s);
           },
       .evcs_status = 2u,
       .phases = 3},
      {.at_s = 198, .label = "the retry interval runs", .absent_logs = {"switching to 1 phase"}},
      {.at_s = 199, .label = "retried", .armed_target = 1, .logs = {"switching to 1 phase"}},
      {.at_s = 211,
       .label = "probe, then the switch to 1P",
       .phases = 1,
       .logs = {"Switched phases to 1P (verified=true)"}},
  });
  EXPECT_EQ(phase_writes(), (std::vector<std::uint8_t>{1, 3, 1, 3, 1}));
}

}  // namespace
}  // namespace corvane::driver::test
