// The GX-facing producer start: the exclusive choice, the hold-back, the
// Modbus listener binding, the shared service slot and the loopback test.

#include "app/producers.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "driver/snapshot.hpp"
#include "support/async.hpp"
#include "support/log_recorder.hpp"

namespace corvane::app {
namespace {

// Runs the coroutines that start and stop the GX producers to completion on a context owned by the
// fixture, then judges them by what they leave in the shared services, in the log and on real
// loopback sockets. A stub stands in for the D-Bus command; it counts its calls and fails every
// one, so the count shows whether the device list was touched. Restarts within one test share the
// same services, so a later one meets the producer, hold-back flag or plan left by an earlier
// step. The plain tests around the fixture check the exclusive choice, the loopback check and the
// identity slot without a context.
TEST(ExclusiveProducers, BothEnabledIsRefusedOnce) {
  testing::LogRecorder log;
  EXPECT_EQ(check_exclusive_producers(false, false), 0);
  EXPECT_EQ(check_exclusive_producers(true, false), 1);
  EXPECT_EQ(check_exclusive_producers(false, true), 2);
  EXPECT_EQ(log.count({"ERROR"}), 0u);
  // Both flags give 255, not 1 + 2 = 3, so the result is not a bit sum of the single answers.
  EXPECT_EQ(check_exclusive_producers(true, true), 255);
  EXPECT_EQ(log.count({"ERROR", "Refusing to start mutually exclusive Modbus EVCS and MQTT/VREG producers"}),
            1u);
}

TEST(LoopbackHost, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {" LocalHost ", true},
      {"localhost", true},
      {"[::1]", true},
      {"[[::1]]", true},
      {"::1", true},
      {"127.0.0.1", true},
      {"127.255.3.9", true},
      {"::ffff:127.0.0.1", false},
      {"127.0.0.1:80", false},
      {"localhost.", false},
      {"", false},
      {"10.0.0.1", false},
      {"127.0.0.01", false},
      {"0:0:0:0:0:0:0:1", true},
      {"example.org", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

// Port 0 lets the system pick a port. The acceptor closes on return, so the code under test can
// bind the number itself.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class ProducerStart : public ::testing::Test {
 protected:
  ProducerStart() : snapshot_tx(driver::DriverSnapshot{}) {
    services->dbus =
        [this](std::vector<std::string>) -> boost::asio::awaitable<Result<ChildOutcome, SpawnError>> {
      ++dbus_calls;
      co_return Err(SpawnError{true, "not found"});
    };
  }
  ~ProducerStart() override {
    // Stop what was started before the context goes.
    auto tasks = services->producer_lock.try_lock();
    if (tasks) {
      // Abort before dropping the handles, so that the drain below can run the cancelled work to
      // its end while the members it refers to still exist.
      if ((*tasks)->producer) (*tasks)->producer->abort();
      if ((*tasks)->vehicle_observer) (*tasks)->vehicle_observer->abort();
      (*tasks)->producer.reset();
      (*tasks)->vehicle_observer.reset();
    }
    testing::drain(ctx);
  }

  bool restart(const config::Config& next) {
    DriverHandles handles{snapshot_tx.subscribe(), runtime::broadcast::Sender<std::string>(16), {}};
    return testing::run_sync(ctx, restart_gx_producers(services, nullptr, next, handles));
  }
  // Also false while the lock is held elsewhere, so ask only after a restart or stop has returned.
  bool producer_running() {
    auto tasks = services->producer_lock.try_lock();
    return tasks && (*tasks)->producer && !(*tasks)->producer->is_finished();
  }

  // Declared first and so destroyed last: the services and channels below go while their context
  // still exists.
  boost::asio::io_context ctx;
  runtime::watch::Sender<driver::DriverSnapshot> snapshot_tx;
  RuntimeServicesHandle services = make_runtime_services(true, false);
  int dbus_calls = 0;
  testing::LogRecorder log;
};

config::Config modbus_on(std::string host, std::uint16_t port) {
  auto c = config::Config::default_config();
  c.modbus_server.enabled = true;
  c.modbus_server.host = std::move(host);
  c.modbus_server.port = port;
  return c;
}

TEST_F(ProducerStart, HeldBackStartsNothingAndTouchesNothing) {
  services->gx_services_held_back = true;
  // Holding back counts as success: the restart returns true without a producer.
  EXPECT_TRUE(restart(modbus_on("127.0.0.1", free_port())));
  EXPECT_FALSE(producer_running());
  EXPECT_EQ(dbus_calls, 0);
}

TEST_F(ProducerStart, ModbusBindsStartsTheServerAndRegisters) {
  const auto port = free_port();
  // The stub fails the D-Bus call, yet the restart succeeds: a Modbus producer does not depend on
  // its registration.
  EXPECT_TRUE(restart(modbus_on("127.0.0.1", port)));
  EXPECT_TRUE(producer_running());
  EXPECT_EQ(dbus_calls, 1);  // the device-list read
  // The listener holds the port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io);
  boost::system::error_code ec;
  // Opened and bound by hand, because the acceptor's endpoint constructor would throw on a taken
  // port instead of filling ec.
  probe.open(boost::asio::ip::tcp::v4());
  probe.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
}

TEST_F(ProducerStart, BindFailureLeavesNoProducerAndTheListUntouched) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(restart(modbus_on("127.0.0.1", free_port())));
  ASSERT_TRUE(producer_running());
  // Forget the call of the first start, so that the count covers the failing restart alone.
  dbus_calls = 0;

  EXPECT_FALSE(restart(modbus_on("127.0.0.1", busy.local_endpoint().port())));
  // The old producer is already gone when the bind fails, and this function does not bring it
  // back; apply_runtime_settings restores it for its callers.
  EXPECT_FALSE(producer_running());
  EXPECT_EQ(dbus_calls, 0);
  EXPECT_EQ(log.count({"ERROR", "Cannot bind Modbus TCP server; GX registration unchanged"}), 1u);

  // The .invalid domain is reserved and never resolves, so this fails before there is an address
  // to bind.
  EXPECT_FALSE(restart(modbus_on("no-such-host.invalid", 1502)));
  EXPECT_EQ(log.count({"could not resolve to any address"}), 1u);
}

TEST_F(ProducerStart, BothProducersAreRefusedAndTheOldOneKeepsRunning) {
  EXPECT_TRUE(restart(modbus_on("127.0.0.1", free_port())));
  auto both = modbus_on("127.0.0.1", free_port());
  both.victron_mqtt.enabled = true;
  // Unlike a bind failure, this refusal comes before the running producer is stopped.
  EXPECT_FALSE(restart(both));
  EXPECT_TRUE(producer_running());
}

TEST_F(ProducerStart, KindNoneStopsTheProducerAndClearsTheVehicleCell) {
  services->vehicle->publish(
      vehicle::VehicleSnapshot{vehicle::VehicleStatus::Matched, 1, vehicle::VehicleData{.soc = 50.0}});
  EXPECT_TRUE(restart(modbus_on("127.0.0.1", free_port())));
  // The default configuration enables neither producer, which is a successful stop and not an
  // error.
  EXPECT_TRUE(restart(config::Config::default_config()));
  EXPECT_FALSE(producer_running());
  EXPECT_EQ(services->vehicle->current()->status, vehicle::VehicleStatus::Disabled);
}

TEST_F(ProducerStart, StoppingHoldsBackFromThenOnAndFreesThePort) {
  const auto port = free_port();
  ASSERT_TRUE(restart(modbus_on("127.0.0.1", port)));
  ASSERT_TRUE(producer_running());

  testing::run_sync(ctx, stop_gx_producers(services));
  EXPECT_FALSE(producer_running());
  EXPECT_TRUE(services->gx_services_held_back);
  // A later restart (settings applied) starts nothing while held back.
  EXPECT_TRUE(restart(modbus_on("127.0.0.1", port)));
  EXPECT_FALSE(producer_running());
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(boost::asio::ip::tcp::v4());
  probe.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  // The held-back restart above used this same port, so a successful bind shows both that the stop
  // released it and that the restart did not take it again.
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(ProducerStart, MqttWaitsForVerifiedRemovalOnlyWhenRegistering) {
  auto mqtt = config::Config::default_config();
  mqtt.victron_mqtt.enabled = true;
  // The same D-Bus failure that a Modbus start tolerates blocks MQTT while registration is on.
  EXPECT_FALSE(restart(mqtt));  // dbus-send missing: removal not verified
  EXPECT_FALSE(producer_running());

  services->register_in_gx_device_list = false;
  EXPECT_TRUE(restart(mqtt));
  EXPECT_TRUE(producer_running());
  // Unavailable, not the Disabled that remains when no producer is configured.
  EXPECT_EQ(services->vehicle->current()->status, vehicle::VehicleStatus::Unavailable);
}

TEST_F(ProducerStart, AManagedModbusPlanFillsTheSlotAndChecksTheBackend) {
  auto config = modbus_on("0.0.0.0", free_port());
  // The plan is made from the configuration that is then started, so the first restart matches its
  // backend.
  auto plan = gx_management::ControlPanelPlan::for_backend("/data/corvane", config, true, false);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->enabled);
  services->control_panel_plan = std::move(plan);
  EXPECT_TRUE(restart(config));
  EXPECT_TRUE(producer_running());

  auto moved = config;
  moved.web.port = 9443;  // another identity for the Control Panel
  EXPECT_FALSE(restart(moved));
  EXPECT_EQ(log.count({"ERROR", "Managed GX Control Panel requires its original local backend and identity"}),
            1u);
  // The backend check also comes before the stop, so the earlier producer survives the refusal.
  EXPECT_TRUE(producer_running());
}

TEST(ServiceSlot, AFinishedProducerAnswersNone) {
  struct Fixed final : ProducerIdentitySource {
    std::optional<ProducerIdentity> identity() const override {
      return ProducerIdentity{"S1", "N", 0x122FF, 0xC024};
    }
  };
  auto slot = std::make_shared<SharedServiceSlot>();
  // Made while the slot is still empty: the query looks into the slot at each call, so it finds a
  // handle set later.
  auto query = SharedServiceSlot::query_fn(slot);
  EXPECT_FALSE(query());
  bool finished = false;
  auto handle = std::make_shared<ProducerHandle>();
  handle->source = std::make_shared<Fixed>();
  handle->finished = [&] { return finished; };
  slot->set(handle);
  ASSERT_TRUE(query());
  EXPECT_EQ(query()->serial, "S1");
  // The handle stays in the slot; only its finished answer changes, and that alone hides the
  // identity.
  finished = true;
  EXPECT_FALSE(query());
}

}  // namespace
}  // namespace corvane::app
