/*
 * Decides whether the charging schedule lets the charger run at a given instant and at what
 * current, and words the reason for the status display. An instant is turned into local weekday
 * and minute by ScheduleZone and into a quarter-hour price key by price_slot_key;
 * evaluate_schedule combines both with the configured windows. The window is found in local time,
 * while price slots are counted in Unix time. The describe functions run the same evaluation
 * again, so their text follows the current clock, prices and configuration.
 */
#include "driver/schedule.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/float_text.hpp"
#include "core/time_zone.hpp"
#include "driver/runtime.hpp"

namespace corvane::driver {

namespace {

// Price slots last 15 minutes: 15 * 60 s.
constexpr std::int64_t kSlotSeconds = 900;

// Integer division in C++ rounds toward zero, which would put instants before 1970 in the wrong
// day or slot: -1 / 86400 is 0, but the day is -1. `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t unix_seconds_of(ports::UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// An unsigned decimal part: an optional "+", then digits only; anything
// else, or a value beyond 32 bits, is 0.
std::uint32_t time_part(std::string_view s) {
  // from_chars does not accept a leading plus sign, so it is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return 0;
  return v;
}

float max_allowed(float max_current, float max_set_current) {
  // Checked before std::min, whose result with a NaN would depend on the order of its arguments.
  if (!std::isfinite(max_current) || !std::isfinite(max_set_current)) return 0.0f;
  const float m = std::min(max_current, max_set_current);
  return m > 0.0f ? m : 0.0f;
}

// An empty day list means every day.
bool covers(const config::ScheduleItem& item, std::uint8_t day) {
  return item.days.empty() || std::find(item.days.begin(), item.days.end(), day) != item.days.end();
}

// A price per kWh as the explanations write it, and the pages too: the
// currency symbol and four decimals ("€0.3000/kWh").
std::string price_text(std::string_view currency, double value) {
  return fmt::format("{}{:.4f}/kWh", currency, value);
}

}  // namespace

std::string_view to_string(ScheduleReason reason) {
  switch (reason) {
    case ScheduleReason::OutsideWindow:
      return "outside_window";
    case ScheduleReason::TimeWindow:
      return "time_window";
    case ScheduleReason::PriceAllowed:
      return "price_allowed";
    case ScheduleReason::PriceTooHigh:
      return "price_too_high";
    case ScheduleReason::PriceUnavailable:
      return "price_unavailable";
  }
  return "outside_window";
}

// Text without exactly one colon is minute 0, midnight. Parts out of range wrap instead of
// failing: "25:70" gives 1 * 60 + 10 = 70, and "24:00" gives 0.
std::uint32_t parse_schedule_time(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return 0;
  const auto hours = text.substr(0, colon);
  const auto minutes = text.substr(colon + 1);
  if (minutes.find(':') != std::string_view::npos) return 0;
  return (time_part(hours) % 24) * 60 + time_part(minutes) % 60;
}

// The first active match in list order wins, so the order of overlapping windows matters. The
// result points into `items` and is valid only while that vector is unchanged.
std::optional<ActiveScheduleItem> find_active_schedule_item(std::uint8_t weekday, std::uint32_t minute,
                                                            const std::vector<config::ScheduleItem>& items) {
  const std::uint8_t previous = weekday == 0 ? 6 : static_cast<std::uint8_t>(weekday - 1);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (!item.active) continue;
    const auto start = parse_schedule_time(item.start_time);
    const auto end = parse_schedule_time(item.end_time);
    // Equal times make an empty window, not a full day.
    if (start == end) continue;
    std::optional<std::uint8_t> day;
    if (start < end) {
      if (start <= minute && minute < end) day = weekday;
    } else if (minute >= start) {
      day = weekday;
    } else if (minute < end) {
      // After midnight an overnight window belongs to the day it began. For 22:00 to 06:00 listed
      // for Monday, Tuesday 01:00 is minute 60, before the end at 360, so Monday is looked up in
      // the day list.
      day = previous;
    }
    if (day && covers(item, *day)) return ActiveScheduleItem{i, &item};
  }
  return std::nullopt;
}

