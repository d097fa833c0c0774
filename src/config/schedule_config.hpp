// The `schedule` section: the charging windows that the Scheduled mode
// follows, in the order given (the first matching window applies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/io/doc_value.hpp"
#include "config/io/key_path.hpp"
#include "config/io/read_error.hpp"

namespace corvane::config {

class YamlNode;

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

  // The field number 0..10 of a key; 11 for any other key.
  static std::size_t field_from_key(std::string_view key);

  friend bool operator==(const ScheduleItem&, const ScheduleItem&) = default;
};

struct ScheduleConfig {
  std::vector<ScheduleItem> items;

  static ReadResult<ScheduleConfig> from_yaml_value(const DocValue& value);
  static ReadResult<ScheduleConfig> from_json_payload(const DocValue& value, KeyPath path = {});
  // The section object {"items": [...]} (also the support bundle's);
  // to_json_entry inserts it as "schedule".
  nlohmann::json to_json_value() const;
  void to_json_entry(nlohmann::json& object) const;
  YamlNode write_yaml() const;

  friend bool operator==(const ScheduleConfig&, const ScheduleConfig&) = default;
};

}  // namespace corvane::config
