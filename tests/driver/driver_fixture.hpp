// A driver over fakes: the fake charger built by a fake factory, the fake
// clock, a fake site provider and a recording configuration store, with the
// log recorded. Tests reach the state through the handle's lock, the way
// every other holder does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "driver/construction.hpp"
#include "driver/runtime.hpp"
#include "driver/runtime_poll/session.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_charger.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_site_provider.hpp"
#include "support/log_recorder.hpp"

namespace corvane::driver::test {

class FakeFactory final : public AdapterFactoryPort {
 public:
  std::shared_ptr<testing::FakeCharger> charger;
  std::optional<AppError> error;
  ports::ChargerCapabilities caps = testing::open_capabilities();
  int builds = 0;

  ports::ChargerCapabilities capabilities_for(const config::Config&) const override { return caps; }
  AppResult<ports::SharedChargerPort> build(const config::Config&,
                                            std::shared_ptr<const ports::Clock>) override {
    ++builds;
    if (error) return Err(*error);
    return ports::SharedChargerPort(charger);
  }
};

class RecordingConfigStore final : public ConfigStore {
 public:
  std::vector<config::Config> saved;
  std::optional<AppError> error;
  std::function<void()> during_save;  // runs inside save, on the saving thread

  AppResult<void> save(const config::Config& config) override {
    if (during_save) during_save();
    saved.push_back(config);
    if (error) return Err(*error);
    return {};
  }
};

// Counts the restarts the driver asks for.
class RecordingRestartPort final : public RestartPort {
 public:
  int calls = 0;
  void restart_process() override { ++calls; }
};

class DriverTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<testing::FakeCharger> charger = std::make_shared<testing::FakeCharger>(clock);
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<testing::FakeSiteProvider> site = std::make_shared<testing::FakeSiteProvider>();
  std::shared_ptr<RecordingConfigStore> store = std::make_shared<RecordingConfigStore>();
  std::shared_ptr<RecordingRestartPort> restart_port;  // none unless a test sets one
  testing::LogRecorder logs;
  config::Config config;
  DriverSeed seed;
  std::optional<BuiltDriver> built;
  std::optional<runtime::broadcast::Receiver<persistence::DriverEvent>> events;
  runtime::BlockingPool* blocking_pool = nullptr;  // none: the process-wide pool
  std::shared_ptr<DriverSaves> saves;              // the driver's, once built

  DriverTest() { factory->charger = charger; }

  // Builds the driver from `config` and `seed`.
  void build() {
    DriverPorts ports;
    ports.clock = clock;
    ports.timer = clock;
    ports.adapter_factory = factory;
    ports.config_store = store;
    ports.site_provider = site;
    ports.blocking_pool = blocking_pool;
    ports.restart_port = restart_port;
    built.emplace(make_driver(config, seed, std::move(ports)));
    events.emplace(built->endpoints.events.subscribe());
    saves = state()->saves;
  }

  // The state, locked (the main loop must not hold the lock).
  runtime::MutexLock<DriverRuntime> state() {
    auto lock = built->handle->try_lock();
    EXPECT_TRUE(lock.has_value()) << "the driver lock is held";
    return std::move(*lock);
  }

  // Builds the driver with the fake charger installed, as after start-up.
  DriverRuntime& installed() {
    build();
    lock_.emplace(state());
    (*lock_)->adapter = charger;
    return **lock_;
  }

  void run(boost::asio::awaitable<void> op) { testing::run_sync(io, std::move(op)); }

  // Lets the saves in progress end.
  void settle_saves() {
    wait_until([&] { return !saves->busy(); });
  }

  // Runs the io_context until `done` holds (saves end on other threads);
  // fails after 10 s.
  template <class Pred>
  void wait_until(Pred done) {
    if (!testing::run_until(io, done, std::chrono::seconds(10))) ADD_FAILURE() << "waited 10 s in vain";
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return testing::run_sync(io, std::move(op));
  }

  // Every event sent since the last call.
  std::vector<persistence::DriverEvent> take_events() {
    std::vector<persistence::DriverEvent> out;
    for (;;) {
      auto e = events->try_recv();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }

  void send(DriverCommand c) { ASSERT_TRUE(built->endpoints.commands.send(std::move(c))); }

  // A reading whose groups are all fresh for 30 s.
  ports::ChargerTelemetry charger_reading(std::optional<std::uint32_t> status, double kwh, double power_w = 0.0) {
    ports::ChargerTelemetry t;
    const auto until = clock->now_monotonic() + std::chrono::seconds(30);
    for (auto& v : t.validity) v = until;
    t.status_code = status;
    t.energy_kwh = kwh;
    t.power_w = power_w;
    return t;
  }
  // Accounts one poll of `t` to the charging session, as the poll cycle does.
  void account(DriverRuntime& rt, std::uint32_t evcs_status, const ports::ChargerTelemetry& t, float current) {
    PollDurations durations;
    run(account_charging_session(rt, evcs_status_from_number(evcs_status), t, current, std::move(durations)));
  }

  std::optional<runtime::MutexLock<DriverRuntime>> lock_;
};

// A phase write the charger took and read back as `phases`.
inline ports::PhaseWriteReport verified_report(std::uint8_t phases) {
  ports::PhaseWriteReport r;
  r.write_succeeded = true;
  r.switch_applied = true;
  r.verified = true;
  r.reported_phases = phases;
  return r;
}

// A phase write the charger took, but read back as `reported`.
inline ports::PhaseWriteReport readback_report(std::uint8_t reported) {
  ports::PhaseWriteReport r;
  r.write_succeeded = true;
  r.switch_applied = true;
  r.reported_phases = reported;
  return r;
}

}  // namespace corvane::driver::test
