// The server task (without mDNS: tests talk to 127.0.0.1 only), the
// announcement's fields and the watch for other stations.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "evcs_fixture.hpp"
#include "modbus_server/duplicate_watch.hpp"
#include "modbus_server/server.hpp"
#include "runtime/listen.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/log_recorder.hpp"

namespace corvane::modbus_server::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

using corvane::testing::eventually;

// The name is trimmed and put in lower case, one ".local" suffix is taken off, and characters that
// do not fit a host label become hyphens or vanish, with none left at the ends. In
// "venus.local.local" the inner dot therefore turns into a hyphen. If nothing usable remains, as
// with "---", the name falls back to "corvane".
TEST(Announcement, HostName) {
  struct Row {
    std::optional<std::string> env;
    const char* host;
  };
  const Row rows[] = {
      {"GX_Device.local", "gx-device.local."},
      {"  einstein.local.  ", "einstein.local."},
      {"---", "corvane.local."},
      {std::nullopt, "corvane.local."},
      {"", "corvane.local."},
      {"Über Box", "ber-box.local."},
      {"venus.local.local", "venus-local.local."},
  };
  for (const auto& r : rows) EXPECT_EQ(announced_host_name(r.env), r.host) << r.env.value_or("(unset)");
}

// The addresses the settings and the platform name as the GX's.
TEST(GxAddresses, FromTheSettingsAndThePlatform) {
  struct Row {
    const char* what;
    bool gx_enabled;
    const char* gx_ip;
    bool mqtt_enabled;
    const char* broker;
    bool paired;
    bool on_gx;
    std::vector<const char*> expected;
  };
  // The configured GX address counts only while site data is enabled and does not come over MQTT,
  // and the broker's address only when it is paired. Host names are left out because they are not
  // addresses, and a mapped IPv4 address is reduced to its plain form. Running on the GX itself
  // gives both loopback addresses.
  const Row rows[] = {
      {"built-in settings", false, "", false, "127.0.0.1", false, false, {}},
      {"site data from the GX", true, "192.168.1.20", false, "127.0.0.1", false, false, {"192.168.1.20"}},
      {"no site data", false, "192.168.1.20", false, "127.0.0.1", false, false, {}},
      {"site data over MQTT", true, "192.168.1.20", true, "192.168.1.21", false, false, {}},
      {"IPv6 in brackets", true, "[2001:db8::2]", false, "127.0.0.1", false, false, {"2001:db8::2"}},
      {"IPv4-mapped", true, "::ffff:192.168.1.20", false, "127.0.0.1", false, false, {"192.168.1.20"}},
      {"a host name", true, "venus.local", false, "127.0.0.1", false, false, {}},
      {"a broker not paired", false, "", false, "192.168.1.21", false, false, {}},
      {"paired", true, "192.168.1.20", false, "192.168.1.21", true, false, {"192.168.1.20", "192.168.1.21"}},
      {"the same GX twice", true, "192.168.1.20", false, "192.168.1.20", true, false, {"192.168.1.20"}},
      {"on the GX", true, "127.0.0.1", false, "127.0.0.1", false, true, {"127.0.0.1", "::1"}},
  };
  for (const auto& r : rows) {
    auto c = config::Config::default_config();
    c.victron_gx.enabled = r.gx_enabled;
    c.victron_gx.ip = r.gx_ip;
    c.victron_mqtt.enabled = r.mqtt_enabled;
    c.victron_mqtt.broker_host = r.broker;
    // The default-constructed pairing is enough here: the rows depend on whether a pairing is
    // present, not on its contents.
    if (r.paired) c.victron_mqtt.paired_broker = config::PairedBroker{};
    std::vector<asio::ip::address> expected;
    for (const char* a : r.expected) expected.push_back(asio::ip::make_address(a));
    // The vectors are compared in order, so the GX address has to come before the broker's, and an
    // address named by both settings may appear only once.
    EXPECT_EQ(gx_addresses(c, r.on_gx), expected) << r.what;
  }
}

TEST(Announcement, ProductIdAndLabel) {
  EXPECT_EQ(product_id_text(config::EvcsModel::Ac22e), "0xC025");
  EXPECT_EQ(product_id_text(config::EvcsModel::Evcs32aNsV2), "0xC027");
  EXPECT_EQ(model_label(config::EvcsModel::Ac22e), "AC22E (with display)");
  auto info = mdns::make_service_info(std::string(kEvcsServiceType), std::string(kEvcsInstanceName),
                                      announced_host_name("gx"), 1502, {{"fw-version", "corvane"}});
  // Stops the test on failure, since the next line reads through info.
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->full_name(), "Victron-EV-Charge-Station._victron-car-charger._tcp.local.");
  // Each of these three breaks one rule: the service type lacks its final dot, the instance name
  // has 64 bytes where a DNS label holds at most 63, and the host is outside "local.".
  EXPECT_FALSE(mdns::make_service_info("_x._tcp.local", "a", "h.local.", 1, {}));
  EXPECT_FALSE(mdns::make_service_info("_x._tcp.local.", std::string(64, 'a'), "h.local.", 1, {}));
  EXPECT_FALSE(mdns::make_service_info("_x._tcp.local.", "a", "h.lan.", 1, {}));
}

