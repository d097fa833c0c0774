// Scheduled charging: weekly time windows in the configured time zone, each
// optionally limited to 15-minute price slots at or below a price (from the
// VRM price rates) and, for price-controlled windows, to a home battery
// holding a minimum state of charge (applied by the current decision).
//
// The evaluation is pure and serves both the driver (every poll) and the
// web schedule preview (any instant). The driver keeps its zone looked up
// once per configured name, so a poll's evaluation neither parses zone data
// nor allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "driver/neighbours.hpp"
#include "driver/snapshot.hpp"
#include "ports/clock.hpp"

namespace corvane::core {
class TimeZone;
}

namespace corvane::driver {

struct DriverRuntime;

// Why the schedule allows charging now or not. The names are the reason
// texts of the schedule preview.
enum class ScheduleReason : std::uint8_t {
  OutsideWindow = 0,
  TimeWindow = 1,
  PriceAllowed = 2,
  PriceTooHigh = 3,
  PriceUnavailable = 4,
};

// "outside_window", "time_window", "price_allowed", "price_too_high",
// "price_unavailable".
std::string_view to_string(ScheduleReason reason);

struct ScheduleEvaluation {
  std::optional<std::size_t> window_index;  // the active item in schedule.items
  bool price_available = false;             // a finite price for the present slot
  double price = 0.0;                       // meaningful only when available
  std::optional<double> max_price_per_kwh;  // copied from the active item
  std::optional<double> min_battery_soc;    // copied from the active item
  float current = 0.0f;                     // amperes; 0 unless allowed
  bool allowed = false;
  ScheduleReason reason = ScheduleReason::OutsideWindow;

  // The active window limits the price and demands a home-battery minimum.
  bool has_battery_condition() const { return max_price_per_kwh && min_battery_soc; }
};

// Minutes after midnight of "HH:MM": (hours mod 24) * 60 + (minutes mod
// 60). Anything but exactly two parts gives 0; a part that is empty, holds
// anything but an optional leading "+" and digits, or overflows 32 bits
// counts as 0.
std::uint32_t parse_schedule_time(std::string_view text);

// The first active item covering `minute` (of the local day) on `weekday`
// (0 Monday). An item whose start equals its end covers nothing; one whose
// end comes before its start runs overnight, and its part after midnight
// belongs to the day it started on (the previous weekday).
struct ActiveScheduleItem {
  std::size_t index = 0;
  const config::ScheduleItem* item = nullptr;
};
std::optional<ActiveScheduleItem> find_active_schedule_item(std::uint8_t weekday, std::uint32_t minute,
                                                            const std::vector<config::ScheduleItem>& items);

// Local weekday (0 Monday) and minute of the day.
struct LocalMinute {
  std::uint8_t weekday = 0;
  std::uint32_t minute = 0;
};

// An IANA zone looked up once; an empty or unknown name means UTC. Keeps
// the offset period of the last instant it converted, so that converting
// instants of the same period asks the zone database nothing.
class ScheduleZone {
 public:
  ScheduleZone() = default;
  explicit ScheduleZone(std::string_view name) { use(name); }

  // Looks the zone up again only when `name` differs from the last one.
  void use(std::string_view name);
  const std::string& name() const { return name_; }

  LocalMinute local(ports::UtcTime t) const;
  // The local time of day of `t`, "19:36".
  std::string clock_text(ports::UtcTime t) const;
  // `t` as a "since" names it at `now`: its time of day, "19:36", while
  // less than a day has passed; then with its day, "Thu 24 Dec, 19:36".
  std::string since_text(ports::UtcTime t, ports::UtcTime now) const;

 private:
  // `t` in local seconds since 1970-01-01 00:00 local time.
  std::int64_t local_seconds(ports::UtcTime t) const;

  std::string name_;
  bool named_ = false;                     // use() was called
  const core::TimeZone* zone_ = nullptr;  // none: UTC
  // The cached offset period [begin, end) in Unix seconds.
  mutable std::int64_t begin_ = 0;
  mutable std::int64_t end_ = 0;
  mutable std::int64_t offset_s_ = 0;
  mutable bool cached_ = false;
};

// The installation's zone (the configuration's `timezone`), looked up
// again whenever that changed: every local time the driver reads or gives
// (a schedule window, a clock text of a status) comes through here, whatever
// asked first.
const ScheduleZone& installation_zone(const DriverRuntime& rt);

// The start of the 15-minute price slot holding `t`, in Unix seconds.
std::int64_t price_slot_key(ports::UtcTime t);

// The price of the slot: known only while VRM is connected, the slot is
// reported and its price is finite.
std::optional<double> slot_price(const std::optional<VrmRates>& rates, std::int64_t slot);

// The evaluation at `now_utc` in the configuration's zone, with the rates
// when there are any, and the station maximum in force.
ScheduleEvaluation evaluate_schedule(ports::UtcTime now_utc, const config::Config& config,
                                     const std::optional<VrmRates>& rates, float max_current);

// The same with the zone already looked up and the present slot's price
// (none when unavailable).
ScheduleEvaluation evaluate_schedule(LocalMinute local, const config::Config& config,
                                     std::optional<double> price, float max_current);

// The driver's evaluation now: its wall clock, configuration, zone, station
// maximum and VRM service (no rates without one).
ScheduleEvaluation evaluate_schedule_now(const DriverRuntime& rt);

// Scheduled mode with charging stopped.
StatusReason scheduled_stopped_reason();

// The explanation of Scheduled mode while the active window is
// price-controlled; none otherwise.
std::optional<StatusReason> describe_schedule_status(const DriverRuntime& rt);

// The explanation while a price-controlled window waits for the home
// battery; the schedule status while charging is stopped; none otherwise.
std::optional<StatusReason> describe_schedule_battery_hold(const DriverRuntime& rt);

}  // namespace corvane::driver
