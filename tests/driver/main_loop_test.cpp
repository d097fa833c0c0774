#include "driver/main_loop.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "driver/driver_fixture.hpp"
#include "driver/gx_control.hpp"
#include "driver/snapshot_hold.hpp"
#include "runtime/timeout.hpp"
#include "support/temp_dir.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;
using Write = testing::FakeCharger::Write;

class MainLoopTest : public DriverTest {
 protected:
  runtime::JoinHandle<AppResult<void>> task;

  MainLoopTest() {
    charger->set_fresh_telemetry(1, 24h);
    charger->telemetry.active_phases = 3;
    charger->identity = ports::ChargerIdentity{"Eve Single", "ACE0001", "6.4.0"};
  }

  void start() {
    if (!built) build();
    task = runtime::spawn(io.get_executor(), run_driver(built->handle));
    testing::drain(io);
  }
  void advance(ports::Duration d) {
    clock->advance(d);
    testing::drain(io);
    settle_saves();
    testing::drain(io);
  }
  void shut_down_and_tick(ports::Duration d = 2s) {
    built->endpoints.shutdown.send(ShutdownNotice{});
    advance(d);
  }
  AppResult<void> result() {
    EXPECT_TRUE(task.is_finished());
    auto joined = testing::run_sync(io, task.join());
    EXPECT_TRUE(joined.has_value());
    return std::move(*joined);
  }
  // Manual at 10 A beside a charging vehicle, the state file in `dir`.
  void charging_in(testing::TempDir& dir) {
    config.persistence_path = (dir / "state.json").string();
    seed.start_stop = true;
    seed.set_current = 10.0f;
    charger->set_fresh_telemetry(2, 24h);
    charger->telemetry.power_w = 6900.0;
  }
  std::size_t index_of(std::string_view text) {
    auto lines = logs.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    ADD_FAILURE() << "not logged: " << text;
    return lines.size();
  }
};

TEST_F(MainLoopTest, PollsAtOnceThenEveryIntervalAndWritesTheManualCurrentOnce) {
  seed.start_stop = true;
  seed.set_current = 10.0f;
  start();
  EXPECT_EQ(charger->initialize_calls, 1);
  EXPECT_EQ(charger->telemetry_reads, 1);  // the first tick is immediate
  EXPECT_EQ(charger->sent_currents(), std::vector<float>{10.0f});
  EXPECT_EQ(built->endpoints.states.borrow()->kind, DriverState::Kind::Running);
  EXPECT_LT(index_of("Starting EV charger driver main loop"), index_of("Charger adapter initialized"));
  EXPECT_EQ(logs.count({"Charger identity: Eve Single 6.4.0 (S/N: ACE0001)"}), 1u);

  advance(1999ms);
  EXPECT_EQ(charger->telemetry_reads, 1);
  advance(1ms);
  EXPECT_EQ(charger->telemetry_reads, 2);
  EXPECT_EQ(charger->sent_currents().size(), 1u);  // unchanged and recent: no write
  auto snapshot = built->endpoints.snapshots.borrow();
  EXPECT_EQ(state()->poll_count, 2u);
  EXPECT_EQ(snapshot->total_polls, 1u);  // published before the poll is counted
  EXPECT_EQ(snapshot->applied_current, 10.0f);
  EXPECT_EQ(snapshot->product_name, "Eve Single");
  EXPECT_EQ(snapshot->modbus_connected, true);
  ASSERT_TRUE(snapshot->charger_command);
  EXPECT_EQ(snapshot->charger_command->state, ports::ChargerCommandState::Accepted);
}

TEST_F(MainLoopTest, AQueuedCommandWaitsForTheNextTick) {
  start();
  send(command::SetCurrent{12.0f});
  testing::drain(io);
  EXPECT_EQ(state()->set_current, 6.0f);
  advance(2s);
  EXPECT_EQ(state()->set_current, 12.0f);
}

