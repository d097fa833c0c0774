// The register engine over the built-in Alfen profile and an in-memory
// transport: telemetry, identity and phase reads, current and phase writes.
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "charger_adapters/register_engine/alfen_setpoint_block.hpp"
#include "charger_adapters/register_engine/register_io.hpp"
#include "logging/subscriber.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_register_transport.hpp"
#include "support/temp_dir.hpp"

namespace corvane::charger_adapters {
namespace {

using corvane::testing::FakeClock;
using corvane::testing::MemoryRegisterTransport;
using corvane::testing::run_sync;
using ports::TelemetryGroup;
using Request = MemoryRegisterTransport::Request;

// In a register it makes the reading count as missing; as an argument to a write it is a value
// that cannot be encoded.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The adapter reaches the registers through shared, which wraps memory. A test that replaces
// memory must rebuild shared and then call make() again, or its adapter keeps talking to the old
// transport.
class RegisterIoTest : public ::testing::Test {
 protected:
  RegisterIoTest() {
    corvane::testing::TempDir dir;
    // The named file is never created in the fresh directory, so loading falls back to the
    // built-in profile. The directory is needed only for this call and goes away with the
    // constructor.
    profile = *load_charger_definition(config::ModbusConfig{}, dir / "nothing.yaml");
    shared = std::make_shared<SharedRegisterTransport>(memory, kLinkClosed);
    counter = std::make_shared<ports::RevisionCounter>(5);
  }

  // Uses profile and shared as they are at the time of the call, so a test changes them first.
  // Without the extension the set-point registers are not read at all.
  std::shared_ptr<RegisterIoAdapter> make(bool with_extension = true) {
    return std::make_shared<RegisterIoAdapter>(profile, shared, clock,
                                               with_extension ? alfen_setpoint_extension(profile) : nullptr);
  }

  // A charger delivering 3 x 10 A at 230 V in state C2.
  void charging() {
    const float volts[] = {230.0f, 231.0f, 232.0f};
    const float amps[] = {10.0f, 10.5f, 11.0f};
    // Each value is the product of its voltage and current, such as 231 V x 10.5 A = 2425.5 W, and
    // together they give the 7277.5 W total written below.
    const float watts[] = {2300.0f, 2425.5f, 2552.0f};
    for (int i = 0; i < 3; ++i) {
      // A 32-bit float fills two registers, hence the step of 2: the voltages sit at 306, 308 and
      // 310.
      memory->set_f32(1, static_cast<std::uint16_t>(306 + 2 * i), volts[i]);
      memory->set_f32(1, static_cast<std::uint16_t>(320 + 2 * i), amps[i]);
      memory->set_f32(1, static_cast<std::uint16_t>(338 + 2 * i), watts[i]);
    }
    memory->set_f32(1, 344, 7277.5f);
    // The register counts watt-hours; the telemetry reports this as 12345.678 kWh.
    memory->set_f64(1, 374, 12345678.0);
    memory->set_text(1, 1201, "C2", 5);
    memory->set(1, 1215, {3});
    setpoint(16.0f, 60, 16.0f, 6.0f, 1);
  }
  // Fills 1206 to 1214, exactly the space between the status text at 1201 to 1205 and the phase
  // count at 1215. That is why status, set-point and phases can travel in one request of 15
  // registers.
  void setpoint(float applied, std::uint32_t valid_s, float requested, float safe, std::uint16_t accounted) {
    memory->set_f32(1, 1206, applied);
    // The high word comes first: 60 seconds is stored as 0, 60.
    memory->set(1, 1208, {static_cast<std::uint16_t>(valid_s >> 16), static_cast<std::uint16_t>(valid_s)});
    memory->set_f32(1, 1210, requested);
    memory->set_f32(1, 1212, safe);
    memory->set(1, 1214, {accounted});
  }

  ports::ChargerTelemetry telemetry(ports::ChargerPort& port) { return run_sync(ctx, port.read_telemetry()); }
  // The permit is tied to the counter's revision at this moment. Raising the counter afterwards
  // voids it, so a test that needs a valid one takes it after any such change.
  ports::PreparedWrite permit() { return ports::PreparedWrite::bind(clock, counter); }

