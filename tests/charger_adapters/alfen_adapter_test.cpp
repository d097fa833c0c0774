// The Alfen adapter: write gate, set-point refresh, review, telemetry read
// and heartbeat, over an in-memory register set (and once over the real
// transport and the simulator).
#include <bit>
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "alfen_sim/alfen_simulator.hpp"
#include "charger_adapters/alfen/adapter.hpp"
#include "charger_adapters/alfen/transport.hpp"
#include "modbus/connection.hpp"
#include "modbus/io_helpers.hpp"
#include "persistence/log_recorder.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"

namespace corvane::charger_adapters {
namespace {

namespace asio = boost::asio;
using corvane::testing::drain;
using corvane::testing::FakeClock;
using corvane::testing::run_sync;
using ports::TelemetryGroup;
using namespace std::chrono_literals;

// High word first: 16.0f is 0x41800000 and becomes {0x4180, 0}.
Words f32_words(float v) {
  auto b = std::bit_cast<std::uint32_t>(v);
  return {static_cast<std::uint16_t>(b >> 16), static_cast<std::uint16_t>(b)};
}

// Alfen registers in memory; records every exchange.
class FakeAlfen final : public RegisterTransport {
 public:
  // The defaulted comparison lets a test check unit, address, words and order of a whole exchange
  // list in one EXPECT_EQ.
  struct Exchange {
    bool write;
    std::uint8_t unit;
    std::uint16_t address;
    Words words;  // written words, or the count read as one word
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };

  // Starts as a charger in state B1 with a set-point of 0 A, 60 s of validity and three phases.
  // The power of L1 is NaN on purpose, so the default poll also covers an incomplete per-phase
  // reading.
  FakeAlfen() {
    set_f32(306, 230.0f), set_f32(308, 231.0f), set_f32(310, 232.0f);
    set_f32(320, 0.0f), set_f32(322, 0.0f), set_f32(324, 0.0f);
    set_f32(338, NAN), set_f32(340, 0.0f), set_f32(342, 0.0f);
    set_f32(344, 0.0f);
    set(374, {0x40C3, 0x8800, 0, 0});  // 10000 Wh
    status("B1");
    set_f32(1206, 0.0f);
    set(1208, {0, 60});
    set_f32(1210, 0.0f);
    set_f32(1212, 6.0f);
    set(1214, {1});
    set(1215, {3});
  }
  // The cast wraps the address at 65535 instead of letting the sum grow past the register range.
  void set(std::uint16_t address, const Words& w) {
    for (std::size_t i = 0; i < w.size(); ++i) regs[static_cast<std::uint16_t>(address + i)] = w[i];
  }
  void set_f32(std::uint16_t address, float v) { set(address, f32_words(v)); }
  // Packs two characters per word, the first in the high byte: "B1" becomes 0x4231. The buffer
  // holds five words, so the text must not exceed ten characters. The unused words stay 0, which
  // clears a longer status set before.
  void status(std::string_view text) {
    Words w(5, 0);
    for (std::size_t i = 0; i < text.size(); ++i)
      w[i / 2] |= (i % 2 ? 1 : 256) * static_cast<std::uint8_t>(text[i]);
    set(1201, w);
  }
  // Reads back what set_f32 stored. A register that was not set reads as 0, because the map
  // creates it on access.
  float f32(std::uint16_t address) {
    return std::bit_cast<float>((std::uint32_t{regs[address]} << 16) |
                                regs[static_cast<std::uint16_t>(address + 1)]);
  }
  // Leaves out the reads, so a test can check what was sent without depending on how many polls
  // ran in between.
  std::vector<Exchange> writes() const {
    std::vector<Exchange> out;
    for (const auto& e : log) {
      if (e.write) out.push_back(e);
    }
    return out;
  }

