// The address rules every probe shares, the probe error answer and the
// GX connection test's checks and read cycle.
#include "web/config_probe/probe_rules.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "gx_sim/gx_simulator.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "web/demo/demo.hpp"
#include "web/setup/gx_test.hpp"

namespace corvane::web {
namespace {

namespace ip = boost::asio::ip;
using config_probe::ResolveFailure;

// The Modbus rule checks the form first and the range second, so a text gets this answer only
// after it was read as an IPv4 address.
constexpr std::string_view kNotLocalIp = "Must be a private, loopback, or link-local address";
// Also given for valid IPv6 addresses, local ones included, since the Modbus probe takes IPv4
// only.
constexpr std::string_view kNotIpv4 = "Must be a valid IPv4 address";

// One table for both rules: whether the address passes the local-address
// rule (none: not an address literal), and what the Modbus probe rule makes
// of the text (none: accepted).
struct AddressCase {
  std::string text;
  // Three outcomes: no value means that the text does not parse as an address, which is different
  // from an address that parses and is not local.
  std::optional<bool> local;
  std::optional<std::string_view> modbus_refusal;
};

TEST(ProbeRules, OneAddressTableForBothRules) {
  const std::vector<AddressCase> cases = {
      {"10.0.0.5", true, std::nullopt},
      {"192.168.1.20", true, std::nullopt},
      {"172.16.0.1", true, std::nullopt},
      {"172.31.255.255", true, std::nullopt},
      {"169.254.10.10", true, std::nullopt},
      {"127.0.0.1", true, std::nullopt},
      {"8.8.8.8", false, kNotLocalIp},
      {"100.64.0.1", false, kNotLocalIp},
      {"172.32.0.1", false, kNotLocalIp},
      {"172.15.255.255", false, kNotLocalIp},
      {"169.253.0.1", false, kNotLocalIp},
      {"0.0.0.0", false, kNotLocalIp},
      {"255.255.255.255", false, kNotLocalIp},
      {"224.0.0.251", false, kNotLocalIp},
      {"::1", true, kNotIpv4},
      {"fd12::1", true, kNotIpv4},
      {"fc00::1", true, kNotIpv4},
      {"fe80::1", true, kNotIpv4},
      {"fd00::1", true, kNotIpv4},
      {"fec0::1", false, kNotIpv4},
      {"::", false, kNotIpv4},
      {"::ffff:192.168.1.1", false, kNotIpv4},
      {"ff02::1", false, kNotIpv4},
      {"2001:db8::1", false, kNotIpv4},
      {"010.0.0.1", std::nullopt, kNotIpv4},
      {"10.0.0.01", std::nullopt, kNotIpv4},
      {"256.1.1.1", std::nullopt, kNotIpv4},
      {"1.2.3", std::nullopt, kNotIpv4},
      {"1.2.3.4.5", std::nullopt, kNotIpv4},
      {"10.0.0.5.", std::nullopt, kNotIpv4},
      {"+10.0.0.5", std::nullopt, kNotIpv4},
      {"10.0.0.1000", std::nullopt, kNotIpv4},
      {"charger.local", std::nullopt, kNotIpv4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    boost::system::error_code ec;
    // Address literals as the GX test reads them (no leading zeros).
    auto v4 = ip::make_address_v4(c.text, ec);
    std::optional<ip::address> literal;
    // IPv6 is tried only when the text is no IPv4 address; if both fail, literal stays empty.
    if (!ec) literal = ip::address(v4);
    if (!literal) {
      auto v6 = ip::make_address_v6(c.text, ec);
      if (!ec) literal = ip::address(v6);
    }
    // Table and parser must agree on what is an address before the expected value is read in the
    // next step.
    ASSERT_EQ(literal.has_value(), c.local.has_value());
    if (literal) {
      EXPECT_EQ(config_probe::is_local_address(*literal), *c.local);
    }

    // The port is a valid one, so a refusal here can only be about the address.
    auto checked = config_probe::validate_probe_address(c.text, 502);
    if (c.modbus_refusal) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(),
                (config_probe::ProbeFieldError{"modbus.ip", std::string(*c.modbus_refusal)}));
    } else {
      ASSERT_TRUE(checked.has_value()) << checked.error().message;
      // An accepted address comes back as text; these have no spaces around them, so nothing may
      // change.
      EXPECT_EQ(*checked, c.text);
    }
  }
}

TEST(ProbeRules, ModbusAddressIsTrimmedAndCheckedBeforeThePort) {
  EXPECT_EQ(config_probe::validate_probe_address(" 10.0.0.5 ", 502).value(), "10.0.0.5");
  EXPECT_EQ(config_probe::validate_probe_address("\t192.168.1.20\n", 502).value(), "192.168.1.20");
  // Blank text is empty after trimming and gets the same answer as no text, rather than the one
  // for a malformed address.
  const config_probe::ProbeFieldError empty{"modbus.ip", "Must not be empty"};
  EXPECT_EQ(config_probe::validate_probe_address("", 502).error(), empty);
  EXPECT_EQ(config_probe::validate_probe_address("   ", 502).error(), empty);
  // Address and port are both wrong here and only the address is reported. The next check has a
  // good address, so there the same port 0 is named.
  EXPECT_EQ(config_probe::validate_probe_address("8.8.8.8", 0).error().field, "modbus.ip");
  EXPECT_EQ(config_probe::validate_probe_address("192.168.1.20", 0).error(),
            (config_probe::ProbeFieldError{"modbus.port", "Must be a port from 1 to 65535"}));
}

TEST(ProbeRules, ErrorAnswers) {
  // A bad field is the caller's mistake: status 400, with the field's name both in front of the
  // message and in its own member.
  auto field = config_probe::probe_error_response(
      config_probe::ProbeFieldError{"socket_id", "Alfen socket ID must be 1 or 2"});
  EXPECT_EQ(field.status, 400u);
  EXPECT_EQ(field.body,
            R"({"error":"socket_id: Alfen socket ID must be 1 or 2","field":"socket_id","ok":false})");
  auto failed = config_probe::probe_error_response(AppError::timeout("Connection timeout"));
  EXPECT_EQ(failed.status, 502u);
  // The failed exchange answers 502 and keeps field as null, where the integration probe leaves
  // the member out.
  EXPECT_EQ(failed.body, R"({"error":"Timeout error: Connection timeout","field":null,"ok":false})");
  EXPECT_EQ(failed.headers.get("content-type"), "application/json");
}

// The guard goes by the beginning /api/config/test_, underscore included. Nothing needs to follow
// it, and unknown names and deeper paths are covered too, so a probe added under that beginning is
// guarded without being listed.
TEST(ProbeGuard, PathsItLooksAt) {
  const std::vector<std::pair<std::string, bool>> paths = {
      {"/api/config/test", false},
      {"/api/config/testx", false},
      {"/api/config/test-connection", false},
      {"/api/config/tes_", false},
      {"/api/config/test_", true},
      {"/api/config/test_x", true},
      {"/api/config/test_connection", true},
      {"/api/config/test_unknown/deeper", true},
  };
  for (const auto& [path, guarded] : paths) EXPECT_EQ(demo::is_guarded_probe_path(path), guarded) << path;
}

TEST(SystemResolver, ResolvesNamesAndLiteralsOffTheWorkers) {
  boost::asio::io_context io;
  auto clock = std::make_shared<testing::FakeClock>();
  auto resolver = config_probe::system_resolver(clock);
  auto local = testing::run_sync(io, resolver->resolve("localhost", 80, std::chrono::milliseconds(3000)));
  ASSERT_TRUE(local.has_value());
  // Searched for and not compared as a whole, because localhost may also resolve to ::1, depending
  // on the machine.
  EXPECT_NE(std::find(local->begin(), local->end(), ip::make_address("127.0.0.1")), local->end());
  auto literal = testing::run_sync(io, resolver->resolve("fd00::7", 443, std::nullopt));
  ASSERT_TRUE(literal.has_value());
  // A literal comes back as itself, one address, and the lookup works without a time limit.
  EXPECT_EQ(*literal, std::vector{ip::make_address("fd00::7")});
}

// ---------------------------------------------------------------------------
// The GX connection test

class FakeResolver final : public config_probe::HostResolver {
 public:
  // A host without an entry fails as Failed. An entry holding an empty list is something else: a
  // lookup that succeeded and found nothing.
  std::map<std::string, Result<std::vector<ip::address>, ResolveFailure>> answers;
  std::vector<std::string> asked;

