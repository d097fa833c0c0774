// Applying changed settings at run time: the real driver with the demo
// charger, the EVCS Modbus producer on loopback and the GX simulator as the
// site reader's peer.

#include "app/runtime_settings.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "app/driver_build.hpp"
#include "driver/construction.hpp"
#include "driver/main_loop.hpp"
#include "driver/runtime.hpp"
#include "gx_sim/gx_simulator.hpp"
#include "modbus/client.hpp"
#include "modbus/io_helpers.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"
#include "victron_gx/client.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::uint16_t unused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class ApplySettings : public ::testing::Test {
 protected:
  ApplySettings() {
    config = config::Config::default_config();
    config.charger_integration = config::ChargerIntegration(config::integration::Dummy{});
    config.persistence_path = (dir / "state.json").string();
    config.modbus_server.enabled = true;
    config.modbus_server.host = "127.0.0.1";
    config.modbus_server.port = unused_port();
    services->register_in_gx_device_list = true;
    services->dbus = [this](std::vector<std::string>) -> asio::awaitable<Result<ChildOutcome, SpawnError>> {
      ++dbus_calls;
      co_return Err(SpawnError{true, "not found"});
    };
  }
  ~ApplySettings() override {
    lock_.reset();
    if (built) {
      auto rt = built->handle->try_lock();
      if (rt) {
        (*rt)->site_provider.reset();
        (*rt)->adapter.reset();
      }
    }
    if (auto tasks = services->producer_lock.try_lock()) {
      if ((*tasks)->producer) (*tasks)->producer->abort();
      if ((*tasks)->vehicle_observer) (*tasks)->vehicle_observer->abort();
      (*tasks)->producer.reset();
      (*tasks)->vehicle_observer.reset();
    }
    testing::settle(ctx);
  }

  // Builds the driver from `config` and starts it as the bootstrap does: the
  // site reader, the producer, the adapter.
  void start() {
    driver::DriverPorts ports;
    ports.clock = clock;
    ports.timer = clock;
    ports.adapter_factory = std::make_shared<AdapterFactoryBridge>(dir.path(), clock);
    built.emplace(driver::make_driver(config, driver::DriverSeed{}, std::move(ports)));
    events.emplace(built->endpoints.events.subscribe());
    handles.emplace(DriverHandles{built->endpoints.snapshots, built->endpoints.status_lines,
                                  built->endpoints.pending_commands});
    auto rt = *built->handle->try_lock();
    rt->site_provider = victron_gx::GxClient::spawn(config, clock, clock, ctx.get_executor());
    ASSERT_TRUE(testing::run_sync(ctx, restart_gx_producers(services, nullptr, config, *handles)));
    testing::run_sync(ctx, driver::install_charger_adapter(*rt));
    ASSERT_TRUE(rt->adapter);
    dbus_calls = 0;
  }

  driver::DriverRuntime& state() {
    if (!lock_) lock_.emplace(*built->handle->try_lock());
    return **lock_;
  }

  AppResult<std::vector<std::string>> apply(config::Config next) {
    RuntimeSettingsContext context{services, *handles, {}};
    return testing::run_sync(ctx, apply_runtime_settings(state(), std::move(next), context));
  }

  bool producer_running() {
    auto tasks = services->producer_lock.try_lock();
    return tasks && (*tasks)->producer && !(*tasks)->producer->is_finished();
  }

  // Whether a Modbus client connects to the producer on `port` and gets an
  // answer to a register read.
  bool serves_on(std::uint16_t port) {
    auto client = std::make_shared<modbus::ModbusClient>("127.0.0.1", port);
    auto read = [client]() -> asio::awaitable<bool> {
      if (auto connected = co_await client->connect(); !connected) co_return false;
      auto answer = co_await client->read_holding_registers(1, 5000, 1);
      // An exception reply is an answer too.
      co_return answer.has_value() || answer.error().to_string().find("xception") != std::string::npos;
    };
    auto pending = testing::start(ctx, read());
    EXPECT_TRUE(testing::run_until(ctx, [&] { return pending->done(); }));
    return pending->done() && *pending->value;
  }

  std::vector<persistence::DriverEvent> take_events() {
    std::vector<persistence::DriverEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }

  testing::TempDir dir;
  asio::io_context ctx;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  testing::LogRecorder log;
  config::Config config;
  RuntimeServicesHandle services = make_runtime_services(true, false);
  int dbus_calls = 0;
  std::optional<driver::BuiltDriver> built;
  std::optional<runtime::broadcast::Receiver<persistence::DriverEvent>> events;
  std::optional<DriverHandles> handles;
  std::optional<runtime::MutexLock<driver::DriverRuntime>> lock_;
};