  // Stays true even while failing_reads or failing_writes make the exchanges fail.
  bool is_connected() const override { return true; }
  asio::awaitable<AppResult<Words>> read_registers(std::uint8_t unit, std::uint16_t address,
                                                   std::uint16_t count) override {
    // Logged before the failure check, so a request that fails still counts as an exchange.
    log.push_back({false, unit, address, Words{count}});
    // Matches the start address alone: {374} fails the request that begins at 374, not one that
    // merely covers it.
    if (failing_reads.count(address)) co_return Err(AppError::io("register read failed"));
    Words w;
    // The counter is 32 bits wide so that a range reaching register 65535 ends; a 16-bit one would
    // wrap to 0 and go on.
    for (std::uint32_t a = address; a < std::uint32_t{address} + count; ++a)
      w.push_back(regs[static_cast<std::uint16_t>(a)]);
    co_return w;
  }
  asio::awaitable<AppResult<void>> write_registers(std::uint8_t unit, std::uint16_t address,
                                                   Words values) override {
    // As with reads, a write that then times out is in the log, but its values do not reach regs.
    log.push_back({true, unit, address, values});
    if (failing_writes)
      co_return Err(AppError::charger_io({ChargerIoClass::Timeout, std::nullopt, "Alfen write timed out"}));
    set(address, values);
    co_return AppResult<void>{};
  }
  asio::awaitable<AppResult<void>> write_register(std::uint8_t unit, std::uint16_t address,
                                                  std::uint16_t value) override {
    // Parentheses make one word holding value; braces would make two words, 1 and value.
    Words one(1, value);
    // Goes through write_registers, so the log shows a single-register write and a one-word block
    // write alike.
    co_return co_await write_registers(unit, address, std::move(one));
  }

  std::map<std::uint16_t, std::uint16_t> regs;
  std::vector<Exchange> log;
  std::set<std::uint16_t> failing_reads;
  bool failing_writes = false;
};

// The path is meant not to exist, and loading must still succeed, so the tests do not depend on an
// installed definition file.
ChargerProfile alfen_profile() {
  auto p = load_charger_definition(config::ModbusConfig{}, "/nonexistent/alfen-eve.yaml");
  EXPECT_TRUE(p);
  return *p;
}

class AlfenAdapterTest : public ::testing::Test {
 protected:
  // create hands back the general port type. The cast gives null if it chose another adapter,
  // which the first test checks. The raw pointer owns nothing and dangles once port is reset.
  AlfenAdapterTest() {
    fake = std::make_shared<FakeAlfen>();
    port = AlfenCharger::create(std::make_shared<SharedRegisterTransport>(fake, kLinkClosed), alfen_profile(),
                                clock, clock);
    alfen = dynamic_cast<AlfenCharger*>(port.get());
  }

  // Binds to the revision of this moment: a later fetch_add on revision makes the permit expire,
  // whatever its deadline.
  ports::PreparedWrite permit(std::optional<ports::MonoTime> deadline = std::nullopt) {
    return ports::PreparedWrite::bind(clock, revision, deadline);
  }
  // Draining after the result lets background work, such as the heartbeat's first turn, run up to
  // its next wait before the test looks at the registers.
  template <class T>
  T run(asio::awaitable<T> aw) {
    auto r = run_sync(ctx, std::move(aw));
    drain(ctx);
    return r;
  }
  // Advancing the clock only makes waits due; the drain is what runs them. A test that expects
  // several heartbeat turns therefore ticks once per turn.
  void tick(std::chrono::seconds d) {
    clock->advance(d);
    drain(ctx);
  }
  std::string error_of(const AppResult<void>& r) { return r ? "ok" : r.error().to_string(); }

