/*
 * Checks the charger port's value types and its default combined write. Permits and telemetry are
 * judged against monotonic times, so the tests advance a FakeClock or pass a fixed now instead of
 * waiting. A permit also keeps the generation it read from a shared RevisionCounter, so moving
 * that counter refuses it even when time has not run out. The combined write takes such a permit
 * and runs to its end on a local io_context against a FakeCharger, whose list of recorded writes
 * shows what was sent and in which order.
 */
#include "ports/charger.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "support/async.hpp"
#include "support/fake_charger.hpp"
#include "support/fake_clock.hpp"

namespace corvane::ports {
namespace {

using namespace std::chrono_literals;
using testing::FakeCharger;
using testing::FakeClock;

// The counter starts at 7, not 0, so that the generation check shows bind() read it.
struct PermitTest : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RevisionCounter> revision = std::make_shared<RevisionCounter>(7);
};

TEST_F(PermitTest, PermitHoldsUntilTheRevisionMovesOrTheDeadlineIsReached) {
  // Bound without a deadline, so even 1000 hours do not expire it; only the counter can.
  auto open = PreparedWrite::bind(clock, revision);
  EXPECT_EQ(open.generation, 7u);
  clock->advance(1000h);
  EXPECT_TRUE(open.check());

  // The 2 s count from the clock's present reading. After 1999 ms there is 1 ms left and the
  // permit holds; one more millisecond reaches the deadline, which already counts as expired.
  auto bounded = PreparedWrite::bind(clock, revision, clock->now_monotonic() + 2s);
  clock->advance(1999ms);
  EXPECT_TRUE(bounded.check());
  clock->advance(1ms);  // deadline == now
  auto expired = bounded.check();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().to_string(), "Validation error: control - Prepared charger write expired");

  // The counter is now 8 while the permit still carries 7, which is enough to refuse it.
  revision->fetch_add(1);
  EXPECT_FALSE(open.check());

  PreparedWrite unbound;  // bound to no counter
  EXPECT_FALSE(unbound.check());
}

TEST_F(PermitTest, NarrowingTakesTheEarliestReadingAndRefusesMissingOrStaleOnes) {
  const auto now = clock->now_monotonic();
  auto permit = PreparedWrite::bind(clock, revision, now + 10s);

  // The permit ends in 10 s and the readings in 20, 4 and 30 s, so the narrowed permit ends in 4
  // s. It keeps the generation it was bound with, so a later move of the counter still refuses it.
  std::array<std::optional<MonoTime>, 3> readings{now + 20s, now + 4s, now + 30s};
  auto narrowed = permit.narrow_to_readings(readings, *clock);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->deadline, now + 4s);
  EXPECT_EQ(narrowed->generation, permit.generation);

  // Without a deadline of its own the readings alone bound it.
  auto open = PreparedWrite::bind(clock, revision);
  EXPECT_EQ(open.narrow_to_readings(readings, *clock)->deadline, now + 4s);

  // One missing reading refuses the whole narrowing, although the other two are still fresh. The
  // caller gets NotPermitted rather than a permit bounded by the remaining readings.
  readings[2].reset();
  auto incomplete = permit.narrow_to_readings(readings, *clock);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "KEBA telemetry is incomplete");
  EXPECT_EQ(incomplete.error().charger_io_error()->cls, ChargerIoClass::NotPermitted);

  // A reading that ends exactly at now is stale, the same boundary as a permit's deadline.
  std::array<std::optional<MonoTime>, 2> stale{now + 5s, now};
  EXPECT_EQ(permit.narrow_to_readings(stale, *clock).error().message(), "KEBA telemetry is stale");

  // The reading is fresh and the clock has not moved, so only the counter can cause this refusal.
  // It is reported with the same error as an expired permit.
  std::array<std::optional<MonoTime>, 1> fine{now + 5s};
  revision->fetch_add(1);
  EXPECT_EQ(permit.narrow_to_readings(fine, *clock).error(), PreparedWrite::expired_error());
}

