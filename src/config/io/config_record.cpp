// The top level of the configuration: the 20 keys of `Config` in their
// fixed order, their readers and the two written forms. No top-level key is
// required; an absent key takes the built-in value. `schema_version` is not
// a key of the record: the readers skip it and the YAML writer puts it first.
#include <exception>

#include "config/io/json_doc.hpp"
#include "config/io/sections.hpp"

namespace corvane::config {

const RecordSpec<Config>& config_spec() {
  static const RecordSpec<Config> spec{
      .name = "Config",
      .prototype = [] { return Config::default_config(); },
      .fields = {
          field("product_metrics_enabled", &Config::product_metrics_enabled),
          field("charger_integration", &Config::charger_integration, charger_integration_codec()),
          field("modbus", &Config::modbus, modbus_config_codec()),
          field("device_instance", &Config::device_instance),
          field("position", &Config::position),
          // Retired: read so that an older file loads, never written.
          field("charger_profiles", &Config::charger_profiles, legacy_charger_profiles_codec()).not_written(),
          field("defaults", &Config::defaults, defaults_config_codec()),
          field("logging", &Config::logging, logging_config_codec()),
          field("schedule", &Config::schedule, schedule_config_codec()),
          field("controls", &Config::controls, controls_config_codec()),
          field("web", &Config::web, web_config_codec()),
          field("modbus_server", &Config::modbus_server, modbus_server_config_codec()),
          field("victron_mqtt", &Config::victron_mqtt, victron_mqtt_config_codec()),
          field("victron_gx", &Config::victron_gx, victron_gx_config_codec()),
          field("evcs", &Config::evcs, evcs_config_codec()),
          field("pricing", &Config::pricing, pricing_config_codec()),
          field("updates", &Config::updates, updater_config_codec()).when_left_off([](Config& c) {
            c.updates = updater_config_left_off();
          }),
          field("poll_interval_ms", &Config::poll_interval_ms),
          field("timezone", &Config::timezone),
          field("persistence_path", &Config::persistence_path),
      }};
  return spec;
}

namespace {

// The same record whose left-out keys take the values without the built-in
// charger address.
const RecordSpec<Config>& config_spec_without_charger_address() {
  static const RecordSpec<Config> spec = [] {
    RecordSpec<Config> s = config_spec();
    s.prototype = [] { return Config::default_config(Config::Defaults::WithoutChargerAddress); };
    return s;
  }();
  return spec;
}

const RecordSpec<Config>& spec_for(Config::Defaults defaults) {
  return defaults == Config::Defaults::WithoutChargerAddress ? config_spec_without_charger_address()
                                                             : config_spec();
}

}  // namespace

std::size_t Config::field_from_key(std::string_view key) {
  return config_spec().field_from_key(key);
}

ReadResult<Config> Config::from_yaml_value(const DocValue& value, Defaults defaults) {
  DocReader reader(/*track_paths=*/false);
  return read_record(reader, value, spec_for(defaults));
}

ReadResult<Config> Config::from_json_payload(const DocValue& value, KeyPath path, Defaults defaults) {
  DocReader reader(/*track_paths=*/true, std::move(path));
  return read_record(reader, value, spec_for(defaults));
}

ReadResult<Config> Config::from_json_payload(const nlohmann::json& value, KeyPath path, Defaults defaults) {
  return from_json_payload(doc_from_json(value), std::move(path), defaults);
}

AppResult<nlohmann::json> Config::to_json_value() const {
  try {
    return record_to_json(*this, config_spec());
  } catch (const std::exception& e) {
    return Err(AppError::serialization(e.what()));
  }
}

std::string Config::to_yaml_text(bool with_schema_version) const {
  YamlNode root = YamlNode::map();
  if (with_schema_version) root.add("schema_version", YamlNode::integer(std::uint64_t{1}));
  record_yaml_entries(root, *this, config_spec());
  return render_yaml(root);
}

}  // namespace corvane::config