TEST_F(MainLoopTest, AFailedInitializationKeepsPollingAndRetriesWithBackOff) {
  charger->initialize_error =
      AppError::charger_io({ChargerIoClass::Timeout, std::nullopt, "Alfen read timed out"});
  start();
  EXPECT_EQ(
      logs.count({"WARN", "Charger initialization unavailable; polling will retry: Alfen read timed out"}),
      1u);
  EXPECT_LT(index_of("Charger initialization unavailable"), index_of("Charger adapter initialized"));
  EXPECT_EQ(charger->telemetry_reads, 1);

  advance(4s);
  EXPECT_EQ(charger->initialize_calls, 1);
  advance(2s);  // 6 s: the first retry (after 5 s) fails
  EXPECT_EQ(charger->initialize_calls, 2);
  EXPECT_EQ(charger->telemetry_reads, 4);
  advance(8s);  // the second retry waits 10 s
  EXPECT_EQ(charger->initialize_calls, 2);
  charger->initialize_error.reset();
  advance(2s);
  EXPECT_EQ(charger->initialize_calls, 3);
  EXPECT_EQ(logs.count({"INFO", "Charger initialization succeeded after 2 failed attempt(s)"}), 1u);
  advance(60s);
  EXPECT_EQ(charger->initialize_calls, 3);
}

TEST_F(MainLoopTest, ShutdownWithoutGxControlMakesNoChargerWrite) {
  start();
  {
    auto rt = state();
    rt->gx_settings_dirty = true;
    rt->gx_settings_saved_at = clock->now_monotonic();
  }
  const auto writes = charger->writes.size();
  shut_down_and_tick();
  auto r = result();
  EXPECT_TRUE(r);
  EXPECT_EQ(charger->writes.size(), writes);
  EXPECT_EQ(store->saved.size(), 1u);  // GX-written settings are saved on the way out
  EXPECT_EQ(built->endpoints.states.borrow()->kind, DriverState::Kind::ShuttingDown);
  EXPECT_FALSE(state()->adapter);
  EXPECT_LT(index_of("Shutdown signal received"), index_of("Shutting down driver"));
  EXPECT_LT(index_of("Shutting down driver"), index_of("Driver shutdown complete"));
}

// The stop of SIGTERM or SIGINT records the running session as on
// unplugging, with the driver's last saves: the next start opens its own
// and the history keeps this one.
TEST_F(MainLoopTest, ShutdownRecordsTheRunningSession) {
  testing::TempDir dir;
  charger->set_fresh_telemetry(2, 24h);
  charger->telemetry.energy_kwh = 10.0;
  build();
  state()->session_history.path = dir / "sessions.json";
  start();
  charger->telemetry.energy_kwh = 10.4;
  advance(std::chrono::milliseconds(config.poll_interval_ms));
  ASSERT_TRUE(state()->current_session);
  shut_down_and_tick();
  EXPECT_TRUE(result());
  EXPECT_FALSE(state()->current_session);
  const auto file = nlohmann::json::parse(testing::TempDir::read(dir / "sessions.json"));
  ASSERT_EQ(file["sessions"].size(), 1u);
  EXPECT_NEAR(file["sessions"][0]["energy_delivered_kwh"].get<double>(), 0.4, 1e-9);
}