  boost::asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryRegisterTransport> memory = std::make_shared<MemoryRegisterTransport>();
  std::shared_ptr<SharedRegisterTransport> shared;
  std::shared_ptr<ports::RevisionCounter> counter;
  // Kept as a member the tests may alter, for example to give a point another register count
  // before calling make().
  ChargerProfile profile;
};

// Read requests are recorded with no values, so the last field stays empty.
std::vector<Request> reads(std::uint8_t unit,
                           std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> r) {
  std::vector<Request> out;
  for (auto [a, c] : r) out.push_back({Request::Kind::Read, unit, a, c, {}});
  return out;
}

TEST_F(RegisterIoTest, FullReadingInFiveRequests) {
  charging();
  auto adapter = make();
  // Before the first reading nothing has shown that the charger answers, so the link counts as
  // unhealthy. The same call is repeated after the reading.
  EXPECT_EQ(adapter->link_healthy(), ports::LinkHealth::Unhealthy);
  // The fake clock does not move during the reading, so the expiry times can be compared exactly.
  const auto started = clock->now_monotonic();
  auto t = telemetry(*adapter);

  // The phase powers end at 343 and the total begins at 344, so both share a request of 8
  // registers. The energy is a 64-bit float and takes 4.
  EXPECT_EQ(memory->requests(), reads(1, {{306, 6}, {320, 6}, {338, 8}, {374, 4}, {1201, 15}}));
  EXPECT_EQ(t.voltages_v, (std::array<double, 3>{230.0, 231.0, 232.0}));
  EXPECT_EQ(t.currents_a, (std::array<double, 3>{10.0, 10.5, 11.0}));
  EXPECT_EQ(t.phase_powers_w, (std::array<double, 3>{2300.0, 2425.5, 2552.0}));
  EXPECT_DOUBLE_EQ(t.power_w, 7277.5);
  EXPECT_DOUBLE_EQ(t.energy_kwh, 12345.678);
  EXPECT_EQ(t.status_raw, "C2");
  EXPECT_EQ(t.status_code, 2u);
  EXPECT_EQ(t.status_detail, std::nullopt);
  EXPECT_EQ(t.active_phases, 3);
  EXPECT_TRUE(t.per_phase_complete);
  EXPECT_FALSE(t.zero_current_idle);
  EXPECT_FALSE(t.awaiting_rfid);
  EXPECT_TRUE(t.active_faults.empty());
  EXPECT_TRUE(t.reading_issues.empty());
  // All groups expire together, 30 seconds after the reading.
  for (const auto& v : t.validity) EXPECT_EQ(v, started + std::chrono::seconds(30));

  const auto& sp = t.setpoint_diagnostics;
  EXPECT_EQ(sp.actual_applied_current_a, 16.0);
  EXPECT_EQ(sp.valid_time_s, 60u);
  EXPECT_EQ(sp.requested_current_a, 16.0);
  EXPECT_EQ(sp.safe_current_a, 6.0);
  // Stays absent even though the whole set-point block was read.
  EXPECT_EQ(sp.charging_allowed, std::nullopt);
  EXPECT_EQ(sp.setpoint_accounted, true);

  EXPECT_TRUE(t.read_voltages_ms && t.read_currents_ms && t.read_powers_ms && t.read_energy_ms &&
              t.read_status_ms);
  // A full reading asks for no station maximum, so there is no duration to report.
  EXPECT_FALSE(t.read_station_max_ms.has_value());
  EXPECT_EQ(adapter->link_healthy(), ports::LinkHealth::Healthy);
}

TEST_F(RegisterIoTest, WithoutExtensionStatusAndPhasesAreSeparateRequests) {
  charging();
  auto t = telemetry(*make(false));
  // With 1206 to 1214 not requested, a gap separates the status from the phase count and the
  // request for 1201 splits in two, which makes six.
  EXPECT_EQ(memory->requests(), reads(1, {{306, 6}, {320, 6}, {338, 8}, {374, 4}, {1201, 5}, {1215, 1}}));
  EXPECT_FALSE(t.setpoint_diagnostics.any());
  EXPECT_FALSE(t.validity_of(TelemetryGroup::Setpoint).has_value());
  EXPECT_FALSE(t.zero_current_idle);
}

TEST_F(RegisterIoTest, UnreachableChargerGivesZerosAndNoValidity) {
  memory->fail_all_reads(AppError::charger_io({ChargerIoClass::ConnectionRefused, std::nullopt, "refused"}));
  memory->set_connected(false);
  // Must come before make(), which hands shared to the adapter.
  shared = std::make_shared<SharedRegisterTransport>(memory, kLinkOpen);
  auto adapter = make();
  auto t = telemetry(*adapter);
  // Measured numbers are plain values and fall back to zero, so zero alone does not tell a failed
  // read from a real one. The missing validity below does.
  EXPECT_EQ(t.voltages_v, (std::array<double, 3>{}));
  EXPECT_EQ(t.currents_a, (std::array<double, 3>{}));
  EXPECT_EQ(t.phase_powers_w, (std::array<double, 3>{}));
  EXPECT_EQ(t.power_w, 0.0);
  EXPECT_EQ(t.energy_kwh, 0.0);
  EXPECT_EQ(t.status_raw, std::nullopt);
  EXPECT_EQ(t.active_phases, std::nullopt);
  EXPECT_FALSE(t.per_phase_complete);
  for (const auto& v : t.validity) EXPECT_FALSE(v.has_value());
  EXPECT_EQ(adapter->link_healthy(), ports::LinkHealth::Unhealthy);

  // A direct phase read passes the transport's error on, where the telemetry only leaves the value
  // out.
  auto phases = run_sync(ctx, adapter->read_phases());
  ASSERT_FALSE(phases.has_value());
  EXPECT_EQ(phases.error().message(), "refused");
}

TEST_F(RegisterIoTest, PowersFromVoltageTimesCurrentAndTheTotalFallbacks) {
  struct Case {
    const char* name;
    std::array<float, 3> watts;
    float total;
    // Makes the request starting at 338 fail, which takes the total at 344 with it.
    bool fail_power_group;
    // A missing or tiny phase power is replaced by voltage times current, rounded to whole watts:
    // 230 V x 0.05 A = 11.5 becomes 12, and 231 V x 10 A gives 2310.
    std::array<double, 3> stored;
    // A total that was read wins. Otherwise the phases are added as read if all three are there,
    // so 0.3 + 2310 + 2552 = 4862.3 and not the 4874 that the stored 12 would give. Only when a
    // phase is missing are the stored values added. The long fraction in the table is 0.3f widened
    // to double.
    double power;
    // True while the total was read or could be summed from three phases that were read; an
    // estimate from voltage and current earns no validity.
    bool powers_valid;
    // Replacing a tiny reading keeps the phases valid, but filling in a missing one does not. The
    // flag for complete per-phase data is expected to agree.
    bool phase_powers_valid;
  };
  // Voltages 230/231/232 V; currents 0.05/10/11 A.
  const Case cases[] = {
      {"tiny read power replaced, total kept",
       {0.3f, 2310.0f, 2552.0f},
       4862.0f,
       false,
       {12.0, 2310.0, 2552.0},
       4862.0,
       true,
       true},
      {"missing total: sum of the phases as read",
       {0.3f, 2310.0f, 2552.0f},
       kNaN,
       false,
       {12.0, 2310.0, 2552.0},
       2310.0 + 2552.0 + 0.30000001192092896,
       true,
       true},
      {"missing L2 and total: sum of the stored phases, no validity",
       {0.3f, kNaN, 2552.0f},
       kNaN,
       false,
       {12.0, 2310.0, 2552.0},
       12.0 + 2310.0 + 2552.0,
       false,
       false},
      {"power registers unreadable",
       {0, 0, 0},
       0,
       true,
       {12.0, 2310.0, 2552.0},
       12.0 + 2310.0 + 2552.0,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case, so registers and failures set by one case do not reach the
    // next. The wrapper below has to follow it.
    memory = std::make_shared<MemoryRegisterTransport>();
    shared = std::make_shared<SharedRegisterTransport>(memory, kLinkClosed);
    const float volts[] = {230.0f, 231.0f, 232.0f};
    const float amps[] = {0.05f, 10.0f, 11.0f};
    for (int i = 0; i < 3; ++i) {
      memory->set_f32(1, static_cast<std::uint16_t>(306 + 2 * i), volts[i]);
      memory->set_f32(1, static_cast<std::uint16_t>(320 + 2 * i), amps[i]);
      memory->set_f32(1, static_cast<std::uint16_t>(338 + 2 * i), c.watts[i]);
    }
    memory->set_f32(1, 344, c.total);
    if (c.fail_power_group) memory->fail_reads_at(1, 338, AppError::modbus("gone"));
    auto t = telemetry(*make());
    EXPECT_EQ(t.phase_powers_w, c.stored);
    EXPECT_DOUBLE_EQ(t.power_w, c.power);
    EXPECT_EQ(t.validity_of(TelemetryGroup::Powers).has_value(), c.powers_valid);
    EXPECT_EQ(t.validity_of(TelemetryGroup::PhasePowers).has_value(), c.phase_powers_valid);
    EXPECT_EQ(t.per_phase_complete, c.phase_powers_valid);
  }
}

// Lines of the installed log output.
class RecordingSink final : public logging::LineSink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard lk(mu);
    // Copies the text, since the view need not outlive the call.
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(RegisterIoTest, StatusTextsMapExactly) {
  auto sink = std::make_shared<RecordingSink>();
  // The subscriber is global to the process, so one left by another test has to go before this one
  // can be installed. The last line of the test removes it again.
  logging::uninstall_subscriber();
  ASSERT_TRUE(logging::install_subscriber({{{logging::LogOutput::Filter::Fixed, logging::Level::Warn, sink}},
                                           {},
                                           clock,
                                           logging::LogFilter::for_level(logging::Level::Warn)}));
  struct Case {
    const char* name;
    // Each register holds two characters, high byte first, so 0x4332 is "C2". Zero bytes at the
    // end and spaces on either side are dropped; text that is empty or not valid UTF-8 counts as
    // no status.
    Words words;
    std::optional<std::string> raw;
    // The validity of the status follows this code and not the text: "c2" and "F" are reported as
    // raw text but leave the group without validity.
    std::optional<std::uint32_t> code;
    bool warned;
  };
  const Case cases[] = {
      {"trailing zero bytes", {0x4332, 0, 0, 0, 0}, "C2", 2, false},
      {"spaces around", {0x2043, 0x3220, 0x2020, 0, 0}, "C2", 2, false},
      {"B1", {0x4231, 0, 0, 0, 0}, "B1", 1, false},
      {"case matters", {0x6332, 0, 0, 0, 0}, "c2", std::nullopt, false},
      {"fault state", {0x4600, 0, 0, 0, 0}, "F", std::nullopt, true},
      {"empty", {0, 0, 0, 0, 0}, std::nullopt, std::nullopt, false},
      {"invalid UTF-8", {0xFFFF, 0, 0, 0, 0}, std::nullopt, std::nullopt, false},
  };
  auto adapter = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The adapter and the sink serve all cases, so the lines of the previous case must go before
    // counting.
    sink->lines.clear();
    memory->set(1, 1201, c.words);
    auto t = telemetry(*adapter);
    EXPECT_EQ(t.status_raw, c.raw);
    EXPECT_EQ(t.status_code, c.code);
    EXPECT_EQ(t.validity_of(TelemetryGroup::Status).has_value(), c.code.has_value());
    // Ends the test on a wrong count, because the checks below index the first line.
    ASSERT_EQ(sink->lines.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_NE(sink->lines[0].find("Alfen reports fault state F; charging control is unavailable"),
                std::string::npos);
      EXPECT_NE(sink->lines[0].find("corvane::charger_adapters::alfen::register_io::io"), std::string::npos);
      // The fault is told only in the log; the telemetry carries no detail text for it.
      EXPECT_EQ(t.status_detail, std::nullopt);
    }
  }
  // Every read that sees F warns again.
  memory->set(1, 1201, {0x4600, 0, 0, 0, 0});
  sink->lines.clear();
  telemetry(*adapter);
  telemetry(*adapter);
  EXPECT_EQ(sink->lines.size(), 2u);
  logging::uninstall_subscriber();
}

TEST_F(RegisterIoTest, PhasesEnergyAndPhaseReadBack) {
  auto adapter = make();
  // Only 1 and 3 are accepted as phase counts. For 0 and 2 the read still succeeds but yields an
  // empty value, so callers of read_phases must tell three outcomes apart: a count, no usable
  // count and an error.
  const std::pair<std::uint16_t, std::optional<std::uint8_t>> phases[] = {
      {1, 1}, {2, std::nullopt}, {3, 3}, {0, std::nullopt}};
  for (auto [word, expected] : phases) {
    memory->set(1, 1215, {word});
    auto t = telemetry(*adapter);
    EXPECT_EQ(t.active_phases, expected) << word;
    EXPECT_EQ(t.validity_of(TelemetryGroup::Phases).has_value(), expected.has_value());
    auto read = run_sync(ctx, adapter->read_phases());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, expected);
  }
  memory->set_f64(1, 374, -5.0);
  auto t = telemetry(*adapter);
  // A negative counter is raised to zero and still counts as a valid reading.
  EXPECT_EQ(t.energy_kwh, 0.0);
  EXPECT_TRUE(t.validity_of(TelemetryGroup::Energy).has_value());

