// The Alfen control acceptance test: decoding, the five verdicts, the steps
// over a scripted Modbus link, and marking the driver's write-back due.
#include "web/config_probe/alfen_test.hpp"

#include <bit>
#include <cmath>
#include <deque>
#include <limits>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "driver/driver_fixture.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "web/config_probe/config_probe.hpp"

namespace corvane::web::config_probe {
namespace {

using Words = std::vector<std::uint16_t>;

Words f32(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits & 0xffff)};
}

// Registers 1206-1214 for these values.
Words diagnostics(float applied, std::uint32_t valid_s, float setpoint, float safe, std::uint16_t accounted) {
  Words w;
  for (auto part :
       {f32(applied),
        Words{static_cast<std::uint16_t>(valid_s >> 16), static_cast<std::uint16_t>(valid_s & 0xffff)},
        f32(setpoint), f32(safe), Words{accounted}}) {
    w.insert(w.end(), part.begin(), part.end());
  }
  return w;
}

AlfenDiagnostics decode(const Words& w) {
  return decode_alfen_diagnostics(std::span<const std::uint16_t, kAlfenDiagnosticsCount>(w.data(), 9));
}

TEST(AlfenDiagnostics, DecodesHighWordFirst) {
  auto d = decode({0x4180, 0x0000, 0x0000, 0x003c, 0x4180, 0x0000, 0x40c0, 0x0000, 1});
  EXPECT_EQ(d.actual_applied_a, 16.0);
  EXPECT_EQ(d.valid_time_s, 60u);
  EXPECT_EQ(d.setpoint_a, 16.0);
  EXPECT_EQ(d.safe_current_a, 6.0);
  EXPECT_TRUE(d.setpoint_accounted);
  EXPECT_EQ(
      d.to_json().dump(),
      R"({"actual_applied_a":16.0,"safe_current_a":6.0,"setpoint_a":16.0,"setpoint_accounted":true,"valid_time_s":60})");

  auto odd = decode({0x7fc0, 0x0000, 0x0001, 0x0000, 0x7f80, 0x0000, 0xff80, 0x0000, 2});
  EXPECT_EQ(odd.valid_time_s, 65536u);
  EXPECT_FALSE(odd.setpoint_accounted);  // only 1 counts
  EXPECT_EQ(
      odd.to_json().dump(),
      R"({"actual_applied_a":null,"safe_current_a":null,"setpoint_a":null,"setpoint_accounted":false,"valid_time_s":65536})");
  EXPECT_EQ(alfen_setpoint_words(16.0), (Words{0x4180, 0x0000}));
}

TEST(AlfenChecks, Verdicts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::string name;
    AlfenDiagnostics before;
    AlfenDiagnostics after;
    std::vector<bool> ok;  // the five checks in order
  };
  const AlfenDiagnostics good{16.0, 60, 16.0, 6.0, true};
  auto with = [&](auto change) {
    AlfenDiagnostics d = good;
    change(d);
    return d;
  };
  const std::vector<Row> rows = {
      {"all good", good, good, {true, true, true, true, true}},
      {"16.04 passes",
       good,
       with([](auto& d) { d.setpoint_a = static_cast<double>(16.04f); }),
       {true, true, true, true, true}},
      {"16.1 fails",
       good,
       with([](auto& d) { d.setpoint_a = static_cast<double>(16.1f); }),
       {true, false, true, true, true}},
      {"NaN readback fails",
       good,
       with([&](auto& d) { d.setpoint_a = nan; }),
       {true, false, true, true, true}},
      {"validity time 0", good, with([](auto& d) { d.valid_time_s = 0; }), {true, true, false, true, true}},
      {"safe current -1",
       with([](auto& d) { d.safe_current_a = -1.0; }),
       good,
       {true, true, true, false, true}},
      {"safe current NaN",
       with([&](auto& d) { d.safe_current_a = nan; }),
       good,
       {true, true, true, false, true}},
      {"safe current 0", with([](auto& d) { d.safe_current_a = 0.0; }), good, {true, true, true, true, true}},
      {"1214 = 2", good, decode(diagnostics(16, 60, 16, 6, 2)), {true, true, true, true, false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto checks = judge_alfen_control(r.before, r.after);
    ASSERT_EQ(checks.size(), 5u);
    std::vector<bool> ok;
    for (const auto& c : checks) ok.push_back(c.ok);
    EXPECT_EQ(ok, r.ok);
  }
  auto checks = judge_alfen_control(good, good);
  std::vector<std::string> keys;
  for (const auto& c : checks) keys.push_back(c.key + "/" + c.severity);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"modbus_write/info", "setpoint_readback/error", "validity_timer/error",
                                      "safe_current/warning", "setpoint_accounted/error"}));
  EXPECT_EQ(
      checks[3].summary,
      "Alfen reports a fallback safe current of 6 A. This test does not validate the installation's fallback "
      "setting.");
  auto odd_safe =
      judge_alfen_control(with([](auto& d) { d.safe_current_a = static_cast<double>(10.1f); }), good);
  EXPECT_NE(odd_safe[3].summary.find("of 10.100000381469727 A."), std::string::npos);
  auto zero = judge_alfen_control(with([](auto& d) { d.safe_current_a = 0.0; }), good);
  EXPECT_NE(zero[3].summary.find("of 0 A."), std::string::npos);
  auto bad = judge_alfen_control(with([](auto& d) { d.safe_current_a = -1.0; }), good);
  EXPECT_EQ(bad[3].summary, "The Alfen fallback safe current reading is invalid or unavailable.");
  EXPECT_EQ(
      checks[0].to_json().dump(),
      R"({"key":"modbus_write","ok":true,"recommendation":"No action required for basic write permission.","severity":"info","summary":"Alfen accepted the Modbus FC16 current write."})");
}