TEST_F(ApplySettings, AnUnchangedConfigurationRestartsNothingAndPublishesTwice) {
  start();
  auto& rt = state();
  const auto adapter = rt.adapter;
  const auto publications = rt.snapshot_tx.version();
  rt.phase_verification = persistence::PhaseVerification{1, "binding"};

  auto result = apply(config);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(dbus_calls, 0);  // no producer restart: the device list is not touched
  EXPECT_TRUE(producer_running());
  EXPECT_EQ(rt.adapter, adapter);  // no rebuild
  EXPECT_TRUE(rt.phase_verification);
  EXPECT_EQ(rt.snapshot_tx.version(), publications + 2);
  EXPECT_EQ(rt.config, config);
  EXPECT_TRUE(take_events().empty());
}

// A web handler saves on its connection's thread: the applier runs the
// application on the worker pool, where the restarted producer then lives.
TEST_F(ApplySettings, TheApplierAppliesOnTheWorkerPool) {
  start();
  std::atomic<std::thread::id> registered_on{};
  services->dbus =
      [this, &registered_on](std::vector<std::string>) -> asio::awaitable<Result<ChildOutcome, SpawnError>> {
    registered_on = std::this_thread::get_id();
    ++dbus_calls;
    co_return Err(SpawnError{true, "not found"});
  };
  asio::io_context pool;
  auto guard = asio::make_work_guard(pool);
  std::thread worker([&pool] { pool.run(); });
  RuntimeSettingsApplier applier(RuntimeSettingsContext{services, *handles, {}, pool.get_executor()});
  auto next = config;
  next.modbus_server.port = unused_port();
  auto pending = testing::start(ctx, applier.apply(state(), next));
  ASSERT_TRUE(testing::run_until(
      ctx, [&] { return pending->done(); }, 30s));
  ASSERT_TRUE(*pending->value) << pending->value->error().to_string();
  EXPECT_EQ(registered_on.load(), worker.get_id()) << "the producer restarted on the worker pool";
  EXPECT_EQ(state().config.modbus_server.port, next.modbus_server.port);

  // The producer ends where it runs.
  asio::post(pool, [this] {
    if (auto tasks = services->producer_lock.try_lock()) {
      if ((*tasks)->producer) (*tasks)->producer->abort();
      if ((*tasks)->vehicle_observer) (*tasks)->vehicle_observer->abort();
      (*tasks)->producer.reset();
      (*tasks)->vehicle_observer.reset();
    }
  });
  guard.reset();
  worker.join();
}

TEST_F(ApplySettings, GxControlIsReleasedAndZeroWritten) {
  start();
  auto& rt = state();
  rt.mode = persistence::ChargingMode::Auto;
  rt.start_stop = true;
  rt.external_control.kind = driver::ExternalControl::Kind::Targeted;
  const auto revision = driver::current_revision(rt);
  ASSERT_TRUE(apply(config));
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_FALSE(rt.start_stop);
  EXPECT_GT(driver::current_revision(rt), revision);
  EXPECT_EQ(rt.applied_current, 0.0f);
  EXPECT_TRUE(rt.last_write_at);
}