  // A failed read is an error for read_phases but only an absent value in
  // the telemetry (where the phases come with the status request).
  memory->set(1, 1215, {3});
  memory->fail_reads_at(1, 1215, AppError::modbus("no phases"));
  // The direct read asks for 1215 by itself, while the telemetry receives it in the request that
  // starts at 1201, so each request gets its own failure. The differing texts show which one was
  // reported.
  memory->fail_reads_at(1, 1201, AppError::modbus("no status"));
  auto read = run_sync(ctx, adapter->read_phases());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(), "Modbus error: no phases");
  EXPECT_EQ(telemetry(*adapter).active_phases, std::nullopt);
}

// The first three rows are idle; each later row breaks one condition, so a failing row points at
// the condition that changed.
TEST_F(RegisterIoTest, IdleCheckNeedsEveryConditionOfAnIdleCharger) {
  struct Case {
    const char* name;
    // At least one phase power must be NaN: three finite values of 1 W are not idle, however
    // small. The finite ones must also stay within 25 W in sum, so 13 + 13 = 26 is too much.
    std::array<float, 3> watts;
    // May be missing, but if it is there it must not exceed 25 W: 5 passes and 26 does not.
    float total;
    // Slight noise of either sign is tolerated: 0.05 and -0.09 A pass, 0.2 A counts as a flowing
    // current.
    std::array<float, 3> amps;
    const char* status;
    float requested;
    // Has to be known as well as zero; NaN here rules idle out.
    float applied;
    bool idle;
  };
  const Case cases[] = {
      {"idle", {kNaN, 3.0f, -2.0f}, kNaN, {0.0f, 0.05f, -0.09f}, "B1", 0.0f, 0.0f, true},
      {"all phase powers NaN", {kNaN, kNaN, kNaN}, kNaN, {0, 0, 0}, "A", 0.0f, 0.0f, true},
      {"small total is allowed", {kNaN, 3.0f, 2.0f}, 5.0f, {0, 0, 0}, "B2", 0.0f, 0.0f, true},
      {"three finite small powers", {1.0f, 1.0f, 1.0f}, kNaN, {0, 0, 0}, "B1", 0.0f, 0.0f, false},
      {"total above 25 W", {kNaN, 3.0f, 2.0f}, 26.0f, {0, 0, 0}, "B1", 0.0f, 0.0f, false},
      {"phase sum above 25 W", {kNaN, 13.0f, 13.0f}, kNaN, {0, 0, 0}, "B1", 0.0f, 0.0f, false},
      {"a current flows", {kNaN, 0, 0}, kNaN, {0, 0.2f, 0}, "B1", 0.0f, 0.0f, false},
      {"charging status", {kNaN, 0, 0}, kNaN, {0, 0, 0}, "C2", 0.0f, 0.0f, false},
      {"unmapped status", {kNaN, 0, 0}, kNaN, {0, 0, 0}, "F", 0.0f, 0.0f, false},
      {"requested current set", {kNaN, 0, 0}, kNaN, {0, 0, 0}, "B1", 6.0f, 0.0f, false},
      {"applied current unknown", {kNaN, 0, 0}, kNaN, {0, 0, 0}, "B1", 0.0f, kNaN, false},
  };
  // One adapter serves all rows. This works because the loop rewrites every register the check
  // depends on, so a row inherits nothing from the one before.
  auto adapter = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      memory->set_f32(1, static_cast<std::uint16_t>(320 + 2 * i), c.amps[i]);
      memory->set_f32(1, static_cast<std::uint16_t>(338 + 2 * i), c.watts[i]);
    }
    memory->set_f32(1, 344, c.total);
    memory->set_text(1, 1201, c.status, 5);
    // The order differs from the table: setpoint() takes the applied current first and the
    // requested one third.
    setpoint(c.applied, 0, c.requested, 0.0f, 0);
    EXPECT_EQ(telemetry(*adapter).zero_current_idle, c.idle);
  }
  // Without the status and set-point block the charger never counts as idle.
  memory->fail_reads_at(1, 1201, AppError::modbus("gone"));
  EXPECT_FALSE(telemetry(*adapter).zero_current_idle);
}