// Two characters a register, high byte first, padded with zero bytes.
Words text_words(std::string_view text, std::size_t count = 5) {
  Words w(count, 0);
  for (std::size_t i = 0; i < text.size() && i / 2 < count; ++i)
    w[i / 2] |= static_cast<std::uint16_t>(static_cast<std::uint8_t>(text[i]) << (i % 2 == 0 ? 8 : 0));
  return w;
}

// A Modbus link that answers from a script and records what it was asked:
// the status registers 1201-1205 from `status`, the diagnostics from `reads`.
class ScriptedLink final : public AlfenRegisterLink {
 public:
  std::optional<AppError> connect_error;
  AppResult<Words> status = text_words("C2");
  std::deque<AppResult<Words>> reads;
  std::optional<AppError> write_error;
  std::vector<std::pair<std::uint16_t, Words>> writes;
  int connects = 0;
  int disconnects = 0;
  std::vector<std::uint8_t> units;

  boost::asio::awaitable<AppResult<void>> connect() override {
    ++connects;
    if (connect_error) co_return Err(*connect_error);
    co_return AppResult<void>{};
  }
  boost::asio::awaitable<AppResult<Words>> read_holding_registers(std::uint8_t unit, std::uint16_t address,
                                                                  std::uint16_t count) override {
    units.push_back(unit);
    if (address == 1201) {
      EXPECT_EQ(count, 5);
      EXPECT_TRUE(writes.empty()) << "the status is read before anything is written";
      co_return status;
    }
    EXPECT_EQ(address, 1206);
    EXPECT_EQ(count, 9);
    auto r = std::move(reads.front());
    reads.pop_front();
    co_return r;
  }
  boost::asio::awaitable<AppResult<void>> write_multiple_registers(std::uint8_t unit, std::uint16_t address,
                                                                   Words values) override {
    units.push_back(unit);
    writes.emplace_back(address, std::move(values));
    if (write_error) co_return Err(*write_error);
    co_return AppResult<void>{};
  }
  void disconnect() override { ++disconnects; }
};

class AlfenRunTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  testing::FakeClock clock;
  ScriptedLink link;
  AlfenTarget target{"192.168.1.20", 502, 2};
  int rewrites = 0;

  // Runs the test; the 200 ms wait passes only when the clock is moved.
  AppResult<nlohmann::json> run_test() {
    std::optional<AppResult<nlohmann::json>> out;
    auto after = [this]() -> boost::asio::awaitable<void> {
      ++rewrites;
      co_return;
    };
    auto body = [&]() -> boost::asio::awaitable<void> {
      out.emplace(co_await run_alfen_control_test(link, target, clock, after));
    };
    boost::asio::co_spawn(io, body(), [](std::exception_ptr ep) {
      if (ep) std::rethrow_exception(ep);
    });
    testing::drain(io);
    if (!out && clock.sleepers() == 1) {
      clock.advance(std::chrono::milliseconds(199));
      testing::drain(io);
      EXPECT_FALSE(out.has_value()) << "the second reading came before 200 ms";
      clock.advance(std::chrono::milliseconds(1));
      testing::drain(io);
    }
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
};