  corvane::testing::LogRecorder log;
  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ports::RevisionCounter> revision = std::make_shared<ports::RevisionCounter>(1);
  std::shared_ptr<FakeAlfen> fake;
  // Declared after ctx, clock and fake, so the fixture lets go of the adapter before it lets go of
  // what the adapter works with.
  ports::SharedChargerPort port;
  AlfenCharger* alfen = nullptr;
};

TEST_F(AlfenAdapterTest, OtherProfilesGetThePlainEngine) {
  ASSERT_NE(alfen, nullptr);
  auto p = alfen_profile();
  // A single moved register is enough: create then returns a RegisterIoAdapter that is not an
  // AlfenCharger.
  p.points[static_cast<std::size_t>(Point::AmpsConfig)].address = 1211;
  auto plain = AlfenCharger::create(std::make_shared<SharedRegisterTransport>(fake, 0), p, clock, clock);
  EXPECT_EQ(dynamic_cast<AlfenCharger*>(plain.get()), nullptr);
  EXPECT_NE(dynamic_cast<RegisterIoAdapter*>(plain.get()), nullptr);
}

TEST_F(AlfenAdapterTest, StatusTextsMapOntoStatusNumbers) {
  // An empty code means the text must be refused. That covers fault state F, the unknown G and an
  // empty text alike.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> table = {
      {"A", 0}, {"E", 0},  {"B1", 1}, {"B2", 1}, {"C1", 1}, {"D1", 1}, {"C2", 2},
      {"C", 2}, {"C3", 2}, {"D2", 2}, {"F", {}}, {"G", {}}, {"", {}}};
  for (const auto& [text, code] : table) {
    auto r = map_alfen_status(text);
    if (code) {
      // 99 is no code in the table, so a failed mapping shows up as a mismatch naming the text.
      EXPECT_EQ(r.value_or(99), *code) << text;
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().to_string(), "Invalid Alfen status: " + text);
      EXPECT_EQ(r.error().charger_io_error()->cls, ChargerIoClass::InvalidValue);
    }
  }
  // 0x4332 holds the characters C and 2. The next case, 0x2042 0x3120, holds " B1 ", so spaces
  // around the status are removed as well as the zero padding.
  EXPECT_EQ(alfen_status_text(Words{0x4332, 0, 0, 0, 0}), "C2");
  EXPECT_EQ(alfen_status_text(Words{0x2042, 0x3120, 0, 0, 0}), "B1");
}

TEST_F(AlfenAdapterTest, TelemetryReadsRegisterByRegister) {
  // No initialize() before this, so the poll has to make the first contact itself.
  auto t = run(port->read_telemetry());
  // The first poll initialises the adapter (voltages), then one request per reading.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> reads;
  // Writes are skipped because the first contact also starts the heartbeat, which sends 0 A at a
  // moment that does not matter here.
  for (const auto& e : fake->log) {
    if (!e.write) {
      EXPECT_EQ(e.unit, 1);
      reads.emplace_back(e.address, e.words[0]);
    }
  }
  // The comparison fixes the order too. 306 appears twice, once for the first contact and once for
  // the voltages of the poll. The request for four words at 1206 covers the applied current and
  // the validity time at 1208, and the one for three words at 1212 covers the safe current and the
  // flag at 1214.
  EXPECT_EQ(reads, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{306, 6},
                                                                         {1201, 5},
                                                                         {1210, 2},
                                                                         {344, 2},
                                                                         {374, 4},
                                                                         {320, 6},
                                                                         {306, 6},
                                                                         {1215, 1},
                                                                         {338, 6},
                                                                         {1206, 4},
                                                                         {1212, 3}}));
  // The clock has not moved since the poll, so this is exactly 30 s after the status was read.
  const auto valid = clock->now_monotonic() + 30s;
  EXPECT_EQ(t.status_raw, "B1");
  EXPECT_EQ(t.status_code, 1u);
  EXPECT_EQ(t.validity_of(TelemetryGroup::Status), valid);
  EXPECT_EQ(t.voltages_v, (std::array<double, 3>{230.0, 231.0, 232.0}));
  // The register holds watt-hours: 10000 Wh / 1000 = 10 kWh.
  EXPECT_EQ(t.energy_kwh, 10.0);
  EXPECT_EQ(t.active_phases, 3);
  // Follows from the set-point read back: 0 A means that charging is not allowed.
  EXPECT_EQ(t.setpoint_diagnostics.charging_allowed, false);
  EXPECT_EQ(t.setpoint_diagnostics.requested_current_a, 0.0);
  EXPECT_EQ(t.setpoint_diagnostics.valid_time_s, 60u);
  EXPECT_EQ(t.setpoint_diagnostics.safe_current_a, 6.0);
  EXPECT_EQ(t.setpoint_diagnostics.setpoint_accounted, true);
  EXPECT_FALSE(t.per_phase_complete);  // L1 power is NaN
  // The NaN is replaced by 0, so the value alone cannot be told from a real 0 W;
  // per_phase_complete carries that difference.
  EXPECT_EQ(t.phase_powers_w[0], 0.0);
  EXPECT_TRUE(t.zero_current_idle);
  EXPECT_TRUE(t.reading_issues.empty());
}