// A process going away is no vehicle leaving: from the stop on the GX reads
// what it read before, and the next start answers it from the kept view
// until the charger's first reading, after which the GX's session goes on
// from the totals it read (the history records one session per run).
TEST_F(MainLoopTest, AnOrderlyStopKeepsWhatTheGxReadsForTheNextStart) {
  testing::TempDir dir;
  charging_in(dir);
  charger->telemetry.energy_kwh = 10.0;
  charger->telemetry.phase_powers_w = {2300.0, 2300.0, 2300.0};
  charger->telemetry.currents_a = {10.0, 10.0, 10.0};
  auto stop_save = std::make_shared<persistence::StopSave>(clock);
  build();
  state()->session_history.path = dir / "sessions.json";
  state()->stop_save = stop_save;
  start();
  charger->telemetry.energy_kwh = 10.4;
  advance(std::chrono::milliseconds(config.poll_interval_ms));
  auto before = built->endpoints.snapshots.borrow();
  ASSERT_EQ(before->status, EvcsStatus::Charging);
  ASSERT_NEAR(before->session.gx_energy_kwh(), 0.4, 1e-9);

  shut_down_and_tick();
  wait_until([&] { return task.is_finished(); });  // the view is written on the blocking pool
  EXPECT_TRUE(result());
  auto stopped = built->endpoints.snapshots.borrow();
  EXPECT_EQ(stopped->driver_state, "ShuttingDown");
  EXPECT_FALSE(state()->current_session);  // recorded as on unplugging
  EXPECT_TRUE(stopped->evcs.held_view);
  EXPECT_EQ(stopped->status, EvcsStatus::Charging);
  EXPECT_EQ(stopped->ac_power, 6900.0);
  EXPECT_NEAR(stopped->session.gx_energy_kwh(), 0.4, 1e-9);
  // The process's stop save writes it (here without a state file to write).
  const auto file = persistence::gx_stop_view_path(config.persistence_path);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(stop_save->save(std::chrono::milliseconds(100)));
  auto kept = persistence::take_gx_stop_view(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, to_number(EvcsStatus::Charging));

  // The next start, the charger not read yet.
  seed.gx_stop_view = kept;
  charger->telemetry.energy_kwh = 10.5;
  build();
  auto held = built->endpoints.snapshots.borrow();
  EXPECT_TRUE(held->evcs.held_view);
  EXPECT_EQ(held->status, EvcsStatus::Charging);
  EXPECT_EQ(held->ac_power, 6900.0);
  EXPECT_NEAR(held->session.gx_energy_kwh(), 0.4, 1e-9);
  EXPECT_FALSE(held->session.current);

  // The first reading ends the hold; the GX's session goes on.
  start();
  charger->telemetry.energy_kwh = 10.7;
  advance(std::chrono::milliseconds(config.poll_interval_ms));
  auto read = built->endpoints.snapshots.borrow();
  EXPECT_FALSE(read->evcs.held_view);
  ASSERT_TRUE(read->session.current);
  EXPECT_NEAR(read->session.energy_kwh(), 0.2, 1e-9);
  EXPECT_NEAR(read->session.gx_energy_kwh(), 0.6, 1e-9);

  // The vehicle leaves: the GX's session ends with the run's.
  charger->set_fresh_telemetry(0, 24h);
  advance(std::chrono::milliseconds(config.poll_interval_ms));
  advance(std::chrono::milliseconds(config.poll_interval_ms));
  auto left = built->endpoints.snapshots.borrow();
  EXPECT_EQ(left->status, EvcsStatus::Disconnected);
  EXPECT_EQ(left->session.gx_energy_kwh(), 0.0);
  EXPECT_FALSE(state()->gx_session_carry);
  shut_down_and_tick();
  wait_until([&] { return task.is_finished(); });
  EXPECT_TRUE(result());
}

