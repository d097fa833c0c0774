#include "driver/runtime_poll/poll_cycle.hpp"

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "driver/commands.hpp"
#include "driver/driver_fixture.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/runtime_poll/finish.hpp"
#include "support/temp_dir.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;
using Write = testing::FakeCharger::Write;

// Polls run one by one, the way the main loop hands them over.
class PollCycleTest : public DriverTest {
 protected:
  PollCycleTest() {
    seed.start_stop = true;
    seed.set_current = 10.0f;
    charger->identity = ports::ChargerIdentity{"Eve Single Pro", "ACE0001", "6.4.0"};
    charger->telemetry.voltages_v = {230.0, 230.0, 230.0};
    charger->telemetry.active_phases = 3;
    charger->telemetry.per_phase_complete = true;
    charger->telemetry.energy_kwh = 1000.0;
    GxSiteSnapshot s;
    s.pv_total_w = 5000;
    s.consumption_total_w = 3000;
    s.grid_total_w = -4000;
    s.battery_soc_percent = 80;
    s.connected = true;
    s.data_age_ms = 800;
    s.freshness = GxDataFreshness::Valid;
    site->reading = s;
  }

  void start() {
    installed();
    lock_.reset();
  }

  // One poll of what the fake charger reports now.
  void poll(bool read_identity = false) { run(run_poll_cycle(inputs(read_identity))); }
  PollInputs inputs(bool read_identity = false) {
    PollInputs in;
    in.driver = built->handle;
    {
      auto rt = state();
      in.revision = current_revision(*rt);
      in.revision_counter = rt->revision;
      in.poll_start = clock->now_monotonic();
    }
    in.telemetry = run(charger->read_telemetry());
    in.site = site->reading;
    in.link_health = charger->link;
    if (read_identity) in.identity = run(charger->read_identity());
    return in;
  }
  void status(std::uint32_t code, double amps = 0.0, double kwh = -1.0) {
    charger->set_fresh_telemetry(code);
    charger->telemetry.currents_a = {amps, amps, amps};
    charger->telemetry.phase_powers_w = {amps * 230.0, amps * 230.0, amps * 230.0};
    charger->telemetry.power_w = amps * 690.0;
    if (kwh >= 0.0) charger->telemetry.energy_kwh = kwh;
  }
  std::shared_ptr<const DriverSnapshot> published() { return built->endpoints.snapshots.borrow(); }
};

TEST_F(PollCycleTest, SnapshotAfterAVehicleArrivesChargesAndLeaves) {
  start();
  status(0);
  poll(true);
  auto s = published();
  EXPECT_EQ(s->status, EvcsStatus::Disconnected);
  EXPECT_EQ(s->product_name, "Eve Single Pro");
  EXPECT_EQ(s->modbus_connected, true);
  EXPECT_EQ(s->active_phases, 3);
  EXPECT_EQ(s->charging_phase_capability, 2);
  EXPECT_EQ(s->total_energy_kwh, 1000.0);
  EXPECT_FALSE(s->evcs.lifetime_energy_pending);
  EXPECT_EQ(s->gx_connected, true);
  EXPECT_EQ(s->gx_data_age_ms, 800u);
  EXPECT_EQ(s->gx_values.pv_w, 5000.0);
  EXPECT_EQ(s->gx_values.grid_w, -4000.0);
  EXPECT_EQ(s->gx_values.battery_soc, 80.0);
  EXPECT_EQ(s->excess_pv_power_w, 2000.0f);
  EXPECT_EQ(s->total_polls, 0u);
  EXPECT_EQ(s->poll_duration_ms, 0u);
  EXPECT_FALSE(s->session.current);
  EXPECT_EQ(charger->sent_currents(), std::vector<float>{10.0f});

  clock->advance(2s);
  status(1);
  poll();
  s = published();
  EXPECT_EQ(s->status, EvcsStatus::Connected);
  EXPECT_TRUE(s->session.current);
  EXPECT_EQ(s->session.charging_time_s, 0u);

  clock->advance(2s);
  status(2, 10.0, 1000.5);
  poll();
  s = published();
  EXPECT_EQ(s->status, EvcsStatus::Charging);
  EXPECT_EQ(s->ac_power, 6900.0);
  EXPECT_EQ(s->ac_current, 10.0);
  EXPECT_EQ(s->l2_power, 2300.0);
  EXPECT_EQ(s->detected_phases, 3);
  EXPECT_EQ(s->max_detected_phases, 3);
  EXPECT_EQ(s->excess_pv_power_w, 8900.0f);  // 5000 - 3000 + 6900
  EXPECT_EQ(s->session.energy_kwh(), 0.5);
  ASSERT_TRUE(s->session.current);
  EXPECT_EQ(s->session.current->pv_energy_delivered_kwh, 0.5);  // the surplus covers the whole charge
  EXPECT_EQ(s->session.cost(), 0.0);
  EXPECT_EQ(s->session.saved_cost(), 0.125);
  EXPECT_EQ(s->session.charging_time_s, 2u);
  EXPECT_EQ(s->total_polls, 2u);
  EXPECT_TRUE(s->charger_telemetry.energy && s->charger_telemetry.status);
  ASSERT_TRUE(s->poll_steps_ms);
  EXPECT_EQ(s->poll_steps_ms->finalize_cycle_ms, 0u);
  // The snapshot that ends a poll carries its own build time.
  EXPECT_EQ(s->poll_steps_ms->snapshot_build_ms, 0u);

  clock->advance(2s);
  status(0, 0.0, 1000.5);
  poll();
  s = published();
  EXPECT_EQ(s->status, EvcsStatus::Disconnected);
  EXPECT_EQ(s->max_detected_phases, 0);
  EXPECT_FALSE(s->session.current);
  ASSERT_TRUE(s->session.last);
  EXPECT_EQ(s->session.last->energy_delivered_kwh, 0.5);
  EXPECT_EQ(logs.count({"component=session", "Ended charging session, delivered 0.500 kWh"}), 1u);
  EXPECT_EQ(state()->poll_count, 4u);
}

