// The Bender adapter against the Bender simulator on loopback: text and
// status decoding, detection probes, telemetry cycles and set-point writes.
#include <gtest/gtest.h>

#include "bender_sim/bender_simulator.hpp"
#include "charger_adapters/bender_modbus/adapter.hpp"
#include "modbus/io_helpers.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "support/recurring_failure_log.hpp"

namespace corvane::charger_adapters {
namespace {

namespace asio = boost::asio;
using corvane::testing::FakeClock;
using corvane::testing::run_sync;
using corvane::testing::run_until;
using ports::ChargerCommandState;
using ports::TelemetryGroup;
using tools::BenderSimulator;
using tools::SimFault;
using namespace std::chrono_literals;

constexpr std::uint8_t kUnit = BenderSimulator::kUnit;

// Folds both outcomes into one string, so a table row can hold either "ok" or the expected
// message, and a mismatch prints the actual error text.
std::string error_of(const AppResult<void>& r) {
  return r ? "ok" : r.error().message();
}

TEST(BenderText, DecodingTable) {
  struct Row {
    const char* name;
    std::vector<std::uint16_t> words;
    std::optional<std::string> text;
  };
  // Each word gives its high byte first: 0x4343, 0x3631, 0x3200 are the bytes "CC", "61", "2" and
  // a NUL. NULs and spaces go from both ends, and a text with nothing left is no text. One bad
  // character drops the whole text: 0x41C2, 0x8000 holds C2 80, which is valid UTF-8 for U+0080
  // but a control character. The "b" of the multi-byte row is a separate literal because \xBC
  // would otherwise take it as another hex digit.
  const Row rows[] = {
      {"trailing NULs", {0x4343, 0x3631, 0x3200, 0x0000}, "CC612"},
      {"spaces and NULs at both ends", {0x0020, 0x4142, 0x2000}, "AB"},
      {"all NULs", {0, 0, 0}, std::nullopt},
      {"only spaces", {0x2020}, std::nullopt},
      {"control character inside", {0x4101, 0x4200}, std::nullopt},
      {"C1 control character", {0x41C2, 0x8000}, std::nullopt},
      {"invalid UTF-8", {0x41FF, 0x4200}, std::nullopt},
      {"multi-byte text",
       {0xC3BC, 0x6200},
       "\xC3\xBC"
       "b"},
      {"4Business model",
       {0x4343, 0x3631, 0x3320, 0x3442, 0x7573, 0x696E, 0x6573, 0x7300},
       "CC613 4Business"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_register_text(row.words), row.text);
  }
}

// Two error words form one 32-bit value whose four bytes are printed lowest first. 0x0102, 0x0304
// are the bytes 01 02 03 04 and come out as 04030201; the last pair 0x0000, 0x0001 comes out as
// 01000000. The order of the four pairs themselves stays.
TEST(BenderText, StatusTextReversesTheBytesOfEachErrorPair) {
  const std::uint16_t errors[8] = {0x0102, 0x0304, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(bender_status_text(3, 2, std::span<const std::uint16_t, 8>(errors)),
            "CP=3; OCPP=Some(2); ERR=0x04030201000000000000000001000000");
}

// EINPROGRESS is not an error of an established connection, yet it maps to ConnectionLost like a
// truncated response. A refused connect keeps its own class, so the two stay distinguishable to
// callers.
TEST(BenderIoErrors, IncompleteResponseAndInProgressCountAsLost) {
  EXPECT_EQ(bender_io_error_to_charger_io_error(modbus::incomplete_response()).cls,
            ChargerIoClass::ConnectionLost);
  auto in_progress = modbus::io_failure(std::error_code(EINPROGRESS, std::system_category()));
  EXPECT_EQ(bender_io_error_to_charger_io_error(in_progress).cls, ChargerIoClass::ConnectionLost);
  auto refused = modbus::io_failure(std::error_code(ECONNREFUSED, std::system_category()));
  EXPECT_EQ(bender_io_error_to_charger_io_error(refused).cls, ChargerIoClass::ConnectionRefused);
}

// Each test gets its own simulator, io_context, fake clock and adapter. Members are built in
// declaration order and bender's initializer reads sim.port() and clock, so bender has to stay
// declared after them.
class BenderTest : public ::testing::Test {
 protected:
  BenderSimulator sim;
  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ports::RevisionCounter> revision = std::make_shared<ports::RevisionCounter>(1);
  // The 3000ms is what run_past_timeout relies on when it moves the fake clock by 3 s. Time comes
  // from the fake clock, so readings do not age until a test advances it.
  BenderCharger bender{BenderSettings{asio::ip::make_address("127.0.0.1"), sim.port(), 3000ms, 15000ms},
                       clock, clock};

  template <class T>
  T run(asio::awaitable<T> aw) {
    return run_sync(ctx, std::move(aw));
  }
  // The permit is bound to the shared revision counter. Raising the counter afterwards makes an
  // already issued permit stale, so a test has to take its permit after such a change unless
  // staleness is what it checks.
  ports::PreparedWrite permit(std::optional<ports::MonoTime> deadline = std::nullopt) {
    return ports::PreparedWrite::bind(clock, revision, deadline);
  }
  // The (address, count) of every request since the last call.
  std::vector<std::pair<int, int>> reads() {
    std::vector<std::pair<int, int>> out;
    for (const auto& r : sim.requests()) {
      if (r.function == 3) out.emplace_back(r.address, r.count);
    }
    // This empties the whole log, writes included, although the result holds just the reads
    // (function 3). Calling written() afterwards finds nothing from before, and the same holds the
    // other way round.
    sim.clear_requests();
    return out;
  }
  // Collects the first word of each write request (function 16) in order of arrival, so a start
  // that is written twice shows up as two equal entries. It also checks that each write went to
  // register 1000 of the expected unit, which spares the callers that check.
  std::vector<std::uint16_t> written() {
    std::vector<std::uint16_t> out;
    for (const auto& r : sim.requests()) {
      if (r.function == 16) {
        EXPECT_EQ(r.address, 1000);
        EXPECT_EQ(r.unit, kUnit);
        out.push_back(r.values.at(0));
      }
    }
    sim.clear_requests();
    return out;
  }
  ports::ChargerTelemetry telemetry() { return run(bender.read_telemetry()); }
  // Freshness is judged at the fake clock's present time, not at the time of the reading, so the
  // answer changes if the clock is advanced between the two.
  bool fresh(const ports::ChargerTelemetry& t, TelemetryGroup g) {
    return t.is_fresh(g, clock->now_monotonic());
  }
  // A charger with a vehicle that waits for current, read once.
  void plugged_in_and_read(std::uint16_t setpoint = 0) {
    // Status word 0 with pilot state 2 decodes to status code 1. The telemetry call gives the
    // adapter the readings that a current write requires, and clearing the log afterwards lets
    // tests count just their own requests. It may be called again on the same adapter to bring the
    // link back after a reset. It returns void because ASSERT_TRUE needs that; a failed assertion
    // leaves this helper, not the test.
    sim.set_status(0, 2);
    sim.set_words(kUnit, 1000, {setpoint});
    ASSERT_TRUE(run(bender.initialize()));
    telemetry();
    sim.clear_requests();
  }
  // Runs `aw` while the simulator stays silent, moving the fake clock on by
  // one timeout once the request waits.
  template <class T>
  T run_past_timeout(asio::awaitable<T> aw) {
    auto pending = corvane::testing::start(ctx, std::move(aw));
    // Both conditions matter before the clock moves. Without a sleeper there is no timer for the
    // advance to fire, and without a logged request the timeout could hit an earlier step than the
    // read under test. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(run_until(ctx, [&] { return clock->sleepers() > 0 && !sim.requests().empty(); }));
    clock->advance(3s);
    EXPECT_TRUE(run_until(ctx, [&] { return pending->done(); }));
    return std::move(*pending->value);
  }
};

// The expected reads show which answer decides the next probe. The business model is asked for 120
// instead of 730 and is not asked for 740, 741 or 720. A 740 of 0 skips 741 but still asks 720.
// Missing power skips 222 and 730. A refusal of 741 ends the detection before 720.
TEST_F(BenderTest, DetectionProbesByModelFamily) {
  struct Row {
    const char* name;
    std::function<void(BenderSimulator&)> setup;
    std::vector<std::pair<int, int>> reads;
    // A refused probe costs a new connection just when another probe follows. Refusing 730
    // therefore gives 2, while refusing 741, after which nothing is asked, stays at 1.
    std::size_t connections;
  };
  const Row rows[] = {
      {"other model, 740 set",
       [](BenderSimulator&) {},
       {{142, 10}, {220, 2}, {222, 2}, {730, 1}, {1001, 1}, {1002, 1}, {740, 1}, {741, 6}, {720, 10}},
       1},
      {"4Business model",
       [](BenderSimulator& s) { s.set_model(BenderSimulator::kBusinessModel); },
       {{142, 10}, {220, 2}, {222, 2}, {120, 2}, {1001, 1}, {1002, 1}},
       1},
      {"740 reads 0",
       [](BenderSimulator& s) { s.set_words(kUnit, 740, {0}); },
       {{142, 10}, {220, 2}, {222, 2}, {730, 1}, {1001, 1}, {1002, 1}, {740, 1}, {720, 10}},
       1},
      {"power missing",
       [](BenderSimulator& s) {
         s.set_words(kUnit, 220, {0xFFFF, 0xFFFF});
       },
       {{142, 10}, {220, 2}, {1001, 1}, {1002, 1}, {740, 1}, {741, 6}, {720, 10}},
       1},
      {"730 refused with exception 2: a new connection for the next probe",
       [](BenderSimulator& s) { s.refuse(kUnit, 730, 2, false); },
       {{142, 10}, {220, 2}, {222, 2}, {730, 1}, {1001, 1}, {1002, 1}, {740, 1}, {741, 6}, {720, 10}},
       2},
      {"741-746 refused: 720 is not probed",
       [](BenderSimulator& s) { s.refuse(kUnit, 741, 2, false); },
       {{142, 10}, {220, 2}, {222, 2}, {730, 1}, {1001, 1}, {1002, 1}, {740, 1}, {741, 6}},
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A simulator and adapter per row keep the request log and the connection count at zero to
    // begin with, so the row can compare them exactly.
    BenderSimulator s;
    row.setup(s);
    BenderCharger b{BenderSettings{asio::ip::make_address("127.0.0.1"), s.port(), 3000ms, 15000ms}, clock,
                    clock};
    ASSERT_EQ(error_of(run(b.initialize())), "ok");
    EXPECT_EQ(b.link_healthy(), ports::LinkHealth::Healthy);
    std::vector<std::pair<int, int>> got;
    // Requests are taken whatever their function code, unlike in reads(), so a write sent during
    // detection would appear as an extra pair and fail the comparison.
    for (const auto& r : s.requests()) got.emplace_back(r.address, r.count);
    EXPECT_EQ(got, row.reads);
    EXPECT_EQ(s.connections_accepted(), row.connections);
    for (const auto& r : s.requests()) EXPECT_EQ(r.unit, kUnit);
  }
}

TEST_F(BenderTest, ModelOfNulsIsRefusedAndTheLinkReset) {
  sim.set_model("");
  auto r = run(bender.initialize());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::modbus("No Bender CC612/CC613 answered at this address: the device has no "
                                        "model name in registers 142-151 (older Bender register maps are "
                                        "not supported)"));
  // The detection gives up after the first probe: without a model name no further register is
  // asked. reads() also empties the log.
  EXPECT_EQ(reads(), (std::vector<std::pair<int, int>>{{142, 10}}));
  EXPECT_EQ(bender.link_healthy(), ports::LinkHealth::Unhealthy);
  // After a failed detection the identity is simply empty; read_identity has no error to report.
  EXPECT_EQ(run(bender.read_identity()), ports::ChargerIdentity{});
}

// Another make at the address fails the detection at every poll: one WARN
// with the cause, the polls after it at DEBUG, a WARN that it still fails
// after 600 s, and one INFO once a Bender answers there.
TEST_F(BenderTest, AnotherMakeAtTheAddressIsWarnedAboutOnceNotAtEveryPoll) {
  corvane::testing::LogRecorder log;
  sim.set_model("");
  // The poll under test is telemetry() without a prior initialize(), so each failing poll runs the
  // detection again by itself. A failed detection does not surface as an error from
  // read_telemetry; it shows as a reading without a status code, and the cause goes to the log.
  // Hence the recorder has to exist before the first poll.
  corvane::testing::expect_told_by_the_recurring_rule(
      log, *clock, [&] { EXPECT_FALSE(telemetry().status_code); },
      [&] { sim.set_model(BenderSimulator::kBusinessModel); }, [&] { EXPECT_TRUE(telemetry().status_code); },
      {"Bender telemetry unavailable", "No Bender CC612/CC613 answered", "Bender telemetry still unavailable",
       "Bender telemetry available again"});
}

// Registers 212 to 216 hold currents in thousandths of an ampere as 32-bit values: 15500 becomes
// 15.5 A. The block of 9 words at 104 is the status word followed by the eight error words; 212
// and 222 are read as 6 words, two for each phase.
TEST_F(BenderTest, TelemetryCycleReadsSevenGroupsAndIdentityOnce) {
  sim.set_status(1, 3);
  sim.set_u32(212, 16000), sim.set_u32(214, 15500), sim.set_u32(216, 16100);
  sim.set_u32(220, 11040);
  sim.set_words(kUnit, 1000, {16});
  ASSERT_TRUE(run(bender.initialize()));
  // Drops the detection probes from the log, so the next comparison sees nothing but the telemetry
  // cycle.
  reads();
  auto t = telemetry();
  EXPECT_EQ(reads(), (std::vector<std::pair<int, int>>{
                         {104, 9}, {122, 1}, {212, 6}, {220, 2}, {218, 2}, {222, 6}, {1000, 1}}));
  // Status word 1 together with pilot state 3 gives status code 2. The raw text shows the inputs
  // the other way round: CP is the pilot state, OCPP the status word.
  EXPECT_EQ(t.status_code, 2u);
  EXPECT_EQ(t.status_raw, "CP=3; OCPP=Some(1); ERR=0x00000000000000000000000000000000");
  EXPECT_TRUE(t.active_faults.empty());
  EXPECT_EQ(t.currents_a, (std::array<double, 3>{16.0, 15.5, 16.1}));
  EXPECT_EQ(t.voltages_v, (std::array<double, 3>{230, 231, 232}));
  EXPECT_EQ(t.power_w, 11040);
  EXPECT_DOUBLE_EQ(t.energy_kwh, 1234.567);
  EXPECT_TRUE(t.per_phase_complete);
  EXPECT_EQ(t.setpoint_diagnostics.requested_current_a, 16.0);
  EXPECT_EQ(t.setpoint_diagnostics.charging_allowed, true);
  // Three currents are present, yet the adapter does not derive a phase count from them. Likewise
  // power is a single total, so the PhasePowers group below has no validity.
  EXPECT_FALSE(t.active_phases);
  EXPECT_TRUE(t.reading_issues.empty());
  for (auto g : {TelemetryGroup::Status, TelemetryGroup::Currents, TelemetryGroup::Powers,
                 TelemetryGroup::Energy, TelemetryGroup::Voltages, TelemetryGroup::Setpoint}) {
    EXPECT_TRUE(fresh(t, g)) << int(g);
  }
  EXPECT_FALSE(t.validity_of(TelemetryGroup::PhasePowers));
  EXPECT_EQ(bender.link_healthy(), ports::LinkHealth::Healthy);

  auto id = run(bender.read_identity());
  EXPECT_EQ(id, (ports::ChargerIdentity{std::string(BenderSimulator::kDefaultModel), std::nullopt, "5.22"}));
  EXPECT_EQ(run(bender.read_identity()), id);
  // The model is already known from the detection, so the identity costs one read of two words at
  // 100. The second read_identity call answers with the same value and adds no request.
  EXPECT_EQ(reads(), (std::vector<std::pair<int, int>>{{100, 2}}));
}

// Each row changes one thing on a charger that is connected and idle. Status, fault and set-point
// are decoded independently: pilot state E gives no status code but no fault either, while a
// single error bit gives both a missing code and fault 7. A set-point of 5 or 33 lies outside 0
// and 6 to 32, so it is dropped without a reading issue; a refused register does leave one.
TEST_F(BenderTest, StatusMeterAndSetpointDecoding) {
  struct Row {
    const char* name;
    std::function<void(BenderSimulator&)> setup;
    std::optional<std::uint32_t> status;
    bool fault;
    std::optional<double> setpoint;
    bool currents;
    std::map<std::string, std::string> issues;  // label -> message
  };
  const Row rows[] = {
      {"connected, 1000 reads 0", [](BenderSimulator&) {}, 1, false, 0.0, true, {}},
      {"no vehicle", [](BenderSimulator& s) { s.set_status(0, 1); }, 0, false, 0.0, true, {}},
      {"status word 4 without error bits",
       [](BenderSimulator& s) { s.set_status(4, 2); },
       std::nullopt,
       true,
       0.0,
       true,
       {}},
      {"status word 3 with pilot C",
       [](BenderSimulator& s) { s.set_status(3, 3); },
       std::nullopt,
       false,
       0.0,
       true,
       {}},
      {"an error bit",
       [](BenderSimulator& s) { s.set_words(kUnit, 110, {0x0010}); },
       std::nullopt,
       true,
       0.0,
       true,
       {}},
      {"pilot state E",
       [](BenderSimulator& s) { s.set_words(kUnit, 122, {5}); },
       std::nullopt,
       false,
       0.0,
       true,
       {}},
      {"1000 reads 5",
       [](BenderSimulator& s) { s.set_words(kUnit, 1000, {5}); },
       1,
       false,
       std::nullopt,
       true,
       {}},
      {"1000 reads 33",
       [](BenderSimulator& s) { s.set_words(kUnit, 1000, {33}); },
       1,
       false,
       std::nullopt,
       true,
       {}},
      {"L2 current missing",
       [](BenderSimulator& s) {
         s.set_words(kUnit, 214, {0xFFFF, 0xFFFF});
       },
       1,
       false,
       0.0,
       false,
       {{"currents", "Bender phase currents are temporarily unavailable"}}},
      {"energy and voltage missing (top bit)",
       [](BenderSimulator& s) {
         s.set_words(kUnit, 218, {0x8000, 0});
         s.set_words(kUnit, 226, {0xFFFF, 0xFFFF});
       },
       1,
       false,
       0.0,
       true,
       {{"energy", "Bender lifetime energy is unavailable"},
        {"voltages", "Bender phase voltages are temporarily unavailable"}}},
      {"setpoint refused: an error, the rest read",
       [](BenderSimulator& s) { s.refuse(kUnit, 1000, 2, false); },
       1,
       false,
       std::nullopt,
       true,
       {{"setpoint", "Bender rejected register 1000: Illegal data address"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BenderSimulator s;
    // Set before row.setup so that a row can override it.
    s.set_status(0, 2);
    row.setup(s);
    BenderCharger b{BenderSettings{asio::ip::make_address("127.0.0.1"), s.port(), 3000ms, 15000ms}, clock,
                    clock};
    // There is no initialize() here: the first telemetry call connects and detects by itself
    // before it reads.
    auto t = run(b.read_telemetry());
    EXPECT_EQ(t.status_code, row.status);
    // The raw status text comes and goes with the status code, so a state that cannot be decoded
    // leaves both empty.
    EXPECT_EQ(t.status_raw.has_value(), row.status.has_value());
    EXPECT_EQ(t.active_faults, row.fault ? std::vector<std::uint8_t>{7} : std::vector<std::uint8_t>{});
    EXPECT_EQ(t.setpoint_diagnostics.requested_current_a, row.setpoint);
    // Whether charging is allowed follows from the set-point alone: above 0 is true, 0 is false,
    // and an unknown set-point leaves it unknown rather than false.
    EXPECT_EQ(t.setpoint_diagnostics.charging_allowed,
              row.setpoint ? std::optional<bool>(*row.setpoint > 0) : std::nullopt);
    // One missing phase invalidates the whole group: with L2 absent, the currents of L1 and L3 do
    // not count as fresh either.
    EXPECT_EQ(fresh(t, TelemetryGroup::Currents), row.currents);
    EXPECT_EQ(t.per_phase_complete, row.currents);
    std::map<std::string, std::string> issues;
    for (const auto& [label, e] : t.reading_issues) issues[label] = e.message;
    EXPECT_EQ(issues, row.issues);
    // A value that is missing, or a register that is refused, is still an answer from the charger,
    // so the link stays healthy in each row.
    EXPECT_EQ(b.link_healthy(), ports::LinkHealth::Healthy);
  }
}

TEST_F(BenderTest, ChargerThatStopsAnsweringCostsOneTimeoutPerCycle) {
  corvane::testing::LogRecorder log;
  plugged_in_and_read();
  // The count of -1 keeps the simulator silent for the following requests too, so the second cycle
  // below needs no new fault.
  sim.fail_next(SimFault::Silent, -1);
  auto t = run_past_timeout(bender.read_telemetry());
  // Only the first status group was tried.
  EXPECT_EQ(reads(), (std::vector<std::pair<int, int>>{{104, 9}}));
  EXPECT_FALSE(t.status_code);
  // Here the error words were asked for and did not arrive, which is reported as fault 7. In the
  // next cycle the detection fails before the status group is reached, so no fault is reported at
  // all.
  EXPECT_EQ(t.active_faults, std::vector<std::uint8_t>{7});  // unread error words count as set
  for (std::size_t g = 0; g < ports::kTelemetryGroupCount; ++g) EXPECT_FALSE(t.validity[g]) << g;
  ASSERT_EQ(t.reading_issues.size(), 1u);
  EXPECT_EQ(t.reading_issues.at("status"),
            (ChargerIoError{ChargerIoClass::Timeout, std::nullopt, "Bender read timed out"}));
  EXPECT_EQ(bender.link_healthy(), ports::LinkHealth::Unhealthy);
  EXPECT_TRUE(run_until(ctx, [&] { return sim.open_connections() == 0; }));
  // The reset also forgets the detected model, so the identity is empty again until a new
  // detection succeeds.
  EXPECT_EQ(run(bender.read_identity()), ports::ChargerIdentity{});

  // The next cycle detects again and gives up after one timeout.
  auto next = run_past_timeout(bender.read_telemetry());
  EXPECT_EQ(reads(), (std::vector<std::pair<int, int>>{{142, 10}}));
  EXPECT_TRUE(next.active_faults.empty());
  EXPECT_FALSE(next.faults_valid_until);
  // Two cycles failed with the same timeout, but the second one adds no further WARN.
  EXPECT_EQ(log.count({"WARN", "Bender telemetry unavailable", "Bender read timed out"}), 1u);
}

// A connection closed without an answer can simply be stale, so the read is sent once more on a
// new connection: two connections in total and a complete reading. A reply that breaks off halfway
// has the same error class, ConnectionLost, but is reported after the single attempt.
TEST_F(BenderTest, ResetDuringAReadIsRetriedOnAFreshConnection) {
  plugged_in_and_read();
  sim.fail_next(SimFault::CloseOnRequest);
  auto t = telemetry();
  EXPECT_EQ(t.status_code, 1u);
  EXPECT_TRUE(t.reading_issues.empty());
  EXPECT_EQ(sim.connections_accepted(), 2u);
  EXPECT_EQ(reads().front(), std::make_pair(104, 9));  // the lost request, then its retry
  EXPECT_EQ(bender.link_healthy(), ports::LinkHealth::Healthy);

  // An answer cut short is no reason to retry.
  sim.fail_next(SimFault::HalfReply);
  auto cut = telemetry();
  EXPECT_EQ(cut.reading_issues.at("status").cls, ChargerIoClass::ConnectionLost);
  EXPECT_EQ(reads(), (std::vector<std::pair<int, int>>{{104, 9}}));
}

// The lower limit is checked on the value as given, the upper one after rounding. 5.5 would round
// to 6 but is refused; 32.4 rounds to 32 and is written; 32.6 rounds to 33 and is refused. Values
// that no 16-bit register could hold, such as 70000, get the message of the lower limit, as NaN
// does. Negative zero counts as zero.
TEST_F(BenderTest, CurrentValidationAndRounding) {
  plugged_in_and_read(10);
  struct Row {
    float amps;
    std::string result;
    std::vector<std::uint16_t> writes;
  };
  const Row rows[] = {
      {5.5f, "Bender current must be zero or at least 6 A", {}},
      {-1.0f, "Bender current must be zero or at least 6 A", {}},
      {NAN, "Bender current must be zero or at least 6 A", {}},
      {70000.0f, "Bender current must be zero or at least 6 A", {}},
      {6.4f, "ok", {6}},
      {6.5f, "ok", {7}},
      {32.4f, "ok", {32}},
      // The register holds at most 32 A.
      {32.6f, "Bender current must be at most 32 A", {}},
      {40.0f, "Bender current must be at most 32 A", {}},
      {-0.0f, "ok", {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.amps);
    // Kept so that a refused value can be shown to leave the previous command in place: the value
    // is checked before a new command is recorded.
    auto before = bender.last_command();
    auto r = run(bender.set_current(permit(), row.amps));
    EXPECT_EQ(error_of(r), row.result);
    EXPECT_EQ(written(), row.writes);
    if (!r) {
      EXPECT_EQ(r.error().charger_io_error()->cls, ChargerIoClass::InvalidValue);
      EXPECT_EQ(bender.last_command(), before);  // nothing begun
    }
  }
}

TEST_F(BenderTest, StopAndStartWrites) {
  // A stop needs no readings.
  ASSERT_TRUE(run(bender.set_enabled(false, permit())));
  EXPECT_EQ(written(), std::vector<std::uint16_t>{0});
  EXPECT_EQ(bender.last_command()->state, ChargerCommandState::Accepted);

  auto resume = run(bender.set_enabled(true, permit()));
  EXPECT_EQ(resume.error(), AppError::modbus("Bender resume requires an explicit current budget").refusal());
  // written() emptied the log above, so an empty log here means that the refused resume sent
  // nothing, not even a read.
  EXPECT_TRUE(sim.requests().empty());

  // A current before any reading is refused and fails the command.
  auto early = run(bender.set_current(permit(), 10.0f));
  EXPECT_EQ(error_of(early), "Bender control telemetry is unavailable");
  EXPECT_EQ(early.error().charger_io_error()->cls, ChargerIoClass::NotPermitted);
  // Unlike an invalid value, missing readings are noticed after the command was recorded, so it
  // ends as Failed instead of leaving the earlier one.
  EXPECT_EQ(bender.last_command()->state, ChargerCommandState::Failed);

  // The charger was last commanded to stop: a start is written twice.
  plugged_in_and_read(10);
  ASSERT_TRUE(run(bender.set_enabled_with_current(true, permit(), 16.0f)));
  EXPECT_EQ(written(), (std::vector<std::uint16_t>{16, 16}));
  // Now enabled: once.
  ASSERT_TRUE(run(bender.set_enabled_with_current(true, permit(), 12.0f)));
  EXPECT_EQ(written(), std::vector<std::uint16_t>{12});
  // With false the current of 12 A is ignored and 0 is written.
  ASSERT_TRUE(run(bender.set_enabled_with_current(false, permit(), 12.0f)));
  EXPECT_EQ(written(), std::vector<std::uint16_t>{0});
}

// The last commanded enable state outlives link resets: a charger that was
// started and then lost its link is still taken as started, even when its
// set-point reads 0 after the reconnect.
TEST_F(BenderTest, CommandedEnableStateSurvivesLinkResets) {
  plugged_in_and_read(0);
  ASSERT_TRUE(run(bender.set_enabled_with_current(true, permit(), 16.0f)));
  EXPECT_EQ(written(), (std::vector<std::uint16_t>{16, 16}));

  // A failed write resets the link, and so does a reading that times out.
  sim.fail_next(SimFault::WrongAddress);
  EXPECT_FALSE(run(bender.set_current(permit(), 12.0f)));
  EXPECT_EQ(bender.link_healthy(), ports::LinkHealth::Unhealthy);
  sim.fail_next(SimFault::Silent, -1);
  run_past_timeout(bender.read_telemetry());
  EXPECT_EQ(bender.link_healthy(), ports::LinkHealth::Unhealthy);
  sim.clear_faults();

  // A set-point of 0 would make a never commanded adapter write the start twice, as at the top of
  // this test. One write therefore shows that the remembered command decides.
  sim.set_words(kUnit, 1000, {0});
  telemetry();
  // The log still holds the failed 12 A write, which written() would otherwise return along with
  // the new one.
  sim.clear_requests();
  ASSERT_TRUE(run(bender.set_enabled_with_current(true, permit(), 16.0f)));
  EXPECT_EQ(written(), std::vector<std::uint16_t>{16});

  // A stop, a reset, then a start: written twice.
  ASSERT_TRUE(run(bender.set_enabled(false, permit())));
  sim.fail_next(SimFault::WrongAddress);
  EXPECT_FALSE(run(bender.set_enabled(false, permit())));
  // The mirror case: 10 suggests a running charger, yet the remembered stop still makes the start
  // go out twice.
  sim.set_words(kUnit, 1000, {10});
  telemetry();
  sim.clear_requests();
  ASSERT_TRUE(run(bender.set_enabled_with_current(true, permit(), 16.0f)));
  EXPECT_EQ(written(), (std::vector<std::uint16_t>{16, 16}));
}

// Without an earlier command the set-point read last stands in for it: 0 is taken as stopped and
// gives two writes, 10 as running and gives one.
TEST_F(BenderTest, FirstStartFollowsTheLastReadSetpoint) {
  for (std::uint16_t read : {0, 10}) {
    SCOPED_TRACE(read);
    BenderSimulator s;
    s.set_status(0, 2);
    s.set_words(kUnit, 1000, {read});
    BenderCharger b{BenderSettings{asio::ip::make_address("127.0.0.1"), s.port(), 3000ms, 15000ms}, clock,
                    clock};
    run(b.read_telemetry());
    s.clear_requests();
    ASSERT_TRUE(run(b.set_enabled_with_current(true, permit(), 16.0f)));
    // This counts requests of any kind, so it also shows that the start itself reads nothing from
    // the charger.
    EXPECT_EQ(s.requests().size(), read == 0 ? 2u : 1u);
  }
}

// Readings past their age refuse a start; nothing was asked of the
// charger, so nothing failed on the link: it stands, and the next cycle
// reads the charger without detecting it again.
TEST_F(BenderTest, ExpiredReadingsRefuseTheWriteAndLeaveTheLink) {
  plugged_in_and_read(0);
  // The permit is created after the advance and has no deadline, so it is valid; what is too old
  // is the reading. The error is the same as for an expired permit, but the command has been
  // recorded by then and becomes Failed.
  clock->advance(15s);
  auto r = run(bender.set_enabled_with_current(true, permit(), 16.0f));
  EXPECT_EQ(r.error(), ports::PreparedWrite::expired_error());
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(bender.last_command()->state, ChargerCommandState::Failed);
  EXPECT_EQ(bender.last_command()->error, ports::PreparedWrite::expired_error().to_string());
  EXPECT_EQ(bender.link_healthy(), ports::LinkHealth::Healthy);
  telemetry();
  const auto cycle = reads();
  ASSERT_FALSE(cycle.empty());
  EXPECT_NE(cycle.front(), std::make_pair(142, 10));
}

TEST_F(BenderTest, RefusedPermitLeavesTheCommandCellAlone) {
  plugged_in_and_read(10);
  // Bound to the old revision on purpose; the increment that follows invalidates it before use.
  // Permits are checked before a command is recorded, so last_command stays empty.
  auto stale = permit();
  ++*revision;
  auto r = run(bender.set_current(stale, 10.0f));
  EXPECT_EQ(r.error(), ports::PreparedWrite::expired_error());
  EXPECT_FALSE(bender.last_command());
  EXPECT_EQ(bender.link_healthy(), ports::LinkHealth::Healthy);
  // A permit whose deadline has passed.
  auto late = run(bender.set_current(permit(clock->now_monotonic()), 10.0f));
  EXPECT_EQ(late.error(), ports::PreparedWrite::expired_error());
  EXPECT_FALSE(bender.last_command());
  EXPECT_TRUE(written().empty());
}

TEST_F(BenderTest, AcknowledgementOfAnotherRegisterFailsTheCommand) {
  plugged_in_and_read(10);
  // The charger answers, but its acknowledgement names another register. The adapter cannot tell
  // what was written, so it fails the command and drops the link.
  sim.fail_next(SimFault::WrongAddress);
  auto r = run(bender.set_current(permit(), 12.0f));
  EXPECT_EQ(error_of(r), "Unexpected Bender write acknowledgement");
  EXPECT_EQ(r.error().charger_io_error()->cls, ChargerIoClass::InvalidResponse);
  EXPECT_EQ(bender.last_command()->state, ChargerCommandState::Failed);
  EXPECT_EQ(bender.link_healthy(), ports::LinkHealth::Unhealthy);

  // A refused write names the exception. A device failure takes the link
  // down; a value the charger refuses leaves it.
  plugged_in_and_read(10);
  sim.refuse(kUnit, 1000, 4);
  auto refused = run(bender.set_current(permit(), 12.0f));
  EXPECT_EQ(refused.error().charger_io_error()->code, 4);
  EXPECT_EQ(error_of(refused), "Bender rejected current limit: Server device failure");
  EXPECT_TRUE(no_answer(refused.error()));
  EXPECT_EQ(bender.link_healthy(), ports::LinkHealth::Unhealthy);
  plugged_in_and_read(10);
  sim.refuse(kUnit, 1000, 3);
  auto value = run(bender.set_current(permit(), 12.0f));
  EXPECT_EQ(error_of(value), "Bender rejected current limit: Illegal data value");
  EXPECT_TRUE(corvane::refused(value.error()));
  EXPECT_EQ(bender.link_healthy(), ports::LinkHealth::Healthy);
}

// Accepted means that the charger acknowledged the write; Confirmed needs a later telemetry cycle
// that reads the same value back from register 1000.
TEST_F(BenderTest, WriteIsConfirmedByTheNextReadingOfItsValue) {
  plugged_in_and_read(6);
  ASSERT_TRUE(run(bender.set_current(permit(), 10.0f)));
  EXPECT_EQ(bender.last_command()->state, ChargerCommandState::Accepted);
  EXPECT_EQ(bender.last_command()->command, ports::ChargerCommand::current_limit(10.0f));
  telemetry();
  EXPECT_EQ(bender.last_command()->state, ChargerCommandState::Confirmed);

  // A charger that keeps another value leaves the command written.
  sim.pin(kUnit, 1000);
  sim.set_words(kUnit, 1000, {9});
  ASSERT_TRUE(run(bender.set_current(permit(), 10.0f)));
  telemetry();
  EXPECT_EQ(bender.last_command()->state, ChargerCommandState::Accepted);
}

// Refusals come from the adapter itself, so even the connection is never opened. read_phases
// succeeds with an empty value instead of failing.
TEST_F(BenderTest, PhaseChangesAreRefusedWithoutIo) {
  for (std::uint8_t phases : {1, 3}) {
    auto report = run(bender.set_phases(phases, permit()));
    EXPECT_EQ(report.write_error, "Bender phase switching is not qualified");
    EXPECT_TRUE(report.write_rejected);
    EXPECT_FALSE(report.write_succeeded || report.switch_applied || report.verified);
  }
  EXPECT_FALSE(run(bender.read_phases()).value());
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_EQ(sim.connections_accepted(), 0u);
  EXPECT_EQ(bender.capabilities().phase_readback, ports::CapabilitySupport::Unsupported);
}

}  // namespace
}  // namespace corvane::charger_adapters
