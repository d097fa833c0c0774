// The GX Modbus TCP device list: reading the reply, this deployment's
// entries, the registration with its read-back and the one-shot release.

#include "app/gx_device_list.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/producers.hpp"
#include "gx_management/plan.hpp"
#include "support/async.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Imitates the two-line reply of dbus-send: a header line, then the variant with the value between
// quotes. The parser tests and FakeBus share it, so both feed the parser the same layout.
std::string reply(std::string_view value) {
  return "method return time=1.0 sender=:1.5 -> destination=:1.9 serial=7 reply_serial=2\n"
         "   variant       string \"" +
         std::string(value) + "\"\n";
}

TEST(DeviceListReply, ReadsTheListBetweenTheQuotes) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> list;
  };
  // An empty list and no list are different answers: quoted blanks or bare commas give an empty
  // vector, while a reply without a complete quoted string gives nullopt. Pieces are trimmed and
  // blank ones dropped, so "  tcp:a:1:1 ,  , tcp:b:2:1  " yields two entries. The last case fails
  // for want of a space between the word string and its quote.
  const std::vector<Case> cases = {
      {reply("tcp:192.168.1.5:502:1,tcp:127.0.0.1:1502:1"),
       std::vector<std::string>{"tcp:192.168.1.5:502:1", "tcp:127.0.0.1:1502:1"}},
      {reply("  tcp:a:1:1 ,  , tcp:b:2:1  "), std::vector<std::string>{"tcp:a:1:1", "tcp:b:2:1"}},
      {reply("   "), std::vector<std::string>{}},
      {reply(" , ,, "), std::vector<std::string>{}},
      {"   variant       int32 0\n", std::nullopt},
      {"   variant       string \"tcp:a:1:1\n", std::nullopt},
      {"string\"x\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_list_reply(c.text), c.list) << c.text;
}

TEST(DeviceListEntries, RemovesOnlyThisDeploymentsForms) {
  // This deployment's loopback entry stands both first and last, so the removal has to take
  // duplicates as well. The 1503 entry differs from it only in the port and must survive.
  std::vector<std::string> list = {"tcp:127.0.0.1:1502:1", "tcp:192.168.1.5:502:1", "tcp:127.77.3.4:1502:1",
                                   "tcp:127.0.0.1:1503:1", "tcp:127.0.0.1:1502:1"};
  remove_deployment_entries(list, ModbusRegistration{1502, true, config::Ipv4Octets{127, 77, 3, 4}});
  EXPECT_THAT(list, ElementsAre("tcp:192.168.1.5:502:1", "tcp:127.0.0.1:1503:1"));
}

TEST(DeviceListCommands, AreTheFixedArgumentVectors) {
  EXPECT_THAT(dbus_read_command(),
              ElementsAre("dbus-send", "--system", "--print-reply", "--reply-timeout=2000",
                          "--dest=com.victronenergy.settings", "/Settings/ModbusClient/tcp/Devices",
                          "com.victronenergy.BusItem.GetValue"));
  auto write = dbus_write_command({"tcp:127.0.0.1:1502:1", "tcp:10.0.0.2:502:1"});
  ASSERT_EQ(write.size(), 8u);
  EXPECT_EQ(write[6], "com.victronenergy.BusItem.SetValue");
  // Entries are joined by a bare comma behind the "variant:string:" prefix. FakeBus strips that
  // same prefix to recover the list, so the two must change together.
  EXPECT_EQ(write[7], "variant:string:tcp:127.0.0.1:1502:1,tcp:10.0.0.2:502:1");
}

// A settings service in memory behind the runner.
struct FakeBus {
  // An empty string is a readable list without entries, which is not the same as no value.
  std::optional<std::string> value = std::string();  // none: reads fail
  std::vector<std::vector<std::string>> calls;
  bool writes_fail = false;
  bool missing = false;
  std::optional<std::string> readback;  // answered by reads after a write

  DbusRunner runner() {
    // The lambda holds a pointer to this FakeBus, so the bus must outlive every runner made from
    // it.
    return [this](std::vector<std::string> argv) -> boost::asio::awaitable<Result<ChildOutcome, SpawnError>> {
      // Recorded before any outcome is chosen, so failed commands count in calls.size() too.
      calls.push_back(argv);
      if (missing) co_return Err(SpawnError{true, "No such file or directory (os error 2)"});
      ChildOutcome out;
      out.exit_code = 0;
      // A read ends with the method name, whereas a write has its value argument after the method,
      // so the last argument tells them apart.
      if (argv.back().ends_with(".GetValue")) {
        if (!value) {
          out.exit_code = 1;
        } else {
          // The override applies only once a write has succeeded, so the first read of a fresh bus
          // still shows the real value. The written flag stays set for later runs on the same bus.
          out.stdout_text = reply(readback && written ? *readback : *value);
        }
      } else if (writes_fail) {
        out.exit_code = 1;
        out.stderr_text = "Error org.freedesktop.DBus.Error.AccessDenied\n";
      } else {
        value = argv.back().substr(std::string_view("variant:string:").size());
        written = true;
      }
      co_return out;
    };
  }
  bool written = false;
};

config::Config modbus_config(std::uint16_t port, bool enabled = true) {
  auto c = config::Config::default_config();
  c.modbus_server.enabled = enabled;
  c.modbus_server.port = port;
  return c;
}

class Registration : public ::testing::Test {
 protected:
  // Installs the runner on each call because a test may have replaced services beforehand. The
  // result says whether the producer may start; a null previous means no earlier configuration.
  bool run(const config::Config* previous, const config::Config& next, ProducerKind kind) {
    services->dbus = bus.runner();
    return testing::run_sync(ctx, register_gx_modbus_device(*services, previous, next, kind));
  }

  boost::asio::io_context ctx;
  FakeBus bus;
  // Declared after bus, so it is destroyed first and its runner does not outlive the FakeBus it
  // points to.
  RuntimeServicesHandle services = make_runtime_services(true, false);
  testing::LogRecorder log;
};

TEST_F(Registration, AddsTheOwnEntryVerifiesItAndRepeatsUnchanged) {
  auto next = modbus_config(1502);
  EXPECT_TRUE(run(nullptr, next, ProducerKind::ModbusEvcs));
  EXPECT_EQ(bus.value, "tcp:127.0.0.1:1502:1");
  EXPECT_EQ(bus.calls.size(), 3u);  // read, write, read-back
  EXPECT_EQ(log.count({"INFO", "Updated Victron Modbus registration for Corvane"}), 1u);

  // The second run finds its own entry already listed; the value must still hold it once, not
  // twice.
  EXPECT_TRUE(run(nullptr, next, ProducerKind::ModbusEvcs));
  EXPECT_EQ(bus.value, "tcp:127.0.0.1:1502:1");
  EXPECT_EQ(bus.calls.size(), 6u);  // written again although unchanged
  EXPECT_EQ(log.count({"Updated Victron Modbus registration for Corvane"}), 2u);
}

TEST_F(Registration, KeepsOtherDevicesAndWarnsAboutThem) {
  bus.value = "tcp:192.168.1.7:502:1, tcp:127.0.0.1:1502:1";
  EXPECT_TRUE(run(nullptr, modbus_config(1502), ProducerKind::ModbusEvcs));
  // The space after the comma is gone because the list is parsed and joined again, not edited as
  // text.
  EXPECT_EQ(bus.value, "tcp:192.168.1.7:502:1,tcp:127.0.0.1:1502:1");
  EXPECT_EQ(log.count({"WARN",
                       "contains additional entries while Corvane is configured for one charger: "
                       "tcp:192.168.1.7:502:1. If an old"}),
            1u);
}

TEST_F(Registration, APortChangeMovesTheEntryInOneWrite) {
  bus.value = "tcp:127.0.0.1:1502:1";
  // The earlier configuration supplies the old port: an entry at 1502 is not recognised from port
  // 1503 alone.
  auto before = modbus_config(1502);
  EXPECT_TRUE(run(&before, modbus_config(1503), ProducerKind::ModbusEvcs));
  EXPECT_EQ(bus.value, "tcp:127.0.0.1:1503:1");
  EXPECT_EQ(bus.calls.size(), 3u);
}

TEST_F(Registration, AControlPanelAddressNamesTheAddressForm) {
  auto next = modbus_config(1502);
  next.modbus_server.control_panel_address = config::Ipv4Octets{127, 77, 9, 1};
  // The loopback form at the same port counts as this deployment's own, so it is replaced, not
  // kept beside the address form.
  bus.value = "tcp:127.0.0.1:1502:1";
  EXPECT_TRUE(run(nullptr, next, ProducerKind::ModbusEvcs));
  EXPECT_EQ(bus.value, "tcp:127.77.9.1:1502:1");
}

TEST_F(Registration, MqttRemovesTheEntriesAndRefusesWithoutVerifiedReadback) {
  auto next = modbus_config(1502, false);
  next.victron_mqtt.enabled = true;
  bus.value = "tcp:127.0.0.1:1502:1,tcp:10.0.0.9:502:1";
  EXPECT_TRUE(run(nullptr, next, ProducerKind::MqttVreg));
  EXPECT_EQ(bus.value, "tcp:10.0.0.9:502:1");

  // The earlier run has set written, so every read now returns this entry. The removal is written,
  // but the read-back still shows the entry, and the MQTT producer must not start.
  bus.readback = "tcp:127.0.0.1:1502:1";
  EXPECT_FALSE(run(nullptr, next, ProducerKind::MqttVreg));
  EXPECT_EQ(log.count({"WARN", "Victron Modbus registration write did not match D-Bus readback"}), 1u);
  EXPECT_EQ(log.count({"ERROR",
                       "Refusing to start MQTT/VREG before legacy Modbus registration removal is verified"}),
            1u);
}

TEST_F(Registration, FailuresAreLoggedAndNeverFatalForModbus) {
  struct Case {
    std::function<void(FakeBus&)> setup;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {[](FakeBus& b) { b.value.reset(); }, "Unable to read Victron Modbus devices via D-Bus"},
      {[](FakeBus& b) { b.writes_fail = true; },
       "Failed to update Corvane Modbus registration via D-Bus (status: exit status: 1, stderr: "
       "Error org.freedesktop.DBus.Error.AccessDenied\\n)"},
  };
  for (const auto& c : cases) {
    // Assigning to the same object keeps its address and clears the value, calls and written flag
    // left by the previous case.
    bus = FakeBus{};
    log.clear();
    c.setup(bus);
    EXPECT_TRUE(run(nullptr, modbus_config(1502), ProducerKind::ModbusEvcs));
    EXPECT_EQ(log.count({c.message}), 1u) << c.message;
    // The same failure that Modbus tolerates blocks MQTT, since removal of the old entry cannot be
    // confirmed.
    EXPECT_FALSE(run(nullptr, modbus_config(1502), ProducerKind::MqttVreg)) << c.message;
  }
}

TEST_F(Registration, NothingRunsWhenThisDeploymentKeepsNoEntry) {
  services = make_runtime_services(false, false);
  // Even MQTT, which refuses after a failed removal, is let through here without a single command.
  EXPECT_TRUE(run(nullptr, modbus_config(1502), ProducerKind::MqttVreg));
  EXPECT_THAT(bus.calls, IsEmpty());
}

TEST(Release, RemovesThisDeploymentsEntriesAndWritesOnlyWhenNeeded) {
  testing::TempDir dir;
  boost::asio::io_context ctx;
  FakeBus bus;
  // The address is derived from the directory path, so the expected entry has to be computed for
  // each temporary directory.
  const auto address = gx_management::control_panel_address("modbus:" + dir.path().string());
  const auto address_entry = fmt::format("tcp:127.77.{}.{}:1502:1", address[2], address[3]);
  bus.value = "tcp:127.0.0.1:1502:1,tcp:10.0.0.9:502:1," + address_entry;
  auto released = testing::run_sync(ctx, release_gx_modbus_registration(dir.path(), bus.runner()));
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, "Saved GX Modbus devices of this deployment were removed.");
  EXPECT_EQ(bus.value, "tcp:10.0.0.9:502:1");
  EXPECT_EQ(bus.calls.size(), 2u);  // read and write, no read-back

  released = testing::run_sync(ctx, release_gx_modbus_registration(dir.path(), bus.runner()));
  ASSERT_TRUE(released);
  // The count goes from two to three: one read and no write.
  EXPECT_EQ(bus.calls.size(), 3u);  // nothing of ours left: read only

  bus.value.reset();
  released = testing::run_sync(ctx, release_gx_modbus_registration(dir.path(), bus.runner()));
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error(), "Unable to read the GX Modbus device list");
}