// Restarts in a row, the charger's state changing between them: each stop
// keeps what its own run read last (a run whose charger never answered
// keeps the view it took up, with its time), and the GX's session never
// falls while the vehicle stays.
TEST_F(MainLoopTest, EachOrderlyStopKeepsWhatItsOwnRunReadLast) {
  testing::TempDir dir;
  config.persistence_path = (dir / "state.json").string();
  seed.start_stop = true;
  seed.set_current = 10.0f;
  const auto file = persistence::gx_stop_view_path(config.persistence_path);
  const auto poll = std::chrono::milliseconds(config.poll_interval_ms);
  const auto silent = [&] { charger->set_fresh_telemetry(2, -1s); };
  const auto reading = [&](std::uint32_t status, double kwh) {
    const double amps = status == 2 ? 10.0 : 0.0;
    charger->set_fresh_telemetry(status, 24h);
    charger->telemetry.energy_kwh = kwh;
    charger->telemetry.power_w = 3 * 230.0 * amps;
    charger->telemetry.phase_powers_w = {230.0 * amps, 230.0 * amps, 230.0 * amps};
    charger->telemetry.currents_a = {amps, amps, amps};
  };
  // One process on the view the last stop kept: `during` runs the charger,
  // then the stop. Gives what the GX read last before it.
  const auto one_run = [&](auto during) {
    auto stop_save = std::make_shared<persistence::StopSave>(clock);
    build();
    state()->session_history.path = dir / "sessions.json";
    state()->stop_save = stop_save;
    start();
    during();
    const DriverSnapshot read = *built->endpoints.snapshots.borrow();
    shut_down_and_tick();
    wait_until([&] { return task.is_finished(); });
    EXPECT_TRUE(result());
    auto stopped = built->endpoints.snapshots.borrow();
    EXPECT_EQ(stopped->status, read.status);
    EXPECT_EQ(stopped->ac_power, read.ac_power);
    EXPECT_DOUBLE_EQ(stopped->session.gx_energy_kwh(), read.session.gx_energy_kwh());
    (void)stop_save->save(100ms);
    seed.gx_stop_view = persistence::take_gx_stop_view(file);
    advance(5s);  // the supervisor's pause
    return read;
  };
  const auto expect_kept = [&](EvcsStatus status, double power_w, double session_kwh) {
    ASSERT_TRUE(seed.gx_stop_view);
    EXPECT_EQ(seed.gx_stop_view->status, to_number(status));
    EXPECT_EQ(seed.gx_stop_view->ac_power, power_w);
    EXPECT_NEAR(seed.gx_stop_view->session_energy_kwh, session_kwh, 1e-9);
  };

  // Charging.
  reading(2, 10.0);
  one_run([&] {
    charger->telemetry.energy_kwh = 10.4;
    advance(poll);
  });
  expect_kept(EvcsStatus::Charging, 6900.0, 0.4);

  // Still charging at the first reading, then the vehicle leaves.
  const auto left = one_run([&] {
    charger->telemetry.energy_kwh = 10.6;
    advance(poll);
    EXPECT_NEAR(built->endpoints.snapshots.borrow()->session.gx_energy_kwh(), 0.6, 1e-9);
    reading(0, 10.6);
    advance(poll);
    advance(poll);
  });
  ASSERT_EQ(left.status, EvcsStatus::Disconnected);
  expect_kept(EvcsStatus::Disconnected, 0.0, 0.0);

  // The charger stays silent: the GX reads the kept view, and the stop
  // keeps it as it was.
  const auto kept = *seed.gx_stop_view;
  silent();
  const auto unanswered = one_run([&] { advance(30s); });
  EXPECT_TRUE(unanswered.evcs.held_view);
  EXPECT_EQ(unanswered.status, EvcsStatus::Disconnected);
  EXPECT_EQ(seed.gx_stop_view, kept);

  // Charging again.
  reading(2, 11.0);
  one_run([&] {
    charger->telemetry.energy_kwh = 11.3;
    advance(poll);
  });
  expect_kept(EvcsStatus::Charging, 6900.0, 0.3);

  // Its session goes on across the next restart.
  reading(2, 11.3);
  one_run([&] {
    charger->telemetry.energy_kwh = 11.5;
    advance(poll);
    EXPECT_NEAR(built->endpoints.snapshots.borrow()->session.gx_energy_kwh(), 0.5, 1e-9);
  });
  expect_kept(EvcsStatus::Charging, 6900.0, 0.5);

  // Silent past the hold's limit, with no poll due (as when a read waits
  // for a silent cloud): the hold ends at its limit, and the stop keeps
  // nothing, the GX having read no view since.
  config.poll_interval_ms = 90'000;
  silent();
  one_run([&] {
    advance(59s);
    EXPECT_TRUE(built->endpoints.snapshots.borrow()->evcs.held_view);
    advance(1s);
    EXPECT_FALSE(built->endpoints.snapshots.borrow()->evcs.held_view);
  });
  EXPECT_FALSE(seed.gx_stop_view);
}

