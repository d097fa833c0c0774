// The `schedule` section: the charging windows in the order given.
#include "config/io/sections.hpp"

namespace corvane::config {

// Describes one window; the section has its own table below. Only `active`, `days`, `start_time`
// and `end_time` are marked required.
const RecordSpec<ScheduleItem>& schedule_item_spec() {
  static const RecordSpec<ScheduleItem> spec{.name = "ScheduleItem",
                                             .fields = {
                                                 field("active", &ScheduleItem::active).require(),
                                                 field("days", &ScheduleItem::days).require(),
                                                 field("start_time", &ScheduleItem::start_time).require(),
                                                 field("end_time", &ScheduleItem::end_time).require(),
                                                 field("max_current", &ScheduleItem::max_current),
                                                 field("max_price_per_kwh", &ScheduleItem::max_price_per_kwh),
                                                 field("min_battery_soc", &ScheduleItem::min_battery_soc),
                                                 field("enabled", &ScheduleItem::enabled),
                                                 field("days_mask", &ScheduleItem::days_mask),
                                                 field("start", &ScheduleItem::start),
                                                 field("end", &ScheduleItem::end),
                                             }};
  return spec;
}

// The list codec is built from schedule_item_spec(), so the first call here also builds the item
// table, and a field added there applies to the entries of `items` without a change here.
const RecordSpec<ScheduleConfig>& schedule_config_spec() {
  static const RecordSpec<ScheduleConfig> spec{
      .name = "ScheduleConfig",
      .fields = {
          field("items", &ScheduleConfig::items, record_list_codec(schedule_item_spec())).require(),
      }};
  return spec;
}

// Asks the item table rather than a key list of its own, so the two cannot drift apart.
std::size_t ScheduleItem::field_from_key(std::string_view key) {
  return schedule_item_spec().field_from_key(key);
}

ReadResult<ScheduleConfig> ScheduleConfig::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, schedule_config_spec());
}

// `path` is taken by value and moved on to the record reader, so a caller that still needs its
// path passes a copy.
ReadResult<ScheduleConfig> ScheduleConfig::from_json_payload(const DocValue& value, KeyPath path) {
  return read_record_json(value, std::move(path), schedule_config_spec());
}

// Gives the section's bare value without its key; to_json_entry() puts the same value under
// "schedule".
nlohmann::json ScheduleConfig::to_json_value() const {
  return record_to_json(*this, schedule_config_spec());
}

void ScheduleConfig::to_json_entry(nlohmann::json& object) const {
  object["schedule"] = to_json_value();
}

YamlNode ScheduleConfig::write_yaml() const {
  return record_to_yaml(*this, schedule_config_spec());
}

// Wraps the section table, which already carries the codec for the list of items.
const Codec<ScheduleConfig>& schedule_config_codec() {
  static const auto codec = record_codec(schedule_config_spec());
  return codec;
}

}  // namespace corvane::config
