// The MQTT/VREG producer task on a fake clock against a scripted broker.
#include "victron_mqtt/producer.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../modbus/io_helpers.hpp"
#include "core/rfc3339.hpp"
#include "runtime/task.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "victron_mqtt/station_watch.hpp"
#include "vreg_broker.hpp"

namespace corvane::victron_mqtt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::VregBroker;

constexpr std::string_view kDevice = "corvane-test";
const std::string kHeartbeat{"\x00\x82\x00\x00", 4};

class ProducerTest : public ::testing::Test {
 protected:
  testing::LogRecorder log;
  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  VregBroker broker;
  std::optional<runtime::watch::Sender<driver::DriverSnapshot>> snapshots{std::in_place, fresh_snapshot()};
  std::shared_ptr<driver::PendingCommands> commands = std::make_shared<driver::PendingCommands>();
  std::optional<runtime::JoinHandle<void>> task;

  ~ProducerTest() override {
    if (task) task->abort();
    testing::settle(ctx, 20ms);
  }

  driver::DriverSnapshot fresh_snapshot() const {
    driver::DriverSnapshot s;
    s.driver_state = "Running";
    s.modbus_connected = true;
    s.status = driver::EvcsStatus::Charging;
    s.timestamp = core::format_rfc3339_with_offset(clock->now_utc(), 0s);
    return s;
  }

  config::Config config() const {
    auto c = config::Config::default_config();
    c.victron_mqtt.enabled = true;
    c.victron_mqtt.broker_host = "127.0.0.1";
    c.victron_mqtt.broker_port = broker.port();
    c.victron_mqtt.client_id = "corvane-test-producer";
    c.victron_mqtt.device_id = std::string(kDevice);
    c.victron_mqtt.management_ip = "127.0.0.1";
    return c;
  }

  void start(config::Config c) {
    task.emplace(runtime::spawn(
        ctx.get_executor(), run_vreg_transport(std::move(c), driver::CommandSender::pending_list(commands),
                                               snapshots->subscribe(), clock, clock)));
    ASSERT_TRUE(until([&] { return clock->sleepers() > 0; }));  // in its start wait
  }

  // Moves the fake time in steps, letting the sockets answer in between.
  void advance(ports::Duration d, ports::Duration step = 250ms) {
    while (d > ports::Duration::zero()) {
      const auto s = std::min(d, step);
      clock->advance(s);
      d -= s;
      testing::settle(ctx, 5ms);
    }
    testing::settle(ctx, 20ms);
  }

  bool until(std::function<bool()> done) { return testing::run_until(ctx, std::move(done), 5000ms); }

  // Whether a session has subscribed since the broker's record was cleared:
  // its CONNACK has been handled.
  bool subscribed() {
    const auto all = broker.packets();
    return std::any_of(all.begin(), all.end(), [](const auto& p) { return p.type == 8; });
  }

  std::vector<driver::DriverCommand> taken_commands() {
    std::lock_guard lk(commands->mu);
    std::vector<driver::DriverCommand> out(commands->items.begin(), commands->items.end());
    commands->items.clear();
    return out;
  }
  // The GX link states queued, in order (up: session prepared, down: ended).
  std::vector<driver::GxLink> link_states(const std::vector<driver::DriverCommand>& cmds) {
    std::vector<driver::GxLink> out;
    for (const auto& c : cmds)
      if (auto* l = std::get_if<driver::command::GxLinkState>(&c)) out.push_back(l->link);
    return out;
  }

  std::string topic(std::string_view dir, std::string_view verb) {
    return fmt::format("I/local/{}/evcharger/{}/{}", dir, kDevice, verb);
  }

  // The heartbeats published so far (notifications share their topic).
  std::size_t heartbeats() {
    std::size_t n = 0;
    for (const auto& p : broker.published(topic("in", "vregnotify"))) n += p.payload == kHeartbeat;
    return n;
  }