// Both contexts use the same model, so the differing firmware version comes from the control panel
// address alone. The last check compares the two stores by pointer: a shared one would carry
// pending writes over from one start to the next.
TEST_F(EvcsFixture, ContextFirmwareFollowsTheControlPanelAddress) {
  config::ModbusServerConfig settings;
  settings.evcs_model = config::EvcsModel::Ac22;
  auto plain = make_evcs_service_context(settings, ctx.commands, snapshots.subscribe(), clock);
  EXPECT_EQ(plain.firmware_version, 0x000122FFu);
  EXPECT_EQ(plain.model, config::EvcsModel::Ac22);
  settings.control_panel_address = config::Ipv4Octets{127, 77, 0, 1};
  auto managed = make_evcs_service_context(settings, ctx.commands, snapshots.subscribe(), clock);
  EXPECT_EQ(managed.firmware_version, 0x000129FFu);
  EXPECT_NE(plain.pending, managed.pending) << "every start begins with an empty store";
}

// Feeds browse events to the watcher through a stream and checks the warnings it logs. Most tests
// push all their events first and then call run(), which handles them on the test's own thread, so
// the log is complete when it returns.
class DuplicateWatch : public ::testing::Test {
 protected:
  testing::LogRecorder logs;
  std::shared_ptr<mdns::BrowseStream> stream = std::make_shared<mdns::BrowseStream>();
  const std::string own = "Victron-EV-Charge-Station._victron-car-charger._tcp.local.";

  void event(mdns::BrowseEvent::Kind kind, std::string name) {
    stream->push({kind, std::string(kEvcsServiceType), std::move(name)});
  }
  void run() {
    // The watcher returns only once the stream is closed, so closing has to come first or the call
    // would not end. Events pushed before the close are still handled.
    stream->close();
    watch_evcs_duplicates(stream, own, logging::LogContext{"mdns"});
  }
  // With the default empty name this counts the warnings for all stations; with a name, only those
  // that mention it.
  std::size_t warnings(std::string_view name = {}) {
    return logs.count({"Another Victron EVCS mDNS service is visible on the network: ", name});
  }
};

TEST_F(DuplicateWatch, OneWarningPerForeignName) {
  using K = mdns::BrowseEvent::Kind;
  const std::string other = "Victron-EV-Charge-Station-2._victron-car-charger._tcp.local.";
  event(K::SearchStarted, "");
  event(K::ServiceFound, own);
  event(K::ServiceResolved, own);
  event(K::ServiceFound, other);
  event(K::ServiceResolved, other);
  event(K::ServiceRemoved, other);
  // A station that comes back after being removed is not reported a second time.
  event(K::ServiceFound, other);
  run();
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(warnings(other), 1u);
}

// A name another device announces is written as one line: a line feed in it
// cannot forge a line of another component.
TEST_F(DuplicateWatch, ANameCannotForgeALogLine) {
  const std::string forged = "2026-01-01T00:00:00.000000Z ERROR corvane::driver: Charger reports a fault";
  const std::string name = "Evil\n" + forged + "._victron-car-charger._tcp.local.";
  event(mdns::BrowseEvent::Kind::ServiceFound, name);
  run();
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The first line feed has to be the one that ends the line, so the one inside the name must have
  // been escaped. The check below finds it as a backslash followed by "n".
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << lines[0];
  EXPECT_NE(lines[0].find("visible on the network: Evil\\n" + forged), std::string::npos) << lines[0];
}

// Another station under this station's own name, from another address:
// reported once per address.
TEST_F(DuplicateWatch, OwnNameFromAnotherAddress) {
  using K = mdns::BrowseEvent::Kind;
  for (const char* source : {"192.0.2.7", "192.0.2.7", "192.0.2.8"}) {
    stream->push({K::NameTaken, std::string(kEvcsServiceType), own, source});
  }
  run();
  EXPECT_EQ(logs.count({"WARN", "Another Victron EVCS mDNS service is visible on the network under this "
                                "station's name: " + own + " from 192.0.2.7"}),
            1u);
  EXPECT_EQ(logs.count({"under this station's name: " + own + " from 192.0.2.8"}), 1u);
  EXPECT_EQ(logs.count({"under this station's name"}), 2u);
}

// Once this station has moved to another name, the holder of the old one is
// reported like any other station, and the new one is its own.
TEST_F(DuplicateWatch, FollowsTheStationsNewName) {
  using K = mdns::BrowseEvent::Kind;
  const std::string renamed = "Victron-EV-Charge-Station (2)._victron-car-charger._tcp.local.";
  event(K::ServiceFound, own);
  event(K::Renamed, renamed);
  event(K::ServiceFound, renamed);
  // The old name was already seen before the move, so this later sighting must not raise its count
  // above one.
  event(K::ServiceResolved, own);
  run();
  EXPECT_EQ(warnings(own), 1u);
  EXPECT_EQ(warnings(renamed), 0u);
}