TEST_F(RegisterIoTest, IdentityFromTheStationUnit) {
  memory->set_text(200, 117, "ALF", 5);
  memory->set_text(200, 123, "6.4.0-4210", 17);
  memory->set_text(200, 157, "ace0123456", 11);
  auto adapter = make();
  auto id = run_sync(ctx, adapter->read_identity());
  // Identity is read from unit 200, not from unit 1 like the telemetry. The first text ends at 121
  // and the next begins at 123, and that one unused register is enough to keep the requests apart.
  EXPECT_EQ(memory->requests(), reads(200, {{117, 5}, {123, 17}, {157, 11}}));
  EXPECT_EQ(id.model, "ALF");
  EXPECT_EQ(id.firmware, "6.4.0-4210");
  EXPECT_EQ(id.serial, "ace0123456");

  memory->fail_reads_at(200, 157, AppError::modbus("gone"));
  // An empty text is expected to read as absent, just like the serial whose request fails.
  memory->set_text(200, 117, "", 5);
  // The second call sees the changed registers, so the identity is read anew each time and not
  // kept from the first call. One failed text does not cost the others.
  id = run_sync(ctx, adapter->read_identity());
  EXPECT_EQ(id.model, std::nullopt);
  EXPECT_EQ(id.firmware, "6.4.0-4210");
  EXPECT_EQ(id.serial, std::nullopt);
}

