// The GX-facing sections: `modbus_server` (the EVCS Modbus TCP server),
// `victron_mqtt` (the MQTT/VREG producer) and `victron_gx` (site data read
// from the GX). Their run-time fields are neither read nor written.
#include "config/io/sections.hpp"

namespace corvane::config {

// Maps three independent sections to their structs, each through a table of keys and members that
// the shared record functions use for both YAML and JSON. A member with no line in its table stays
// out of reading and writing, which is how run-time state is kept out of the file. The tables and
// the codecs built on them are function-local statics: they are made on first call, and later
// calls return the same object.
const RecordSpec<ModbusServerConfig>& modbus_server_config_spec() {
  static const RecordSpec<ModbusServerConfig> spec{
      .name = "ModbusServerConfig",
      .fields = {
          field("enabled", &ModbusServerConfig::enabled),
          field("host", &ModbusServerConfig::host),
          field("port", &ModbusServerConfig::port),
          field("unit_id", &ModbusServerConfig::unit_id),
          field("evcs_model", &ModbusServerConfig::evcs_model, enum_codec<EvcsModel>(evcs_model_names())),
      }};
  return spec;
}

// The broker's address keys are `broker_host` and `broker_port`, unlike the plain `host` and
// `port` of the Modbus server section, so the two sets of keys are not interchangeable.
const RecordSpec<VictronMqttConfig>& victron_mqtt_config_spec() {
  static const RecordSpec<VictronMqttConfig> spec{
      .name = "VictronMqttConfig",
      .fields = {
          field("enabled", &VictronMqttConfig::enabled),
          field("broker_host", &VictronMqttConfig::broker_host),
          field("broker_port", &VictronMqttConfig::broker_port),
          field("client_id", &VictronMqttConfig::client_id),
          field("device_id", &VictronMqttConfig::device_id),
          field("management_ip", &VictronMqttConfig::management_ip),
      }};
  return spec;
}

// `enabled`, `port` and `unit_id` also occur in the Modbus server table, but the member pointers
// here bind them to VictronGxConfig. Only the enclosing section name tells the two apart in a
// file.
const RecordSpec<VictronGxConfig>& victron_gx_config_spec() {
  static const RecordSpec<VictronGxConfig> spec{.name = "VictronGxConfig",
                                                .fields = {
                                                    field("enabled", &VictronGxConfig::enabled),
                                                    field("ip", &VictronGxConfig::ip),
                                                    field("port", &VictronGxConfig::port),
                                                    field("unit_id", &VictronGxConfig::unit_id),
                                                }};
  return spec;
}

std::size_t ModbusServerConfig::field_from_key(std::string_view key) {
  return modbus_server_config_spec().field_from_key(key);
}

ReadResult<ModbusServerConfig> ModbusServerConfig::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, modbus_server_config_spec());
}

// Takes ownership of the path and passes it on by move, so the caller's argument is the place to
// extend it with the section name.
ReadResult<ModbusServerConfig> ModbusServerConfig::from_json_payload(const DocValue& value, KeyPath path) {
  return read_record_json(value, std::move(path), modbus_server_config_spec());
}

// Adds or replaces just the "modbus_server" entry and leaves the caller's other sections alone, so
// the sections can be written into one object in turn.
void ModbusServerConfig::to_json_entry(nlohmann::json& object) const {
  object["modbus_server"] = record_to_json(*this, modbus_server_config_spec());
}

// Returns the section's content without its name; the caller has to put it under the right key,
// whereas to_json_entry does that itself.
YamlNode ModbusServerConfig::write_yaml() const {
  return record_to_yaml(*this, modbus_server_config_spec());
}

std::size_t VictronMqttConfig::field_from_key(std::string_view key) {
  return victron_mqtt_config_spec().field_from_key(key);
}

ReadResult<VictronMqttConfig> VictronMqttConfig::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, victron_mqtt_config_spec());
}

ReadResult<VictronMqttConfig> VictronMqttConfig::from_json_payload(const DocValue& value, KeyPath path) {
  return read_record_json(value, std::move(path), victron_mqtt_config_spec());
}

void VictronMqttConfig::to_json_entry(nlohmann::json& object) const {
  object["victron_mqtt"] = record_to_json(*this, victron_mqtt_config_spec());
}

YamlNode VictronMqttConfig::write_yaml() const {
  return record_to_yaml(*this, victron_mqtt_config_spec());
}

ReadResult<VictronGxConfig> VictronGxConfig::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, victron_gx_config_spec());
}

ReadResult<VictronGxConfig> VictronGxConfig::from_json_payload(const DocValue& value, KeyPath path) {
  return read_record_json(value, std::move(path), victron_gx_config_spec());
}

// The name "victron_gx" is fixed here, apart from the spec, so renaming the section means changing
// this line as well as the code that reads it.
void VictronGxConfig::to_json_entry(nlohmann::json& object) const {
  object["victron_gx"] = record_to_json(*this, victron_gx_config_spec());
}

YamlNode VictronGxConfig::write_yaml() const {
  return record_to_yaml(*this, victron_gx_config_spec());
}

// Each codec is tied to one spec and therefore to one struct type, and calling the spec function
// inside the initialiser makes sure the spec exists first.
const Codec<ModbusServerConfig>& modbus_server_config_codec() {
  static const auto codec = record_codec(modbus_server_config_spec());
  return codec;
}

const Codec<VictronMqttConfig>& victron_mqtt_config_codec() {
  static const auto codec = record_codec(victron_mqtt_config_spec());
  return codec;
}

const Codec<VictronGxConfig>& victron_gx_config_codec() {
  static const auto codec = record_codec(victron_gx_config_spec());
  return codec;
}

}  // namespace corvane::config