  // Starts the producer and waits for its first session to be prepared.
  void connect() {
    start(config());
    advance(16900ms);
    snapshots->send(fresh_snapshot());
    advance(100ms);
    ASSERT_TRUE(until([&] { return heartbeats() >= 1; }));
  }
};

TEST_F(ProducerTest, ConnAckPreparesTheSessionInOrderAfter17Seconds) {
  start(config());
  advance(16900ms);
  EXPECT_EQ(broker.connections(), 0);
  snapshots->send(fresh_snapshot());
  advance(100ms);
  ASSERT_TRUE(until([&] { return heartbeats() == 1; })) << ::testing::PrintToString(log.lines());

  // SUBSCRIBEs one per request topic at QoS 0 and one to the answers of
  // other stations on the device id, then the bootstrap heartbeat.
  std::vector<std::string> order;
  for (const auto& p : broker.packets()) {
    if (p.type == 8) {
      ASSERT_EQ(p.filters.size(), 1u);
      order.push_back("sub " + p.filters[0]);
    } else if (p.type == 3) {
      order.push_back("pub " + p.topic);
      EXPECT_EQ(p.payload, kHeartbeat);
      EXPECT_EQ(p.qos, 0);
      EXPECT_FALSE(p.correlation);
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"sub " + topic("out", "vregget"), "sub " + topic("out", "vregnotify"),
                                      "sub " + topic("out", "vregset"), "sub " + topic("in", "#"),
                                      "pub " + topic("in", "vregnotify")}));
  ASSERT_TRUE(until([&] { return !commands->items.empty(); }));
  EXPECT_EQ(link_states(taken_commands()), std::vector{driver::GxLink::Up});
  EXPECT_EQ(log.count({"WARN"}), 0u);
}

TEST_F(ProducerTest, HeartbeatEveryFourSecondsOnlyWhileTheStatusIsFresh) {
  connect();
  const auto beats = [&] { return heartbeats(); };
  EXPECT_EQ(beats(), 1u);
  snapshots->send(fresh_snapshot());
  advance(3900ms);
  EXPECT_EQ(beats(), 1u);
  advance(100ms);
  ASSERT_TRUE(until([&] { return beats() == 2; }));

  // Not running, not linked, or older than 15 s: no heartbeat.
  auto stopped = fresh_snapshot();
  stopped.driver_state = "Stopped";
  snapshots->send(stopped);
  advance(4s);
  EXPECT_EQ(beats(), 2u);
  auto unlinked = fresh_snapshot();
  unlinked.modbus_connected = false;
  snapshots->send(unlinked);
  advance(4s);
  EXPECT_EQ(beats(), 2u);
  // The view kept across a restart stands for the charger's until its
  // first reading.
  auto held = unlinked;
  held.modbus_connected.reset();
  held.evcs.held_view = true;
  snapshots->send(held);
  advance(4s);
  ASSERT_TRUE(until([&] { return beats() == 3; }));
  snapshots->send(fresh_snapshot());
  advance(4s);
  ASSERT_TRUE(until([&] { return beats() == 4; }));
  advance(12s);  // the snapshot is now 16 s old
  ASSERT_TRUE(until([&] { return beats() == 6; }));
  advance(8s);
  EXPECT_EQ(beats(), 6u);
}

TEST_F(ProducerTest, ManagedStationBeatsWithoutAFreshStatus) {
  auto stopped = fresh_snapshot();
  stopped.driver_state = "Stopped";
  snapshots->send(stopped);
  auto c = config();
  c.victron_mqtt.control_panel_managed = true;
  start(c);
  advance(17s);
  ASSERT_TRUE(until([&] { return heartbeats() == 1; }));
  advance(4s);
  ASSERT_TRUE(until([&] { return heartbeats() == 2; }));
}