void ScheduleZone::use(std::string_view name) {
  if (named_ && name == name_) return;
  named_ = true;
  name_.assign(name);
  // The cached offset belongs to the previous zone and must go with it. A null zone makes local
  // time equal to UTC.
  cached_ = false;
  zone_ = nullptr;
  if (name.empty()) return;
  zone_ = core::locate_zone(name);
}

// The offset is constant within the cached period, begin included and end excluded, so the zone is
// consulted again only outside it, for example after a daylight-saving change. The method is const
// yet writes this cache, so concurrent calls on one object need a lock outside.
std::int64_t ScheduleZone::local_seconds(ports::UtcTime t) const {
  const std::int64_t secs = unix_seconds_of(t);
  if (!zone_) return secs;
  if (!cached_ || secs < begin_ || secs >= end_) {
    const auto period = zone_->period_at(secs);
    begin_ = period.begin;
    end_ = period.end;
    offset_s_ = period.offset;
    cached_ = true;
  }
  return secs + offset_s_;
}

LocalMinute ScheduleZone::local(ports::UtcTime t) const {
  const std::int64_t local = local_seconds(t);
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t second_of_day = local - days * 86400;
  // 1970-01-01 was a Thursday (3 counted from Monday).
  const auto weekday = static_cast<std::uint8_t>(((days % 7) + 7 + 3) % 7);
  return LocalMinute{weekday, static_cast<std::uint32_t>(second_of_day / 60)};
}

std::string ScheduleZone::clock_text(ports::UtcTime t) const {
  const auto minute = local(t).minute;
  return fmt::format("{:02}:{:02}", minute / 60, minute % 60);
}

// Less than 24 hours back, the time of day is enough; from then on it would be ambiguous and the
// date is added, as in "Thu 1 Jan, 00:00".
std::string ScheduleZone::since_text(ports::UtcTime t, ports::UtcTime now) const {
  if (now - t < std::chrono::hours(24)) return clock_text(t);
  static constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                                "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto at = local(t);
  // Built from local seconds, so that the date agrees with the weekday and time beside it.
  const std::chrono::sys_days day{std::chrono::days(floor_div(local_seconds(t), 86400))};
  const std::chrono::year_month_day date{day};
  return fmt::format("{} {} {}, {}", kWeekdays[at.weekday], static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1], clock_text(t));
}

// Returns the runtime's shared cache, updated to the configured name on each call, so a changed
// time zone takes effect at the next use.
const ScheduleZone& installation_zone(const DriverRuntime& rt) {
  rt.zone_cache.use(rt.config.timezone);
  return rt.zone_cache;
}

// The start of the slot in Unix seconds: 1000 gives 900, and 2700 stays 2700.
std::int64_t price_slot_key(ports::UtcTime t) {
  return floor_div(unix_seconds_of(t), kSlotSeconds) * kSlotSeconds;
}

// No connection, no entry and a non-finite price all come back as absent, which a window with a
// price limit treats as a reason to wait.
std::optional<double> slot_price(const std::optional<VrmRates>& rates, std::int64_t slot) {
  if (!rates || !rates->connected) return std::nullopt;
  const auto it = rates->rates.find(slot);
  if (it == rates->rates.end() || !std::isfinite(it->second)) return std::nullopt;
  return it->second;
}

ScheduleEvaluation evaluate_schedule(LocalMinute local, const config::Config& config,
                                     std::optional<double> price, float max_current) {
  ScheduleEvaluation e;
  if (price && std::isfinite(*price)) {
    e.price_available = true;
    e.price = *price;
  }
  // Outside a window the result still carries the price found above.
  const auto active = find_active_schedule_item(local.weekday, local.minute, config.schedule.items);
  if (!active) return e;
  const auto& item = *active->item;
  // Filled in before the decision, so a refused window can still be explained. The battery limit
  // is only passed on here, not judged.
  e.window_index = active->index;
  e.max_price_per_kwh = item.max_price_per_kwh;
  e.min_battery_soc = item.min_battery_soc;
  if (item.max_price_per_kwh) {
    const double limit = *item.max_price_per_kwh;
    if (!e.price_available) {
      e.reason = ScheduleReason::PriceUnavailable;
    } else if (std::isfinite(limit) && limit >= e.price) {
      e.reason = ScheduleReason::PriceAllowed;
    } else {
      e.reason = ScheduleReason::PriceTooHigh;
    }
  } else {
    e.reason = ScheduleReason::TimeWindow;
  }
  e.allowed = e.reason == ScheduleReason::TimeWindow || e.reason == ScheduleReason::PriceAllowed;
  if (!e.allowed) return e;
  float current = max_allowed(max_current, config.controls.max_set_current);
  // A window can only lower the current: with 16 A allowed, 10 A in the window gives 10 and 20 A
  // gives 16.
  if (item.max_current) current = std::fmin(current, *item.max_current);
  e.current = current;
  return e;
}