// Writes are expected in the form for several registers, even when only one word is sent, as for
// the phase count.
Request write_of(std::uint16_t address, Words values) {
  // Braces evaluate from left to right, so the size is taken before the vector is moved away.
  // Moving it earlier in the list would give a count of zero.
  return {Request::Kind::WriteMany, 1, address, static_cast<std::uint16_t>(values.size()), std::move(values)};
}

TEST_F(RegisterIoTest, CurrentWritesGoToTheCurrentRegisterOnly) {
  using State = ports::ChargerCommandState;
  auto adapter = make();

  // Enabling without a current has no value to send, so it succeeds without a write and without
  // recording a command.
  ASSERT_TRUE(run_sync(ctx, adapter->set_enabled(true, permit())).has_value());
  EXPECT_TRUE(memory->writes().empty());
  EXPECT_EQ(adapter->last_command(), std::nullopt);

  // Disabling writes 0 A and ignores the 16 A passed along.
  ASSERT_TRUE(run_sync(ctx, adapter->set_enabled_with_current(false, permit(), 16.0f)).has_value());
  EXPECT_EQ(memory->writes(), std::vector<Request>{write_of(1210, {0, 0})});
  EXPECT_EQ(
      adapter->last_command(),
      (ports::ChargerCommandStatus{ports::ChargerCommand::current_limit(0.0f), 1, State::Accepted, {}}));

  // Drops the write already checked, so the list below holds only the next three.
  memory->clear_requests();
  ASSERT_TRUE(run_sync(ctx, adapter->set_enabled_with_current(true, permit(), 16.0f)).has_value());
  ASSERT_TRUE(run_sync(ctx, adapter->set_current(permit(), 10.0f)).has_value());
  ASSERT_TRUE(run_sync(ctx, adapter->set_enabled(false, permit())).has_value());
  // The high word of the float comes first: 16.0 is 0x4180, 0 and 10.0 is 0x4120, 0.
  EXPECT_EQ(memory->writes(), (std::vector<Request>{write_of(1210, {0x4180, 0}), write_of(1210, {0x4120, 0}),
                                                    write_of(1210, {0, 0})}));
  // Only commands that begin are counted: the earlier disable and the three here make four, while
  // the plain enable added nothing.
  EXPECT_EQ(adapter->last_command()->generation, 4u);
}