TEST_F(ProducerTest, EnteringAutoUnderGxControlReRegistersAfter17Seconds) {
  connect();
  taken_commands();
  auto entered = fresh_snapshot();
  entered.gx_auto_entry_count = 1;
  snapshots->send(entered);
  ASSERT_TRUE(until([&] { return !broker.connected(); }));
  EXPECT_EQ(log.count({"INFO", "Re-registering Victron GX after entering Auto mode"}), 1u);
  EXPECT_EQ(log.count({"WARN"}), 0u);
  // A planned new session: no lost link.
  EXPECT_EQ(link_states(taken_commands()), std::vector{driver::GxLink::Registering});
  advance(16900ms);
  EXPECT_EQ(broker.connections(), 1);
  entered = fresh_snapshot();
  entered.gx_auto_entry_count = 1;
  snapshots->send(entered);
  advance(100ms);
  ASSERT_TRUE(until([&] { return broker.connections() == 2; }));
  // The new session does not re-register again for the same count.
  ASSERT_TRUE(until([&] { return heartbeats() == 2; }));
  EXPECT_EQ(log.count({"Re-registering"}), 1u);
  EXPECT_EQ(link_states(taken_commands()), std::vector{driver::GxLink::Up});
}

TEST_F(ProducerTest, ClosedSnapshotChannelEndsTheTaskQuietly) {
  connect();
  taken_commands();
  log.clear();
  snapshots.reset();
  ASSERT_TRUE(until([&] { return task->is_finished(); }));
  EXPECT_EQ(link_states(taken_commands()), std::vector{driver::GxLink::Down});
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

// A snapshot on which the GX may take Auto control.
driver::DriverSnapshot controllable(driver::DriverSnapshot s) {
  s.mode = 1;
  s.evcs.auto_mode_type = config::AutoModeType::GxControlled;
  s.active_phases = 3;
  s.charging_phase_capability = 2;
  s.station_max_current = 32.0f;
  return s;
}

template <class C>
std::size_t count_of(const std::vector<driver::DriverCommand>& cmds) {
  return static_cast<std::size_t>(
      std::count_if(cmds.begin(), cmds.end(), [](const auto& c) { return std::holds_alternative<C>(c); }));
}

TEST_F(ProducerTest, UnconfirmedGxControlIsReleasedExactly15SecondsAfterAcquisition) {
  connect();
  snapshots->send(controllable(fresh_snapshot()));
  testing::settle(ctx, 20ms);
  taken_commands();
  broker.publish(topic("out", "vregset"), std::string("\xE3\x56\x01", 3), std::string("take"));
  ASSERT_TRUE(until([&] { return !broker.published(topic("in", "vregset")).empty(); }));
  const auto reply = broker.published(topic("in", "vregset")).front();
  EXPECT_EQ(reply.payload, std::string("\x00\x00\x01", 3));
  EXPECT_EQ(reply.qos, 1);
  EXPECT_EQ(reply.correlation, "take");
  auto cmds = taken_commands();
  EXPECT_EQ(count_of<driver::command::TakeAutoControl>(cmds), 1u);

  // No snapshot and no message arrive; only the deadline ends the hold.
  advance(14900ms, 100ms);
  std::vector<driver::DriverCommand> later = taken_commands();
  EXPECT_EQ(count_of<driver::command::ReleaseAutoControl>(later), 0u);
  advance(100ms);
  ASSERT_TRUE(until([&] {
    for (auto& c : taken_commands()) later.push_back(std::move(c));
    return count_of<driver::command::ReleaseAutoControl>(later) == 1;
  }));
  advance(20s);
  EXPECT_EQ(count_of<driver::command::ReleaseAutoControl>(taken_commands()), 0u);
  EXPECT_EQ(broker.connections(), 1);
}

TEST_F(ProducerTest, RepliesTheirQoSAndRefusedRequests) {
  connect();
  snapshots->send(fresh_snapshot());
  testing::settle(ctx, 20ms);
  broker.publish(topic("out", "vregget"), std::string("\x01\x00", 2), std::string("c1"));
  // A retained request is not answered.
  broker.publish(topic("out", "vregget"), std::string("\x01\x02", 2), std::string("c2"), true);
  broker.publish(topic("out", "vregget"), std::string("\x01\x01", 2), std::string("c3"));
  ASSERT_TRUE(until([&] { return broker.published(topic("in", "vregget")).size() == 2; }));
  testing::settle(ctx, 50ms);
  const auto gets = broker.published(topic("in", "vregget"));
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].payload, std::string("\x00\x00\x24\xC0", 4));
  EXPECT_EQ(gets[0].correlation, "c1");
  EXPECT_EQ(gets[0].qos, 0);
  EXPECT_EQ(gets[1].payload, std::string("\x80\x01", 2));
  EXPECT_EQ(gets[1].correlation, "c3");

  // A refused vregset with correlation data is answered with its status at
  // QoS 1; without correlation data it is only logged.
  broker.publish(topic("out", "vregset"), std::string("\xE3\x76\x00", 3), std::string("s1"));
  broker.publish(topic("out", "vregset"), std::string("\xE3\x76\x00", 3));
  ASSERT_TRUE(until([&] {
    // The reply travels through the client's queue, so it may land after the log line.
    return log.count({"WARN", "Ignoring unsafe or malformed Victron MQTT/VREG request"}) == 1 &&
           !broker.published(topic("in", "vregset")).empty();
  }));
  const auto sets = broker.published(topic("in", "vregset"));
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].payload, std::string("\x80\x01", 2));
  EXPECT_EQ(sets[0].qos, 1);
  EXPECT_EQ(sets[0].correlation, "s1");
  EXPECT_EQ(log.count({"WARN", "Rejecting Victron MQTT/VREG control request",
                       "unsupported control VREG write: 0xe350"}),
            1u);

  // 130 bytes of vregnotify are refused before they are read.
  broker.publish(topic("out", "vregnotify"), std::string(130, '\xE3'));
  ASSERT_TRUE(until([&] { return log.count({"WARN", "Ignoring unsafe or malformed"}) == 2; }));
  EXPECT_EQ(broker.connections(), 1);
}