// An update's stop that is called off (the new program would not start)
// holds the GX's view no longer, and the next update's stop keeps what the
// GX reads then.
TEST_F(MainLoopTest, AnUpdateStopAfterOneCalledOffKeepsItsOwnView) {
  testing::TempDir dir;
  charging_in(dir);
  auto stop_save = std::make_shared<persistence::StopSave>(clock);
  build();
  state()->stop_save = stop_save;
  stop_save->attach_session_end([&](std::chrono::milliseconds) {
    hold_gx_view_for_stop(*state(), /*update=*/true);
    publish_driver_snapshot(*state());
  });
  start();
  const auto file = persistence::gx_stop_view_path(config.persistence_path);
  (void)stop_save->save(100ms);
  EXPECT_TRUE(built->endpoints.snapshots.borrow()->evcs.held_view);
  ASSERT_TRUE(persistence::take_gx_stop_view(file));
  stop_save->reopen();

  charger->set_fresh_telemetry(0, 24h);
  charger->telemetry.power_w = 0.0;
  advance(std::chrono::milliseconds(config.poll_interval_ms));
  auto after = built->endpoints.snapshots.borrow();
  EXPECT_FALSE(after->evcs.held_view);
  EXPECT_EQ(after->status, EvcsStatus::Disconnected);

  (void)stop_save->save(100ms);
  auto held = built->endpoints.snapshots.borrow();
  EXPECT_TRUE(held->evcs.held_view);
  EXPECT_EQ(held->status, EvcsStatus::Disconnected);
  auto second = persistence::take_gx_stop_view(file);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, to_number(EvcsStatus::Disconnected));
  shut_down_and_tick();
  wait_until([&] { return task.is_finished(); });
  EXPECT_TRUE(result());
}

// Without a kept view (a start after a crash) nothing is held.
TEST_F(MainLoopTest, AStartWithoutAKeptViewAnswersFromNothingHeld) {
  seed.gx_stop_view.reset();
  build();
  auto s = built->endpoints.snapshots.borrow();
  EXPECT_FALSE(s->evcs.held_view);
  EXPECT_EQ(s->status, EvcsStatus::Disconnected);
  // A view of another charger is not taken up either.
  persistence::GxStopView other;
  other.charger = "another charger";
  other.kept_at = std::chrono::duration_cast<std::chrono::seconds>(clock->now_utc().time_since_epoch()).count();
  other.status = to_number(EvcsStatus::Charging);
  seed.gx_stop_view = other;
  build();
  EXPECT_FALSE(built->endpoints.snapshots.borrow()->evcs.held_view);
}

TEST_F(MainLoopTest, AFailedGxSettingsSaveStaysUnsavedAndIsRetriedAtTheFiveSecondSpacing) {
  store->error = AppError::io("disk full");
  start();
  send(command::SetMinCurrent{10.0f});
  advance(2s);  // applied and saved at once: the save fails
  EXPECT_EQ(store->saved.size(), 1u);
  EXPECT_TRUE(gx_settings_unsaved(*state()));
  EXPECT_EQ(logs.count({"WARN", "Failed to save the setting written by the GX: I/O error: disk full"}), 1u);
  advance(4s);  // 4 s after the save: not yet
  EXPECT_EQ(store->saved.size(), 1u);
  advance(2s);  // 6 s after it: offered again, fails again, within 600 s of the warning
  EXPECT_EQ(store->saved.size(), 2u);
  EXPECT_EQ(logs.count({"WARN", "Failed to save the setting written by the GX"}), 1u);
  EXPECT_EQ(logs.count({"DEBUG", "Failed to save the setting written by the GX: I/O error: disk full"}), 1u);

  store->error.reset();
  advance(6s);
  ASSERT_EQ(store->saved.size(), 3u);
  EXPECT_EQ(store->saved.back().controls.min_set_current, 10.0f);
  EXPECT_FALSE(gx_settings_unsaved(*state()));
  advance(20s);
  EXPECT_EQ(store->saved.size(), 3u);

  store->error = AppError::io("disk full");  // a new failure warns at once
  send(command::SetMinCurrent{12.0f});
  advance(2s);
  EXPECT_EQ(logs.count({"WARN", "Failed to save the setting written by the GX"}), 2u);
}

TEST_F(MainLoopTest, ShutdownUnderGxControlWritesZeroAmperesOnce) {
  seed.mode = persistence::ChargingMode::Auto;
  config.evcs.auto_mode_type = config::AutoModeType::GxControlled;
  start();
  send(command::TakeAutoControl{});
  advance(2s);
  ASSERT_TRUE(state()->external_control.active());
  charger->writes.clear();
  shut_down_and_tick();
  EXPECT_TRUE(result());
  ASSERT_EQ(charger->writes.size(), 1u);
  EXPECT_EQ(charger->writes[0].kind, Write::Kind::Enabled);
  EXPECT_FALSE(charger->writes[0].enabled);
  EXPECT_TRUE(charger->writes[0].sent);
}