// Records what the poll-cycle end hands the product-metrics observation.
struct RecordingObserver final : PollObserver {
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> polls;  // total_polls, duration
  bool metrics_enabled = false;
  void observe_poll(const DriverSnapshot& s, const config::Config& c) override {
    polls.emplace_back(s.total_polls, s.poll_duration_ms);
    metrics_enabled = c.product_metrics_enabled;
  }
};

TEST_F(PollCycleTest, ThePollDurationIsMeasuredAndObserved) {
  config.product_metrics_enabled = true;
  start();
  auto observer = std::make_shared<RecordingObserver>();
  state()->product_metrics = observer;
  charger->on_read_telemetry = [this] { clock->advance(150ms); };
  status(1);
  poll();
  EXPECT_EQ(published()->poll_duration_ms, 150u);
  ASSERT_EQ(observer->polls.size(), 1u);
  EXPECT_EQ(observer->polls[0].first, published()->total_polls);
  EXPECT_EQ(observer->polls[0].second, std::optional<std::uint64_t>(150));
  EXPECT_TRUE(observer->metrics_enabled);  // the driver's own configuration

  charger->on_read_telemetry = [this] { clock->advance(2500ms); };
  poll();
  EXPECT_EQ(published()->poll_duration_ms, 2500u);
  EXPECT_EQ(state()->overrun_count, 1u);
  ASSERT_EQ(observer->polls.size(), 2u);
  EXPECT_EQ(observer->polls[1].second, std::optional<std::uint64_t>(2500));
}

TEST_F(PollCycleTest, TelemetryIntakeEventsAndLogLines) {
  start();
  status(1, 0.0, 999.5);
  poll();
  take_events();
  charger->telemetry.energy_kwh = 1000.4;
  charger->telemetry.active_faults = {5, 0, 5};
  poll();
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(logs.count({"WARN", "Charger reports a fault: [GroundFault, OverVoltage]"}), 1u);
  EXPECT_EQ(published()->status, EvcsStatus::Connected);  // a fault while connected

  charger->telemetry.energy_kwh = 1000.5;
  charger->telemetry.active_faults = {0, 5};
  poll();
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<persistence::event::LifetimeEnergy>(events[0]).kwh, 1000.5);
  EXPECT_EQ(logs.count({"Charger reports a fault"}), 1u);
  charger->telemetry.active_faults.clear();
  poll();
  EXPECT_EQ(logs.count({"INFO", "Charger fault cleared"}), 1u);
}

