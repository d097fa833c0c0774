// The configuration of the service as one plain value: one record per
// section of "config.yaml", the configured charger and a few top-level
// settings, with the built-in defaults that a fresh installation runs on.
//
// Records own their texts and lists and copy deeply; they are shared between
// tasks only as copies or behind the owning service's lock. Units follow the
// key names (_w watts, _a amperes, _s seconds, _ms milliseconds, _min
// minutes, _percent percent of battery state of charge).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/charger_integration.hpp"
#include "config/evcs_config.hpp"
#include "config/io/doc_value.hpp"
#include "config/io/key_path.hpp"
#include "config/io/read_error.hpp"
#include "config/logging_config.hpp"
#include "config/schedule_config.hpp"
#include "core/error.hpp"

namespace corvane::config {

struct Instance;
struct RuntimeOverrides;
class JsonTextReader;
class YamlNode;

// The built-in web password. First-run setup replaces it; the defaults, the
// web account copy, validation and the first-run decision compare against it.
inline constexpr std::string_view DEFAULT_WEB_PASSWORD = "mirabel";

// The Victron EVCS model presented to the GX; the Product ID is 0xC023 plus
// the numeric value.
enum class EvcsModel : std::uint8_t {
  Evcs32aV2 = 0,
  Ac22 = 1,
  Ac22e = 2,
  Ac22ns = 3,
  Evcs32aNsV2 = 4,
};

std::span<const std::string_view> evcs_model_names();
std::string_view to_string(EvcsModel v);

// An IPv4 address in network order of its octets.
using Ipv4Octets = std::array<std::uint8_t, 4>;

// The Modbus TCP address of an Alfen charger.
struct ModbusConfig {
  std::string ip = "192.168.1.100";
  std::uint16_t port = 502;
  std::uint8_t socket_id = 1;
  std::uint8_t station_id = 200;

  static ReadResult<ModbusConfig> from_yaml_value(const DocValue& value);
  static ReadResult<ModbusConfig> from_json_payload(const DocValue& value, KeyPath path = {});
  YamlNode write_yaml() const;

  friend bool operator==(const ModbusConfig&, const ModbusConfig&) = default;
};

// The retired `charger_profiles` section: read so that an older file loads,
// refused by validation unless it is the built-in one, never written.
struct LegacyChargerProfiles {
  std::string selected_id = "alfen-eve";
  std::vector<DocValue> items;  // raw document values, never interpreted

  static ReadResult<LegacyChargerProfiles> from_yaml_value(const DocValue& value);
  static ReadResult<LegacyChargerProfiles> from_json_payload(const DocValue& value, KeyPath path = {});

  friend bool operator==(const LegacyChargerProfiles&, const LegacyChargerProfiles&) = default;
};

// Base currents in amperes.
struct DefaultsConfig {
  float intended_set_current = 6.0f;
  float station_max_current = 16.0f;

  static ReadResult<DefaultsConfig> from_yaml_value(const DocValue& value);
  static ReadResult<DefaultsConfig> from_json_payload(const DocValue& value, KeyPath path = {});
  YamlNode write_yaml() const;

  friend bool operator==(const DefaultsConfig&, const DefaultsConfig&) = default;
};

// The charging driver's tuning. The units of verification_delay and
// verify_delay are the driver's business.
struct ControlsConfig {
  bool autostart = true;
  float current_tolerance = 0.5f;
  float update_difference_threshold = 0.1f;
  double verification_delay = 0.1;
  std::uint32_t max_retries = 10;
  std::uint32_t watchdog_interval_seconds = 30;
  float max_set_current = 16.0f;
  float min_set_current = 6.0f;
  std::uint32_t current_update_interval = 30000;
  std::uint32_t verify_delay = 100;
  std::uint32_t ev_reporting_lag_ms = 2000;
  bool single_phase_only = false;

  // The field number 0..11 of a key; 12 for any other key.
  static std::size_t field_from_key(std::string_view key);
  static ReadResult<ControlsConfig> from_yaml_value(const DocValue& value);
  static ReadResult<ControlsConfig> from_json_payload(const DocValue& value, KeyPath path = {});
  // The section object (also the support bundle's); to_json_entry inserts it
  // as "controls".
  nlohmann::json to_json_value() const;
  void to_json_entry(nlohmann::json& object) const;
  YamlNode write_yaml() const;