TEST_F(MainLoopTest, AStoppedDriverDropsCommandsAndStopsPollingButStillShutsDown) {
  start();
  state()->stopped = true;
  const int reads = charger->telemetry_reads;
  send(command::SetCurrent{12.0f});
  advance(2s);
  advance(2s);
  EXPECT_EQ(state()->set_current, 6.0f);
  EXPECT_EQ(charger->telemetry_reads, reads);
  EXPECT_EQ(site->reads, reads);
  shut_down_and_tick();
  EXPECT_TRUE(result());
}

TEST_F(MainLoopTest, IdentityIsReadUntilKnownThenEveryThreeHundredthPollAndAfterTheLinkReturns) {
  start();
  EXPECT_EQ(charger->identity_reads, 1);
  EXPECT_TRUE(state()->identity_complete);
  advance(2s);
  EXPECT_EQ(charger->identity_reads, 1);

  state()->poll_count = 300;
  advance(2s);
  EXPECT_EQ(charger->identity_reads, 2);
  advance(2s);  // poll 301
  EXPECT_EQ(charger->identity_reads, 2);

  charger->link = ports::LinkHealth::Unhealthy;
  advance(2s);  // no read on an unhealthy link
  EXPECT_EQ(charger->identity_reads, 2);
  charger->link = ports::LinkHealth::Healthy;
  advance(2s);  // the link returned
  EXPECT_EQ(charger->identity_reads, 3);
}

TEST_F(MainLoopTest, ANewPollIntervalStartsOnePeriodAfterItIsSeen) {
  start();
  state()->config.poll_interval_ms = 5000;
  advance(2s);  // this turn still runs on the old period, then switches
  EXPECT_EQ(charger->telemetry_reads, 2);
  advance(4999ms);
  EXPECT_EQ(charger->telemetry_reads, 2);
  advance(1ms);
  EXPECT_EQ(charger->telemetry_reads, 3);
  advance(5s);
  EXPECT_EQ(charger->telemetry_reads, 4);
}

TEST_F(MainLoopTest, ARefusedConfigurationRunsWithoutChargerUntilTheSettingsChange) {
  factory->error = AppError::config("Peblar REST is retired. Complete the Modbus migration in Settings.");
  start();
  EXPECT_EQ(logs.count({"WARN", "Charger adapter unavailable", "until the charger settings change",
                        "Peblar REST is retired"}),
            1u);
  EXPECT_EQ(built->endpoints.states.borrow()->kind, DriverState::Kind::Running);
  EXPECT_EQ(built->endpoints.snapshots.borrow()->charger_unavailable,
            "Configuration error: Peblar REST is retired. Complete the Modbus migration in Settings.");
  advance(10min);
  EXPECT_EQ(factory->builds, 1);
  EXPECT_EQ(charger->telemetry_reads, 0);
  EXPECT_EQ(site->reads, 301);  // the loop keeps turning

  factory->error.reset();
  state()->config.charger_integration = config::integration::Dummy{};
  advance(2s);
  EXPECT_EQ(factory->builds, 2);
  EXPECT_TRUE(state()->adapter);
  EXPECT_FALSE(built->endpoints.snapshots.borrow()->charger_unavailable);
  EXPECT_EQ(charger->telemetry_reads, 1);
}

TEST_F(MainLoopTest, AnUnreachableChargerIsRetriedWithBackOff) {
  factory->error = AppError::io("Connection refused (os error 111)");
  start();
  EXPECT_EQ(logs.count({"WARN", "retries in 5 s", "Connection refused"}), 1u);
  advance(4s);
  EXPECT_EQ(factory->builds, 1);
  advance(2s);
  EXPECT_EQ(factory->builds, 2);
  EXPECT_EQ(logs.count({"DEBUG", "retries in 10 s"}), 1u);
  advance(10s);
  EXPECT_EQ(factory->builds, 3);
  factory->error.reset();
  advance(20s);
  EXPECT_EQ(factory->builds, 4);
  EXPECT_TRUE(state()->adapter);
  EXPECT_GT(charger->telemetry_reads, 0);
}