// Settings that name another charger: the running session ends into the
// history, the old charger is let go of (nothing of the driver's decision
// written back to it, even under GX control) and a new adapter takes over.
// Settings that keep the charger keep the session.
TEST_F(ApplySettings, AnotherChargerEndsTheSessionAndLetsGoOfTheOldOne) {
  start();
  auto& rt = state();
  session::ChargingSession open;
  open.id = "6d3b4c1e-0f7a-4a8e-9d2b-5c6e7f8a9b0c";
  open.start_time = clock->now_utc();
  open.start_energy_kwh = 10.0;
  open.energy_delivered_kwh = 0.5;
  rt.current_session = open;
  rt.previous_energy_kwh = 10.5;

  auto kept = config;
  kept.poll_interval_ms += 100;
  ASSERT_TRUE(apply(kept));
  ASSERT_TRUE(rt.current_session);
  EXPECT_EQ(log.count({"own control"}), 0u);

  const auto old_adapter = rt.adapter;
  rt.mode = persistence::ChargingMode::Auto;
  rt.start_stop = true;
  rt.external_control.kind = driver::ExternalControl::Kind::Targeted;
  auto next = kept;
  next.modbus.port = 5020;  // another register map: another charger
  auto result = apply(next);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(rt.current_session);
  ASSERT_TRUE(rt.last_session);
  EXPECT_EQ(rt.last_session->id, open.id);
  EXPECT_EQ(rt.last_session->end_energy_kwh, 10.5);
  ASSERT_EQ(rt.session_history.sessions.size(), 1u);
  EXPECT_EQ(rt.session_history.sessions[0].id, open.id);
  EXPECT_EQ(log.count({"INFO", "Handed the charger back to its own control"}), 1u);
  EXPECT_FALSE(rt.external_control.active());
  EXPECT_FALSE(rt.last_write_at);  // nothing written back
  EXPECT_FALSE(rt.current_write_failures.failing());
  ASSERT_TRUE(rt.adapter);
  EXPECT_NE(rt.adapter, old_adapter);
}

TEST_F(ApplySettings, PersistencePathAloneNeedsARestart) {
  start();
  auto& rt = state();
  const auto adapter = rt.adapter;
  auto next = config;
  next.persistence_path = (dir / "elsewhere.json").string();
  auto result = apply(next);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::vector<std::string>{"persistence_path"});
  EXPECT_EQ(rt.adapter, adapter);
  EXPECT_EQ(dbus_calls, 0);
  EXPECT_EQ(rt.config.persistence_path, next.persistence_path);
}

