// The `updates` section. The token may also be given as `github_token` or
// `gitlab_token`; it is always written as `access_token`.
#include "config/io/sections.hpp"

namespace corvane::config {

// All fields but `access_token` are marked required. The aliases belong to that one field, so a
// token given under either name lands in the same member.
const RecordSpec<UpdaterConfig>& updater_config_spec() {
  static const RecordSpec<UpdaterConfig> spec{
      .name = "UpdaterConfig",
      .fields = {
          field("enabled", &UpdaterConfig::enabled).require(),
          field("auto_check", &UpdaterConfig::auto_check).require(),
          field("auto_update", &UpdaterConfig::auto_update).require(),
          field("include_prereleases", &UpdaterConfig::include_prereleases).require(),
          field("check_interval_hours", &UpdaterConfig::check_interval_hours).require(),
          field("repository", &UpdaterConfig::repository).require(),
          field("access_token", &UpdaterConfig::access_token).alias("github_token").alias("gitlab_token"),
      }};
  return spec;
}

// Uses the same table as the two readers, which is also where the alias names are declared.
std::size_t UpdaterConfig::field_from_key(std::string_view key) {
  return updater_config_spec().field_from_key(key);
}

ReadResult<UpdaterConfig> UpdaterConfig::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, updater_config_spec());
}

ReadResult<UpdaterConfig> UpdaterConfig::from_json_payload(const DocValue& value, KeyPath path) {
  return read_record_json(value, std::move(path), updater_config_spec());
}

void UpdaterConfig::to_json_entry(nlohmann::json& object) const {
  object["updates"] = record_to_json(*this, updater_config_spec());
}

YamlNode UpdaterConfig::write_yaml() const {
  return record_to_yaml(*this, updater_config_spec());
}

// Sets three switches; the remaining fields keep what a default-constructed UpdaterConfig holds.
// The updater is off, yet `auto_check` and `auto_update` are true, so setting `enabled` alone
// later leaves both of them on.
UpdaterConfig updater_config_left_off() {
  UpdaterConfig u;
  u.enabled = false;
  u.auto_check = true;
  u.auto_update = true;
  return u;
}

// Built once from the table, so a change to the table reaches the codec by itself.
const Codec<UpdaterConfig>& updater_config_codec() {
  static const auto codec = record_codec(updater_config_spec());
  return codec;
}

}  // namespace corvane::config