// The lifetime energy the GX reads after a start: the restored count until
// the charger reports one, never a reading that is no count (it would read
// as 0). The station waits for the charger only while no count is known at
// all, and only until the charger answers.
TEST_F(PollCycleTest, TheLifetimeEnergyServedAfterAStart) {
  using G = ports::TelemetryGroup;
  struct Case {
    const char* what;
    std::optional<double> restored;
    bool answers;      // a fresh status reading
    bool energy_read;  // a fresh energy reading
    double reading;
    bool pending;
    double served;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"restored, charger away", 512.25, false, false, 0.0, false, 512.25},
      {"restored, answers without energy", 512.25, true, false, 0.0, false, 512.25},
      {"restored, then its reading", 512.25, true, true, 512.31, false, 512.31},
      {"restored, a reading that is not a number", 512.25, true, true, nan, false, 512.25},
      {"restored, a negative reading", 512.25, true, true, -3.0, false, 512.25},
      {"nothing known, charger away", std::nullopt, false, false, 0.0, true, 0.0},
      {"nothing known, answers without energy", std::nullopt, true, false, 0.0, false, 0.0},
      {"nothing known, its reading", std::nullopt, true, true, 7.5, false, 7.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed.lifetime_energy_kwh = c.restored;
    start();
    charger->telemetry.validity = {};
    charger->telemetry.status_code = c.answers ? std::optional<std::uint32_t>(1) : std::nullopt;
    if (c.answers) charger->telemetry.validity_of(G::Status) = clock->now_monotonic() + 30s;
    if (c.energy_read) charger->telemetry.validity_of(G::Energy) = clock->now_monotonic() + 30s;
    charger->telemetry.energy_kwh = c.reading;
    poll();
    EXPECT_EQ(published()->evcs.lifetime_energy_pending, c.pending);
    EXPECT_EQ(published()->total_energy_kwh, c.served);
  }
}

// Once an orderly stop has saved the count, the GX reads no higher one
// from this process: the next start restores what it read last.
TEST_F(PollCycleTest, AStopSaveHoldsTheServedLifetimeEnergy) {
  auto stop_save = std::make_shared<persistence::StopSave>();
  installed().stop_save = stop_save;
  lock_.reset();
  status(1, 0.0, 600.25);
  poll();
  EXPECT_FALSE(stop_save->save(0ms));  // no channel to save through, but sealed
  status(1, 0.0, 600.4);
  poll();
  EXPECT_EQ(published()->total_energy_kwh, 600.25);
  stop_save->reopen();  // the process was not replaced
  poll();
  EXPECT_EQ(published()->total_energy_kwh, 600.4);
}

TEST_F(PollCycleTest, IdentityAndPhaseReadbackChanges) {
  start();
  status(1);
  poll(true);
  state()->phase_verification = persistence::PhaseVerification{1, std::string(64, 'a')};
  charger->identity.serial = "B2";
  poll(true);
  charger->identity.serial = "C3";
  poll(true);
  EXPECT_EQ(
      logs.count({"WARN",
                  "Charger identity changed across Modbus polls: serial changed from \"ACE0001\" to \"B2\""}),
      1u);
  EXPECT_EQ(logs.count({"Charger identity changed across Modbus polls"}), 1u);  // once per run
  EXPECT_EQ(logs.count({"WARN", "Cleared saved phase-switch verification: charger identity changed"}), 1u);
  EXPECT_EQ(logs.count({"Charger identity: Eve Single Pro 6.4.0 (S/N: C3)"}), 1u);
  EXPECT_FALSE(state()->phase_verification);

  charger->telemetry.active_phases = 1;
  poll();
  EXPECT_EQ(logs.count({"WARN", "Phase mismatch: driver expected 3P but charger reports 1P; correcting"}),
            1u);
  EXPECT_EQ(state()->applied_phases, AppliedPhases::One);
}

TEST_F(PollCycleTest, EvPowerIsEstimatedRightAfterAWrite) {
  start();
  status(2, 0.0);
  charger->telemetry.power_w = 1500.0;
  poll();  // writes 10 A; the reading still shows 1500 W
  ASSERT_EQ(state()->applied_current, 10.0f);
  poll();
  EXPECT_EQ(state()->auto_controller.ev_power_w, 6900.0);
  clock->advance(2s);
  poll();
  EXPECT_EQ(state()->auto_controller.ev_power_w, 1500.0);
}

TEST_F(PollCycleTest, AutoDoesNotChargeWithoutAVehicle) {
  seed.mode = persistence::ChargingMode::Auto;
  start();
  {
    auto rt = state();
    rt->external_control = ExternalControl{ExternalControl::Kind::Targeted, rt->now()};
    rt->gx_current = 8.0f;
  }
  status(0);
  poll();
  EXPECT_EQ(logs.count({"DEBUG", "Ignoring computed current 8.00 A because charger reports no EV connected"}),
            1u);
  EXPECT_TRUE(charger->sent_currents().empty() || charger->sent_currents().back() == 0.0f);
  status(1);
  poll();
  EXPECT_EQ(charger->sent_currents().back(), 8.0f);
}