TEST_F(AlfenAdapterTest, OddReadingsAndFailedRequests) {
  // Must come before the registers are changed: the 0 A of the first heartbeat goes to 1210 and
  // would overwrite the NaN set below.
  ASSERT_TRUE(run(port->initialize()));  // its heartbeat writes 0 A first
  fake->set_f32(1210, NAN);
  // A phase count of 2 is not accepted: active_phases stays empty and the group gets no validity,
  // yet no reading issue is recorded for it.
  fake->set(1215, {2});
  fake->set(1214, {2});
  fake->set_f32(344, 30.0f);
  fake->failing_reads = {374};
  auto t = run(port->read_telemetry());
  EXPECT_EQ(t.setpoint_diagnostics.charging_allowed, std::nullopt);  // lapsed: no set-point validity
  EXPECT_FALSE(t.validity_of(TelemetryGroup::Setpoint));
  EXPECT_FALSE(t.active_phases);
  EXPECT_FALSE(t.validity_of(TelemetryGroup::Phases));
  // The failed request leaves the number at 0. Only the missing validity and the entry in
  // reading_issues show that it is not a reading.
  EXPECT_EQ(t.energy_kwh, 0.0);
  EXPECT_FALSE(t.validity_of(TelemetryGroup::Energy));
  ASSERT_EQ(t.reading_issues.size(), 1u);
  EXPECT_EQ(t.reading_issues.at("energy_kwh"),
            (ChargerIoError{ChargerIoClass::Unclassified, std::nullopt, "I/O error: register read failed"}));
  // One failed request does not end the poll: the voltages, read after the energy, are still
  // valid.
  EXPECT_TRUE(t.validity_of(TelemetryGroup::Voltages));
  EXPECT_EQ(t.power_w, 30.0);
  EXPECT_FALSE(t.zero_current_idle);  // 30 W total: not idle, whatever the phases say

  // A failed first contact leaves only the status issue.
  auto fresh = std::make_shared<FakeAlfen>();
  // 306 is the first register the first contact reads, so the poll gets no further. The issue is
  // filed under "status", and no group receives a validity.
  fresh->failing_reads = {306};
  auto other = AlfenCharger::create(std::make_shared<SharedRegisterTransport>(fresh, 0), alfen_profile(),
                                    clock, clock);
  auto failed = run(other->read_telemetry());
  EXPECT_EQ(failed.reading_issues.size(), 1u);
  EXPECT_TRUE(failed.reading_issues.count("status"));
  EXPECT_EQ(failed.validity, ports::DeadlineSet{});
}

TEST_F(AlfenAdapterTest, FaultStateFBlocksPositiveWrites) {
  ASSERT_TRUE(run(port->initialize()));
  fake->status("F");
  auto t = run(port->read_telemetry());
  EXPECT_FALSE(t.status_code);
  EXPECT_FALSE(t.validity_of(TelemetryGroup::Status));
  // The second poll is there for the count below: the warning comes once per poll in state F, not
  // once per fault.
  run(port->read_telemetry());
  EXPECT_EQ(log.count({"WARN", "corvane::charger_adapters::alfen::reads",
                       "Alfen reports fault state F; charging control is unavailable"}),
            2u);
  // Only a positive current is refused. Disabling and 0 A still go through, so a faulted charger
  // can be told to stop.
  EXPECT_EQ(error_of(run(port->set_current(permit(), 16.0f))), "Alfen status is faulted or unavailable");
  EXPECT_EQ(error_of(run(port->set_enabled(false, permit()))), "ok");
  EXPECT_EQ(error_of(run(port->set_current(permit(), 0.0f))), "ok");
  // The next good status read lifts the block; no reset or new first contact is needed.
  fake->status("C2");
  run(port->read_telemetry());
  EXPECT_EQ(error_of(run(port->set_current(permit(), 16.0f))), "ok");
}