  friend bool operator==(const ControlsConfig&, const ControlsConfig&) = default;
};

// The HTTPS interface and its single account.
struct WebConfig {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8088;
  bool auth_enabled = true;
  std::string username = "admin";
  std::string password = std::string(DEFAULT_WEB_PASSWORD);
  std::vector<std::string> cors_allowed_origins;

  // The field number 0..5 of a key; 6 for any other key.
  static std::size_t field_from_key(std::string_view key);
  static ReadResult<WebConfig> from_yaml_value(const DocValue& value);
  static ReadResult<WebConfig> from_json_payload(const DocValue& value, KeyPath path = {});
  // Reads the section from JSON text (the copy of the web account in
  // "config-web.json") at the reader's position; members are taken in the
  // order of the text and a repeated key is refused. Every error carries a
  // position, for faults found after the value the one just past it.
  static ReadResult<WebConfig> from_json_text(JsonTextReader& reader, KeyPath path = {});
  void to_json_entry(nlohmann::json& object) const;
  YamlNode write_yaml() const;

  friend bool operator==(const WebConfig&, const WebConfig&) = default;
};

// The EVCS Modbus TCP server towards the GX.
struct ModbusServerConfig {
  bool enabled = false;
  std::string host = "0.0.0.0";
  std::uint16_t port = 502;
  std::uint8_t unit_id = 1;
  EvcsModel evcs_model = EvcsModel::Evcs32aNsV2;
  // Run time only, never in a file: the managed GX Control Panel's loopback
  // listener address for a Modbus backend.
  std::optional<Ipv4Octets> control_panel_address;

  // The field number 0..4 of a key; 5 for any other key.
  static std::size_t field_from_key(std::string_view key);
  static ReadResult<ModbusServerConfig> from_yaml_value(const DocValue& value);
  static ReadResult<ModbusServerConfig> from_json_payload(const DocValue& value, KeyPath path = {});
  void to_json_entry(nlohmann::json& object) const;
  YamlNode write_yaml() const;

  friend bool operator==(const ModbusServerConfig&, const ModbusServerConfig&) = default;
};

// The runtime pairing with the GX broker: what a GX-facing MQTT client needs
// to reach the broker's encrypted port. Never written to a file.
struct PairedBroker {
  std::string token_name;  // the MQTT user name
  std::string password;    // the MQTT password issued by the GX
  std::array<std::uint8_t, 32> certificate_sha256{};
  std::uint16_t tls_port = 0;

  friend bool operator==(const PairedBroker&, const PairedBroker&) = default;
};

// The device id of a file that names none.
inline constexpr std::string_view kBuiltInDeviceId = "CORVANE00001";

// A device id of this installation's own, for a configuration written new
// (the first start's, the setup wizard's): "CORVANE" and ten hexadecimal
// digits drawn at random, so that two installations on one broker do not
// answer for each other. The built-in one when no random bytes are to be had.
std::string new_installation_device_id();

// The client id of a file that names none.
inline constexpr std::string_view kBuiltInClientId = "corvane-victron-mqtt";

// The MQTT/VREG producer on the GX broker.
struct VictronMqttConfig {
  bool enabled = false;
  std::string broker_host = "127.0.0.1";
  std::uint16_t broker_port = 1883;
  std::string client_id = std::string(kBuiltInClientId);
  std::string device_id = std::string(kBuiltInDeviceId);
  std::string management_ip = "127.0.0.1";
  // Run time only, never in a file.
  std::optional<std::string> display_name;  // the GX label of a named instance
  std::optional<PairedBroker> paired_broker;
  bool control_panel_managed = false;
  bool gx_services_held_back = false;

  // The field number 0..5 of a key; 6 for any other key.
  static std::size_t field_from_key(std::string_view key);
  static ReadResult<VictronMqttConfig> from_yaml_value(const DocValue& value);
  static ReadResult<VictronMqttConfig> from_json_payload(const DocValue& value, KeyPath path = {});
  void to_json_entry(nlohmann::json& object) const;
  YamlNode write_yaml() const;