TEST_F(AlfenRunTest, WritesTheSetpointBackAndReports) {
  link.reads = {diagnostics(16, 60, 16, 6, 1), diagnostics(16, 60, 16.04f, 6, 1)};
  auto report = run_test();
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  ASSERT_EQ(link.writes.size(), 1u);
  EXPECT_EQ(link.writes[0], (std::pair<std::uint16_t, Words>{1210, {0x4180, 0x0000}}));
  EXPECT_EQ(link.units, (std::vector<std::uint8_t>{2, 2, 2, 2}));
  EXPECT_EQ(link.disconnects, 1);
  EXPECT_EQ(rewrites, 1);
  EXPECT_EQ((*report)["ok"], true);
  EXPECT_EQ((*report)["diagnostic"], "alfen_control_acceptance");
  EXPECT_EQ((*report)["endpoint"], "192.168.1.20:502");
  EXPECT_EQ((*report)["socket_id"], 2);
  EXPECT_EQ((*report)["test_current_a"].dump(), "16.0");
  EXPECT_EQ((*report)["checks"].size(), 5u);
  EXPECT_EQ((*report)["after"]["setpoint_a"].get<double>(), static_cast<double>(16.04f));
  std::vector<std::string> members;
  for (const auto& [k, v] : report->items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"after", "before", "checks", "diagnostic", "endpoint", "ok",
                                               "socket_id", "test_current_a"}));

  // A failed verdict is still a report.
  link = ScriptedLink{};
  link.reads = {diagnostics(16, 60, 16, 6, 1), diagnostics(16, 0, 16.1f, 6, 2)};
  report = run_test();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["ok"], false);
}

TEST_F(AlfenRunTest, SetpointsOutOfRangeAreNeverWritten) {
  for (float setpoint :
       {32.5f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(setpoint);
    link = ScriptedLink{};
    rewrites = 0;
    link.reads = {diagnostics(16, 60, setpoint, 6, 1)};
    auto report = run_test();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().to_string(),
              "Modbus error: Alfen control test failed at validate setpoint, registers 1210-1211, endpoint "
              "192.168.1.20:502, unit 2: Modbus error: Invalid Alfen current setpoint readback");
    EXPECT_TRUE(link.writes.empty());
    EXPECT_EQ(link.disconnects, 1);
    EXPECT_EQ(rewrites, 0);
  }
  for (float setpoint : {32.0f, 0.0f}) {
    link = ScriptedLink{};
    link.reads = {diagnostics(16, 60, setpoint, 6, 1), diagnostics(16, 60, setpoint, 6, 1)};
    ASSERT_TRUE(run_test().has_value());
    ASSERT_EQ(link.writes.size(), 1u);
    EXPECT_EQ(link.writes[0].second, f32(setpoint));
  }
}

TEST_F(AlfenRunTest, StepFailures) {
  testing::LogRecorder log;
  const auto good = diagnostics(16, 60, 16, 6, 1);
  struct Row {
    std::string step;
    std::function<void(ScriptedLink&)> script;
    std::string inner;
    int disconnects;
    int rewrites;
  };
  const std::vector<Row> rows = {
      {"TCP connect",
       [](ScriptedLink& l) {
         l.connect_error = AppError::modbus("Failed to connect to Modbus server: refused");
       },
       "Modbus error: Failed to connect to Modbus server: refused", 0, 0},
      {"TCP connect",
       [](ScriptedLink& l) {
         l.connect_error = AppError::charger_io(
             {ChargerIoClass::ConnectionRefused, std::nullopt,
              "Failed to connect to Modbus server: Connection refused (os error 111)"});
       },
       "nothing accepts Modbus TCP connections at this address and port (Failed to connect to Modbus server: "
       "Connection refused (os error 111))",
       0, 0},
      {"read diagnostics before write, FC03 registers 1206-1214",
       [](ScriptedLink& l) { l.reads = {Err(AppError::timeout("Read operation timeout"))}; },
       "the device did not answer in time (Timeout error: Read operation timeout)", 1, 0},
      {"read diagnostics before write, FC03 registers 1206-1214",
       [&](ScriptedLink& l) { l.reads = {Words(good.begin(), good.begin() + 8)}; },
       "Modbus error: Expected 9 Alfen diagnostic registers, got 8", 1, 0},
      {"reassert current setpoint, FC16 registers 1210-1211",
       [&](ScriptedLink& l) {
         l.reads = {good};
         l.write_error =
             AppError::modbus("Modbus exception while writing multiple registers: IllegalDataAddress");
       },
       "Modbus error: Modbus exception while writing multiple registers: IllegalDataAddress", 1, 0},
      {"read diagnostics after write, FC03 registers 1206-1214",
       [&](ScriptedLink& l) {
         l.reads = {good, Err(AppError::modbus("Failed to read holding registers: eof"))};
       },
       "Modbus error: Failed to read holding registers: eof", 1, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.inner);
    link = ScriptedLink{};
    rewrites = 0;
    log.clear();
    r.script(link);
    auto report = run_test();
    ASSERT_FALSE(report.has_value());
    const std::string text =
        "Alfen control test failed at " + r.step + ", endpoint 192.168.1.20:502, unit 2: " + r.inner;
    EXPECT_EQ(report.error().kind(), AppError::Kind::Modbus);
    EXPECT_EQ(report.error().message(), text);
    EXPECT_EQ(link.disconnects, r.disconnects);
    EXPECT_EQ(rewrites, r.rewrites);
    EXPECT_EQ(log.count({"WARN", "corvane::web::config_probe", text}), 1u);
  }
}