TEST_F(AlfenAdapterTest, WriteGate) {
  const auto now = clock->now_monotonic();
  const auto deadline = now + 60s;
  // Unknown status: the caller's deadline stands.
  auto p = status_bounded_permit(permit(deadline), true, AlfenStatusValidity::unknown(), *clock);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->deadline, deadline);
  // A status instant before the caller's deadline bounds it.
  p = status_bounded_permit(permit(deadline), true, AlfenStatusValidity::valid_until(now + 10s), *clock);
  EXPECT_EQ(p->deadline, now + 10s);
  // Without a deadline from the caller, the end of the status validity becomes the deadline.
  p = status_bounded_permit(permit(), true, AlfenStatusValidity::valid_until(now + 10s), *clock);
  EXPECT_EQ(p->deadline, now + 10s);
  // A validity that ends right now already counts as over.
  auto stale = status_bounded_permit(permit(), true, AlfenStatusValidity::valid_until(now), *clock);
  EXPECT_EQ(stale.error().to_string(), "Alfen status is stale");
  EXPECT_EQ(stale.error().charger_io_error()->cls, ChargerIoClass::NotPermitted);
  // With the second argument false the status is not consulted, so even a faulted one lets the
  // write pass.
  EXPECT_TRUE(status_bounded_permit(permit(), false, AlfenStatusValidity::faulted(), *clock));
  // Taken before the revision moves on, so it belongs to the previous revision. The permit itself
  // is checked even where the status is not.
  auto old = permit();
  revision->fetch_add(1);
  auto expired = status_bounded_permit(old, false, AlfenStatusValidity::unknown(), *clock);
  EXPECT_EQ(expired.error().to_string(), "Validation error: control - Prepared charger write expired");
  EXPECT_EQ(expired.error().charger_io_error()->cls, ChargerIoClass::NotPermitted);

  // Through the adapter: stale 30 s after the last good status.
  run(port->read_telemetry());
  // Lands exactly on the end of the 30 s validity, which already counts as stale.
  tick(30s);
  EXPECT_EQ(error_of(run(port->set_current(permit(), 10.0f))), "Alfen status is stale");
  // The status is still stale here, so these messages also show that the value is checked before
  // the status.
  for (float bad : {NAN, INFINITY, -1.0f}) {
    EXPECT_EQ(error_of(run(port->set_current(permit(), bad))),
              "Alfen current must be finite and nonnegative");
  }
}

TEST_F(AlfenAdapterTest, EnablingWritesTheSetPoint) {
  run(port->read_telemetry());
  fake->log.clear();
  // Sets the remembered current to 0 A, which the enabling below then sends again.
  ASSERT_TRUE(run(port->set_current(permit(), 0.0f)));
  ASSERT_TRUE(run(port->set_enabled(true, permit())));
  EXPECT_EQ(fake->writes().size(), 2u);
  EXPECT_EQ(fake->writes()[1].words, f32_words(0.0f));  // enabling at 0 A writes 0 A

  fake->log.clear();
  // Enabling and limit travel in one write to 1210, so no state exists in which the charger is
  // enabled with an old current.
  ASSERT_TRUE(run(port->set_enabled_with_current(true, permit(), 16.0f)));
  EXPECT_EQ(fake->writes(), (std::vector<FakeAlfen::Exchange>{{true, 1, 1210, f32_words(16.0f)}}));
  EXPECT_EQ(port->last_command()->command, ports::ChargerCommand::current_limit(16.0f));

  fake->log.clear();
  // The 16 A passed along is ignored when disabling: what goes out is 0 A.
  ASSERT_TRUE(run(port->set_enabled_with_current(false, permit(), 16.0f)));
  EXPECT_EQ(fake->writes(), (std::vector<FakeAlfen::Exchange>{{true, 1, 1210, f32_words(0.0f)}}));
}