// begin() hands out rising numbers from 1 and makes its command the current one as Pending.
// update() takes effect only when its number is that of the latest command.
TEST(ChargerCommandCell, GenerationsOnlyAcceptOutcomesOfTheLatestCommand) {
  ChargerCommandCell cell;
  EXPECT_FALSE(cell.snapshot());
  cell.update(1, ChargerCommandState::Accepted);  // nothing begun: dropped
  EXPECT_FALSE(cell.snapshot());

  auto first = cell.begin(ChargerCommand::current_limit(16.0f));
  EXPECT_EQ(first, 1u);
  // Leaves an error text behind, so that the next begin() has something to clear.
  cell.update(first, ChargerCommandState::Failed, "timed out");
  auto second = cell.begin(ChargerCommand::enable(true));
  EXPECT_EQ(second, 2u);
  auto s = cell.snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ChargerCommandState::Pending);
  EXPECT_FALSE(s->error);  // the older error is dropped

  // Without the number check, this answer to command 1 would show command 2 as confirmed.
  cell.update(first, ChargerCommandState::Confirmed);  // late answer to the older command
  EXPECT_EQ(cell.snapshot()->state, ChargerCommandState::Pending);
  cell.update(second, ChargerCommandState::Accepted);
  EXPECT_EQ(cell.snapshot()->state, ChargerCommandState::Accepted);
}

// The kind sits in the lowest byte, an enable flag or phase count in the byte above it, and the
// bits of the float amps in the upper 32. Amps are kept bit for bit, so unpack() restores them
// without rounding.
TEST(ChargerCommand, PacksKindValueAndAmpsIntoOneWord) {
  auto current = ChargerCommand::current_limit(16.5f);
  EXPECT_EQ(current.packed() & 0xff, 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(current.packed() >> 32), std::bit_cast<std::uint32_t>(16.5f));
  EXPECT_EQ(ChargerCommand::unpack(current.packed()), current);

  auto enabled = ChargerCommand::enable(true);
  EXPECT_EQ(enabled.packed(), 0x0101u);
  EXPECT_EQ(ChargerCommand::unpack(enabled.packed()), enabled);

  auto phases = ChargerCommand::set_phases(3);
  // Kind 2 is in the low byte and the 3 phases in the next. The enable word above has 1 in both
  // bytes and could not show the two swapped.
  EXPECT_EQ(phases.packed(), 0x0302u);
  EXPECT_EQ(ChargerCommand::unpack(phases.packed()), phases);
}

TEST(ChargerCommandStatus, JsonIsTheStatusViewShape) {
  // The comparison is between JSON values, not text, so it fixes the keys and their contents but
  // not the key order.
  ChargerCommandStatus s{ChargerCommand::current_limit(10.0f), 3, ChargerCommandState::Failed, "refused"};
  EXPECT_EQ(s.to_json(), nlohmann::json::parse(R"({"id":3,"command":{"kind":"current_limit","value":10.0},
                                                  "state":"failed","error":"refused"})"));
  // An absent error must appear as null, not as a missing key.
  ChargerCommandStatus p{ChargerCommand::set_phases(1), 1, ChargerCommandState::Confirmed, std::nullopt};
  EXPECT_EQ(p.to_json(), nlohmann::json::parse(R"({"id":1,"command":{"kind":"phases","value":1},
                                                  "state":"confirmed","error":null})"));
}

TEST(ChargerCapabilities, JsonKeepsItsKeyOrderAndWritesUnknownsAndNulls) {
  ChargerCapabilities c;
  c.current_limit = CapabilitySupport::Supported;
  c.charging_enabled = CapabilitySupport::Unsupported;
  c.phase_switching = static_cast<CapabilitySupport>(7);
  c.required_telemetry = RequiredTelemetry{true, false, true};
  // Comparing the dumped text fixes the key order too. The 7 cast above comes out as "unknown",
  // and the unset range and guidance as null.
  EXPECT_EQ(c.to_json().dump(),
            R"({"current_limit":"supported","charging_enabled":"unsupported","phase_switching":"unknown",)"
            R"("current_range":null,"required_telemetry":{"status":true,"currents":false,"powers":true},)"
            R"("phase_switch_guidance":null})");

  // JSON has no infinity: the library dumps a non-finite number as null, so a range without an
  // upper end reads as "max_a":null.
  c.current_range = CurrentRange{6.0f, std::numeric_limits<float>::infinity(), 0.5f};
  c.phase_switch_guidance = "Enable it.";
  auto j = c.to_json();
  EXPECT_EQ(j["current_range"].dump(), R"({"min_a":6.0,"max_a":null,"step_a":0.5})");
  EXPECT_EQ(j["phase_switch_guidance"], "Enable it.");
}