TEST_F(MainLoopTest, AChangeWhileTheChargerIsReadDropsThatPoll) {
  seed.start_stop = true;
  start();
  const auto polls = state()->poll_count;
  const auto writes = charger->writes.size();
  charger->on_read_telemetry = [this] {
    auto rt = state();
    rt->set_current = 14.0f;
    increment_revision(*rt);
  };
  advance(2s);
  EXPECT_EQ(state()->poll_count, polls);
  EXPECT_EQ(charger->writes.size(), writes);
  charger->on_read_telemetry = nullptr;
  advance(2s);
  EXPECT_EQ(state()->poll_count, polls + 1);
  EXPECT_EQ(charger->sent_currents().back(), 14.0f);
}

TEST_F(MainLoopTest, GxWrittenSettingsAreSavedOnTheFirstTickFiveSecondsAfterTheLastSave) {
  start();
  {
    auto rt = state();
    mark_gx_setting_changed(*rt);  // the first change is offered at once
  }
  run(run_saves(saves));  // and written once the lock is let go
  EXPECT_EQ(store->saved.size(), 1u);
  advance(1s);
  {
    auto rt = state();
    mark_gx_setting_changed(*rt);
  }
  EXPECT_EQ(store->saved.size(), 1u);
  advance(1s);  // tick at 2 s
  advance(2s);  // tick at 4 s
  EXPECT_EQ(store->saved.size(), 1u);
  advance(2s);  // tick at 6 s
  EXPECT_EQ(store->saved.size(), 2u);

  store->error = AppError::io("Read-only file system (os error 30)");
  {
    auto rt = state();
    rt->gx_settings_saved_at.reset();
    mark_gx_setting_changed(*rt);
  }
  run(run_saves(saves));
  EXPECT_EQ(
      logs.count({"WARN", "Failed to save the setting written by the GX: I/O error: Read-only file system"}),
      1u);
  advance(10s);  // kept unsaved and offered again at the spacing
  EXPECT_EQ(store->saved.size(), 4u);
}

// A GX-written setting is saved after the lock is let go; a web save that
// took the lock meanwhile wrote a newer configuration first. The older copy
// must not land last.
TEST_F(MainLoopTest, AnOlderGxSaveNeverOverwritesANewerConfiguration) {
  start();
  {
    auto rt = state();
    rt->config.poll_interval_ms = 1001;
    mark_gx_setting_changed(*rt);  // offered with 1001, not yet written
  }
  {
    // The web save: a ticket and the write under the lock.
    auto rt = state();
    rt->config.poll_interval_ms = 2002;
    const auto ticket = rt->saves->config_order.ticket();
    ASSERT_TRUE(rt->saves->config_order.write(ticket, [&] { return store->save(rt->config); }));
  }
  run(run_saves(saves));
  ASSERT_EQ(store->saved.size(), 1u);
  EXPECT_EQ(store->saved.back().poll_interval_ms, 2002u);
  // The skipped save counts as saved: nothing is left to offer again.
  EXPECT_FALSE(gx_settings_unsaved(*state()));

  // In the other order both are written, the newest last.
  {
    auto rt = state();
    rt->config.poll_interval_ms = 3003;
    const auto ticket = rt->saves->config_order.ticket();
    ASSERT_TRUE(rt->saves->config_order.write(ticket, [&] { return store->save(rt->config); }));
    rt->gx_settings_saved_at.reset();
    rt->config.poll_interval_ms = 4004;
    mark_gx_setting_changed(*rt);
  }
  run(run_saves(saves));
  ASSERT_EQ(store->saved.size(), 3u);
  EXPECT_EQ(store->saved.back().poll_interval_ms, 4004u);
}