// A Zaptec through whole polls: no energy meter, no phase powers and no
// phase readback, its readings cached for 90 s. The GX sees the vehicle
// charge with the power of each phase, the session runs on its status and
// its energy is the power summed, marked as such.
TEST_F(PollCycleTest, AChargerWithoutMeterOrPhasePowersShowsChargingAndKeepsItsSession) {
  using G = ports::TelemetryGroup;
  testing::TempDir dir;
  charger->caps.lifetime_energy = ports::CapabilitySupport::Unsupported;
  charger->caps.phase_readback = ports::CapabilitySupport::Unsupported;
  charger->caps.required_telemetry = ports::RequiredTelemetry{true, true, true};
  start();
  state()->session_history.path = dir / "sessions.json";
  auto zaptec = [&](std::uint32_t code, double amps) {
    charger->set_fresh_telemetry(code, 90s);
    auto& t = charger->telemetry;
    t.active_phases.reset();
    t.voltages_v = {230.1, 230.1, 230.1};
    t.currents_a = {amps, amps, amps};
    t.phase_powers_w = {};
    t.power_w = amps * 230.1 * 3;
    for (auto g : {G::Energy, G::PhasePowers, G::Phases, G::Setpoint}) t.validity_of(g).reset();
  };
  zaptec(0, 0.0);
  poll();
  zaptec(2, 10.0);
  poll();
  auto s = published();
  EXPECT_EQ(s->status, EvcsStatus::Charging);
  EXPECT_EQ(s->ac_power, 6903.0);
  EXPECT_EQ(s->l1_power, 2301.0);
  EXPECT_EQ(s->l3_power, 2301.0);
  EXPECT_TRUE(s->charger_telemetry.phase_powers);
  ASSERT_TRUE(s->session.current);
  EXPECT_TRUE(s->session.current->energy_estimated);
  for (int i = 0; i < 15; ++i) {  // the cache answers between the cloud's refreshes
    clock->advance(2s);
    poll();
  }
  s = published();
  EXPECT_NEAR(s->session.energy_kwh(), 6903.0 * 30 / 3600 / 1000, 1e-9);
  EXPECT_EQ(s->session.charging_time_s, 30u);

  clock->advance(2s);
  zaptec(0, 0.0);
  poll();
  s = published();
  EXPECT_EQ(s->status, EvcsStatus::Disconnected);
  EXPECT_FALSE(s->session.current);
  ASSERT_TRUE(s->session.last);
  EXPECT_NEAR(s->session.last->energy_delivered_kwh, 6903.0 * 32 / 3600 / 1000, 1e-9);
  ASSERT_EQ(state()->session_history.sessions.size(), 1u);
  EXPECT_TRUE(state()->session_history.sessions[0].energy_estimated);
}

// The history file is written on the blocking pool once the poll has let go
// of the driver lock; the poll ends when it is written.
TEST_F(PollCycleTest, AnEndedSessionIsSavedOnTheBlockingPoolWithoutTheDriverLock) {
  testing::TempDir dir;
  runtime::BlockingPool pool(1);
  blocking_pool = &pool;
  start();
  state()->session_history.path = dir / "sessions.json";
  status(1, 0.0, 1000.0);
  poll();
  ASSERT_TRUE(state()->current_session);
  status(0, 0.0, 1002.0);

  std::promise<void> gate;
  auto opened = gate.get_future().share();
  pool.execute([opened] { opened.wait(); });  // the pool's one thread is busy
  auto task = runtime::spawn(io.get_executor(), run_poll_cycle(inputs()));
  testing::drain(io);
  EXPECT_FALSE(std::filesystem::exists(dir / "sessions.json"));
  EXPECT_TRUE(built->handle->try_lock().has_value());
  EXPECT_FALSE(task.is_finished());

  gate.set_value();
  wait_until([&] { return task.is_finished(); });
  ASSERT_TRUE(std::filesystem::exists(dir / "sessions.json"));
  EXPECT_EQ(state()->session_history.sessions.size(), 1u);
  EXPECT_EQ(state()->poll_count, 2u);
}

TEST_F(PollCycleTest, NoTelemetryEndsGxControlAndStillPublishes) {
  seed.mode = persistence::ChargingMode::Auto;
  start();
  {
    auto rt = state();
    rt->external_control.kind = ExternalControl::Kind::AwaitingTarget;
    rt->adapter = nullptr;
  }
  PollInputs in;
  in.driver = built->handle;
  in.revision = current_revision(*state());
  in.revision_counter = state()->revision;
  in.poll_start = clock->now_monotonic();
  run(run_poll_cycle(std::move(in)));
  EXPECT_FALSE(state()->external_control.active());
  EXPECT_EQ(state()->poll_count, 1u);
  EXPECT_EQ(published()->poll_duration_ms, 0u);
}

