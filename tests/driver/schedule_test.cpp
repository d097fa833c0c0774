// Schedule windows and price slots: the time texts, window matching (with
// overnight windows and overlaps), zones across clock changes, price keys
// and limits, and the current caps.

#include "driver/schedule.hpp"

#include <cmath>
#include <limits>

#include <date/date.h>
#include <gtest/gtest.h>

namespace corvane::driver {
namespace {

using namespace std::chrono_literals;

// The parts are added as plain durations, so an hour or minute past its range carries into the
// next hour or day instead of failing.
ports::UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return date::sys_days(date::year(y) / date::month(mo) / date::day(d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// Builds an active item. Left without days it matches on whatever weekday the tests ask for; a
// list limits it to those days, counted from 0 for Monday to 6 for Sunday.
config::ScheduleItem window(std::string start, std::string end, std::vector<std::uint8_t> days = {}) {
  config::ScheduleItem item;
  item.active = true;
  item.start_time = std::move(start);
  item.end_time = std::move(end);
  item.days = std::move(days);
  return item;
}

TEST(ScheduleTime, ParsesHoursAndMinutes) {
  struct Case {
    const char* text;
    std::uint32_t minutes;
  };
  // The hour wraps at 24 and the minute at 60, each alone: 25:00 gives 60, and 23:75 gives 23 * 60
  // + 15 = 1395 with no carry into the hour. A part that cannot be read counts as 0 while the
  // other still counts, so "-1:30" is 30 and "08:1x" is 480. 4294967296 is 2^32, too large for 32
  // bits, and also reads as 0. A text without a colon, or with two, is 0 as a whole.
  const Case cases[] = {
      {"08:15", 495}, {"24:00", 0},    {"7:5", 425},  {"08:15:00", 0},       {"", 0},
      {"0815", 0},    {"+8:+15", 495}, {"-1:30", 30}, {"08:1x", 480},        {"23:75", 1395},
      {"08:", 480},   {":30", 30},     {" 8:30", 30}, {"4294967296:10", 10}, {"25:00", 60},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_schedule_time(c.text), c.minutes) << c.text;
}

TEST(ScheduleMatch, OvernightWindowBelongsToTheDayItStarts) {
  // Monday only, so the hours after midnight can match only through the day before.
  const std::vector<config::ScheduleItem> items{window("22:00", "07:00", {0})};
  struct Case {
    std::uint8_t weekday;
    std::uint32_t minute;
    bool active;
  };
  const Case cases[] = {
      {0, 23 * 60, true},       // Monday 23:00
      {1, 6 * 60 + 59, true},   // Tuesday 06:59
      {0, 6 * 60 + 59, false},  // Monday 06:59 belongs to Sunday's night
      {1, 7 * 60, false},       // Tuesday 07:00: the end is exclusive
      {0, 22 * 60, true},       // the start is inclusive
      {1, 22 * 60, false},      // Tuesday evening is not Monday
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_active_schedule_item(c.weekday, c.minute, items).has_value(), c.active)
        << int(c.weekday) << " " << c.minute;
  }
  // Sunday night's window continues into Monday morning.
  const std::vector<config::ScheduleItem> sunday{window("22:00", "07:00", {6})};
  // Weekday 0 at minute 60 is Monday 01:00. The day before 0 has to wrap round to 6 for this to
  // match.
  EXPECT_TRUE(find_active_schedule_item(0, 60, sunday));
}

TEST(ScheduleMatch, SkipsInactiveAndEmptyWindowsAndTakesTheFirstMatch) {
  // Covers 09:30 and stands first in the list, so it would win if the active flag were ignored.
  auto off = window("00:00", "23:59");
  off.active = false;
  auto first = window("08:00", "12:00");
  first.max_current = 10.0f;
  auto second = window("09:00", "10:00");
  second.max_current = 20.0f;
  const std::vector<config::ScheduleItem> items{off, window("00:00", "00:00"), first, second};
  // 09:30 is minute 570, inside both the third and the fourth item; list order decides, not the
  // narrower window or the higher current.
  const auto hit = find_active_schedule_item(2, 9 * 60 + 30, items);
  ASSERT_TRUE(hit);
  // The index counts positions in the full list, with the two skipped items included.
  EXPECT_EQ(hit->index, 2u);
  EXPECT_EQ(hit->item->max_current, 10.0f);
  // Minute 0 equals both start and end. Equal times make a window of no length, not one of a whole
  // day.
  EXPECT_FALSE(find_active_schedule_item(2, 0, {window("00:00", "00:00")}));
}

// One row for both clock change tables: the instant is in UTC, the expected result follows from
// local time.
struct ZoneCase {
  const char* label;
  ports::UtcTime at;
  bool active;
};

TEST(ScheduleEvaluate, WindowsFollowTheZoneAcrossClockChanges) {
  config::Config cfg;
  cfg.timezone = "Europe/Amsterdam";
  cfg.schedule.items = {window("01:30", "02:30"), window("02:15", "02:45")};
  // Spring forward (2026-03-29 02:00 CET -> 03:00 CEST): 00:30Z is 01:30
  // CET, inside the first window; 01:00Z is already 03:00 CEST.
  // Fall back (2026-10-25 03:00 CEST -> 02:00 CET): the second window's
  // local times happen twice, 00:15-00:45Z and 01:15-01:45Z.
  const ZoneCase cases[] = {
      {"spring 00:29Z", utc(2026, 3, 29, 0, 29), false},
      {"spring 00:30Z", utc(2026, 3, 29, 0, 30), true},
      {"spring 00:59Z", utc(2026, 3, 29, 0, 59), true},
      {"spring 01:00Z", utc(2026, 3, 29, 1, 0), false},
  };
  for (const auto& c : cases) {
    // Only the first window may decide the spring rows.
    cfg.schedule.items[1].active = false;
    EXPECT_EQ(evaluate_schedule(c.at, cfg, std::nullopt, 16.0f).allowed, c.active) << c.label;
  }
  // The windows swap roles. The first has to be off because 00:14Z is 02:14 local time, which it
  // covers, and that row expects a refusal.
  cfg.schedule.items[0].active = false;
  cfg.schedule.items[1].active = true;
  const ZoneCase autumn[] = {
      {"00:14Z", utc(2026, 10, 25, 0, 14), false}, {"00:15Z", utc(2026, 10, 25, 0, 15), true},
      {"00:44Z", utc(2026, 10, 25, 0, 44), true},  {"00:45Z", utc(2026, 10, 25, 0, 45), false},
      {"01:14Z", utc(2026, 10, 25, 1, 14), false}, {"01:15Z", utc(2026, 10, 25, 1, 15), true},
      {"01:44Z", utc(2026, 10, 25, 1, 44), true},  {"01:45Z", utc(2026, 10, 25, 1, 45), false},
  };
  for (const auto& c : autumn) {
    EXPECT_EQ(evaluate_schedule(c.at, cfg, std::nullopt, 16.0f).allowed, c.active) << c.label;
  }
  // One zone object converting instants on both sides of a change.
  const ScheduleZone zone("Europe/Amsterdam");
  // 00:30Z is two hours behind local time and 01:30Z one hour, so both instants read 02:30, minute
  // 150.
  EXPECT_EQ(zone.local(utc(2026, 10, 25, 0, 30)).minute, 2 * 60 + 30);
  EXPECT_EQ(zone.local(utc(2026, 10, 25, 1, 30)).minute, 2 * 60 + 30);
  // Going back to the earlier instant shows that the conversion after the change leaves nothing
  // behind that alters this one.
  EXPECT_EQ(zone.local(utc(2026, 10, 25, 0, 30)).minute, 2 * 60 + 30);
  EXPECT_EQ(zone.local(utc(2026, 10, 25, 1, 30)).weekday, 6);  // Sunday
}

TEST(ScheduleEvaluate, SummerTimeAndUnknownZones) {
  config::Config cfg;
  cfg.schedule.items = {window("08:00", "09:00")};
  cfg.timezone = "Europe/Amsterdam";
  // Amsterdam is two hours ahead of UTC in July: 06:00Z is 08:00, the inclusive start, and 07:00Z
  // is 09:00, the exclusive end.
  EXPECT_TRUE(evaluate_schedule(utc(2026, 7, 1, 6, 0), cfg, std::nullopt, 16.0f).allowed);
  EXPECT_FALSE(evaluate_schedule(utc(2026, 7, 1, 7, 0), cfg, std::nullopt, 16.0f).allowed);
  // With a zone name that is not known the window is read in UTC. 08:00Z is then inside it,
  // whereas in Amsterdam time it would be 10:00 and outside.
  for (const char* name : {"Mars/Olympus", ""}) {
    cfg.timezone = name;
    EXPECT_TRUE(evaluate_schedule(utc(2026, 7, 1, 8, 0), cfg, std::nullopt, 16.0f).allowed) << name;
  }
}

TEST(ScheduleEvaluate, PriceLimitsAndSlots) {
  config::Config cfg;
  auto item = window("00:00", "23:59");
  item.max_price_per_kwh = 0.20;
  cfg.schedule.items = {item};
  const auto noon = utc(2026, 3, 2, 12, 0);
  // The key is the start of the quarter hour in seconds since the epoch, so 12:07:30 and 12:14:59
  // share the key of 12:00, and 12:15 is 900 further on.
  const auto slot = price_slot_key(noon);
  EXPECT_EQ(price_slot_key(utc(2026, 3, 2, 12, 7, 30)), slot);
  EXPECT_EQ(price_slot_key(utc(2026, 3, 2, 12, 14, 59)), slot);
  EXPECT_EQ(price_slot_key(utc(2026, 3, 2, 12, 15)), slot + 900);
  // Rounding goes down, not towards zero: one second before the epoch belongs to the slot starting
  // at -900.
  EXPECT_EQ(price_slot_key(ports::UtcTime{} - 1s), -900);

  struct Case {
    const char* label;
    std::optional<VrmRates> rates;
    ScheduleReason reason;
  };
  // Builds rates holding a single price. A key of 0 stands for the noon slot, so slot 0 itself
  // cannot be asked for here.
  auto rates = [&](double price, bool connected = true, std::int64_t key = 0) {
    VrmRates r;
    r.connected = connected;
    r.rates[key == 0 ? slot : key] = price;
    return std::optional<VrmRates>(r);
  };
  const Case cases[] = {
      {"at the limit", rates(0.20), ScheduleReason::PriceAllowed},
      {"above", rates(0.2001), ScheduleReason::PriceTooHigh},
      {"negative", rates(-0.05), ScheduleReason::PriceAllowed},
      {"no rates", std::nullopt, ScheduleReason::PriceUnavailable},
      {"disconnected", rates(0.10, false), ScheduleReason::PriceUnavailable},
      {"next slot only", rates(0.10, true, slot + 900), ScheduleReason::PriceUnavailable},
      {"not a number", rates(std::nan("")), ScheduleReason::PriceUnavailable},
      {"infinite", rates(std::numeric_limits<double>::infinity()), ScheduleReason::PriceUnavailable},
  };
  for (const auto& c : cases) {
    // Asked in the middle of the slot, so the price is found only if the instant is first reduced
    // to its slot key.
    const auto e = evaluate_schedule(utc(2026, 3, 2, 12, 7, 30), cfg, c.rates, 16.0f);
    EXPECT_EQ(e.reason, c.reason) << c.label;
    EXPECT_EQ(e.allowed, c.reason == ScheduleReason::PriceAllowed) << c.label;
    EXPECT_EQ(e.current, e.allowed ? 16.0f : 0.0f) << c.label;
    // A refusal over price still names the window that matched, unlike a time outside the windows.
    EXPECT_EQ(e.window_index, std::optional<std::size_t>(0)) << c.label;
  }
  // A limit that is not a number never allows.
  cfg.schedule.items[0].max_price_per_kwh = std::nan("");
  // Comparisons with NaN are false, so the check has to allow on "price within limit"; refusing on
  // "price above limit" would let this through.
  EXPECT_EQ(evaluate_schedule(noon, cfg, rates(0.0), 16.0f).reason, ScheduleReason::PriceTooHigh);
  // Without a limit the price does not matter.
  cfg.schedule.items[0].max_price_per_kwh.reset();
  EXPECT_EQ(evaluate_schedule(noon, cfg, std::nullopt, 16.0f).reason, ScheduleReason::TimeWindow);
}

TEST(ScheduleEvaluate, CurrentCaps) {
  struct Case {
    float max_current;
    float max_set_current;
    std::optional<float> item_cap;
    float expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The lowest of the three values wins: a cap of 20 against a maximum of 16 gives 16. A NaN cap
  // counts as no cap, but a NaN or negative maximum gives 0.
  const Case cases[] = {
      {16.0f, 32.0f, 10.0f, 10.0f}, {16.0f, 32.0f, 20.0f, 16.0f},     {16.0f, 32.0f, std::nullopt, 16.0f},
      {nan, 32.0f, 10.0f, 0.0f},    {nan, 32.0f, std::nullopt, 0.0f}, {16.0f, 32.0f, nan, 16.0f},
      {-5.0f, 32.0f, 10.0f, 0.0f},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.controls.max_set_current = c.max_set_current;
    auto item = window("00:00", "23:59");
    item.max_current = c.item_cap;
    cfg.schedule.items = {item};
    const auto e = evaluate_schedule(utc(2026, 3, 2, 12, 0), cfg, std::nullopt, c.max_current);
    // Holds for the 0 A rows too: the flag answers for window and price, not for whether current
    // is left.
    EXPECT_TRUE(e.allowed);
    EXPECT_EQ(e.current, c.expected) << c.max_current << " " << c.max_set_current;
  }
  // Outside every window: not allowed, no index, 0 A.
  config::Config cfg;
  cfg.schedule.items = {window("08:00", "09:00")};
  const auto e = evaluate_schedule(utc(2026, 3, 2, 12, 0), cfg, std::nullopt, 16.0f);
  EXPECT_FALSE(e.allowed);
  EXPECT_FALSE(e.window_index);
  EXPECT_EQ(e.reason, ScheduleReason::OutsideWindow);
}

}  // namespace
}  // namespace corvane::driver
