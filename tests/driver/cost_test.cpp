/*
 * Checks how charging energy is assigned to local quarter hours and priced, with most attention to
 * clock changes. slot_key turns a UTC time into the text key of its slot, and compute_session_cost
 * prices the energy stored under such keys, either at a VRM rate looked up by Unix second or at a
 * static price. The first tests call these functions directly. The daylight saving tests run a
 * whole session through the driver, poll by poll on the fake clock, and compare its cost with a
 * sum that the fixture calculates separately.
 */
#include "driver/runtime_poll/cost.hpp"

#include <numeric>

#include "core/rfc3339.hpp"
#include "driver/driver_fixture.hpp"
#include "driver/runtime_poll/session.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAmsterdam = "Europe/Amsterdam";

ports::UtcTime at(std::string_view rfc3339) {
  // A helper that returns a value cannot use ASSERT, so a text that does not parse is reported
  // here and the epoch is returned in its place.
  auto t = core::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(ports::UtcTime{});
}

// VRM rates are keyed by the Unix second at which a slot starts, so this converts a readable time
// into such a key.
std::int64_t unix_of(std::string_view rfc3339) {
  return std::chrono::duration_cast<std::chrono::seconds>(at(rfc3339).time_since_epoch()).count();
}

TEST(SliceKeys, LocalQuarterHoursWithTheOffsetInForce) {
  struct Case {
    std::string_view zone;
    std::string_view utc;
    std::string_view key;
  };
  // The time is moved to local time first and then rounded down to the quarter hour. Kathmandu, at
  // +05:45, turns 11:07:30Z into 16:52:30 and so into 16:45. A zone name that is not known, such
  // as Mars/Olympus_Mons, falls back to UTC with the offset written as +00:00.
  const Case cases[] = {
      {kAmsterdam, "2026-03-01T11:07:30Z", "2026-03-01T12:00:00+01:00"},
      {kAmsterdam, "2026-03-01T11:22:59.999Z", "2026-03-01T12:15:00+01:00"},
      {kAmsterdam, "2026-07-01T11:45:00Z", "2026-07-01T13:45:00+02:00"},
      {"UTC", "2026-03-01T11:07:30Z", "2026-03-01T11:00:00+00:00"},
      {"", "2026-03-01T11:07:30Z", "2026-03-01T11:00:00+00:00"},
      {"Mars/Olympus_Mons", "2026-03-01T11:07:30Z", "2026-03-01T11:00:00+00:00"},
      {"Asia/Kathmandu", "2026-03-01T11:07:30Z", "2026-03-01T16:45:00+05:45"},
      {"America/St_Johns", "2026-01-10T12:00:00Z", "2026-01-10T08:30:00-03:30"},
      // Autumn: the repeated hour is two sets of slots, one per offset.
      {kAmsterdam, "2026-10-25T00:40:00Z", "2026-10-25T02:30:00+02:00"},
      {kAmsterdam, "2026-10-25T01:40:00Z", "2026-10-25T02:30:00+01:00"},
      // Spring: the hour after 01:59 local is 03:00.
      {kAmsterdam, "2026-03-29T00:59:59Z", "2026-03-29T01:45:00+01:00"},
      {kAmsterdam, "2026-03-29T01:00:00Z", "2026-03-29T03:00:00+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.zone, c.utc));
    EXPECT_EQ(slot_key(c.zone, at(c.utc)), c.key);
  }
}

session::ChargingSession session_with(session::SliceEnergy energy, session::SliceEnergy pv = {}) {
  session::ChargingSession s;
  s.energy_by_slice_kwh = std::move(energy);
  s.pv_energy_by_slice_kwh = std::move(pv);
  return s;
}

TEST(SessionCost, PricesEachSliceAndKeepsTheFirstPrice) {
  VrmRates rates;
  rates.connected = true;
  // Only the slot at 12:00 UTC has a rate. The other two slices must use the static price although
  // VRM is connected.
  rates.rates[unix_of("2026-03-01T12:00:00Z")] = 0.40;
  auto s = session_with({{"2026-03-01T12:45:00+01:00", 1.0},
                         {"2026-03-01T13:00:00+01:00", 1.0},
                         {"2026-03-01T13:15:00+01:00", 1.0}},
                        {{"2026-03-01T12:45:00+01:00", 0.4}, {"2026-03-01T13:15:00+01:00", 1.5}});
  // PV energy is taken off before pricing. The first slice costs (1.0 - 0.4) * 0.30 = 0.18 and
  // saves 0.4 * 0.30 = 0.12. The second costs 1.0 * 0.40. In the third, the 1.5 of PV counts only
  // up to the slice's 1.0, so it costs nothing and saves 0.30, not 0.45.
  auto cost = compute_session_cost(kAmsterdam, 0.30, rates, s);
  ASSERT_EQ(cost.breakdown.size(), 3u);
  const auto& first = cost.breakdown[0];
  EXPECT_EQ(first.ends_at, "2026-03-01T13:00:00+01:00");
  EXPECT_EQ(first.price_source, "static_fallback");
  EXPECT_NEAR(first.cost_eur, 0.18, 1e-12);
  EXPECT_EQ(cost.breakdown[1].price_source, "vrm");  // 13:00+01:00 is 12:00 UTC
  EXPECT_NEAR(cost.breakdown[1].cost_eur, 0.40, 1e-12);
  EXPECT_EQ(cost.breakdown[2].cost_eur, 0.0);  // more PV than energy: all saved
  EXPECT_NEAR(cost.cost, 0.58, 1e-12);
  EXPECT_NEAR(cost.saved_cost, 0.12 + 0.30, 1e-12);

  // Rates that arrive later do not change a slot that was priced already.
  s.cost_breakdown = cost.breakdown;
  // 11:45 UTC is the first slice, 12:45+01:00. Pricing it anew would give 0.6 * 0.05 = 0.03 where
  // 0.18 must stay.
  rates.rates[unix_of("2026-03-01T11:45:00Z")] = 0.05;
  auto again = compute_session_cost(kAmsterdam, 0.30, rates, s);
  EXPECT_EQ(again.breakdown, cost.breakdown);

  // The rate for this slot is still in the map, but it is ignored while VRM is disconnected. The
  // source is then "static", the same as with no rates at all; "static_fallback" marks a connected
  // VRM that lacks the slot.
  rates.connected = false;
  auto unpriced = session_with({{"2026-03-01T13:00:00+01:00", 1.0}});
  EXPECT_EQ(compute_session_cost(kAmsterdam, 0.30, rates, unpriced).breakdown[0].price_source, "static");
  EXPECT_EQ(compute_session_cost(kAmsterdam, 0.30, std::nullopt, unpriced).breakdown[0].price_source,
            "static");
}

TEST(SessionCost, WithoutSlicesTheTotalsArePricedStatically) {
  session::ChargingSession s;
  s.grid_energy_delivered_kwh = 2.0;
  s.pv_energy_delivered_kwh = 1.0;
  // With no slices to price, grid energy gives the cost, 2.0 * 0.25, and PV energy the saving, 1.0
  // * 0.25.
  auto cost = compute_session_cost("UTC", 0.25, std::nullopt, s);
  EXPECT_EQ(cost.cost, 0.5);
  EXPECT_EQ(cost.saved_cost, 0.25);
  EXPECT_TRUE(cost.breakdown.empty());
}

class FakeVrm final : public VrmRatesProvider {
 public:
  VrmRates value;
  VrmRates rates() const override { return value; }
};

// A session charging through a clock change in Amsterdam, with a different
// VRM price in every quarter hour.
class DaylightSavingSessionTest : public DriverTest {
 protected:
  std::shared_ptr<FakeVrm> vrm = std::make_shared<FakeVrm>();
  DriverRuntime* rt = nullptr;

  void start_at(std::string_view utc) {
    // The clock and time zone are set before build(), so that the driver is created with them.
    clock->set_utc(at(utc));
    config.timezone = std::string(kAmsterdam);
    build();
    // The lock stays in lock_ for the rest of the test because rt points into the state it guards.
    // Calling state() again meanwhile would fail, since it only tries the lock.
    lock_.emplace(state());
    rt = &**lock_;
    rt->adapter = charger;
    rt->vrm = vrm;
    vrm->value.connected = true;
  }
  // The price of the quarter hour starting at Unix second `slot`.
  static double price_of(std::int64_t slot) { return 0.10 + static_cast<double>((slot / 900) % 7) * 0.01; }

  void price_slots(std::string_view from_utc, int count) {
    const auto first = unix_of(from_utc);
    for (int i = 0; i < count; ++i) vrm->value.rates[first + i * 900] = price_of(first + i * 900);
  }

  void poll(double kwh, std::uint32_t status = 2) {
    account(*rt, status, charger_reading(status, kwh, 7000.0), 16.0f);
  }

  // Charges `step_kwh` every five minutes for `steps` polls and gives what
  // the energy should cost at the price of the quarter hour of each poll.
  double charge(int steps, double step_kwh, double& meter) {
    double expected = 0.0;
    for (int i = 0; i < steps; ++i) {
      clock->advance(5min);
      meter += step_kwh;
      // The whole step belongs to the slot in which the poll happens. A poll at exactly 23:45
      // books its energy to the 23:45 slot, although it was drawn in the five minutes before.
      const auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(clock->now_utc().time_since_epoch()).count();
      expected += step_kwh * price_of(secs - secs % 900);
      poll(meter);
    }
    return expected;
  }

  static double sum(const session::SliceEnergy& slices) {
    return std::accumulate(slices.begin(), slices.end(), 0.0,
                           [](double a, const auto& kv) { return a + kv.second; });
  }
};

TEST_F(DaylightSavingSessionTest, TheRepeatedAutumnHourIsPricedSlotBySlot) {
  start_at("2026-10-24T23:30:00Z");  // 01:30 summer time
  // Sixteen slots reach to 03:30 UTC, past the last poll, so no slice has to fall back to the
  // static price.
  price_slots("2026-10-24T23:30:00Z", 16);
  double meter = 500.0;
  poll(meter, 1);                                    // opens the session
  const double expected = charge(36, 0.125, meter);  // through 02:30 UTC, 03:30 winter time

  const auto& s = *rt->current_session;
  // 36 steps of 0.125 make 4.5. The 500 on the meter at the opening poll is the starting point and
  // is not counted.
  EXPECT_NEAR(s.energy_delivered_kwh, 4.5, 1e-9);
  EXPECT_NEAR(sum(s.energy_by_slice_kwh), 4.5, 1e-9);
  EXPECT_NEAR(*s.cost, expected, 1e-9);
  // These keys share the wall-clock time 02:45 and differ only in their offset: they start at
  // 00:45 and 01:45 UTC. Without the offset, their energy would merge into one slot.
  ASSERT_TRUE(s.energy_by_slice_kwh.contains("2026-10-25T02:45:00+02:00"));
  ASSERT_TRUE(s.energy_by_slice_kwh.contains("2026-10-25T02:45:00+01:00"));
  for (const auto& slice : *s.cost_breakdown) {
    SCOPED_TRACE(slice.starts_at);
    EXPECT_EQ(slice.price_source, "vrm");
    const auto start = core::parse_rfc3339(slice.starts_at);
    const auto end = core::parse_rfc3339(slice.ends_at);
    ASSERT_TRUE(start && end);
    EXPECT_EQ(*end - *start, 15min);
  }
  const auto last_summer =
      std::find_if(s.cost_breakdown->begin(), s.cost_breakdown->end(),
                   [](const session::CostSlice& c) { return c.starts_at == "2026-10-25T02:45:00+02:00"; });
  ASSERT_NE(last_summer, s.cost_breakdown->end());
  // The slot ends at 01:00 UTC, when the winter offset already applies, so its end reads earlier
  // than its start although it lies 15 minutes later.
  EXPECT_EQ(last_summer->ends_at, "2026-10-25T02:00:00+01:00");

  poll(meter, 0);  // ends the session; the final pricing keeps every slot
  // The result is read through last_session, because s refers to the session that the poll above
  // has closed.
  EXPECT_NEAR(*rt->last_session->cost, expected, 1e-9);
}

TEST_F(DaylightSavingSessionTest, TheSkippedSpringHourLeavesNoGap) {
  start_at("2026-03-29T00:15:00Z");  // 01:15 winter time
  price_slots("2026-03-29T00:15:00Z", 8);
  double meter = 10.0;
  poll(meter, 1);
  const double expected = charge(18, 0.1, meter);  // through 01:45 UTC, 03:45 summer time

  const auto& s = *rt->current_session;
  EXPECT_NEAR(sum(s.energy_by_slice_kwh), 1.8, 1e-9);
  EXPECT_NEAR(*s.cost, expected, 1e-9);
  const auto winter =
      std::find_if(s.cost_breakdown->begin(), s.cost_breakdown->end(),
                   [](const session::CostSlice& c) { return c.starts_at == "2026-03-29T01:45:00+01:00"; });
  ASSERT_NE(winter, s.cost_breakdown->end());
  // At 01:00 UTC the local clock jumps from 02:00 to 03:00, so this slot ends at 03:00+02:00 and
  // is still 15 minutes long.
  EXPECT_EQ(winter->ends_at, "2026-03-29T03:00:00+02:00");
  EXPECT_TRUE(s.energy_by_slice_kwh.contains("2026-03-29T03:00:00+02:00"));
}

}  // namespace
}  // namespace corvane::driver::test