TEST_F(AlfenAdapterTest, SetPointRefreshAndValidityWarning) {
  auto with = [](std::optional<std::uint32_t> v) {
    ports::SetpointDiagnostics d;
    d.valid_time_s = v;
    return d;
  };
  // The calls build on each other, because the port remembers the validity it has observed. Half
  // of 60 s is 30 s, so 31 s left needs no refresh and 30 s does. Taken from the 30 s reading
  // itself, the half would be 15 s and no refresh would be due.
  EXPECT_FALSE(port->needs_setpoint_refresh(with(60), 5000));
  EXPECT_FALSE(port->needs_setpoint_refresh(with(40), 5000));
  EXPECT_FALSE(port->needs_setpoint_refresh(with(31), 5000));
  EXPECT_TRUE(port->needs_setpoint_refresh(with(30), 5000));
  EXPECT_FALSE(port->needs_setpoint_refresh(with(std::nullopt), 5000));
  EXPECT_TRUE(port->needs_setpoint_refresh(with(0), 5000));
  // A long interval: two intervals beat half the validity, one second is kept.
  EXPECT_TRUE(port->needs_setpoint_refresh(with(59), 40000));
  // The largest possible interval must reach the same limit, so doubling it must not wrap round to
  // a small number.
  EXPECT_TRUE(port->needs_setpoint_refresh(with(59), std::numeric_limits<std::uint64_t>::max()));

  auto fresh =
      AlfenCharger::create(std::make_shared<SharedRegisterTransport>(fake, 0), alfen_profile(), clock, clock);
  EXPECT_TRUE(fresh->config_warnings(8000).empty());  // nothing observed yet
  // Called for its side effect: it records 10 s as the observed validity, which config_warnings
  // then judges the interval by. The result does not matter.
  fresh->needs_setpoint_refresh(with(10), 1000);
  // With 10 s observed, the limit is met at 8000 ms and not one millisecond earlier.
  EXPECT_TRUE(fresh->config_warnings(7999).empty());
  auto w = fresh->config_warnings(8000);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].code, "alfen_validity_current_update_interval_tight");
  EXPECT_EQ(w[0].detail.substr(0, 72),
            "Observed Alfen EMS validity is 10 s; current update interval is 8000 ms.");
}

TEST_F(AlfenAdapterTest, ReviewReportsEachMismatchOnce) {
  ports::ChargerCycleSummary s;
  s.applied_current_a = 16.0f;
  s.charging_expected = true;
  // The two tolerances belong to two checks: this one to the set-point read back, the next to the
  // current the charger reports as applied.
  s.readback_tolerance_a = 0.5f;
  s.applied_current_tolerance_a = 1.0f;
  ports::ChargerTelemetry t;
  // 6 A away from the 16 A sent, well over the tolerance of 0.5 A.
  t.setpoint_diagnostics.requested_current_a = 10.0;
  t.setpoint_diagnostics.valid_time_s = 42;
  t.status_raw = " C2 ";

  auto first = port->review_cycle(s, t);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->level, ports::ReviewNote::Level::Warning);
  // Values the telemetry lacks are printed as a dash, and the status appears without its spaces.
  EXPECT_EQ(first->text,
            "Alfen EMS setpoint readback mismatch: sent=16.00A readback=10.00A actual=- validity=42s safe=- "
            "accounted=- raw_status=C2 previous_raw_status=-");
  // The same mismatch in the next cycle gives no second note.
  EXPECT_FALSE(port->review_cycle(s, t));

  // Both checks pass now: the read-back differs by 0 A and the applied current by 0.2 A, within 1
  // A. The end of a mismatch is reported at level Info.
  t.setpoint_diagnostics.requested_current_a = 16.0;
  t.setpoint_diagnostics.actual_applied_current_a = 16.2;
  auto cleared = port->review_cycle(s, t);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->level, ports::ReviewNote::Level::Info);
  EXPECT_TRUE(cleared->text.starts_with(
      "Alfen EMS current mismatch cleared: sent=16.00A readback=16.00A actual=16.20A"));

  // 10 A below what was sent while the read-back still agrees, so this is the other kind of
  // mismatch, with a text of its own.
  t.setpoint_diagnostics.actual_applied_current_a = 6.0;
  auto applied = port->review_cycle(s, t);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->text.starts_with("Alfen EMS applied-current mismatch: "));
  // Out of state C the applied-current check does not run: cleared silently.
  t.status_raw = "B2";
  EXPECT_FALSE(port->review_cycle(s, t));
  t.status_raw = "C2";
  // The silent clearing forgot the mismatch, so the return to C2 reports it as new.
  EXPECT_TRUE(port->review_cycle(s, t));
  port->reset_cycle_review();
  EXPECT_TRUE(port->review_cycle(s, t));  // reported again after a reset
}

