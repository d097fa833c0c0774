// The retired `charger_profiles` section: a closed record, read so that an
// older file loads, never written.
#include "config/io/sections.hpp"

namespace corvane::config {

// Keeps only the reading side of the section: one table of two keys, used by the YAML and JSON
// readers and by the codec. `selected_id` is marked required while `items` may be left out. Since
// the record is closed, a key outside these two is not accepted, so a key that older files may
// hold has to be listed here.
const RecordSpec<LegacyChargerProfiles>& legacy_charger_profiles_spec() {
  static const RecordSpec<LegacyChargerProfiles> spec{
      .name = "LegacyChargerProfiles",
      .closed = true,
      .fields = {
          field("selected_id", &LegacyChargerProfiles::selected_id).require(),
          field("items", &LegacyChargerProfiles::items),
      }};
  return spec;
}

ReadResult<LegacyChargerProfiles> LegacyChargerProfiles::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, legacy_charger_profiles_spec());
}

ReadResult<LegacyChargerProfiles> LegacyChargerProfiles::from_json_payload(const DocValue& value,
                                                                           KeyPath path) {
  return read_record_json(value, std::move(path), legacy_charger_profiles_spec());
}

const Codec<LegacyChargerProfiles>& legacy_charger_profiles_codec() {
  static const auto codec = record_codec(legacy_charger_profiles_spec());
  return codec;
}

}  // namespace corvane::config