TEST_F(ApplySettings, RefusalsComeBeforeAnyChange) {
  start();
  auto& rt = state();
  const auto publications = rt.snapshot_tx.version();
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    std::string field;
  };
  const Case cases[] = {
      {"demo to Alfen",
       [](auto& c) {
         c.charger_integration = config::ChargerIntegration(config::integration::Alfen{});
         c.modbus.ip = "127.0.0.1";
       },
       "charger_integration"},
      // Validation refuses a position above 1 before the applier would clamp it.
      {"position 2", [](auto& c) { c.position = 2; }, "position"},
      {"both producers",
       [](auto& c) {
         c.victron_mqtt.enabled = true;
         c.victron_mqtt.gx_services_held_back = false;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = config;
    next.controls.max_set_current = 20.0f;
    next.victron_mqtt.display_name = "changed";  // would reset the GX link
    rt.gx_link = driver::GxLink::Up;
    c.change(next);
    auto result = apply(next);
    ASSERT_FALSE(result);
    if (!c.field.empty()) {
      EXPECT_EQ(result.error().field(), c.field);
    }
    EXPECT_EQ(rt.config, config);
    EXPECT_EQ(rt.gx_link, driver::GxLink::Up);
    EXPECT_EQ(rt.snapshot_tx.version(), publications);
    EXPECT_EQ(dbus_calls, 0);
  }
  auto refused = apply([&] {
    auto c = config;
    c.charger_integration = config::ChargerIntegration(config::integration::Alfen{});
    return c;
  }());
  EXPECT_EQ(
      refused.error().to_string(),
      "Validation error: charger_integration - Save this adapter change and restart before applying it");

  rt.stopped = true;  // a restart is pending
  EXPECT_EQ(apply(config).error().field(), "charger_integration");
}

TEST_F(ApplySettings, MaxRetriesAloneRebuildsTheAdapterAndKeepsTheVerification) {
  start();
  auto& rt = state();
  const auto adapter = rt.adapter;
  rt.phase_verification = persistence::PhaseVerification{1, "binding"};
  rt.phase_support = driver::PhaseSupport::Proven;
  auto next = config;
  next.controls.max_retries = 3;
  ASSERT_TRUE(apply(next));
  EXPECT_NE(rt.adapter, adapter);
  ASSERT_TRUE(rt.adapter);
  EXPECT_TRUE(rt.phase_verification);
  EXPECT_EQ(rt.phase_support, driver::PhaseSupport::Proven);
  EXPECT_EQ(rt.config.controls.max_retries, 3u);
  EXPECT_EQ(dbus_calls, 0);
  EXPECT_EQ(log.count({"WARN", "Cleared saved phase-switch verification"}), 0u);
}

// An adapter rebuilt for the same charger takes over what was read until
// its first poll replaces it: a save does not show a charging car at 0 W.
// Another charger starts from nothing.
TEST_F(ApplySettings, ARebuildForTheSameChargerKeepsTheReadings) {
  start();
  auto& rt = state();
  ports::ChargerTelemetry reading;
  reading.status_code = 2;
  reading.power_w = 6900.0;
  reading.currents_a = {10.0, 10.0, 10.0};
  rt.telemetry = reading;
  rt.telemetry_validity.fill(clock->now_monotonic() + 10s);
  rt.link_health = ports::LinkHealth::Healthy;
  rt.identity.serial = "ACE0001";

  const auto adapter = rt.adapter;
  auto next = config;
  next.controls.max_retries = 3;
  ASSERT_TRUE(apply(next));
  EXPECT_NE(rt.adapter, adapter);
  ASSERT_TRUE(rt.telemetry);
  EXPECT_EQ(rt.telemetry->power_w, 6900.0);
  EXPECT_EQ(rt.telemetry_validity[0], clock->now_monotonic() + 10s);
  EXPECT_EQ(rt.link_health, ports::LinkHealth::Healthy);
  EXPECT_EQ(rt.identity.serial, "ACE0001");
  EXPECT_TRUE(built->endpoints.snapshots.borrow()->charger_telemetry.powers);

  next.modbus.port = 5020;  // another register map: another charger
  ASSERT_TRUE(apply(next));
  EXPECT_FALSE(rt.telemetry);
  EXPECT_EQ(rt.link_health, ports::LinkHealth::Unknown);
  EXPECT_FALSE(built->endpoints.snapshots.borrow()->charger_telemetry.powers);
}

// On a single-phase installation a save writes the current in force back
// rather than stopping the car; without a valid one-phase verification the
// write's own checks still hold it at 0 A.
TEST_F(ApplySettings, ASinglePhaseSaveWritesTheCurrentBack) {
  config.controls.single_phase_only = true;
  start();
  auto& rt = state();
  rt.applied_current = 10.0f;
  rt.single_phase.valid_until = clock->now_monotonic() + 10s;
  auto next = config;
  next.poll_interval_ms += 500;
  ASSERT_TRUE(apply(next));
  EXPECT_EQ(rt.applied_current, 10.0f);
  EXPECT_TRUE(rt.last_write_at);

  rt.single_phase.valid_until.reset();
  next.poll_interval_ms += 500;
  ASSERT_TRUE(apply(next));
  EXPECT_EQ(rt.applied_current, 0.0f);
}

TEST_F(ApplySettings, ABindFailureRestoresTheOldProducer) {
  start();
  auto& rt = state();
  const auto old_port = config.modbus_server.port;
  ASSERT_TRUE(serves_on(old_port));
  asio::io_context io;
  asio::ip::tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto next = config;
  next.modbus_server.port = busy.local_endpoint().port();
  next.controls.max_retries = 3;
  rt.gx_link = driver::GxLink::Up;
  next.victron_mqtt.display_name = "changed";

  auto result = apply(next);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().field(), "victron_mqtt.enabled");
  EXPECT_EQ(
      result.error().to_string(),
      "Validation error: victron_mqtt.enabled - Could not apply the Victron integration; check logs for "
      "registration or managed Control Panel requirements");
  EXPECT_EQ(log.count({"ERROR", "Cannot bind Modbus TCP server; GX registration unchanged"}), 1u);
  // The old configuration stays in force, and its producer serves again.
  EXPECT_EQ(rt.config, config);
  EXPECT_EQ(rt.gx_link, driver::GxLink::Unknown);  // the one change made before the refusal
  EXPECT_TRUE(producer_running());
  EXPECT_TRUE(serves_on(old_port));
}

