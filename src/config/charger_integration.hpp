// The configured charger: one of ten kinds, tagged in the file by its "type"
// key. The kind selects the charger adapter; the kinds with connection
// settings carry them here. Durations are milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "config/io/doc_value.hpp"
#include "config/io/key_path.hpp"
#include "config/io/read_error.hpp"

namespace corvane::config {

class JsonTextReader;
class YamlNode;

enum class EaseeModel : std::uint8_t {
  Home = 0,
  Charge = 1,
  ChargeLite = 2,
  ChargeCore = 3,
};

std::span<const std::string_view> easee_model_names();
std::string_view to_string(EaseeModel v);

namespace integration {

// The simulated demo charger.
struct Dummy {
  friend bool operator==(const Dummy&, const Dummy&) = default;
};

// The Alfen charger, reached through the top-level `modbus` section.
struct Alfen {
  friend bool operator==(const Alfen&, const Alfen&) = default;
};

struct EaseeCloud {
  std::string username;
  std::string password;
  std::string charger_id;
  EaseeModel model = EaseeModel::Home;
  bool authorize = false;
  bool smart_charging_light = false;
  std::uint64_t timeout_ms = 20000;
  std::uint64_t stale_after_ms = 90000;
  friend bool operator==(const EaseeCloud&, const EaseeCloud&) = default;
};

struct ZaptecCloud {
  std::string username;
  std::string password;
  std::string charger_id;
  std::uint64_t timeout_ms = 10000;
  std::uint64_t stale_after_ms = 90000;
  friend bool operator==(const ZaptecCloud&, const ZaptecCloud&) = default;
};

struct BenderModbus {
  std::string host;
  std::uint16_t port = 502;
  std::uint64_t timeout_ms = 3000;
  std::uint64_t stale_after_ms = 15000;
  friend bool operator==(const BenderModbus&, const BenderModbus&) = default;
};

struct KebaModbus {
  std::string host;
  std::uint16_t port = 502;
  std::uint64_t timeout_ms = 3000;
  std::uint64_t stale_after_ms = 30000;
  friend bool operator==(const KebaModbus&, const KebaModbus&) = default;
};

struct WarpHttp {
  std::string url;
  std::string username;
  std::string password;
  std::uint8_t meter_index = 0;
  std::uint64_t timeout_ms = 3000;
  std::uint64_t stale_after_ms = 15000;
  friend bool operator==(const WarpHttp&, const WarpHttp&) = default;
};

struct GoeHttp {
  std::string url;
  std::uint64_t timeout_ms = 3000;
  std::uint64_t stale_after_ms = 15000;
  friend bool operator==(const GoeHttp&, const GoeHttp&) = default;
};

struct PeblarModbus {
  std::string host;
  std::uint16_t port = 502;  // required in the file; no default applies there
  std::uint8_t unit_id = 255;
  std::uint64_t timeout_ms = 3000;
  std::uint64_t stale_after_ms = 15000;
  friend bool operator==(const PeblarModbus&, const PeblarModbus&) = default;
};

// Retired: kept so that an older file reads; validation refuses it.
struct PeblarHttp {
  std::string url;
  std::string token;
  std::uint64_t timeout_ms = 3000;
  std::uint64_t stale_after_ms = 15000;
  friend bool operator==(const PeblarHttp&, const PeblarHttp&) = default;
};

}  // namespace integration

// The kind number is the variant index (Dummy 0 ... PeblarHttp 9). A
// default-constructed value is Alfen.
struct ChargerIntegration
    : std::variant<integration::Dummy, integration::Alfen, integration::EaseeCloud, integration::ZaptecCloud,
                   integration::BenderModbus, integration::KebaModbus, integration::WarpHttp,
                   integration::GoeHttp, integration::PeblarModbus, integration::PeblarHttp> {
  using variant::variant;
  ChargerIntegration() : variant(integration::Alfen{}) {}

  const variant& as_variant() const { return *this; }
  variant& as_variant() { return *this; }

  std::size_t kind() const { return index(); }
  // The tag written for this kind ("alfen" for Alfen).
  std::string_view tag() const;

  // The kind number of a tag as read ("modbus" is read as "alfen"); an
  // unknown tag gives the error listing the accepted ones.
  static ReadResult<std::size_t> tag_from_str(std::string_view tag);

  // The record as a mapping carrying its kind in "type" (anywhere among its
  // keys) or as a list starting with the tag. The kind's settings are read
  // only after the whole record has been walked; their faults name the
  // record, never the inner key. The tag's faults name "type" (or [0]).
  static ReadResult<ChargerIntegration> from_yaml_value(const DocValue& value);
  static ReadResult<ChargerIntegration> from_json_payload(const DocValue& value, KeyPath path = {});
  // The same from JSON text at the reader's position (a setup or probe
  // request), members taken in the order of the text: "type" may follow the
  // settings, a second "type" is refused. Faults of the text and of the
  // record's envelope carry their position; faults of the kind's settings,
  // found after the closing brace, carry none (the caller may add its own).
  static ReadResult<ChargerIntegration> from_json_text(JsonTextReader& reader, KeyPath path = {});

  // "type" with the written tag, then the kind's settings; credentials as
  // held. The JSON object orders its keys by bytes.
  nlohmann::json to_json_value() const;
  YamlNode write_yaml() const;

  // Copies the stored secret into this (submitted) integration when its
  // own is empty and `same_charger` says both name the same charger (the
  // charger families' verdict, charger_adapters::same_charger, which also
  // decides whether a save lets go of the charger): the password of
  // EaseeCloud, ZaptecCloud and WarpHttp, the token of PeblarHttp. A WARP
  // record without a user name signs in without a password and keeps none.
  void retain_stored_secret(const ChargerIntegration& stored, bool same_charger);
  // Empties the secrets retain_stored_secret keeps (the password or token).
  void clear_secrets();
  // Puts `password`, typed apart from the settings it comes with (an
  // uploaded file that leaves it empty), in as the charger's password where
  // the record has one and holds none: EaseeCloud, ZaptecCloud, WarpHttp.
  // Gives whether it was taken.
  bool take_typed_password(std::string_view password);

  friend bool operator==(const ChargerIntegration& a, const ChargerIntegration& b) {
    return a.as_variant() == b.as_variant();
  }
};

}  // namespace corvane::config