// The cycle's own change of the driver state while it books a write (a
// failed enabling write ends GX control) is not taken for a change by
// another holder: the poll still goes on to the session accounting.
TEST_F(PollCycleTest, AFailedWriteUnderGxControlIsBookedAndThePollAccounted) {
  seed.mode = persistence::ChargingMode::Auto;
  start();
  {
    auto rt = state();
    rt->external_control = ExternalControl{ExternalControl::Kind::Targeted, clock->now_monotonic()};
    rt->gx_current = 10.0f;
  }
  charger->current_error = AppError::generic("Modbus exception 4");
  status(1, 0.0, 20.0);
  poll();
  auto writes = charger->writes;
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front().kind, Write::Kind::Current);
  EXPECT_FALSE(writes.front().sent);
  EXPECT_EQ(writes.back().kind, Write::Kind::Enabled);  // the stop that ends GX control
  EXPECT_TRUE(writes.back().sent);
  EXPECT_FALSE(writes.back().enabled);
  EXPECT_EQ(logs.count({"WARN", "Failed to write charger current limit"}), 1u);
  auto rt = state();
  EXPECT_FALSE(rt->external_control.active());
  EXPECT_TRUE(rt->current_session);  // accounted although the revision moved on
  EXPECT_EQ(rt->evcs_status,
            EvcsStatus::WaitingForSun);  // as decided before the write: GX Auto holding at zero
  EXPECT_EQ(rt->poll_count, 1u);
}

// A charger that must not resume yet: while that keeps the current the mode
// asks for at 0, the status says until when and why; a mode that asks for
// nothing says its own reason.
TEST_F(PollCycleTest, AChargerThatMustNotResumeYetSaysUntilWhen) {
  start();
  set_driver_state(*state(), DriverState::of(DriverState::Kind::Running));
  clock->set_utc(std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + std::chrono::hours(19) +
                 std::chrono::minutes(26) + std::chrono::seconds(30));
  charger->resume_at = clock->now_monotonic() + 570s;  // 19:36:00
  status(1);
  poll();
  auto s = published();
  ASSERT_TRUE(s->charging_held);
  EXPECT_EQ(*s->charging_held, (ChargingHold{"2026-03-02T19:36:00+00:00", "19:36", "The charger",
                                             "it must not resume charging yet", true}));
  ASSERT_TRUE(s->status_reason);
  EXPECT_EQ(s->status_reason->code, "charger_resume_wait");
  EXPECT_EQ(s->status_reason->title, "Resuming at 19:36");
  EXPECT_EQ(s->status_reason->detail,
            "The charger: resuming at 19:36 — it must not resume charging yet. Charging stays paused until "
            "then; a current or start set now applies then.");
  for (float amps : charger->sent_currents()) EXPECT_EQ(amps, 0.0f);

  // A second into the minute: still "19:37" rounded up.
  charger->resume_at = clock->now_monotonic() + 571s;
  status(1);
  poll();
  EXPECT_EQ(published()->charging_held->clock, "19:37");

  // Stopped: nothing is held back, the mode's own reason; the hold stands.
  state()->start_stop = false;
  status(1);
  poll();
  ASSERT_TRUE(published()->charging_held);
  EXPECT_FALSE(published()->charging_held->holds_back);
  EXPECT_EQ(published()->status_reason->code, "manual");

  // Started again after the hold: the current goes out.
  state()->start_stop = true;
  clock->advance(572s);
  status(1);
  poll();
  EXPECT_FALSE(published()->charging_held);
  ASSERT_FALSE(charger->sent_currents().empty());
  EXPECT_EQ(charger->sent_currents().back(), 10.0f);
}