TEST_F(ApplySettings, AChangedPortMovesTheProducer) {
  start();
  const auto old_port = config.modbus_server.port;
  auto next = config;
  next.modbus_server.port = unused_port();
  ASSERT_TRUE(apply(next));
  EXPECT_EQ(dbus_calls, 1);  // the device-list read of the restart
  EXPECT_TRUE(serves_on(next.modbus_server.port));
  EXPECT_FALSE(serves_on(old_port));
}

// The server's tracker takes the GX addresses the settings name when it is
// made: a changed one makes it anew, a changed GX port does not.
TEST_F(ApplySettings, AChangedGxAddressRebuildsTheServer) {
  start();
  auto next = config;
  next.victron_gx.enabled = true;
  next.victron_gx.ip = "127.0.0.7";
  ASSERT_TRUE(apply(next));
  EXPECT_EQ(dbus_calls, 1);  // the device-list read of the restart
  EXPECT_TRUE(serves_on(config.modbus_server.port));
  next.victron_gx.port = 1502;
  ASSERT_TRUE(apply(next));
  EXPECT_EQ(dbus_calls, 1);
}

TEST_F(ApplySettings, WithoutServicesNoProducerRestarts) {
  start();
  auto next = config;
  next.modbus_server.port = unused_port();
  RuntimeSettingsContext context{nullptr, *handles, {}};
  ASSERT_TRUE(testing::run_sync(ctx, apply_runtime_settings(state(), next, context)));
  EXPECT_EQ(state().config.modbus_server.port, next.modbus_server.port);
  EXPECT_TRUE(serves_on(config.modbus_server.port));
  EXPECT_EQ(dbus_calls, 0);
}

TEST_F(ApplySettings, TheSiteReaderFollowsTheGxUnitOnlyWhenItReadsModbus) {
  tools::GxSimulator sim;
  config.victron_gx.enabled = true;
  config.victron_gx.ip = "127.0.0.1";
  config.victron_gx.port = sim.port();
  start();
  auto& rt = state();
  ASSERT_TRUE(testing::run_until(ctx, [&] { return sim.open_connections() == 1; }));
  std::weak_ptr<driver::GxSiteProvider> old_reader = rt.site_provider;
  rt.site = driver::GxSiteSnapshot{};

  auto next = config;
  next.victron_gx.unit_id = 101;
  ASSERT_TRUE(apply(next));
  ASSERT_TRUE(rt.site_provider);
  EXPECT_FALSE(rt.site);  // the site reading starts over
  EXPECT_NE(rt.site_provider, old_reader.lock());
  EXPECT_TRUE(testing::run_until(ctx, [&] { return old_reader.expired(); }));
  // The new reader asks unit 101, which this GX does not know: it gets the
  // gateway exception and waits for its retry on the fake clock, so its
  // connection may already be closed again; the request is what shows.
  EXPECT_TRUE(testing::run_until(ctx, [&] {
    const auto requests = sim.requests();
    return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.unit == 101; });
  }));

  // Over MQTT the Modbus unit is not used: the reader stays.
  auto mqtt = next;
  mqtt.modbus_server.enabled = false;
  mqtt.victron_mqtt.enabled = true;
  mqtt.victron_mqtt.broker_port = unused_port();  // nobody listens there
  services->register_in_gx_device_list = false;
  ASSERT_TRUE(apply(mqtt));
  const auto mqtt_reader = rt.site_provider;
  ASSERT_TRUE(mqtt_reader);
  EXPECT_EQ(rt.gx_link, driver::GxLink::Unknown);
  auto unit = mqtt;
  unit.victron_gx.unit_id = 102;
  ASSERT_TRUE(apply(unit));
  EXPECT_EQ(rt.site_provider, mqtt_reader);

  // Held back: the reader is none.
  services->gx_services_held_back = true;
  auto off = unit;
  off.victron_mqtt.broker_host = "127.0.0.2";
  ASSERT_TRUE(apply(off));
  EXPECT_FALSE(rt.site_provider);
}

