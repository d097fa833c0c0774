/*
 * Supplies the configuration's built-in starting values, its generated MQTT identities and the
 * texts of its enumerations. The name lists and to_string read the same tables, so the two cannot
 * disagree. Device ids and client ids draw on one source of random digits, and both fall back to a
 * built-in id when it fails. apply_instance overwrites fields of a Config already filled, so
 * values set before it are lost.
 */
#include "config/model.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "config/gx_display_name.hpp"
#include "config/instance.hpp"
#include "core/data_dir.hpp"
#include "core/text.hpp"

namespace corvane::config {

namespace {

constexpr std::array<std::string_view, 3> kAutoModeTypeNames = {"feed_in", "battery_powered",
                                                                "gx_controlled"};
constexpr std::array<std::string_view, 3> kPhaseModeNames = {"three_phase", "single_phase",
                                                             "single_or_three_phase"};
// Indexed by the numeric value of EvcsModel, so the order must follow the enumeration: Evcs32aNsV2
// is 4 and gives "evcs32a_ns_v2".
constexpr std::array<std::string_view, 5> kEvcsModelNames = {"evcs32a_v2", "ac22", "ac22e", "ac22ns",
                                                             "evcs32a_ns_v2"};
constexpr std::array<std::string_view, 4> kEaseeModelNames = {"home", "charge", "charge_lite", "charge_core"};
// Ordered as ChargerIntegration::index() counts; a kind added or moved there needs the same change
// here.
constexpr std::array<std::string_view, 10> kChargerTags = {
    "dummy",       "alfen",     "easee_cloud", "zaptec_cloud",  "bender_modbus",
    "keba_modbus", "warp_http", "goe_http",    "peblar_modbus", "peblar_http"};

// Ten hexadecimal digits drawn at random; none when no random bytes are to
// be had.
std::optional<std::string> random_hex10() {
  unsigned char b[5];
  if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte gives two digits, high half first: 0x3F becomes "3F", so five bytes make ten.
  for (unsigned char x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 0x0F];
  }
  return out;
}

}  // namespace

std::span<const std::string_view> auto_mode_type_names() {
  return kAutoModeTypeNames;
}
std::span<const std::string_view> phase_mode_names() {
  return kPhaseModeNames;
}
std::span<const std::string_view> evcs_model_names() {
  return kEvcsModelNames;
}
std::span<const std::string_view> easee_model_names() {
  return kEaseeModelNames;
}

std::string_view to_string(AutoModeType v) {
  // at() throws std::out_of_range for a number cast to the enumeration without a name here.
  return kAutoModeTypeNames.at(static_cast<std::size_t>(v));
}
std::string_view to_string(PhaseMode v) {
  return kPhaseModeNames.at(static_cast<std::size_t>(v));
}
std::string_view to_string(EvcsModel v) {
  return kEvcsModelNames.at(static_cast<std::size_t>(v));
}
std::string_view to_string(EaseeModel v) {
  return kEaseeModelNames.at(static_cast<std::size_t>(v));
}

std::string_view ChargerIntegration::tag() const {
  return kChargerTags.at(index());
}

std::string new_installation_device_id() {
  auto digits = random_hex10();
  return digits ? "CORVANE" + *digits : std::string(kBuiltInDeviceId);
}

std::string station_client_id(const VictronMqttConfig& settings) {
  if (settings.client_id != kBuiltInClientId) return settings.client_id;
  if (settings.device_id != kBuiltInDeviceId)
    return fmt::format("{}-{}", kBuiltInClientId, settings.device_id);
  // Initialised on the first call that gets here and kept, so later calls return the same id; a
  // failed draw is kept too.
  static const std::string drawn = [] {
    auto digits = random_hex10();
    return digits ? fmt::format("{}-{}", kBuiltInClientId, *digits) : std::string(kBuiltInClientId);
  }();
  return drawn;
}

Config Config::default_config(Defaults defaults) {
  Config c;
  c.persistence_path = core::default_persistence_path();
  // Only the address is emptied; port, socket and station keep their defaults.
  if (defaults == Defaults::WithoutChargerAddress) c.modbus.ip.clear();
  return c;
}

void Config::apply_instance(const Instance& instance, const std::filesystem::path& dir) {
  victron_mqtt.display_name = read_gx_display_name(dir);
  web.port = instance.web_port;
  modbus_server.enabled = false;
  victron_mqtt.enabled = true;
  victron_mqtt.client_id = instance.mqtt_id;
  std::string device_id = instance.mqtt_id;
  // The device id is the MQTT id with underscores for hyphens, "a-b" giving "a_b", while client_id
  // keeps the hyphens.
  std::replace(device_id.begin(), device_id.end(), '-', '_');
  victron_mqtt.device_id = std::move(device_id);
  persistence_path = path_display(dir / "state.json");
  logging.file = path_display(dir / "corvane.log");
}

}  // namespace corvane::config