  friend bool operator==(const VictronMqttConfig&, const VictronMqttConfig&) = default;
};

// The MQTT client id this station connects to the GX broker with; the GX
// site reader and the vehicle observer append their own suffix. Two
// clients with one id on one broker throw each other off, so a file that
// keeps the built-in client id gets one of the station's own: the built-in
// id and the device id, or, while the device id is the built-in one too,
// the built-in id and ten hexadecimal digits drawn once per process. Any
// other client id is taken as written.
std::string station_client_id(const VictronMqttConfig& settings);

// Reading site data from the GX over Modbus TCP.
struct VictronGxConfig {
  bool enabled = false;
  std::string ip;
  std::uint16_t port = 502;
  std::uint8_t unit_id = 100;

  static ReadResult<VictronGxConfig> from_yaml_value(const DocValue& value);
  static ReadResult<VictronGxConfig> from_json_payload(const DocValue& value, KeyPath path = {});
  void to_json_entry(nlohmann::json& object) const;
  YamlNode write_yaml() const;

  friend bool operator==(const VictronGxConfig&, const VictronGxConfig&) = default;
};

struct PricingConfig {
  double static_rate_eur_per_kwh = 0.25;
  std::string currency_symbol = "\u20ac";
  std::string granularity = "quarter_hour";  // read, never written

  // A present section must hold the rate and the currency symbol; an absent
  // one is the default record.
  static ReadResult<PricingConfig> from_yaml_value(const DocValue& value);
  static ReadResult<PricingConfig> from_json_payload(const DocValue& value, KeyPath path = {});
  void to_json_entry(nlohmann::json& object) const;
  YamlNode write_yaml() const;

  friend bool operator==(const PricingConfig&, const PricingConfig&) = default;
};

// The updater's settings.
struct UpdaterConfig {
  bool enabled = true;
  bool auto_check = true;
  bool auto_update = false;
  bool include_prereleases = false;
  std::uint32_t check_interval_hours = 24;
  std::string repository;    // empty: the built-in public release source
  std::string access_token;  // a secret; empty for none

  // The field number 0..6 of a key (6 also for `github_token` and
  // `gitlab_token`); 7 for any other key.
  static std::size_t field_from_key(std::string_view key);
  // A present section must hold every key but the token.
  static ReadResult<UpdaterConfig> from_yaml_value(const DocValue& value);
  static ReadResult<UpdaterConfig> from_json_payload(const DocValue& value, KeyPath path = {});
  void to_json_entry(nlohmann::json& object) const;
  YamlNode write_yaml() const;

  friend bool operator==(const UpdaterConfig&, const UpdaterConfig&) = default;
};

struct Config {
  bool product_metrics_enabled = false;
  ChargerIntegration charger_integration;  // Alfen
  ModbusConfig modbus;
  std::uint32_t device_instance = 0;
  std::uint8_t position = 0;  // 0 AC output, 1 AC input
  LegacyChargerProfiles charger_profiles;
  DefaultsConfig defaults;
  LoggingConfig logging;
  ScheduleConfig schedule;
  ControlsConfig controls;
  WebConfig web;
  ModbusServerConfig modbus_server;
  VictronMqttConfig victron_mqtt;
  VictronGxConfig victron_gx;
  EvcsConfig evcs;
  PricingConfig pricing;
  UpdaterConfig updates;
  std::uint64_t poll_interval_ms = 2000;
  std::string timezone = "UTC";
  std::string persistence_path;  // set by default_config()

  // Which built-in values a configuration starts from where nobody gave one.
  enum class Defaults : std::uint8_t {
    // Every built-in value: what "config.yaml" as stored and read at start
    // falls back on, so that a file relying on it keeps working.
    BuiltIn,
    // The same without the built-in charger address (`modbus.ip` empty):
    // what a configuration that the web interface saves starts from (a
    // reset, settings recovery and first-run setup, the sections that a
    // saved or uploaded document leaves out). The built-in address belongs
    // to no owner's charger, and an address that nobody entered is never
    // contacted: the charger is not set up until an address is entered.
    WithoutChargerAddress,
  };