// Saving "config.yaml" hashes and syncs: it runs on the blocking pool, and
// the driver lock is free meanwhile.
TEST_F(MainLoopTest, AGxWrittenSettingIsSavedOnTheBlockingPoolWithoutTheDriverLock) {
  start();
  std::optional<std::thread::id> saver;
  bool lock_free = false;
  store->during_save = [&] {
    saver = std::this_thread::get_id();
    lock_free = built->handle->try_lock().has_value();
  };
  {
    auto rt = state();
    mark_gx_setting_changed(*rt);
  }
  advance(2s);
  wait_until([&] { return store->saved.size() == 1; });
  ASSERT_TRUE(saver);
  EXPECT_NE(*saver, std::this_thread::get_id());
  EXPECT_TRUE(lock_free);
}

TEST_F(MainLoopTest, ASinglePhaseOnlyInstallationStartsWithOneStopWrite) {
  config.controls.single_phase_only = true;
  seed.start_stop = true;
  seed.set_current = 10.0f;
  start();
  auto sent = charger->sent_writes();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].kind, Write::Kind::Enabled);
  EXPECT_FALSE(sent[0].enabled);
  EXPECT_TRUE(state()->single_phase.stop_written);
  EXPECT_TRUE(state()->start_stop);               // kept as it was
  EXPECT_TRUE(charger->sent_currents().empty());  // no verified single phase: nothing positive
}

boost::asio::awaitable<void> stop_after(std::shared_ptr<testing::FakeClock> clock, ports::Duration d) {
  co_await clock->sleep(d);
}

// A stop counts against the time the GX waits for the station: the notice
// wakes the loop between its ticks, and a loop that cannot stop (a charger
// write hanging under the lock) is given up after the limit.
TEST_F(MainLoopTest, RunDriverUntilShutsDownAtOnceWhenStoppedAndGivesUpAfterTheLimit) {
  build();
  auto done = runtime::spawn(io.get_executor(), run_driver_until(built->handle, built->endpoints.shutdown,
                                                                 stop_after(clock, 7s), clock, 2s));
  testing::drain(io);
  advance(6s);
  EXPECT_FALSE(done.is_finished());
  const auto reads = charger->telemetry_reads;
  advance(1s);  // the stop, between two ticks
  ASSERT_TRUE(done.is_finished());
  EXPECT_EQ(charger->telemetry_reads, reads);  // no further poll
  auto r = testing::run_sync(io, done.join());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(logs.count({"Driver shutdown complete"}), 1u);

  built.reset();
  build();
  auto stuck = runtime::spawn(io.get_executor(), run_driver_until(built->handle, built->endpoints.shutdown,
                                                                  stop_after(clock, 7s), clock, 2s));
  testing::drain(io);
  {
    auto held = state();  // as a charger write that hangs would hold it
    advance(7s);
    advance(1999ms);
    EXPECT_FALSE(stuck.is_finished());
    advance(1ms);
    ASSERT_TRUE(stuck.is_finished());
  }
  auto given_up = testing::run_sync(io, stuck.join());
  ASSERT_TRUE(given_up);
  ASSERT_FALSE(*given_up);
  EXPECT_EQ(given_up->error().kind(), AppError::Kind::Timeout);
}

// The run, cut short by a check that ends first, as the start-up password
// check does; gives how many hold the driver's state right after.
boost::asio::awaitable<long> holders_after_cut(DriverHandle handle, ShutdownSender shutdown,
                                               std::shared_ptr<testing::FakeClock> clock) {
  auto r = co_await runtime::timeout(stop_after(clock, 3s),
                                     run_driver_until(handle, std::move(shutdown), stop_after(clock, 1h), clock, 2s));
  EXPECT_FALSE(r);
  co_return handle.use_count();
}

// A run cancelled from outside ends only once the driver has stopped: the
// caller goes on (to first-run setup) with no driver still at work.
TEST_F(MainLoopTest, RunDriverUntilCutShortEndsOnlyOnceTheDriverStopped) {
  build();
  const long alone = built->handle.use_count();
  auto cut = runtime::spawn(io.get_executor(), holders_after_cut(built->handle, built->endpoints.shutdown, clock));
  testing::drain(io);
  advance(3s);
  ASSERT_TRUE(cut.is_finished());
  auto holders = testing::run_sync(io, cut.join());
  ASSERT_TRUE(holders);
  EXPECT_EQ(*holders, alone + 1);  // the test's and the run's own copy: the driver's is gone
}

}  // namespace
}  // namespace corvane::driver::test
