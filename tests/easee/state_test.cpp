// Applying Easee observations: ordering, freshness, numbers, sessions and
// lifetime energy, the telemetry view and the command-response queue.
#include <gtest/gtest.h>

#include "charger_adapters/easee_cloud/state.hpp"
#include "support/fake_clock.hpp"

namespace corvane::charger_adapters::easee {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeClock;
using Kind = EaseeError::Kind;

// Feeds hand-made observations into a stream state and checks what is stored, how long it counts
// as fresh and which error comes back. The fixture's clock stands still during a test, so ages
// come from the timestamps that apply hands through apply_at to apply_observation. The checks read
// the state's fields directly or go through telemetry_view, which takes the moment to look at as
// an argument. Steps of one test share a state, so their order and timestamps decide whether a
// later observation wins. The last two tests cover the response queue and the parsing of wire
// records.
constexpr auto kStaleAfter = 90s;

struct StateTest : ::testing::Test {
  FakeClock clock;
  EaseeStreamState s;

  // An observation `age` old (negative: ahead of the local clock).
  EaseeResult<void> apply(std::uint16_t id, std::string value, ports::Duration age = 0s,
                          std::optional<std::string> mid = std::nullopt) {
    return apply_at(id, std::move(value), clock.now_utc() - age, std::move(mid));
  }
  EaseeResult<void> apply_at(std::uint16_t id, std::string value, ports::UtcTime at,
                             std::optional<std::string> mid = std::nullopt) {
    // The state is told that it belongs to EH123456, and an observation's mid is compared with
    // that serial. Without a mid the observation is accepted as this charger's own.
    return s.apply_observation(Observation{id, at, std::move(value), std::move(mid)}, "EH123456", clock,
                               kStaleAfter);
  }
  const EaseeObservationEntry& entry(std::uint16_t id) { return s.observations.at(id); }
  // Success becomes nullopt, so comparing the result with a Kind fails cleanly when a call
  // unexpectedly succeeds, and error() is not touched in that case.
  static std::optional<Kind> kind_of(const EaseeResult<void>& r) {
    if (r) return std::nullopt;
    return r.error().kind();
  }
};

TEST_F(StateTest, EdgeCases) {
  const auto now = clock.now_monotonic();
  // Freshness from the wall-clock age; up to 30 s ahead counts as 0.
  ASSERT_TRUE(apply(obs::kPower, "1.5", 10s));
  // Freshness is what remains of stale_after once the age is taken off: 90 s - 10 s = 80 s from
  // now on the monotonic clock.
  EXPECT_EQ(entry(obs::kPower).fresh_until, now + 80s);
  ASSERT_TRUE(apply(obs::kOutputCurrent, "6", -25s));
  EXPECT_EQ(entry(obs::kOutputCurrent).fresh_until, now + kStaleAfter);
  // One second past the 30 s tolerance is refused as malformed, whereas the 25 s above was
  // accepted with the full 90 s.
  EXPECT_EQ(kind_of(apply(obs::kOutputCurrent, "7", -31s)), Kind::Malformed);
  ASSERT_TRUE(apply(obs::kDynamicCurrent, "16", 100s));  // older than stale_after: never fresh
  EXPECT_EQ(entry(obs::kDynamicCurrent).fresh_until, now);

  // An older observation leaves the entry as it is.
  const auto t0 = clock.now_utc();
  ASSERT_TRUE(apply_at(obs::kCurrentL1, "9", t0));
  // Being older is not an error: the call succeeds and the value is simply not taken.
  ASSERT_TRUE(apply_at(obs::kCurrentL1, "3", t0 - 1s));
  EXPECT_EQ(entry(obs::kCurrentL1).value, "9");
  // Equal timestamps of a measurement keep the smaller value.
  ASSERT_TRUE(apply_at(obs::kPower, "5.0", t0));
  ASSERT_TRUE(apply_at(obs::kPower, "7.0", t0));
  EXPECT_EQ(entry(obs::kPower).value, "5.0");
  // With the stamp still t0, 7.0 lost against 5.0 but 3.0 replaces it, so the result does not
  // depend on the order of arrival.
  ASSERT_TRUE(apply_at(obs::kPower, "3.0", t0));
  EXPECT_EQ(entry(obs::kPower).value, "3.0");
  // Invalid measurements are stored; invalid controls fail and are removed.
  ASSERT_TRUE(apply(obs::kCurrentL2, "n/a"));
  EXPECT_EQ(entry(obs::kCurrentL2).value, "n/a");
  ASSERT_TRUE(apply(obs::kOfflineCurrent, "10"));
  // The earlier "10" is removed as well: after an invalid control value the old limit no longer
  // counts as known.
  EXPECT_EQ(kind_of(apply(obs::kOfflineCurrent, "-2")), Kind::Malformed);
  EXPECT_FALSE(s.observations.contains(obs::kOfflineCurrent));
  // Another charger's observation.
  EXPECT_EQ(kind_of(apply(obs::kPower, "1", 0s, "EH999999")), Kind::IdentityMismatch);
  ASSERT_TRUE(apply(obs::kPower, "1", 0s, "EH123456"));

  // Lifetime energy never decreases.
  ASSERT_TRUE(apply(obs::kLifetimeEnergy, "1210.0"));
  ASSERT_TRUE(apply(obs::kLifetimeEnergy, "1200.5"));
  // The reading of 1200.5 is accepted without an error, but the meter stays at the higher 1210.0.
  EXPECT_EQ(s.lifetime_energy->kwh, 1210.0);

  // Operating mode: "-1" removes the entry, "1.5" keeps it, "+2" is taken.
  ASSERT_TRUE(apply(obs::kOpMode, "1", 5s));
  // The stamp is newer than that of the stored "1" (4 s against 5 s old), so the entry survives
  // because of the value's form and not because of its age.
  EXPECT_EQ(kind_of(apply(obs::kOpMode, "1.5", 4s)), Kind::Malformed);
  EXPECT_EQ(entry(obs::kOpMode).value, "1");
  EXPECT_TRUE(s.op_mode_seen);
  // A rise from 1 to 3 starts a new session; earlier session energy is dropped.
  s.session_id = 7;
  s.session_energy_kwh = 4.0;
  ASSERT_TRUE(apply(obs::kOpMode, "3", 3s));
  EXPECT_EQ(s.session_id, 0u);
  EXPECT_EQ(s.session_energy_kwh, 0.0);
  ASSERT_TRUE(s.session_reset_at);
  // This stamp is 2 s later than that of the mode change (1 s against 3 s old) and is still
  // dropped, so the reset is not dated by the mode observation's own timestamp.
  ASSERT_TRUE(apply(obs::kSessionEnergy, "2.5", 1s));  // stamped before the reset
  EXPECT_EQ(s.session_energy_kwh, 0.0);
  ASSERT_TRUE(apply(obs::kOpMode, "+2", 2s));
  EXPECT_EQ(kind_of(apply(obs::kOpMode, "-1", 1s)), Kind::Malformed);
  EXPECT_FALSE(s.observations.contains(obs::kOpMode));

  // A session end for another session only raises the lifetime meter.
  s.session_id = 42;
  ASSERT_TRUE(apply(obs::kSessionEnd, R"({"Id":41,"MeterValueStop":1300.25,"EnergyKwh":9})"));
  EXPECT_EQ(s.lifetime_energy->kwh, 1300.25);
  EXPECT_EQ(s.session_energy_kwh, 0.0);
  // A negative meter value and a start that is no timestamp each make the whole record malformed.
  EXPECT_EQ(kind_of(apply(obs::kSessionStart, R"({"Id":43,"MeterValue":-1})")), Kind::Malformed);
  EXPECT_EQ(kind_of(apply(obs::kSessionStart, R"({"Id":43,"MeterValue":1,"Start":"yesterday"})")),
            Kind::Malformed);
}

TEST_F(StateTest, SessionTotalKeepsTheLifetimeMeterCurrent) {
  ASSERT_TRUE(apply(obs::kLifetimeEnergy, "100.0", 60s));
  ASSERT_TRUE(
      apply(obs::kSessionStart, R"({"Id":5,"MeterValue":100.0,"Start":"2024-05-01T11:50:00Z"})", 50s));
  ASSERT_TRUE(apply(obs::kSessionEnergy, "2.5", 10s));
  // The lifetime value is the session's starting meter plus its energy so far: 100.0 + 2.5 =
  // 102.5, without a new lifetime observation.
  EXPECT_EQ(s.lifetime_energy->kwh, 102.5);
  // The freshness follows the session energy, 90 s - 10 s = 80 s, and not the lifetime reading of
  // 60 s ago, which would leave 30 s.
  EXPECT_EQ(s.lifetime_energy->fresh_until, clock.now_monotonic() + 80s);

  // The end of this session gives its energy; without one it is malformed.
  EXPECT_EQ(kind_of(apply(obs::kSessionEnd, R"({"Id":5,"MeterValueStop":104.0})", 5s)), Kind::Malformed);
  // Same timestamp as the rejected record, so a malformed session end does not block a valid one
  // that follows it.
  ASSERT_TRUE(apply(obs::kSessionEnd, R"({"Id":5,"MeterValueStop":104.0,"EnergyKwh":4.0})", 5s));
  EXPECT_EQ(s.session_energy_kwh, 4.0);
  // The stop value of the meter replaces the running sum of 102.5.
  EXPECT_EQ(s.lifetime_energy->kwh, 104.0);
  EXPECT_EQ(s.lifetime_energy->fresh_until, clock.now_monotonic() + 85s);
}

TEST_F(StateTest, AnOlderRepeatOfTheOperatingModeMarksItSeenOnThisConnection) {
  ASSERT_TRUE(apply(obs::kOpMode, "3", 1s));
  // Stands in for two ended connections; the stored entry still carries generation 0.
  s.generation = 2;
  ASSERT_TRUE(apply(obs::kOpMode, "2", 5s));  // older, another value: nothing
  EXPECT_EQ(entry(obs::kOpMode).generation, 0u);
  // The value matches the stored "3", so the older stamp is enough to confirm the mode for
  // generation 2.
  ASSERT_TRUE(apply(obs::kOpMode, "3", 5s));
  EXPECT_EQ(entry(obs::kOpMode).generation, 2u);
  // The expiry comes from the stored stamp, 90 s - 1 s = 89 s; taking over the repeat's stamp
  // would give 85 s.
  EXPECT_EQ(entry(obs::kOpMode).fresh_until, clock.now_monotonic() + 89s);  // the stored one stays
}

TEST_F(StateTest, MeasurementFreshnessNeedsAllFourOfThisGeneration) {
  const auto now = clock.now_monotonic();
  for (auto id : {obs::kPower, obs::kCurrentL1, obs::kCurrentL2}) ASSERT_TRUE(apply(id, "1", 20s));
  // Power and two phases are fresh, but without L3 there is no common expiry.
  EXPECT_FALSE(s.measurement_fresh_until(0, now));
  ASSERT_TRUE(apply(obs::kCurrentL3, "1", 10s));
  // The earliest of the four expiries counts: 70 s for the readings 20 s old, against 80 s for L3.
  EXPECT_EQ(s.measurement_fresh_until(0, now), now + 70s);
  // The entries belong to generation 0, so asking for generation 1 finds none of them.
  EXPECT_FALSE(s.measurement_fresh_until(1, now));
  // The expiry itself is already outside the fresh span.
  EXPECT_FALSE(s.measurement_fresh_until(0, now + 70s));
  // The invalid value is the newest and gets stored, which takes the group's freshness away
  // although the other three are still good.
  ASSERT_TRUE(apply(obs::kCurrentL3, "x", 0s));
  EXPECT_FALSE(s.measurement_fresh_until(0, now));
}

// A charging charger whose stream ends: its readings end with the link,
// however fresh they were, and the next connection's readings count again.
TEST_F(StateTest, TheReadingsEndWithTheConnection) {
  using G = ports::TelemetryGroup;
  const auto now = clock.now_monotonic();
  s.connected = true;
  // On its own this mode would stay fresh for just 5 s more (90 s - 85 s).
  ASSERT_TRUE(apply(obs::kOpMode, "3", 85s));  // kept fresh by the measurements
  for (auto id : {obs::kCurrentL1, obs::kCurrentL2, obs::kCurrentL3}) ASSERT_TRUE(apply(id, "16", 5s));
  ASSERT_TRUE(apply(obs::kPower, "11.04", 5s));
  ASSERT_TRUE(apply(obs::kLifetimeEnergy, "1234.5", 5s));
  ASSERT_TRUE(apply(obs::kDynamicCurrent, "16", 5s));
  ASSERT_TRUE(apply(obs::kOutputCurrent, "16", 5s));
  auto t = telemetry_view(s, now);
  ASSERT_EQ(t.status_code, 2u);
  ASSERT_EQ(t.power_w, 11040.0);

  // Closing raises the generation, and the readings carry the old one, so they stop counting
  // although 85 s of their freshness remain.
  s.close_connection(now);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_FALSE(s.op_mode(now, false));
  t = telemetry_view(s, now);
  for (auto g : {G::Status, G::Currents, G::Powers, G::Energy, G::Setpoint}) {
    EXPECT_FALSE(t.validity_of(g)) << static_cast<int>(g);
  }
  EXPECT_FALSE(t.status_code);
  EXPECT_EQ(t.power_w, 0.0);
  EXPECT_EQ(t.currents_a, (std::array<double, 3>{0, 0, 0}));
  EXPECT_FALSE(t.setpoint_diagnostics.any());

  // The next connection's current state: the same observations again.
  s.connected = true;
  // The clock has not moved, so these stamps equal the stored ones. They must still be taken, or
  // the view would stay empty after a reconnect.
  ASSERT_TRUE(apply(obs::kOpMode, "3", 85s));
  for (auto id : {obs::kCurrentL1, obs::kCurrentL2, obs::kCurrentL3}) ASSERT_TRUE(apply(id, "16", 5s));
  ASSERT_TRUE(apply(obs::kPower, "11.04", 5s));
  ASSERT_TRUE(apply(obs::kLifetimeEnergy, "1234.5", 5s));
  t = telemetry_view(s, now);
  EXPECT_EQ(t.status_code, 2u);
  EXPECT_EQ(t.power_w, 11040.0);
  EXPECT_EQ(t.energy_kwh, 1234.5);
  // The status lasts as long as the measurements, 90 s - 5 s = 85 s, and not the 5 s left to the
  // mode alone.
  EXPECT_EQ(t.validity_of(G::Status), now + 85s);
}

TEST_F(StateTest, TelemetryView) {
  const auto now = clock.now_monotonic();
  using G = ports::TelemetryGroup;
  struct Row {
    const char* mode;
    std::optional<std::uint32_t> code;
    const char* text;
  };
  // Modes 5 and 0 yield no status code, and for them the text is not compared.
  const Row rows[] = {{"1", 0, "Easee mode 1"}, {"2", 1, "Easee mode 2"},
                      {"3", 2, "Easee mode 3"}, {"7", 1, "Waiting for authorization"},
                      {"5", std::nullopt, ""},  {"0", std::nullopt, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    EaseeStreamState st;
    ASSERT_TRUE(
        st.apply_observation({obs::kOpMode, clock.now_utc(), row.mode, {}}, "EH123456", clock, kStaleAfter));
    // Fresh until now + 1 s, so the view taken at now + 2 s no longer sees the 7.2 kW.
    ASSERT_TRUE(st.apply_observation({obs::kPower, clock.now_utc() - 89s, "7.2", {}}, "EH123456", clock,
                                     kStaleAfter));
    auto t = telemetry_view(st, now + 2s);  // power stale by then
    EXPECT_EQ(t.status_code, row.code);
    if (row.code) {
      EXPECT_EQ(t.status_raw, row.text);
    }
    EXPECT_EQ(t.awaiting_rfid, std::string_view(row.mode) == "7");
    // Mode 1 makes 0 W a valid reading without a fresh measurement. In the other modes the 0 is
    // just the default, and the missing validity tells the two apart.
    EXPECT_EQ(t.validity_of(G::Powers).has_value(), std::string_view(row.mode) == "1");  // 0 W with mode 1
    EXPECT_EQ(t.power_w, 0.0);
  }
  ASSERT_TRUE(apply(obs::kPower, "7.2"));
  ASSERT_TRUE(apply(obs::kCurrentL1, "10"));
  ASSERT_TRUE(apply(obs::kCurrentL2, "11"));
  // Still fresh at now, but it expires 1 s later, ahead of the other phases.
  ASSERT_TRUE(apply(obs::kCurrentL3, "12", 89s));
  auto t = telemetry_view(s, now);
  EXPECT_EQ(t.power_w, 7200.0);
  EXPECT_EQ(t.currents_a, (std::array<double, 3>{10, 11, 12}));
  EXPECT_TRUE(t.per_phase_complete);
  t = telemetry_view(s, now + 2s);  // L3 stale: no currents at all
  EXPECT_FALSE(t.validity_of(G::Currents));
  EXPECT_EQ(t.currents_a, (std::array<double, 3>{0, 0, 0}));
}

TEST(EaseeCommandResponses, TheThirtyThirdEvictsTheFirstAndSequencesKeepCounting) {
  config::integration::EaseeCloud settings{"u", "p", "EH123456"};
  auto clock = std::make_shared<FakeClock>();
  EaseeShared shared(settings, clock, clock);
  for (int i = 0; i < 33; ++i) {
    shared.record_command_response({"EH123456", static_cast<std::uint16_t>(i), i, true, clock->now_utc()});
  }
  ASSERT_EQ(shared.responses.queue.size(), 32u);
  // Sequences start at 1, so the response with id i has sequence i + 1. After 33 records the first
  // is gone and the front holds id 1 with sequence 2.
  EXPECT_EQ(shared.responses.queue.front().sequence, 2u);
  EXPECT_EQ(shared.responses.queue.front().response.id, 1);
  EXPECT_EQ(shared.responses.last_sequence, 33u);
}

TEST(EaseeWireRecords, ObservationsAndResponsesInTheirSpellingsAndPositions) {
  using nlohmann::json;
  auto o = parse_observation(json{{"ID", 109}, {"Timestamp", "2024-05-01T12:00:00+02:00"}, {"Value", "3"}});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->id, 109);
  EXPECT_FALSE(o->mid);
  EXPECT_TRUE(parse_observation(json::array({120, "2024-05-01T12:00:00Z", "1.0", "EH1"})));
  // In the positional form the fourth field, the mid, is required; in the object form above it may
  // be absent.
  EXPECT_FALSE(parse_observation(json::array({120, "2024-05-01T12:00:00Z", "1.0"})));
  // 70000 does not fit the 16-bit id (at most 65535) and must be refused, not wrapped to 4464.
  EXPECT_FALSE(parse_observation(json{{"id", 70000}, {"timestamp", "2024-05-01T12:00:00Z"}, {"value", "1"}}));
  // The value has to be a JSON string; a bare number is refused.
  EXPECT_FALSE(parse_observation(json{{"id", 1}, {"timestamp", "2024-05-01T12:00:00Z"}, {"value", 1}}));
  EXPECT_FALSE(parse_observation(json{{"id", 1}, {"timestamp", "noon"}, {"value", "1"}}));
  auto r = parse_command_response(json::array({"EH1", 11, -5, false, "2024-05-01T12:00:00Z"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ticks, -5);
  // Without a timestamp the response is refused, though the other four fields are present.
  EXPECT_FALSE(
      parse_command_response(json{{"serialNumber", "EH1"}, {"id", 1}, {"ticks", 5}, {"wasAccepted", true}}));
}

}  // namespace
}  // namespace corvane::charger_adapters::easee