  // The built-in configuration; `persistence_path` is "state.json" in the
  // data directory as it resolves at the moment of the call. Cannot fail.
  static Config default_config(Defaults defaults = Defaults::BuiltIn);

  // Adapts the configuration to a named instance living in `dir`: the GX
  // label from "gx-display-name.json", the instance's web port and MQTT
  // identity, MQTT/VREG instead of the own Modbus server, and state and log
  // inside `dir`. Cannot fail.
  void apply_instance(const Instance& instance, const std::filesystem::path& dir);

  // The field number 0..19 of a top-level key; 20 for any other key.
  static std::size_t field_from_key(std::string_view key);

  // Reads a configuration document (from "config.yaml" or an uploaded file).
  // Errors carry no key path. Keys the document leaves out take the values
  // of default_config(`defaults`).
  static ReadResult<Config> from_yaml_value(const DocValue& value, Defaults defaults = Defaults::BuiltIn);
  // Reads the JSON form of a configuration save, tracking the key path of a
  // failure from `path` on.
  static ReadResult<Config> from_json_payload(const DocValue& value, KeyPath path = {},
                                              Defaults defaults = Defaults::BuiltIn);
  static ReadResult<Config> from_json_payload(const nlohmann::json& value, KeyPath path = {},
                                              Defaults defaults = Defaults::BuiltIn);

  // The JSON form (no `charger_profiles`, no `schema_version`); objects order
  // their keys by bytes. Fails only when a value cannot be represented.
  AppResult<nlohmann::json> to_json_value() const;

  // The YAML text of "config.yaml": `schema_version` 1 first, then every key
  // but `charger_profiles` in table order. Without the version key it is
  // the form a configuration download carries.
  std::string to_yaml_text(bool with_schema_version = true) const;

  // Loads "config.yaml": the document rules (config_document_rules), the
  // reader, then reset_verbose_log_levels. nullopt when the file does not
  // exist; a reader fault is AppError::Serialization "invalid configuration
  // payload: {}"; other errors as load_config_value gives them. The result
  // is neither validated nor normalised. Blocks on the read.
  static AppResult<std::optional<Config>> load(const std::filesystem::path& path);

  // Writes the configuration to `path` (to_yaml_text) through the
  // private-file writer, with the web password as its hash (a hash as it
  // stands, a plain value hashed; one that is empty after trimming as
  // given), then refreshes the web account copy beside it; a failure of the
  // copy is only logged (WARN "Could not keep a copy of the web account for
  // recovery"). Errors: the hashing's or the writer's, and AppError::Config
  // for a text longer than a start reads (kConfigFileLimit), which is not
  // written. Defined in the configuration store (save.cpp, library
  // corvane_config). Blocks (hashing, file work): run it on the blocking
  // pool.
  AppResult<void> save(const std::filesystem::path& path) const;

  // Replaces a TRACE or DEBUG `logging.level`, `console_level`, `file_level`
  // or `web_level` by "INFO" (is_verbose_log_level); other values stay.
  void reset_verbose_log_levels();

  // The checks in their fixed order (validate.hpp); the first failure.
  // Changes nothing.
  AppResult<void> validate() const;

  // Tidies texts: `timezone`, the log level names and `logging.file`
  // trimmed (an empty file unset), CORS origins trimmed, without one trailing
  // "/", lower-cased, empty ones dropped. Runs after validate has passed.
  void normalize();

  // The settings that the running service imposes (effective.hpp): on a GX,
  // the own Modbus server beside the GX's port 502 and GX readings from
  // 127.0.0.1:502; a named instance's settings; the GX broker pairing for
  // the configured broker host and device id.
  void apply_runtime_overrides(const RuntimeOverrides& runtime);

  // Fills secrets that a submitted configuration leaves empty from the
  // stored one: the charger integration's secret while `same_charger` (the
  // charger families' verdict on the two integration records,
  // charger_adapters::same_charger; see
  // ChargerIntegration::retain_stored_secret), a web password that is empty
  // or the built-in one, and the updater token while the repository
  // (trimmed, without trailing "/") is the same.
  void retain_stored_secrets(const Config& stored, bool same_charger);

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace corvane::config