TEST_F(AlfenAdapterTest, HeartbeatRenewsTheSetPoint) {
  ASSERT_TRUE(run(port->initialize()));
  // The charger receives 0 A before the driver writes anything.
  EXPECT_EQ(fake->writes(), (std::vector<FakeAlfen::Exchange>{{true, 1, 1210, f32_words(0.0f)}}));
  // The heartbeat's own write is recorded as the last command too.
  EXPECT_EQ(port->last_command()->command, ports::ChargerCommand::current_limit(0.0f));

  run(port->read_telemetry());  // fresh status for 30 s
  // Kept under this revision: the heartbeat renews the set-point only as long as the permit of the
  // driver's last write holds.
  auto driver = permit();
  ASSERT_TRUE(run(port->set_enabled_with_current(true, driver, 16.0f)));
  fake->log.clear();
  // One heartbeat interval. The status is 25 s old, within its 30 s, so the turn may send 16 A
  // again.
  tick(25s);
  EXPECT_EQ(fake->writes(), (std::vector<FakeAlfen::Exchange>{{true, 1, 1210, f32_words(16.0f)}}));

  // 50 s after the status read it is stale: turns write nothing.
  fake->log.clear();
  tick(25s);
  EXPECT_TRUE(fake->writes().empty());
  // Renews the status at 50 s until 80 s, so the turn at 75 s writes again without a new command
  // from the driver.
  run(port->read_telemetry());
  tick(25s);
  EXPECT_EQ(fake->writes().size(), 1u);

  // A superseded driver permit stops the re-sending until the driver writes again.
  revision->fetch_add(1);
  // Keeps the status fresh, so that the old permit is the one reason left for the silence.
  run(port->read_telemetry());
  fake->log.clear();
  tick(25s);
  EXPECT_TRUE(fake->writes().empty());
  // Turns that were held back by a stale status or an old permit do not count as failures.
  EXPECT_EQ(log.count({"Alfen heartbeat failed"}), 0u);
}

TEST_F(AlfenAdapterTest, HeartbeatFailuresWarnOnceThenRecover) {
  fake->failing_writes = true;
  // initialize() succeeds although the heartbeat's write fails.
  ASSERT_TRUE(run(port->initialize()));  // the first turn fails at once
  tick(25s);
  tick(25s);  // three failing turns
  // The first failure warns. The later ones drop to DEBUG but keep counting, so a long outage does
  // not flood the log.
  EXPECT_EQ(log.count({"WARN", "Alfen heartbeat failed", "failures=1"}), 1u);
  EXPECT_EQ(log.count({"WARN", "Alfen heartbeat"}), 1u);
  EXPECT_EQ(log.count({"DEBUG", "Alfen heartbeat failed", "failures=3"}), 1u);
  // The turns so far ended at 50 s; 21 more bring the clock to 50 + 21 x 25 = 575 s.
  for (int i = 0; i < 21; ++i) tick(25s);  // 575 s after the warning
  EXPECT_EQ(log.count({"WARN", "Alfen heartbeat"}), 1u);
  tick(25s);  // 600 s: warned again
  // Turns at 0, 25, ... 600 s make 25 failures in a row.
  EXPECT_EQ(log.count({"WARN", "Alfen heartbeat still failing", "failures=25"}), 1u);
  fake->failing_writes = false;
  tick(25s);
  // The recovery names the length of the streak that ended, and the successful turn after it is
  // not logged again.
  EXPECT_EQ(log.count({"INFO", "Alfen heartbeat recovered", "failures=25"}), 1u);
  tick(25s);
  EXPECT_EQ(log.count({"Alfen heartbeat recovered"}), 1u);
}

// Letting go of the charger ends the heartbeat while the adapter is still
// held, with the driver's permit still live: the set-point lapses on the
// charger by itself, and nothing is written.
TEST_F(AlfenAdapterTest, HandingBackStopsTheHeartbeat) {
  ASSERT_TRUE(run(port->initialize()));
  run(port->read_telemetry());
  ASSERT_TRUE(run(port->set_enabled_with_current(true, permit(), 16.0f)));
  fake->log.clear();
  ASSERT_TRUE(run(port->hand_back_control()));
  // Gives a status valid for 30 s, so at the first turn, 25 s later, staleness cannot be what
  // prevents the write.
  run(port->read_telemetry());
  tick(25s);
  tick(25s);
  EXPECT_TRUE(fake->writes().empty());
}

TEST_F(AlfenAdapterTest, DiscardedAdapterWritesNoMore) {
  ASSERT_TRUE(run(port->initialize()));
  // Drops the fixture's ownership, and the drain lets the waiting heartbeat notice it. The pointer
  // alfen must not be used after this.
  port.reset();
  drain(ctx);
  fake->log.clear();
  tick(25s);
  tick(25s);
  // The log holds reads as well, so neither a read nor a write may have happened.
  EXPECT_TRUE(fake->log.empty());
}