// Whatever does not answer like an Alfen socket (a KEBA or a GX reading 0
// where an Alfen keeps its status, a refusal, silence) is said to be no
// Alfen, and nothing is read further or written.
TEST_F(AlfenRunTest, OnlyAnAlfenIsTested) {
  testing::LogRecorder log;
  const auto good = diagnostics(16, 60, 16, 6, 1);
  for (std::string_view state : {"A", "B1", "C2", "E", "F"}) {
    SCOPED_TRACE(state);
    link = ScriptedLink{};
    link.status = text_words(state);
    link.reads = {good, good};
    ASSERT_TRUE(run_test().has_value());
  }
  const std::string head = "No Alfen charger answered at 192.168.1.20:502, socket 2: ";
  const std::string tail = ". Nothing was written.";
  struct Row {
    AppResult<Words> status;
    std::string because;
  };
  const std::vector<Row> rows = {
      {Words(5, 0), "its status (registers 1201-1205) reads nothing, which is no Alfen charging state"},
      {text_words("C3"), "its status (registers 1201-1205) reads \"C3\", which is no Alfen charging state"},
      {text_words("\x01\x02"),
       "its status (registers 1201-1205) reads no readable text, which is no Alfen charging state"},
      {Words{0xc328, 0, 0, 0, 0},
       "its status (registers 1201-1205) reads no readable text, which is no Alfen charging state"},
      {Err(AppError::modbus("Modbus exception while reading holding registers: IllegalDataAddress (slave=2, "
                            "address=1201, count=5)")),
       "reading its status (registers 1201-1205) failed: Modbus error: Modbus exception while reading "
       "holding "
       "registers: IllegalDataAddress (slave=2, address=1201, count=5)"},
      {Err(AppError::timeout("Read operation timeout")),
       "the device did not answer in time (reading its status (registers 1201-1205) failed: Timeout error: Read "
       "operation timeout)"},
      // A gateway with no device behind it as the socket's unit.
      {Err(AppError::charger_io({ChargerIoClass::ModbusException, std::uint8_t{0x0b},
                                 "Modbus exception while reading holding registers: GatewayTargetDevice (slave=2, "
                                 "address=1201, count=5)"})),
       "the device answers, but nothing behind it as unit 2: check the socket ID (reading its status (registers "
       "1201-1205) failed: Modbus exception while reading holding registers: GatewayTargetDevice (slave=2, "
       "address=1201, count=5))"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.because);
    link = ScriptedLink{};
    link.status = r.status;
    rewrites = 0;
    log.clear();
    auto report = run_test();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().kind(), AppError::Kind::Modbus);
    EXPECT_EQ(report.error().message(), head + r.because + tail);
    EXPECT_EQ(link.units, (std::vector<std::uint8_t>{2}));
    EXPECT_TRUE(link.writes.empty());
    EXPECT_EQ(link.disconnects, 1);
    EXPECT_EQ(rewrites, 0);
    EXPECT_EQ(log.count({"WARN", "corvane::web::config_probe", head + r.because + tail}), 1u);
  }
}

// The test's write-back replaces a set-point the driver wrote meanwhile; the
// driver writes its own again at its next poll.
class WriteDueTest : public driver::test::DriverTest {
 protected:
  AppState app() { return AppState{.driver = built->handle, .snapshots = built->endpoints.snapshots}; }
};

TEST_F(WriteDueTest, OnlyForTheRunningAlfenSocket) {
  config.charger_integration = config::integration::Alfen{};
  config.modbus.ip = "192.168.1.20";
  config.modbus.port = 502;
  config.modbus.socket_id = 1;
  build();
  struct Row {
    AlfenTarget target;
    bool due;
  };
  const std::vector<Row> rows = {
      {{"192.168.1.20", 502, 1}, true},
      {{"192.168.1.20", 502, 2}, false},
      {{"192.168.1.20", 503, 1}, false},
      {{"192.168.1.21", 502, 1}, false},
  };
  for (const auto& r : rows) {
    state()->last_write_at = clock->now_monotonic();
    run(mark_driver_write_due(app(), r.target));
    EXPECT_EQ(!state()->last_write_at.has_value(), r.due) << r.target.address << ":" << r.target.port;
  }
  state()->config.charger_integration = config::integration::KebaModbus{"192.168.1.20"};
  state()->last_write_at = clock->now_monotonic();
  run(mark_driver_write_due(app(), {"192.168.1.20", 502, 1}));
  EXPECT_TRUE(state()->last_write_at.has_value());
}

}  // namespace
}  // namespace corvane::web::config_probe