TEST_F(ApplySettings, LimitsAutostartAndPosition) {
  start();
  auto& rt = state();
  rt.set_current = 16.0f;
  rt.position = driver::Position::AcOutput;
  auto next = config;
  next.controls.max_set_current = 10.0f;
  next.defaults.station_max_current = 20.0f;
  next.controls.autostart = !config.controls.autostart;
  next.position = 1;
  ASSERT_TRUE(apply(next));
  EXPECT_EQ(rt.set_current, 10.0f);
  EXPECT_EQ(rt.max_current, 20.0f);
  EXPECT_EQ(rt.auto_start, next.controls.autostart);
  EXPECT_EQ(rt.position, driver::Position::AcInput);
  EXPECT_EQ(log.count({"INFO", "Position changed: 0 -> 1"}), 1u);
  bool position_event = false;
  for (const auto& e : take_events()) {
    if (const auto* p = std::get_if<persistence::event::Position>(&e)) position_event = p->position == 1;
  }
  EXPECT_TRUE(position_event);
}

TEST_F(ApplySettings, PhaseSettingsFromTheDriverState) {
  start();
  auto& rt = state();
  rt.desired_phases = 1;
  auto next = config;
  next.evcs.phase_switch.manual_phase_from_state = true;
  next.evcs.phase_switch.auto_phase_from_state = true;
  next.evcs.phase_switch.manual_mode_phase = config::PhaseMode::ThreePhase;
  next.evcs.phase_switch.auto_mode_phase = config::PhaseMode::ThreePhase;
  ASSERT_TRUE(apply(next));
  EXPECT_EQ(rt.config.evcs.phase_switch.manual_mode_phase, config::PhaseMode::SinglePhase);
  EXPECT_EQ(rt.config.evcs.phase_switch.auto_mode_phase, config::PhaseMode::SinglePhase);
  EXPECT_FALSE(rt.config.evcs.phase_switch.manual_phase_from_state);
  EXPECT_FALSE(rt.config.evcs.phase_switch.auto_phase_from_state);

  // Enabling the relays clears the verification.
  rt.phase_verification = persistence::PhaseVerification{1, "binding"};
  auto relays = rt.config;
  relays.evcs.phase_switch.multiple_relay_charging = true;
  relays.evcs.phase_switch.manual_mode_phase = config::PhaseMode::ThreePhase;
  ASSERT_TRUE(apply(relays));
  EXPECT_FALSE(rt.phase_verification);
  EXPECT_EQ(rt.desired_phases, 3);
  EXPECT_EQ(log.count({"WARN",
                       "Cleared saved phase-switch verification: charger connection, profile or phase "
                       "permissions changed"}),
            1u);
}

TEST_F(ApplySettings, TheHandleFormHoldsTheDriverLock) {
  start();
  RuntimeSettingsContext context{services, *handles, {}};
  auto pending = testing::start(ctx, apply_runtime_settings(built->handle, config, context));
  ASSERT_TRUE(testing::run_until(ctx, [&] { return pending->done(); }));
  EXPECT_TRUE(*pending->value);
  EXPECT_TRUE(built->handle->try_lock().has_value());  // let go afterwards
}

}  // namespace
}  // namespace corvane::app