TEST_F(ProducerTest, NotifyIdsStayWithin64AndTheSessionGoesOn) {
  connect();
  snapshots->send(fresh_snapshot());
  testing::settle(ctx, 20ms);
  // 64 ids (128 bytes) of which 60 are new: the set would hold 64 + 4
  // defaults. The request is answered in full; 4 of its ids stay unfollowed.
  std::string ids;
  for (std::uint16_t id = 0xE300; id < 0xE340; ++id) {
    ids.push_back(static_cast<char>(id >> 8));
    ids.push_back(static_cast<char>(id & 0xff));
  }
  const auto before = broker.published(topic("in", "vregnotify")).size();
  broker.publish(topic("out", "vregnotify"), ids);
  ASSERT_TRUE(until([&] {
    return log.count({"WARN", "Victron MQTT/VREG notification set is full; ids answered but not followed"}) == 1;
  }));
  EXPECT_EQ(log.count({"Ignoring unsafe or malformed Victron MQTT/VREG request"}), 0u);
  // Every id of the request is answered.
  ASSERT_TRUE(until([&] {
    const auto all = broker.published(topic("in", "vregnotify"));
    std::set<std::string> answered;
    for (std::size_t i = before; i < all.size(); ++i) answered.insert(all[i].payload.substr(0, 2));
    for (std::size_t i = 0; i < ids.size(); i += 2) {
      if (!answered.contains(ids.substr(i, 2))) return false;
    }
    return true;
  }));
  // The notification steps keep working: no session failure, no reconnect.
  for (int i = 0; i < 3; ++i) {
    auto s = fresh_snapshot();
    s.mode = static_cast<std::uint8_t>(i % 2);
    snapshots->send(s);
    advance(1s);
  }
  EXPECT_EQ(log.count({"Victron MQTT session failed"}), 0u);
  EXPECT_EQ(broker.connections(), 1);
}

