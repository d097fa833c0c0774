/*
 * Checks how stored GX values age and how raw reader slots become a record of values. store()
 * takes in a record at the clock's present time, and snapshot() works out the link from the age:
 * Waiting before the first store, then Fresh, Stale and, past 120 s, Lost with the values cleared.
 * build_site_snapshot() needs neither state nor clock; it converts, rounds and clamps, and leaves
 * the sticky flags to the store.
 */
#include "victron_gx/site_state.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace corvane::victron_gx {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

GxSiteValues sample(std::int32_t pv_on_grid_w = 1500) {
  GxSiteValues v;
  v.pv_on_grid_w = pv_on_grid_w;
  v.grid_w = -300;
  v.battery_soc_percent = 80;
  v.active_input_source = 1;
  v.inverter_kind = kInverterVeBus;
  return v;
}

TEST(GxSiteState, NewStateWaitsThenIsLostWithoutAge) {
  auto clock = std::make_shared<FakeClock>();
  GxSiteState state(clock);
  auto s = state.snapshot();
  EXPECT_EQ(s.link, GxLinkState::Waiting);
  EXPECT_EQ(s.values, GxSiteValues{});
  EXPECT_EQ(s.values.inverter_kind, kInverterUnknown);
  EXPECT_FALSE(s.values.active_input_source);
  EXPECT_FALSE(s.age_ms);
  EXPECT_EQ(s.store_count, 0u);

  // The limit itself still counts as waiting; past it the link is Lost. Nothing was stored, so
  // there is no age and nothing to clear, and stale_resets stays 0.
  clock->advance(120s);
  EXPECT_EQ(state.snapshot().link, GxLinkState::Waiting);
  clock->advance(1s);
  s = state.snapshot();
  EXPECT_EQ(s.link, GxLinkState::Lost);
  EXPECT_FALSE(s.age_ms);
  EXPECT_EQ(s.stale_resets, 0u);
}

TEST(GxSiteState, FreshnessAfterAStore) {
  struct Case {
    ports::Duration after;
    GxLinkState link;
    bool values_held;
    std::uint64_t stale_resets;
  };
  // The limits belong to the fresher side: 5000 ms is still Fresh and 120000 ms still Stale, one
  // millisecond more is not. The last row alone clears the values and counts a reset.
  const Case cases[] = {
      {0s, GxLinkState::Fresh, true, 0},       {5s, GxLinkState::Fresh, true, 0},
      {5001ms, GxLinkState::Stale, true, 0},   {120s, GxLinkState::Stale, true, 0},
      {120001ms, GxLinkState::Lost, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    auto clock = std::make_shared<FakeClock>();
    GxSiteState state(clock);
    clock->advance(7s);  // the creation time does not count once stored
    state.store(sample());
    clock->advance(c.after);
    auto s = state.snapshot();
    EXPECT_EQ(s.link, c.link);
    EXPECT_EQ(s.stale_resets, c.stale_resets);
    EXPECT_EQ(s.values.pv_on_grid_w, c.values_held ? 1500 : 0);
    ASSERT_TRUE(s.age_ms);
    EXPECT_EQ(*s.age_ms, static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count()));
    EXPECT_EQ(s.store_count, 1u);
    // A second look clears nothing more.
    EXPECT_EQ(state.snapshot().stale_resets, c.stale_resets);
  }
}

TEST(GxSiteState, ClearHappensInStoreAndFlagsStartAgain) {
  auto clock = std::make_shared<FakeClock>();
  GxSiteState state(clock);
  state.set_source_connected(true);
  state.store(sample(1500));
  state.store(sample(0));
  auto s = state.snapshot();
  EXPECT_TRUE(s.values.pv_on_grid_seen);  // sticky
  EXPECT_FALSE(s.values.pv_on_output_seen);
  EXPECT_EQ(s.store_count, 2u);

  clock->advance(120001ms);
  state.store(sample(0));  // the store clears first, then stores
  s = state.snapshot();
  EXPECT_EQ(s.link, GxLinkState::Fresh);
  EXPECT_EQ(s.stale_resets, 1u);
  EXPECT_FALSE(s.values.pv_on_grid_seen);
  // Clearing takes the values and the sticky flags but leaves the connection flag, which
  // set_source_connected() sets.
  EXPECT_TRUE(s.source_connected);
  EXPECT_EQ(*s.age_ms, 0u);
}