// The holder of the name was seen only while the name was still this
// station's: the move to another name reports it.
TEST_F(DuplicateWatch, NamesTheHolderOfTheNameItGaveUp) {
  using K = mdns::BrowseEvent::Kind;
  const std::string renamed = "Victron-EV-Charge-Station (2)._victron-car-charger._tcp.local.";
  event(K::ServiceFound, own);
  event(K::ServiceResolved, own);
  // No event for the old name follows, so the expected warning can only come from handling the
  // rename itself.
  event(K::Renamed, renamed);
  event(K::ServiceResolved, renamed);
  run();
  EXPECT_EQ(warnings(own), 1u);
  EXPECT_EQ(warnings(), 1u);
}

// The names run from Station-0 to Station-16. The first sixteen use up the allowance and the
// seventeenth is dropped without a warning.
TEST_F(DuplicateWatch, AtMostSixteenNames) {
  for (int i = 0; i < 17; ++i) {
    event(mdns::BrowseEvent::Kind::ServiceResolved,
          fmt::format("Station-{}._victron-car-charger._tcp.local.", i));
  }
  run();
  EXPECT_EQ(warnings(), 16u);
  EXPECT_EQ(warnings("Station-16."), 0u);
}

// Uses the background watcher instead of run(), so the event is pushed while it is already
// running.
TEST_F(DuplicateWatch, EndsQuietlyWhenTheStreamCloses) {
  auto started = start_duplicate_watch(stream, own, logging::LogContext{"mdns"});
  ASSERT_TRUE(started);
  event(mdns::BrowseEvent::Kind::ServiceFound, "Other._victron-car-charger._tcp.local.");
  EXPECT_TRUE(eventually([&] { return warnings() == 1; }));
  const auto before = logs.lines().size();
  stream->close();
  // A missing line cannot be waited for, so the watcher gets a moment in which an unwanted one
  // would show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logs.lines().size(), before);
}

// Two listeners count against the same limits.
class ServerTask : public EvcsFixture {
 protected:
  testing::LogRecorder logs;
  asio::io_context io;
  // Keeps io.run() from returning while the server has no handler ready.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;

  ~ServerTask() override {
    // Let aborted connections unwind before the context goes.
    eventually([&] { return clock->sleepers() == 0; });
    work.reset();
    // The thread is not running if a test failed before starting it. If it is, it has to be joined
    // here, because destroying a joinable std::thread ends the program.
    if (thread.joinable()) {
      io.stop();
      thread.join();
    }
  }
};

TEST_F(ServerTask, TwoListenersShareTheLimits) {
  auto first =
      runtime::bind_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first);
  ModbusListeners listeners{std::move(*first), std::nullopt};
  ASSERT_TRUE(bind_control_panel_listener(listeners, config::Ipv4Octets{127, 0, 0, 2}));
  const auto port = listeners.first.local_endpoint().port();
  ASSERT_EQ(listeners.second->local_endpoint().port(), port);

  config::ModbusServerConfig settings;
  settings.unit_id = 3;
  EvcsServerPorts ports;
  ports.clock = clock;
  ports.timer = clock;
  ports.announce = false;
  // Both listeners are on loopback addresses, so one connection to either of them uses up the
  // shared limit.
  ports.limits.loopback_limit = 1;
  auto task = runtime::spawn(io.get_executor(),
                             run_modbus_evcs_server(std::move(listeners), settings, ctx, std::move(ports)));
  thread = std::thread([this] { io.run(); });
  // Waits for one line per listener before anything connects.
  ASSERT_TRUE(eventually([&] {
    return logs.count({"Modbus TCP server listening on 127.0.0.", "(unit ID: 3)"}) == 2;
  }));

  // The client sockets are used with blocking calls only, so this context never has to run.
  asio::io_context cio;
  tcp::socket a(cio), b(cio);
  a.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The first connection must be counted before the second is made; otherwise the second could
  // take the only slot and the first would be the one refused.
  ASSERT_TRUE(eventually([&] { return logs.count({"Modbus connection from 127.0.0.1:"}) == 1; }));
  b.connect(tcp::endpoint(asio::ip::make_address("127.0.0.2"), port));
  EXPECT_TRUE(eventually([&] { return logs.count({"Refusing Modbus connections"}) == 1; }));

  task.abort();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  // Cancelling the task closes the open connection.
  timeval tv{5, 0};
  ::setsockopt(a.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::uint8_t byte;
  boost::system::error_code ec;
  // A closed connection ends the read with no bytes and an error. The test accepts any error,
  // since the close may arrive as end of file or as a reset.
  EXPECT_EQ(a.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_TRUE(ec);
}

TEST(ServerBinding, BindFailureGivesTheSystemError) {
  asio::io_context io;
  // A documentation address is no address of this machine: nothing is sent.
  auto r =
      runtime::bind_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("192.0.2.1"), 1502));
  ASSERT_FALSE(r);
  // This is the Linux text for EADDRNOTAVAIL, so the cause of a failed bind reaches the caller
  // unchanged.
  EXPECT_EQ(r.error().message(), "Cannot assign requested address");
}

}  // namespace
}  // namespace corvane::modbus_server::test