TEST(ChargerTelemetry, ExpireStaleDropsWhatLapsedAndKeepsMeasurements) {
  const auto now = MonoTime(std::chrono::seconds(100));
  ChargerTelemetry t;
  // Every group starts fresh for 1 s and two are then changed, so each field cleared below can be
  // traced to a lapsed or an absent validity.
  for (auto& v : t.validity) v = now + 1s;
  t.validity_of(TelemetryGroup::Powers) = now;  // lapses exactly now
  t.validity_of(TelemetryGroup::Setpoint).reset();
  t.faults_valid_until = now + 1s;
  t.status_code = 2;
  t.status_raw = "C2";
  t.awaiting_rfid = true;
  t.active_phases = 3;
  t.active_faults = {5};
  t.setpoint_diagnostics.valid_time_s = 30;
  t.per_phase_complete = true;
  t.zero_current_idle = true;
  t.power_w = 7000.0;

  auto copy = t;
  copy.expire_stale(now);
  EXPECT_EQ(copy.status_code, 2u);
  EXPECT_TRUE(copy.awaiting_rfid);
  EXPECT_EQ(copy.active_phases, 3);
  EXPECT_EQ(copy.active_faults.size(), 1u);
  EXPECT_FALSE(copy.setpoint_diagnostics.any());
  EXPECT_FALSE(copy.per_phase_complete);  // currents fresh, powers lapsed
  EXPECT_FALSE(copy.zero_current_idle);   // set-point lapsed
  // The Powers group has lapsed, yet the measured value stays; its freshness has to be read from
  // the validity.
  EXPECT_EQ(copy.power_w, 7000.0);

  // Starts again from t, because expire_stale() changes the object it is called on. One second
  // later the remaining validities lapse exactly, and the status, phases and faults go as well.
  copy = t;
  copy.expire_stale(now + 1s);
  EXPECT_FALSE(copy.status_code);
  EXPECT_FALSE(copy.status_raw);
  EXPECT_FALSE(copy.awaiting_rfid);
  EXPECT_FALSE(copy.active_phases);
  EXPECT_TRUE(copy.active_faults.empty());

  // Asked of t, which was never expired: coverage() compares the validities with now itself.
  // Powers ends at now and Setpoint has no validity, so both are false.
  auto cov = t.coverage(now);
  EXPECT_TRUE(cov.voltages);
  EXPECT_FALSE(cov.powers);
  EXPECT_FALSE(cov.setpoint);
  EXPECT_EQ(cov.to_json().dump(),
            R"({"voltages":true,"currents":true,"powers":false,"phase_powers":true,"energy":true,)"
            R"("status":true,"phases":true,"setpoint":false})");
}