TEST_F(ProducerTest, UnencryptedRemoteBrokerIsWarnedOnceWhenTheProducerGoesToConnect) {
  // Not a loopback name, but the test's broker on loopback all the same.
  auto c = config();
  c.victron_mqtt.broker_host = " ::ffff:127.0.0.1 ";
  const std::initializer_list<std::string_view> warning = {
      "WARN", "corvane::gx_broker",
      "The GX MQTT broker at ::ffff:127.0.0.1 is not on this device and the connection is not "
      "encrypted; pair Corvane with the GX in Settings to use TLS"};
  // A producer replaced in its start wait (a save that restarts the
  // service starts one that the restart ends) says nothing.
  start(c);
  advance(2s);
  task->abort();
  testing::settle(ctx, 20ms);
  EXPECT_EQ(log.count(warning), 0u);
  task.reset();
  start(c);
  advance(16900ms);
  EXPECT_EQ(log.count(warning), 0u);
  advance(100ms);
  ASSERT_TRUE(until([&] { return log.count(warning) == 1u; }));
  advance(5s);
  EXPECT_EQ(log.count(warning), 1u);
}

TEST_F(ProducerTest, BrokerLossReconnectsAfterOneSecond) {
  connect();
  taken_commands();
  broker.drop();
  ASSERT_TRUE(until([&] { return log.count({"WARN", "Victron MQTT transport failed"}) == 1; }));
  EXPECT_EQ(link_states(taken_commands()), std::vector{driver::GxLink::Down});
  advance(900ms);
  EXPECT_EQ(broker.connections(), 1);
  advance(100ms);
  ASSERT_TRUE(until([&] { return broker.connections() == 2; }));
}

}  // namespace
TEST_F(ProducerTest, AnotherStationOnTheDeviceIdIsWarnedOnceAndForgottenWhenSilent) {
  station_watch().clear();
  connect();
  EXPECT_EQ(station_watch().shared_device_id(), std::nullopt);
  // What another station with this device id publishes reaches this one
  // (its own are held back by the broker: no-local).
  broker.publish(topic("in", "vregnotify"), kHeartbeat);
  const std::initializer_list<std::string_view> warning = {
      "WARN", "Another station answers on this device id's Victron MQTT topics", "corvane-test"};
  ASSERT_TRUE(until([&] { return log.count(warning) == 1; }));
  broker.publish(topic("in", "vregget"), std::string("\x00\x00\x01", 3), std::string("c1"));
  advance(5s);
  EXPECT_EQ(log.count(warning), 1u);
  EXPECT_EQ(station_watch().shared_device_id(), std::string(kDevice));
  EXPECT_GE(heartbeats(), 2u);  // the station goes on

  // Not heard for 60 s: forgotten, and told.
  advance(54s, 1s);
  EXPECT_EQ(station_watch().shared_device_id(), std::string(kDevice));
  advance(2s, 1s);
  EXPECT_EQ(station_watch().shared_device_id(), std::nullopt);
  EXPECT_EQ(log.count({"INFO", "No other station answers on this device id's Victron MQTT topics"}), 1u);
  // Heard again: shown again, not warned again.
  broker.publish(topic("in", "vregnotify"), kHeartbeat);
  ASSERT_TRUE(until([&] { return station_watch().shared_device_id().has_value(); }));
  EXPECT_EQ(log.count(warning), 1u);
  // The producer's end (a save of a new device id replaces it) forgets it.
  task->abort();
  testing::settle(ctx, 20ms);
  EXPECT_EQ(station_watch().shared_device_id(), std::nullopt);
}