ScheduleEvaluation evaluate_schedule(ports::UtcTime now_utc, const config::Config& config,
                                     const std::optional<VrmRates>& rates, float max_current) {
  const ScheduleZone zone(config.timezone);
  return evaluate_schedule(zone.local(now_utc), config, slot_price(rates, price_slot_key(now_utc)),
                           max_current);
}

ScheduleEvaluation evaluate_schedule_now(const DriverRuntime& rt) {
  // Read once, so that the price slot and the window are judged at the same instant.
  const auto now = rt.clock->now_utc();
  std::optional<double> price;
  if (rt.vrm && rt.vrm->rates_connected()) {
    price = rt.vrm->slot_rate(price_slot_key(now));
    if (price && !std::isfinite(*price)) price.reset();
  }
  return evaluate_schedule(installation_zone(rt).local(now), rt.config, price, rt.max_current);
}

StatusReason scheduled_stopped_reason() {
  return make_status_reason("scheduled_stopped", "Charging stopped",
                            "Start charging to allow the configured schedule and price rules to run.");
}

std::optional<StatusReason> describe_schedule_status(const DriverRuntime& rt) {
  if (rt.mode != persistence::ChargingMode::Scheduled) return std::nullopt;
  const auto e = evaluate_schedule_now(rt);
  // Only windows with a price limit are explained. That makes the default case below unreachable
  // in practice, since a limit leads to one of the three price reasons.
  if (!e.window_index || !e.max_price_per_kwh) return std::nullopt;
  // A stopped charger takes precedence over the price, which would not be what holds it back.
  if (!rt.start_stop) return scheduled_stopped_reason();
  std::string code;
  std::string title;
  switch (e.reason) {
    case ScheduleReason::PriceAllowed:
      code = "scheduled_price_allowed";
      title = "Price allows charging";
      break;
    case ScheduleReason::PriceTooHigh:
      code = "scheduled_price_high";
      title = "Waiting for lower price";
      break;
    case ScheduleReason::PriceUnavailable:
      code = "scheduled_price_unavailable";
      title = "Prices unavailable";
      break;
    default:
      return std::nullopt;
  }
  const auto& currency = rt.config.pricing.currency_symbol;
  const auto current_price = e.price_available ? price_text(currency, e.price) : std::string("unavailable");
  return make_status_reason(
      std::move(code), std::move(title),
      fmt::format("Current VRM price: {}. Window limit: {}. Without a VRM price the window waits: the static "
                  "rate of Session Pricing in Settings only estimates session costs.",
                  current_price, price_text(currency, *e.max_price_per_kwh)));
}

// Does not look at the battery reading itself: it words a hold that the caller has established.
// When charging is stopped, the general schedule status answers instead.
std::optional<StatusReason> describe_schedule_battery_hold(const DriverRuntime& rt) {
  if (!rt.start_stop) return describe_schedule_status(rt);
  if (rt.mode != persistence::ChargingMode::Scheduled) return std::nullopt;
  const auto e = evaluate_schedule_now(rt);
  if (!e.window_index || !e.has_battery_condition()) return std::nullopt;
  return make_status_reason(
      "scheduled_battery_low", "Waiting for home battery",
      fmt::format("This price-controlled window requires home-battery SoC of at least {}%. Missing or "
                  "invalid GX battery readings also pause charging.",
                  float_display(*e.min_battery_soc)));
}

}  // namespace corvane::driver