// Phase powers for a charger that sends none (KEBA, WARP, Zaptec): voltage
// times current, with the nominal voltage where none is measured, fresh as
// long as the readings they come from; a charger's own phase powers stay.
TEST(ChargerTelemetry, PhasePowersComeFromVoltageAndCurrentWhereTheChargerSendsNone) {
  using G = TelemetryGroup;
  const auto now = MonoTime(std::chrono::seconds(100));
  struct Case {
    const char* name;
    std::optional<MonoTime> voltages, currents, phase_powers;
    std::array<double, 3> powers;
    std::optional<MonoTime> valid_until;
  };
  // Measured: 230.1 V x 10 A = 2301 W, 230.2 x 5 = 1151, and 0 V x 10 A = 0. With the nominal 230
  // V the same currents give 2300, 1150 and 2300. The result lasts as long as the shorter-lived
  // input used, 20 s of 20 and 30; lapsed voltages are not used and so do not limit it.
  const Case cases[] = {
      {"measured voltages", now + 20s, now + 30s, std::nullopt, {2301.0, 1151.0, 0.0}, now + 20s},
      {"no voltage measured", std::nullopt, now + 30s, std::nullopt, {2300.0, 1150.0, 2300.0}, now + 30s},
      {"lapsed voltages", now, now + 30s, std::nullopt, {2300.0, 1150.0, 2300.0}, now + 30s},
      {"the charger's own", now + 20s, now + 30s, now + 5s, {7.0, 8.0, 9.0}, now + 5s},
      {"no fresh currents", now + 20s, now, std::nullopt, {7.0, 8.0, 9.0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChargerTelemetry t;
    t.voltages_v = {230.1, 230.2, 0.0};
    t.currents_a = {10.0, 5.0, 10.0};  // a measured L3 reads no voltage
    // Recognisable old values: where 7, 8, 9 come back, nothing was derived.
    t.phase_powers_w = {7.0, 8.0, 9.0};
    t.validity_of(G::Voltages) = c.voltages;
    t.validity_of(G::Currents) = c.currents;
    t.validity_of(G::PhasePowers) = c.phase_powers;
    t.derive_phase_powers(now);
    EXPECT_EQ(t.phase_powers_w, c.powers);
    EXPECT_EQ(t.validity_of(G::PhasePowers), c.valid_until);
  }
  EXPECT_EQ(phase_power_from(230.0, 0.05), 12.0);  // 11.5, halves away from zero
  // Adding a half and rounding down would give -11 here.
  EXPECT_EQ(phase_power_from(230.0, -0.05), -12.0);
}

// A charger that uses the port's default combined write.
struct DefaultWriteTest : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RevisionCounter> revision = std::make_shared<RevisionCounter>(0);
  // Must stay below clock: members are built in the order of their declaration, and this one is
  // given the clock.
  FakeCharger charger{clock};
};

// The 16 A passed along must not reach the charger when charging is switched off.
TEST_F(DefaultWriteTest, DisablingWritesOnlyTheEnableState) {
  auto r = testing::run_sync(
      io, charger.set_enabled_with_current(false, PreparedWrite::bind(clock, revision), 16.0f));
  ASSERT_TRUE(r);
  ASSERT_EQ(charger.writes.size(), 1u);
  EXPECT_EQ(charger.writes[0].kind, FakeCharger::Write::Kind::Enabled);
  EXPECT_FALSE(charger.writes[0].enabled);
}

// The current goes first, so that charging is not enabled under a limit left from before. If that
// write fails, enabling is skipped for the same reason.
TEST_F(DefaultWriteTest, EnablingWritesCurrentThenEnableAndStopsAtAFailedCurrent) {
  ASSERT_TRUE(testing::run_sync(
      io, charger.set_enabled_with_current(true, PreparedWrite::bind(clock, revision), 10.0f)));
  ASSERT_EQ(charger.writes.size(), 2u);
  EXPECT_EQ(charger.writes[0].kind, FakeCharger::Write::Kind::Current);
  EXPECT_EQ(charger.writes[0].amps, 10.0f);
  EXPECT_TRUE(charger.writes[1].enabled);

  // Forgets the first run, so the count below covers the failing one alone.
  charger.writes.clear();
  // The fake records the refused attempt too, which is the one write counted below.
  charger.current_error = AppError::charger_io({ChargerIoClass::Timeout, std::nullopt, "write timed out"});
  auto r = testing::run_sync(
      io, charger.set_enabled_with_current(true, PreparedWrite::bind(clock, revision), 10.0f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write timed out");
  EXPECT_EQ(charger.writes.size(), 1u);  // set_enabled never called
}

}  // namespace
}  // namespace corvane::ports
