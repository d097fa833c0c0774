// The charger families: one row per kind of configured charger integration,
// holding everything the rest of the service needs to know about that kind.
// The factory builds adapters through it, the settings schema and the
// wizard list its tags and labels, the connection test takes its route from
// it, and the driver reads the binding of a saved phase-switch verification
// and the texts it shows for the family from it, so that none of them names
// a vendor. Each family's row lives in its own source beside its
// constructor ("<family>_family.cpp").
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "charger_adapters/definition/charger_definition.hpp"
#include "charger_adapters/factory/adapter_constructors.hpp"
#include "config/model.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"

namespace corvane {
class JsonWriter;
}

namespace corvane::charger_adapters {

// The kind number (the variant index) of an integration record type.
template <class Record, std::size_t I = 0>
constexpr std::size_t kind_of() {
  using Variant = config::ChargerIntegration::variant;
  static_assert(I < std::variant_size_v<Variant>, "not a charger integration record");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Variant>, Record>) {
    return I;
  } else {
    return kind_of<Record, I + 1>();
  }
}

// How the connection test reaches a family's charger.
enum class ProbeRoute : std::uint8_t {
  None,           // nothing physical to test (the demo charger)
  ModbusSection,  // the Modbus connection test of the `modbus` section
  ModbusHost,     // the record's `host`: a local IP address literal, then build
  HttpOrigin,     // the record's `url`: its host resolved to local addresses, then build pinned to them
  Cloud,          // build
};

// What a family's constructor receives; the integration is already checked
// when the family asks for it (`checked`).
struct BuildContext {
  const config::Config& config;
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;  // never null
  const std::filesystem::path& retired_definition;
  // HttpOrigin only: the addresses the url's host is reached at instead of
  // asking the name service (empty: the name service).
  std::vector<boost::asio::ip::address> pinned;
};

// What a binding's connection part is written from.
struct BindingContext {
  const config::Config& config;
  // The register map the driver holds for a register-map charger.
  const std::optional<ChargerProfile>& profile;
};

struct ChargerFamily {
  std::size_t kind = 0;           // the ChargerIntegration variant index
  std::string_view tag;           // the tag written in the configuration files
  std::string_view label;         // in the settings' integration list; empty: not offered
  std::string_view metrics_name;  // the product metrics' adapter class
  ProbeRoute probe = ProbeRoute::Cloud;
  bool checked = true;               // validate_charger_integration runs before build
  bool simulated = false;            // the demo charger: its snapshot carries simulated values
  bool register_map = false;         // read through the built-in register map (definition_for_integration)
  bool uses_modbus_section = false;  // reached at the top-level `modbus` address

  // What the integration offers as documented, without I/O.
  ports::ChargerCapabilities (*capabilities)() = nullptr;
  // Adjusts the documented capabilities to the configuration (none: kept).
  void (*refine)(ports::ChargerCapabilities& capabilities, const config::Config& config,
                 const std::filesystem::path& retired_definition) = nullptr;
  // The adapter.
  AdapterResult (*build)(BuildContext context) = nullptr;
  // Writes the elements of a phase-switch binding that name this charger's
  // connection (a compact JSON writer inside the binding's array); false,
  // writing nothing, when the family gives no binding. None: never a binding.
  bool (*put_binding)(JsonWriter& writer, const BindingContext& context) = nullptr;

  // What names this family's charger in a record of the family: the parts
  // of its charger_key after the kind, made by the helpers the adapter
  // reaches the charger with (url_key, host_key, the canonical UUID, the
  // trimmed account and serial). What only says how the service signs in
  // or drives the charger (user names, passwords, time limits, models,
  // options) is no part of it. None: the record names nothing (the family
  // is reached at the `modbus` section or is the one demo charger).
  std::vector<std::string> (*charger_key)(const config::ChargerIntegration& integration) = nullptr;

  // The driver's texts for this family; empty: the general text.
  // Shown and logged when the charger refused the write to one phase.
  std::string_view single_phase_refused;
  // Shown while waiting for one phase and the charger reports no phase setting.
  std::string_view no_phase_setting;
  // Where the owner lowers the charger's own maximum, offered when the
  // charger needs a current above the one in force to charge at all.
  std::string_view lower_own_maximum;
};