TEST_F(RegisterIoTest, RefusedCurrentWrites) {
  using State = ports::ChargerCommandState;
  auto adapter = make();

  // A value that cannot be encoded fails before any command begins.
  auto nan = run_sync(ctx, adapter->set_current(permit(), kNaN));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().to_string(), "Modbus error: Cannot encode non-finite numeric value");
  EXPECT_EQ(adapter->last_command(), std::nullopt);

  // A void permit: nothing is sent, the command is recorded as failed.
  auto stale = permit();
  // Moves the revision past the one the permit was bound to, which voids it.
  counter->fetch_add(1);
  auto expired = run_sync(ctx, adapter->set_current(stale, 16.0f));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(), ports::PreparedWrite::expired_error());
  EXPECT_EQ(adapter->last_command(),
            (ports::ChargerCommandStatus{ports::ChargerCommand::current_limit(16.0f), 1, State::Failed,
                                         "Validation error: control - Prepared charger write expired"}));
  // This call would write nothing even with a good permit, but the permit is checked all the same.
  // The refusal does not begin a command, so the generation stays at 1.
  auto enable = run_sync(ctx, adapter->set_enabled(true, stale));
  ASSERT_FALSE(enable.has_value());
  EXPECT_EQ(enable.error(), ports::PreparedWrite::expired_error());
  EXPECT_TRUE(memory->writes().empty());
  EXPECT_EQ(adapter->last_command()->generation, 1u);

  // A transport failure after the command began.
  memory->fail_writes(AppError::charger_io({ChargerIoClass::Timeout, std::nullopt, "Alfen write timed out"}));
  // A fresh permit is bound to the raised revision, so the failure can only come from the
  // transport.
  auto failed = run_sync(ctx, adapter->set_current(permit(), 6.0f));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Alfen write timed out");
  EXPECT_EQ(adapter->last_command()->state, State::Failed);
  EXPECT_EQ(adapter->last_command()->error, "Alfen write timed out");
  EXPECT_EQ(adapter->last_command()->generation, 2u);
}