// A current the charger refuses (an Easee whose maximum is above the current
// in force) says why, in the warning and in the status reason, until the
// charger takes one. A write that got no answer, or whose permit the
// driver's own change of state voided, is no refusal of the charger's.
TEST_F(PollCycleTest, ACurrentTheChargerRefusesIsExplainedWithTheChargersReason) {
  start();
  set_driver_state(*state(), DriverState::of(DriverState::Kind::Running));
  charger->current_error =
      AppError::charger_io({ChargerIoClass::Timeout, std::nullopt, "Modbus request timed out"});
  status(1);
  poll();
  EXPECT_EQ(logs.count({"WARN", "Failed to write charger current limit: ", "Modbus request timed out"}), 1u);
  EXPECT_EQ(published()->status_reason->code, "manual");

  logs.clear();
  clock->advance(600s);
  const std::string why =
      "Easee resume clears its dynamic limit; the charger maximum must fit the active budget";
  charger->current_error = AppError::api(why).refusal();
  status(1);
  poll();
  const std::string warning =
      "Failed to write charger current limit (still failing after 2 attempts): API error: " + why;
  EXPECT_EQ(logs.count({"WARN", warning}), 1u);
  auto reason = published()->status_reason;
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, "charger_refused_current");
  EXPECT_EQ(reason->title, "Charger refused the current");
  EXPECT_EQ(reason->detail, "The charger did not take the charging current Corvane set: " + why +
                                ". Corvane tries again with every reading.");

  for (const auto& unanswered :
       {ports::PreparedWrite::expired_error(), AppError::timeout("no answer from the charger"),
        AppError::api("Zaptec API request failed or timed out"),
        AppError::io("Connection reset (os error 104)"),
        AppError::api("WARP did not answer or timed out. Check its address.")}) {
    charger->current_error = unanswered;
    clock->advance(1s);
    status(1);
    poll();
    EXPECT_EQ(published()->status_reason->code, "charger_refused_current");  // still the charger's refusal
    EXPECT_EQ(published()->status_reason->detail, reason->detail);
  }

  charger->current_error.reset();
  clock->advance(1s);
  status(1);
  poll();
  ASSERT_TRUE(published()->status_reason);
  EXPECT_EQ(published()->status_reason->code, "manual");
  EXPECT_FALSE(state()->current_write_refusal);
}

// A single-phase-only installation whose charger is on three phases: stop,
// wait for the relays, write one phase, and charge once the charger shows it.
TEST_F(PollCycleTest, ASinglePhaseOnlyInstallationSwitchesToOnePhaseBeforeCharging) {
  config.controls.single_phase_only = true;
  config.evcs.phase_switch.relay_switch_delay_s = 5;
  start();
  charger->phase_report = ports::PhaseWriteReport{{}, {}, 1, true, false, true, true};
  status(1);
  poll();
  EXPECT_EQ(published()->single_phase_status, SinglePhaseState::WaitingForZero);
  ASSERT_EQ(charger->sent_writes().size(), 1u);
  EXPECT_EQ(charger->sent_writes()[0].kind, Write::Kind::Enabled);
  EXPECT_FALSE(charger->sent_writes()[0].enabled);

  clock->advance(2s);
  status(1);
  poll();
  EXPECT_EQ(published()->single_phase_status, SinglePhaseState::Settling);
  clock->advance(4s);
  status(1);
  poll();
  EXPECT_EQ(published()->single_phase_status, SinglePhaseState::Settling);
  EXPECT_TRUE(
      std::ranges::none_of(charger->writes, [](const Write& w) { return w.kind == Write::Kind::Phases; }));

  clock->advance(1s);
  status(1);
  poll();
  auto writes = charger->sent_writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().kind, Write::Kind::Phases);
  EXPECT_EQ(writes.back().phases, 1);
  EXPECT_EQ(published()->single_phase_status, SinglePhaseState::WaitingForPhase);
  EXPECT_TRUE(charger->sent_currents().empty());

  charger->telemetry.active_phases = 1;
  clock->advance(2s);
  status(1);
  poll();
  auto s = published();
  EXPECT_EQ(s->single_phase_status, SinglePhaseState::Verified);
  EXPECT_EQ(s->active_phases, 1);
  EXPECT_EQ(s->charging_phase_capability, 1);
  EXPECT_EQ(charger->sent_currents().back(), 10.0f);
}

// A charger whose phase write lets the test act, with the driver lock free,
// once the write has gone out.
class ActingCharger : public testing::FakeCharger {
 public:
  using FakeCharger::FakeCharger;
  std::function<boost::asio::awaitable<void>()> after_write;
  boost::asio::awaitable<ports::PhaseWriteReport> set_phases(std::uint8_t phases,
                                                             ports::PreparedWrite permit) override {
    auto report = co_await FakeCharger::set_phases(phases, std::move(permit));
    if (after_write) {
      auto step = after_write();
      co_await std::move(step);
    }
    co_return report;
  }
};