// The whole road over the real transport and the simulator.
TEST(AlfenOverModbus, FirstContactAndOnePoll) {
  tools::AlfenSimulator sim;
  asio::io_context ctx;
  auto clock = std::make_shared<FakeClock>();
  // The transport waits on a clock of its own: Boost 1.81 mishandles a fake
  // clock's waiter that is cancelled from the middle of its queue.
  auto transport_clock = std::make_shared<FakeClock>();
  auto transport =
      std::make_shared<AlfenTransport>(modbus::join_host_port("127.0.0.1", sim.port()), transport_clock);
  auto port = AlfenCharger::create(std::make_shared<SharedRegisterTransport>(transport, kLinkClosed),
                                   alfen_profile(), clock, clock);
  ASSERT_TRUE(run_sync(ctx, port->initialize()));
  // The first request is the voltage read of the first contact, the second the heartbeat's 0 A. It
  // leaves in the background over a real socket, so the test waits for it to arrive.
  ASSERT_TRUE(corvane::testing::run_until(ctx, [&] { return sim.requests().size() == 2; }));
  EXPECT_EQ(sim.requests()[1], (tools::SimRequest{1, 16, 1210, 2, {0, 0}}));
  EXPECT_EQ(port->link_healthy(), ports::LinkHealth::Healthy);

  // The first contact is over, so the list of this poll starts at 1201, without the extra voltage
  // read.
  sim.clear_requests();
  auto t = run_sync(ctx, port->read_telemetry());
  std::vector<std::pair<std::uint16_t, std::uint16_t>> seen;
  for (const auto& r : sim.requests()) {
    EXPECT_EQ(r.unit, 1);
    // Function 3 on every request also shows that the poll writes nothing.
    EXPECT_EQ(r.function, 3);
    seen.emplace_back(r.address, r.count);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1201, 5},
                                                                        {1210, 2},
                                                                        {344, 2},
                                                                        {374, 4},
                                                                        {320, 6},
                                                                        {306, 6},
                                                                        {1215, 1},
                                                                        {338, 6},
                                                                        {1206, 4},
                                                                        {1212, 3}}));
  EXPECT_EQ(t.status_raw, "C2");
  EXPECT_EQ(t.status_code, 2u);
  EXPECT_EQ(t.energy_kwh, 123.456);
  EXPECT_EQ(t.power_w, 6900.0);
  EXPECT_TRUE(t.per_phase_complete);
  // First contact, heartbeat and poll share one connection.
  EXPECT_EQ(sim.connections_accepted(), 1u);

  auto identity = run_sync(ctx, port->read_identity());
  EXPECT_EQ(identity.model, "ALF_1000");
  EXPECT_EQ(identity.serial, "ACE0123456");

  // The charger will answer a write to the phase register with exception 3.
  sim.refuse(1, 1215, 3);
  // The permit has a revision counter of its own and no deadline, so it cannot expire and the
  // refusal must come from the charger.
  auto report = run_sync(ctx, port->set_phases(1, ports::PreparedWrite::bind(
                                                      clock, std::make_shared<ports::RevisionCounter>(0))));
  EXPECT_TRUE(report.write_rejected);
  EXPECT_EQ(report.write_error, "Illegal data value (IllegalDataValue)");

  // A charger that takes the write but keeps its phase setting: the exact
  // read-back shows the old count.
  sim.clear_refusals();
  sim.pin(1, 1215);
  report = run_sync(ctx, port->set_phases(1, ports::PreparedWrite::bind(
                                                 clock, std::make_shared<ports::RevisionCounter>(0))));
  // An accepted write is not proof of the change: write_succeeded and verified are separate, and
  // the count reported is the one read back.
  EXPECT_TRUE(report.write_succeeded);
  EXPECT_FALSE(report.verified);
  EXPECT_EQ(report.reported_phases, std::uint8_t{3});
  sim.clear_pins();
  report = run_sync(ctx, port->set_phases(1, ports::PreparedWrite::bind(
                                                 clock, std::make_shared<ports::RevisionCounter>(0))));
  EXPECT_TRUE(report.verified);
  EXPECT_EQ(report.reported_phases, std::uint8_t{1});
}

}  // namespace
}  // namespace corvane::charger_adapters