// Every family, in the order of the settings' integration list (the families
// not offered last).
std::span<const ChargerFamily* const> charger_families();

// The family of an integration record.
const ChargerFamily& family_of(const config::ChargerIntegration& integration);

// What names the charger of an integration record: its kind and its
// family's charger_key. Two records with equal keys name the same charger;
// the `modbus` section a family may be reached at is no part of a record
// (same_charger of two configurations adds it).
struct ChargerKey {
  std::size_t kind = 0;
  std::vector<std::string> parts;
  friend bool operator==(const ChargerKey&, const ChargerKey&) = default;
};
ChargerKey charger_key(const config::ChargerIntegration& integration);

// Whether two integration records name the same charger: equal
// charger_keys. This one verdict decides both whether a save lets go of the
// charger and whether a secret left blank keeps the stored one
// (config::Config::retain_stored_secrets).
bool same_charger(const config::ChargerIntegration& a, const config::ChargerIntegration& b);

// The stored secrets kept where `next` leaves its own blank, with this one
// verdict on whether `next` names the stored charger
// (config::ChargerIntegration::retain_stored_secret and
// config::Config::retain_stored_secrets).
void retain_stored_secret(config::ChargerIntegration& next, const config::ChargerIntegration& stored);
void retain_stored_secrets(config::Config& next, const config::Config& stored);

// What names the charger that a configuration sets up: its integration
// record's charger_key, and for a family reached at the `modbus` section
// that section's host (as a key), port, socket and station.
ChargerKey charger_key(const config::Config& config);

// Whether two configurations name the same charger: equal charger_keys
// (above) and, for a register-map family, the same register map. The same
// charger may still be reached with other settings (an adapter rebuilt with
// them takes over without letting go of it).
bool same_charger(const config::Config& a, const config::Config& b);

// The charger that a configuration sets up, as the status shows it to the
// pages: 32 hexadecimal digits of a digest of its charger_key, so that it
// changes when the charger changes and stays the same across restarts and
// saves that keep it, naming no address, account or secret.
std::string charger_key_digest(const config::Config& config);

// Whether the adapter built for `a` is built for `b` with the same settings:
// the same integration record, `modbus` section and register map, as written.
bool same_adapter_settings(const config::Config& a, const config::Config& b);

// A host as a key: an IP address literal in its canonical text, any other
// host name trimmed and in lower case.
std::string host_key(std::string_view host);
// An http(s) URL as a key: its destination (net::url_destination:
// "http://h/" is "http://h:80"); one that cannot be read stays as written
// but for a user part, which a key never holds, marked so that it never
// equals a readable one.
std::string url_key(std::string_view url);

// The documented capabilities refined for the configuration.
ports::ChargerCapabilities family_capabilities(const ChargerFamily& family, const config::Config& config,
                                               const std::filesystem::path& retired_definition);

// The failure of a family whose built-in register map cannot be loaded:
// AppError::Validation on "modbus".
AppError register_map_not_loadable();

// A capability record as the families' rows state them: current limit and
// enable supported, the other fields as given.
ports::ChargerCapabilities capability_record(ports::CapabilitySupport phase_switching,
                                             std::optional<ports::CurrentRange> range, bool require_all,
                                             std::string_view guidance,
                                             ports::CapabilitySupport lifetime_energy,
                                             ports::CapabilitySupport phase_readback);
// 6 A to 32 A in steps of `step`.
ports::CurrentRange standard_range(float step);

// Each family's row.
const ChargerFamily& demo_family();
const ChargerFamily& alfen_family();
const ChargerFamily& easee_family();
const ChargerFamily& zaptec_family();
const ChargerFamily& bender_family();
const ChargerFamily& keba_family();
const ChargerFamily& warp_family();
const ChargerFamily& goe_family();
const ChargerFamily& peblar_family();
const ChargerFamily& retired_peblar_family();

}  // namespace corvane::charger_adapters