// A single-phase verification write that fails while another holder changes
// the driver state: the attempt is booked all the same; but when the change
// was the operator's request for a new verification, that request stands.
TEST_F(PollCycleTest, ASinglePhaseWriteIsBookedWhenTheStateChangedDuringIt) {
  config.controls.single_phase_only = true;
  config.evcs.phase_switch.relay_switch_delay_s = 0;
  const bool asks_again[] = {false, true};
  for (const bool again : asks_again) {
    SCOPED_TRACE(again ? "a new verification asked for" : "a current set");
    built.reset();
    auto acting = std::make_shared<ActingCharger>(clock);
    acting->telemetry = charger->telemetry;
    acting->identity = charger->identity;
    ports::PhaseWriteReport timed_out;
    timed_out.write_error = "Modbus request timed out";
    acting->phase_report = timed_out;
    charger = acting;
    factory->charger = acting;
    start();
    status(1);
    poll();  // the stop
    clock->advance(1s);
    status(1);
    acting->after_write = [&]() -> boost::asio::awaitable<void> {
      auto rt = state();
      if (again) {
        (void)co_await request_single_phase_verification(*rt, 1);
      } else {
        apply_set_current(*rt, 8.0f);
      }
    };
    poll();  // the write to one phase
    ASSERT_EQ(charger->sent_writes().back().kind, Write::Kind::Phases);
    auto rt = state();
    ASSERT_TRUE(rt->single_phase.last_attempt);
    EXPECT_EQ(rt->single_phase.last_attempt->write_error, "Modbus request timed out");
    EXPECT_EQ(rt->single_phase.state, again ? SinglePhaseState::WaitingForZero : SinglePhaseState::Retry);
    EXPECT_EQ(rt->single_phase.retry_at.has_value(), !again);
  }
}

// GX control of Auto asked for one phase; the charger is idle and the relay
// delay has passed, so this poll writes the phases and then the current.
class GxPhaseChangeTest : public PollCycleTest {
 protected:
  GxPhaseChangeTest() {
    seed.mode = persistence::ChargingMode::Auto;
    seed.start_stop = false;
    config.evcs.auto_mode_type = config::AutoModeType::GxControlled;
    status(1);
    charger->phase_report = ports::PhaseWriteReport{{}, {}, 1, true, false, true, true};
  }
  void arm() {
    auto rt = state();
    rt->applied_phases = AppliedPhases::Three;
    rt->external_control = ExternalControl{ExternalControl::Kind::Targeted, clock->now_monotonic()};
    rt->gx_target_current = 10.0f;
    rt->gx_target_phases = 1;
    rt->gx_phase_change = PendingGxPhaseChange{clock->now_monotonic() - 20s, true, 1};
  }
};

TEST_F(GxPhaseChangeTest, ACycleNeverDropsItsOwnWrite) {
  start();
  arm();
  poll();
  auto writes = charger->sent_writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].kind, Write::Kind::Phases);
  EXPECT_EQ(writes[0].phases, 1);
  EXPECT_EQ(charger->sent_currents().back(), 10.0f);  // resumed in the same poll
  auto rt = state();
  EXPECT_EQ(rt->applied_phases, AppliedPhases::One);
  EXPECT_EQ(rt->applied_current, 10.0f);
  EXPECT_TRUE(rt->current_session);  // the poll went on to the session accounting
}

// A charger whose phase write lets another holder change the driver state
// while the lock is released: once the write has gone out, or before it is
// sent.
class InterferingCharger : public testing::FakeCharger {
 public:
  using FakeCharger::FakeCharger;
  std::shared_ptr<ports::RevisionCounter> revision;
  bool before_sending = false;
  boost::asio::awaitable<ports::PhaseWriteReport> set_phases(std::uint8_t phases,
                                                             ports::PreparedWrite permit) override {
    if (before_sending) revision->fetch_add(1);
    auto report = co_await FakeCharger::set_phases(phases, std::move(permit));
    if (!before_sending) revision->fetch_add(1);
    co_return report;
  }
};

// A change by another holder abandons the rest of the cycle; a phase write
// that reached the charger is concluded first, one that its permit stopped
// is not booked at all.
TEST_F(GxPhaseChangeTest, AChangeByAnotherHolderAbandonsTheRestOfTheCycle) {
  for (const bool before_sending : {false, true}) {
    SCOPED_TRACE(before_sending ? "changed before the write was sent"
                                : "changed while the write was answered");
    built.reset();
    logs.clear();
    auto interfering = std::make_shared<InterferingCharger>(clock);
    interfering->telemetry = charger->telemetry;
    interfering->phase_report = charger->phase_report;
    interfering->before_sending = before_sending;
    charger = interfering;
    factory->charger = interfering;
    start();
    interfering->revision = state()->revision;
    arm();
    poll();
    EXPECT_EQ(charger->sent_writes().size(), before_sending ? 0u : 1u);  // the phases at most
    auto rt = state();
    EXPECT_EQ(rt->applied_phases, before_sending ? AppliedPhases::Three : AppliedPhases::One);
    EXPECT_EQ(logs.count({"External phase transition verified at 1P"}), before_sending ? 0u : 1u);
    EXPECT_EQ(logs.count({"External phase transition failed closed"}), 0u);
    EXPECT_TRUE(rt->external_control.active());
    // Charging resumes at the next poll, not on this one's decision.
    EXPECT_TRUE(charger->sent_currents().empty());
    EXPECT_FALSE(rt->current_session);
    EXPECT_EQ(rt->poll_count, 1u);
    EXPECT_EQ(published()->poll_duration_ms, 0u);
  }
}