  boost::asio::awaitable<Result<std::vector<ip::address>, ResolveFailure>> resolve(
      std::string host, std::uint16_t, std::optional<std::chrono::milliseconds>) override {
    // Noted before the lookup, so names that fail are listed as well.
    asked.push_back(host);
    auto it = answers.find(host);
    if (it == answers.end()) co_return Err(ResolveFailure::Failed);
    co_return it->second;
  }
};

// Runs the GX test on a fake clock and resolver, but its Modbus connection is a real one; the
// tests that get that far need a simulator listening on this machine.
class GxTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();

  // Runs to completion before returning, so the ports may live on this stack frame. The one clock
  // fills two of the ports.
  http::Response probe(std::string ip, std::optional<std::uint16_t> port) {
    setup::GxTestPorts ports{clock, clock, resolver};
    setup::TestGxBody body{std::move(ip), port};
    return testing::run_sync(io, setup::probe_gx_connection(std::move(body), ports));
  }
};

TEST_F(GxTest, FieldErrors) {
  constexpr std::string_view kNotLocal =
      R"({"error":"GX host or IP must resolve to a private, loopback, link-local, or unique-local address","field":"victron_gx.ip","ok":false})";
  // One public address among the results refuses the whole name, even though the other one is
  // local.
  resolver->answers.emplace("mixed.test",
                            std::vector{ip::make_address("192.168.1.5"), ip::make_address("8.8.8.8")});
  // A name that resolves to nothing must not pass as having only local addresses; it gets the
  // address refusal, not the one for a failed lookup.
  resolver->answers.emplace("empty.test", std::vector<ip::address>{});
  struct Row {
    std::string ip;
    std::optional<std::uint16_t> port;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"10.0.0.5", 0,
       R"({"error":"Must be a port from 1 to 65535","field":"victron_gx.port","ok":false})"},
      {"  ", 502, R"({"error":"GX host or IP is required","field":"victron_gx.ip","ok":false})"},
      {"nowhere.test", 502,
       R"({"error":"GX host or IP could not be resolved","field":"victron_gx.ip","ok":false})"},
      {"mixed.test", 502, std::string(kNotLocal)},
      {"empty.test", 502, std::string(kNotLocal)},
      {"8.8.8.8", std::nullopt, std::string(kNotLocal)},
      {"100.64.0.1", 502, std::string(kNotLocal)},
      {"0.0.0.0", 502, std::string(kNotLocal)},
      {"::ffff:192.168.1.1", 502, std::string(kNotLocal)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ip);
    auto res = probe(r.ip, r.port);
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.body, r.body);
  }
  // Literals never reach the resolver; a bracketed IPv6 address is a name.
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"nowhere.test", "mixed.test", "empty.test"}));
  (void)probe("[::1]", 502);
  // The result was thrown away because only the lookup matters: the brackets are kept, so the text
  // is no address literal and goes to the resolver as it stands.
  EXPECT_EQ(resolver->asked.back(), "[::1]");
}