// The real child-process runner against the fake dbus-send of the
// black-box tests, first on the search path.
TEST(RegistrationProcess, RoundTripThroughDbusSend) {
  testing::TempDir dir;
  const auto state = dir.path() / "devices";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // child process reads it.
  std::ofstream(state) << "tcp:10.0.0.9:502:1";
  // Copied into a string before PATH is changed, because the pointer from getenv may not survive
  // setenv; an unset PATH becomes an empty string.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(CORVANE_E2E_FAKES) + ":" + old_path).c_str(), 1);
  ::setenv("FAKE_DBUS_STATE", state.c_str(), 1);
  ::setenv("FAKE_DBUS_LOG", (dir.path() / "calls").c_str(), 1);

  boost::asio::io_context ctx;
  auto services = make_runtime_services(true, false);
  auto next = modbus_config(1502);
  testing::LogRecorder log;
  EXPECT_TRUE(
      testing::run_sync(ctx, register_gx_modbus_device(*services, nullptr, next, ProducerKind::ModbusEvcs)));
  std::stringstream stored;
  stored << std::ifstream(state).rdbuf();
  // The foreign entry keeps its place and the own entry is appended after it.
  EXPECT_EQ(stored.str(), "tcp:10.0.0.9:502:1,tcp:127.0.0.1:1502:1");
  EXPECT_EQ(log.count({"Updated Victron Modbus registration for Corvane"}), 1u);

  ::setenv("PATH", "/nonexistent", 1);
  // With no dbus-send to be found on PATH, registration still lets Modbus start. EXPECT, unlike
  // ASSERT, carries on after a failure, so the environment is restored below either way.
  EXPECT_TRUE(
      testing::run_sync(ctx, register_gx_modbus_device(*services, nullptr, next, ProducerKind::ModbusEvcs)));
  EXPECT_EQ(log.count({"DEBUG", "Unable to read Victron Modbus devices via D-Bus"}), 1u);
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("FAKE_DBUS_STATE");
  ::unsetenv("FAKE_DBUS_LOG");
}

}  // namespace
}  // namespace corvane::app