// Manual charging at 10 A on one phase with a switch to three phases armed;
// the charger reads stopped, so a poll soon writes the phases (`switch_poll`
// polls until it has).
class ManualSwitchTest : public PollCycleTest {
 protected:
  ManualSwitchTest() {
    config.evcs.phase_switch.multiple_relay_charging = true;
    config.evcs.phase_switch.manual_mode_phase = config::PhaseMode::ThreePhase;
    config.evcs.phase_switch.relay_switch_delay_s = 0;
    acting->identity = charger->identity;
    acting->telemetry = charger->telemetry;
    acting->telemetry.active_phases = 1;
    charger = acting;
    factory->charger = acting;
  }
  void switch_poll() {
    start();
    {
      // Switching proven here: no check while the charger is idle.
      auto rt = state();
      rt->phase_support = PhaseSupport::Proven;
      rt->phase_support_confirmed = true;
    }
    status(1);
    poll();
    {
      auto rt = state();
      if (!rt->switching.armed) begin_phase_switch(*rt, 3);
    }
    for (int i = 0; i < 5 && !phases_written(); ++i) {
      clock->advance(1s);
      status(1);
      poll();
    }
    ASSERT_TRUE(phases_written());
  }
  bool phases_written() const {
    return std::ranges::any_of(acting->sent_writes(),
                               [](const Write& w) { return w.kind == Write::Kind::Phases; });
  }
  std::vector<std::uint8_t> phase_writes() const {
    std::vector<std::uint8_t> out;
    for (const auto& w : acting->sent_writes())
      if (w.kind == Write::Kind::Phases) out.push_back(w.phases);
    return out;
  }
  std::shared_ptr<ActingCharger> acting = std::make_shared<ActingCharger>(clock);
};

// A command of the GX (here its stop) that arrives while the poll's phase
// write runs waits for the main loop's next turn. It ends the rest of the
// poll as a change by another holder does: the write is booked, but the
// current decided before the command is not written.
TEST_F(ManualSwitchTest, GxCommandsArrivingDuringThePhaseWriteEndTheRestOfThePoll) {
  acting->phase_reports = {verified_report(3)};
  std::size_t currents_at_write = 0;
  acting->after_write = [&]() -> boost::asio::awaitable<void> {
    currents_at_write = acting->sent_currents().size();
    auto gx = CommandSender::pending_list(built->endpoints.pending_commands);
    DriverCommand stop = command::StartStop{0};
    EXPECT_TRUE(gx.send(std::move(stop)));
    co_return;
  };
  switch_poll();
  EXPECT_EQ(phase_writes(), (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(acting->sent_currents().size(), currents_at_write) << "no current after the switch";
  auto rt = state();
  EXPECT_EQ(rt->applied_phases, AppliedPhases::Three);
  EXPECT_EQ(logs.count({"Switched phases to 3P (verified=true)"}), 1u);
  // The next turn applies the stop.
  run(apply_driver_commands(*rt));
  EXPECT_FALSE(rt->start_stop);
}

// A phase command while the poll's phase write runs (the web's, which takes
// the driver lock the poll let go of) waits for the write and books it
// first: it decides on the three phases the charger is on, and switches
// back as asked, so that its answer is what the charger ends on.
TEST_F(ManualSwitchTest, APhaseCommandDuringThePollsPhaseWriteWaitsForIt) {
  // The poll's switch, then the command's support probe and switch.
  acting->phase_reports = {verified_report(3), verified_report(3), verified_report(1)};
  std::optional<PhaseCommandOutcome> outcome;
  bool commanded = false;
  acting->after_write = [&]() -> boost::asio::awaitable<void> {
    if (commanded) co_return;
    commanded = true;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto rt = co_await built->handle->lock();
          outcome = co_await phase_command(*rt, 1);
        },
        boost::asio::detached);
    // Let the command take the lock and go as far as it goes.
    for (int i = 0; i < 50; ++i) co_await boost::asio::post(io, boost::asio::use_awaitable);
  };
  switch_poll();
  wait_until([&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->applied, PhaseApplied::Yes) << outcome->message.value_or("");
  EXPECT_EQ(outcome->effective_phases, 1);
  EXPECT_EQ(phase_writes(), (std::vector<std::uint8_t>{3, 3, 1}));
  auto rt = state();
  EXPECT_EQ(rt->applied_phases, AppliedPhases::One);
}

}  // namespace
}  // namespace corvane::driver::test