TEST_F(RegisterIoTest, PhaseWritesReportWhatTheChargerDid) {
  using State = ports::ChargerCommandState;
  // An exception answer means that the charger received the write and refused it, which the report
  // keeps apart from a write that failed in some other way.
  const AppError rejected = AppError::charger_io(
      {ChargerIoClass::ModbusException, std::uint8_t{3}, "Modbus exception IllegalDataValue"});
  struct Case {
    const char* name;
    // Runs before the adapter is made, so the registers and failures are in place for its first
    // request.
    std::function<void(MemoryRegisterTransport&)> setup;
    // In order: the text of a failed write, the text of a failed read back, the count read back
    // and four flags. The first flag is set when the write went through, the second only when the
    // charger refused it. The third is set when the read back matches or fails, but not when it
    // shows something else. The last needs a read back equal to the count written.
    ports::PhaseWriteReport expected;
    // Confirmed needs a matching read back. A write that went through without one stays Accepted,
    // even if the register shows another count, and only a failed write gives Failed.
    State state;
  };
  const Case cases[] = {
      {"verified",
       [](MemoryRegisterTransport&) {},
       {std::nullopt, std::nullopt, 3, true, false, true, true},
       State::Confirmed},
      {"read back shows another count",
       [](MemoryRegisterTransport& m) {
         m.set(1, 1215, {1});
         // Keeps the 1 in the register; otherwise the read back would return the 3 just written.
         m.ignore_writes_at(1, 1215);
       },
       {std::nullopt, std::nullopt, 1, true, false, false, false},
       State::Accepted},
      {"read back neither 1 nor 3",
       [](MemoryRegisterTransport& m) {
         // The read itself succeeds, so there is no error text, but 2 is not a usable count and
         // the report leaves it empty.
         m.set(1, 1215, {2});
         m.ignore_writes_at(1, 1215);
       },
       {std::nullopt, std::nullopt, std::nullopt, true, false, false, false},
       State::Accepted},
      {"read back fails",
       [](MemoryRegisterTransport& m) { m.fail_reads_at(1, 1215, AppError::modbus("read lost")); },
       {std::nullopt, "Modbus error: read lost", std::nullopt, true, false, true, false},
       State::Accepted},
      {"refused by the charger",
       [&](MemoryRegisterTransport& m) { m.fail_writes(rejected); },
       {"Modbus exception IllegalDataValue", std::nullopt, std::nullopt, false, true, false, false},
       State::Failed},
      {"write fails otherwise",
       [](MemoryRegisterTransport& m) { m.fail_writes(AppError::modbus("Alfen disconnected")); },
       {"Modbus error: Alfen disconnected", std::nullopt, std::nullopt, false, false, false, false},
       State::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory = std::make_shared<MemoryRegisterTransport>();
    shared = std::make_shared<SharedRegisterTransport>(memory, kLinkClosed);
    c.setup(*memory);
    auto adapter = make();
    auto report = run_sync(ctx, adapter->set_phases(3, permit()));
    EXPECT_EQ(report, c.expected);
    // Holds for the failing rows too: the transport records a write even when it answers with an
    // error, and a failed write is not repeated.
    EXPECT_EQ(memory->writes(), std::vector<Request>{write_of(1215, {3})});
    auto last = adapter->last_command();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->command, ports::ChargerCommand::set_phases(3));
    EXPECT_EQ(last->state, c.state);
  }

  // A phase count the register cannot hold: both texts set, nothing written.
  memory = std::make_shared<MemoryRegisterTransport>();
  shared = std::make_shared<SharedRegisterTransport>(memory, kLinkClosed);
  // The phase count still encodes to one word, so a configured width of 2 cannot match. The
  // profile must be changed before make(), which passes it to the adapter.
  profile.points[static_cast<std::size_t>(Point::Phases)].count = 2;
  auto adapter = make();
  auto report = run_sync(ctx, adapter->set_phases(1, permit()));
  const std::string width = "Modbus error: Encoded register width 1 does not match configured count 2";
  // With nothing written there is nothing to read back, so the width error fills both texts and
  // all flags stay false.
  EXPECT_EQ(report, (ports::PhaseWriteReport{width, width, std::nullopt, false, false, false, false}));
  EXPECT_TRUE(memory->writes().empty());
  // Unlike a current that cannot be encoded, which leaves no trace, this failure is recorded as a
  // command.
  EXPECT_EQ(adapter->last_command()->state, State::Failed);
}

TEST_F(RegisterIoTest, FixedCapabilities) {
  // Asked of a new adapter before any request, so the answers cannot depend on what the charger
  // reports.
  auto c = make()->capabilities();
  using S = ports::CapabilitySupport;
  EXPECT_EQ(c.current_limit, S::Supported);
  EXPECT_EQ(c.charging_enabled, S::Supported);
  // Reading the phase count back is supported, but whether the charger will switch phases is left
  // open.
  EXPECT_EQ(c.phase_switching, S::Unknown);
  EXPECT_EQ(c.current_range, std::nullopt);
  EXPECT_FALSE(c.required_telemetry.any());
  EXPECT_EQ(c.phase_switch_guidance, std::nullopt);
  EXPECT_EQ(c.lifetime_energy, S::Supported);
  EXPECT_EQ(c.phase_readback, S::Supported);
}

}  // namespace
}  // namespace corvane::charger_adapters