TEST_F(GxTest, ReadsOneCycleFromTheCheckedAddress) {
  tools::GxSimulator gx;
  // The name passed the rule as 127.0.0.1; the connection goes there and the
  // name is never resolved again.
  resolver->answers.emplace("gx.rebind.test", std::vector{ip::make_address("127.0.0.1")});
  // The spaces around the name are trimmed before the lookup, as the name recorded below shows.
  auto res = probe(" gx.rebind.test ", gx.port());
  EXPECT_EQ(res.status, 200u);
  // Compared as text, so the order of the members and the decimals, such as 78.0, are part of the
  // check.
  EXPECT_EQ(res.body, R"({"ok":true,"soc_pct":78.0,"pv_power_w":2640.0,"grid_power_w":150.0})");
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"gx.rebind.test"});
  // The whole cycle of reads shares one connection.
  EXPECT_EQ(gx.connections_accepted(), 1u);
}

TEST_F(GxTest, UnreachableGxIsOkFalseWithTheCauseInTheLog) {
  // In place before the probe runs, as it has to catch the warning logged on the way.
  testing::LogRecorder log;
  tools::GxSimulator gx;
  // Read while the simulator still listens; both probes below go to this port.
  const auto port = gx.port();
  gx.stop_listening();
  auto res = probe("127.0.0.1", port);
  // An unreachable GX is a result of the test and not a bad request, so it is answered with 200
  // and ok false.
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"ok":false,"error":"Unable to reach GX Modbus TCP endpoint"})");
  EXPECT_EQ(log.count({"WARN", "corvane::web::setup", "Setup GX test failed", "connect failed: "}), 1u);

  gx.listen();
  // The connection now succeeds and the read is what gets refused; with writes_only false the
  // refusal applies to reads as well.
  gx.refuse(100, 808, 2, /*writes_only=*/false);
  // Drops the first probe's warning so that the count below covers the second one alone.
  log.clear();
  res = probe("127.0.0.1", port);
  // The user sees the same answer for a refused read as for a failed connection; only the log
  // tells the two apart.
  EXPECT_EQ(res.body, R"({"ok":false,"error":"Unable to reach GX Modbus TCP endpoint"})");
  EXPECT_EQ(log.count({"Setup GX test failed", "GX read of 808x19 failed: Modbus exception: "}), 1u);
}

}  // namespace
}  // namespace corvane::web