// Another client with this station's client id: each connection of one
// ends the other's session. The broker says so (DISCONNECT 0x8E), or only
// closes each session just after accepting it. Either way a WARN for the
// failure and one for the takeover in all, Health shows it, and once a
// session stands for 30 s the link is told restored and the takeover ends.
TEST_F(ProducerTest, SessionsTakenOverAreToldOnceAndShownUntilOneStands) {
  const std::optional<std::uint8_t> endings[] = {0x8E, std::nullopt};
  for (const auto& reason : endings) {
    SCOPED_TRACE(reason ? "DISCONNECT 0x8E" : "closed after CONNACK");
    log.clear();
    broker.clear();
    station_watch().clear();
    connect();
    broker.end_after_connack(true, reason);
    broker.drop();
    const int before = broker.connections();
    for (int i = 1; i <= 20; ++i) {
      for (int step = 0; step < 40 && broker.connections() < before + i; ++step) advance(100ms, 100ms);
      ASSERT_GE(broker.connections(), before + i) << i;
      // The broker's word needs no second session.
      if (i == 2 && reason) {
        EXPECT_TRUE(station_watch().taken_over_client_id());
      }
    }
    EXPECT_EQ(log.count({"WARN", "Victron MQTT"}), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_EQ(log.count({"INFO", "Victron MQTT transport restored"}), 0u);
    const std::initializer_list<std::string_view> takeover = {
        "WARN", "Another MQTT client connects to the GX broker with this station's client id",
        "corvane-test-producer"};
    EXPECT_EQ(log.count(takeover), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_EQ(station_watch().taken_over_client_id(), std::string("corvane-test-producer"));

    broker.end_after_connack(false);
    broker.clear();
    advance(2s);
    ASSERT_TRUE(until([&] { return subscribed(); }));
    advance(32s, 1s);
    ASSERT_TRUE(until([&] { return log.count({"INFO", "Victron MQTT transport restored"}) == 1; }));
    EXPECT_EQ(station_watch().taken_over_client_id(), std::nullopt);
    EXPECT_EQ(log.count(takeover), 1u);
    task->abort();
    testing::settle(ctx, 20ms);
    task.reset();
  }
}

TEST_F(ProducerTest, BrokerAwayIsWarnedOnceThenEvery600SecondsAndItsReturnIsTold) {
  connect();
  broker.refuse(true);
  broker.drop();
  ASSERT_TRUE(until([&] { return log.count({"WARN", "Victron MQTT transport failed"}) == 1; }));
  // A try every second for almost ten minutes: no further WARN.
  for (int i = 2; i <= 10; ++i) {
    for (int step = 0; step < 40 && broker.connections() < i + 1; ++step) advance(100ms, 100ms);
    ASSERT_GE(broker.connections(), i + 1) << i;
  }
  advance(589s, 1s);
  EXPECT_EQ(log.count({"WARN", "Victron MQTT transport failed"}), 1u);
  EXPECT_EQ(log.count({"Victron MQTT transport still failing"}), 0u);
  // Ten minutes after the first WARN: one more, with the count.
  advance(12s, 1s);
  ASSERT_TRUE(until([&] { return log.count({"WARN", "Victron MQTT transport still failing"}) == 1; }));
  EXPECT_EQ(log.count({"WARN", "Victron MQTT transport failed"}), 1u);
  EXPECT_EQ(log.count({"INFO", "Victron MQTT transport restored"}), 0u);
  broker.clear();
  broker.refuse(false);
  // Connected again (within these 2 s): back only once the link has stood
  // for 30 s.
  advance(2s);
  ASSERT_TRUE(until([&] { return subscribed(); }));
  advance(27s, 1s);
  EXPECT_EQ(log.count({"INFO", "Victron MQTT transport restored"}), 0u);
  advance(4s, 1s);
  ASSERT_TRUE(until([&] { return log.count({"INFO", "Victron MQTT transport restored"}) == 1; }));
  EXPECT_EQ(log.count({"Victron MQTT transport still failing"}), 1u);
  // Lost again: the first failure warns at once.
  broker.drop();
  ASSERT_TRUE(until([&] { return log.count({"WARN", "Victron MQTT transport failed"}) == 2; }));
}

}  // namespace corvane::victron_mqtt
