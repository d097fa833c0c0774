// The `schedule` section: the charging windows that the Scheduled mode
// follows, in the order given (the first matching window applies).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::config {

struct ScheduleItem {
  bool active = false;
  std::vector<std::uint8_t> days;  // 0 Monday ... 6 Sunday; empty means every day
  std::string start_time;          // local "HH:MM"
  std::string end_time;
  std::optional<float> max_current;  // amperes
  std::optional<double> max_price_per_kwh;
  std::optional<double> min_battery_soc;  // percent
  // An older form of an item, carried unchanged and not used.
  std::uint8_t enabled = 0;
  std::uint32_t days_mask = 0;
  std::string start;
  std::string end;

  friend bool operator==(const ScheduleItem&, const ScheduleItem&) = default;
};

struct ScheduleConfig {
  std::vector<ScheduleItem> items;

  friend bool operator==(const ScheduleConfig&, const ScheduleConfig&) = default;
};

}  // namespace corvane::config