TEST(GxSiteState, ActiveInputSource) {
  struct Case {
    std::optional<std::int16_t> source;
    bool present;
  };
  // Sources 0 to 3 mean that an AC input is present; -1, 4 and 240 lie outside that range.
  const Case cases[] = {{240, false}, {0, true}, {1, true}, {2, true}, {3, true}, {4, false}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.source);
    auto clock = std::make_shared<FakeClock>();
    GxSiteState state(clock);
    auto v = sample();
    v.active_input_source = c.source;
    state.store(v);
    EXPECT_EQ(state.snapshot().values.ac_input_present, c.present);
    // A record without a source keeps the stored one.
    v.active_input_source.reset();
    state.store(v);
    auto s = state.snapshot();
    EXPECT_EQ(s.values.active_input_source, c.source);
    EXPECT_EQ(s.values.ac_input_present, c.present);
  }
}

TEST(BuildSiteSnapshot, ConvertsSlots) {
  GxSiteSlots slots{};
  slots[0] = slots[1] = slots[2] = 0.4;  // summed before truncation
  slots[3] = 1000.9;
  slots[6] = -20.7;
  slots[7] = 250.9;
  slots[9] = -20.7;
  slots[10] = 3e12;
  slots[11] = 3e12;
  slots[12] = 100000;
  slots[13] = 52.31;
  slots[14] = -3.5;
  slots[15] = -150.8;
  slots[16] = 54.5;
  slots[17] = 2;
  slots[20] = 300;
  slots[21] = 16.5;
  slots[22] = 9;
  slots[23] = 2;
  slots[24] = 1;
  slots[25] = 21.5;
  auto v = build_site_snapshot(slots, kInverterMulti);
  EXPECT_EQ(v.pv_on_output_w, 1);
  EXPECT_EQ(v.pv_on_grid_w, 1000);
  EXPECT_EQ(v.dc_pv_w, 300);
  // 1 + 1000 + 300: the total adds the parts after truncation. Summing the raw slots first, 1.2 +
  // 1000.9 + 300, would give 1302.
  EXPECT_EQ(v.pv_total_w, 1301);
  // A consumption of -20.7 is raised to 0, while the same number in a grid slot stays -20, as grid
  // power may be negative.
  EXPECT_EQ(v.consumption_l1_w, 0);
  EXPECT_EQ(v.consumption_l2_w, 250);
  EXPECT_EQ(v.consumption_w, 250);
  EXPECT_EQ(v.grid_l1_w, -20);
  EXPECT_EQ(v.grid_l2_w, 2147483647);
  // -20 plus two phases of 2147483647 does not fit in 32 bits, so the sum is held at the largest
  // value instead of wrapping round.
  EXPECT_EQ(v.grid_w, 2147483647);  // saturated
  EXPECT_EQ(v.active_input_source, std::int16_t{32767});
  EXPECT_DOUBLE_EQ(v.battery_voltage_v, 52.31);
  EXPECT_DOUBLE_EQ(v.battery_current_a, -3.5);
  EXPECT_EQ(v.battery_power_w, -150);
  EXPECT_EQ(v.battery_soc_percent, 55);
  EXPECT_EQ(v.battery_state, 2);
  EXPECT_DOUBLE_EQ(v.inverter_input_current_limit_a, 16.5);
  EXPECT_DOUBLE_EQ(v.battery_temperature_c, 21.5);
  EXPECT_EQ(v.system_state, 9);
  EXPECT_EQ(v.inverter_high_temperature_alarm, 2);
  EXPECT_EQ(v.inverter_overload_alarm, 1);
  EXPECT_EQ(v.inverter_kind, kInverterMulti);
  EXPECT_FALSE(v.inverter_found);
  EXPECT_FALSE(v.inverter_unit_id);
  // 1000 W on the grid side does not set the flag here; it turns up once such a record has gone
  // through store().
  EXPECT_FALSE(v.pv_on_grid_seen);
}

TEST(BuildSiteSnapshot, ClampsAndRounds) {
  struct Case {
    double soc;
    std::uint8_t percent;
    double source;
    std::int16_t input;
  };
  // Charge is rounded and held to 0 to 255: 99.5 gives 100 and 0.49 gives 0. The source is
  // truncated, 240.9 to 240; one out of range gives 32767 even when negative, as with -40000, and
  // NaN gives 0.
  const Case cases[] = {
      {300, 255, -1, -1}, {-4, 0, -40000, 32767}, {99.5, 100, 240.9, 240}, {0.49, 0, std::nan(""), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soc);
    GxSiteSlots slots{};
    slots[16] = c.soc;
    slots[12] = c.source;
    slots[22] = -5;
    slots[3] = slots[20] = -100;
    auto v = build_site_snapshot(slots, kInverterUnknown);
    EXPECT_EQ(v.battery_soc_percent, c.percent);
    EXPECT_EQ(v.active_input_source, c.input);
    EXPECT_EQ(v.system_state, 0);
    EXPECT_EQ(v.pv_total_w, 0);  // raised to 0
  }
}

}  // namespace
}  // namespace corvane::victron_gx
