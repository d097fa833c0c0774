/*
 * Finds the row of a configured charger and answers, through that row's function pointers and
 * flags, whether two configurations mean the same charger or the same adapter settings. A lookup
 * goes from the integration's kind to its row, then to the row's own key parts, to which the
 * `modbus` section and register map are added where the flags ask for them. Keys use normalised
 * text, while the settings comparison uses the text as written. The remaining functions build the
 * capability records that the rows return and refine.
 */
#include "charger_adapters/factory/families.hpp"

#include <array>

#include "charger_adapters/factory/adapter_factory.hpp"
#include "core/ascii_text.hpp"
#include "core/digest.hpp"
#include "net/http_client.hpp"

namespace corvane::charger_adapters {

std::span<const ChargerFamily* const> charger_families() {
  // Static because the returned span points into it; filling it on the first call also builds the
  // rows it refers to.
  static const std::array<const ChargerFamily*, 10> table = {
      &demo_family(), &alfen_family(),  &goe_family(),    &peblar_family(), &keba_family(),
      &warp_family(), &bender_family(), &zaptec_family(), &easee_family(),  &retired_peblar_family(),
  };
  // Adding an integration type without resizing the table stops the build. It compares counts
  // only, so a row listed twice would pass.
  static_assert(std::tuple_size_v<decltype(table)> ==
                std::variant_size_v<config::ChargerIntegration::variant>);
  return table;
}

const ChargerFamily& family_of(const config::ChargerIntegration& integration) {
  for (const ChargerFamily* family : charger_families()) {
    if (family->kind == integration.kind()) return *family;
  }
  return alfen_family();  // unreachable: every kind has its row
}

namespace {

// The load error is dropped, so two configurations whose maps both fail to load compare as equal.
std::optional<ChargerProfile> register_map_of(const config::Config& config) {
  auto definition = definition_for_integration(config);
  if (!definition) return std::nullopt;
  return std::move(*definition);
}

// Whether two configurations of a family reached at the `modbus` section
// reach it with that section as written, and with the same register map.
bool same_modbus_section_as_written(const config::Config& a, const config::Config& b) {
  // Only the family of `a` is looked up; the caller has already found the two integration records
  // equal.
  const ChargerFamily& family = family_of(a.charger_integration);
  if (family.uses_modbus_section) {
    const auto& m = a.modbus;
    const auto& n = b.modbus;
    if (m.ip != n.ip || m.port != n.port || m.socket_id != n.socket_id || m.station_id != n.station_id) {
      return false;
    }
  }
  return !family.register_map || register_map_of(a) == register_map_of(b);
}

}  // namespace

ChargerKey charger_key(const config::ChargerIntegration& integration) {
  const ChargerFamily& family = family_of(integration);
  ChargerKey key{.kind = integration.kind()};
  // A family without this function gives an empty list, leaving the kind as the whole key.
  if (family.charger_key) key.parts = family.charger_key(integration);
  return key;
}

bool same_charger(const config::ChargerIntegration& a, const config::ChargerIntegration& b) {
  return charger_key(a) == charger_key(b);
}

void retain_stored_secret(config::ChargerIntegration& next, const config::ChargerIntegration& stored) {
  // The verdict is worked out before the call, while `next` still holds what the caller supplied.
  next.retain_stored_secret(stored, same_charger(next, stored));
}

void retain_stored_secrets(config::Config& next, const config::Config& stored) {
  next.retain_stored_secrets(stored, same_charger(next.charger_integration, stored.charger_integration));
}

ChargerKey charger_key(const config::Config& config) {
  ChargerKey key = charger_key(config.charger_integration);
  if (family_of(config.charger_integration).uses_modbus_section) {
    const auto& m = config.modbus;
    // The host is normalised here but not in same_modbus_section_as_written, so an added space
    // changes the settings but not the charger.
    key.parts.insert(key.parts.end(), {host_key(m.ip), std::to_string(m.port), std::to_string(m.socket_id),
                                       std::to_string(m.station_id)});
  }
  return key;
}

bool same_charger(const config::Config& a, const config::Config& b) {
  // Equal keys imply equal kinds, so below this line the flag of `a`'s family holds for `b` too.
  if (charger_key(a) != charger_key(b)) return false;
  return !family_of(a.charger_integration).register_map || register_map_of(a) == register_map_of(b);
}

std::string charger_key_digest(const config::Config& config) {
  const ChargerKey key = charger_key(config);
  // Each part with its length before it, so that no two keys give one text.
  std::string text = fmt::format("charger {}", key.kind);
  // Parts "ab" and "c" give "2:ab" and "1:c" on separate lines, while "a" and "bc" give "1:a" and
  // "2:bc".
  for (const auto& part : key.parts) text += fmt::format("\n{}:{}", part.size(), part);
  return sha256_hex(text).substr(0, 32);
}

bool same_adapter_settings(const config::Config& a, const config::Config& b) {
  return a.charger_integration == b.charger_integration && same_modbus_section_as_written(a, b);
}

std::string host_key(std::string_view host) {
  const std::string text(trim_ascii_space(host));
  boost::system::error_code ec;
  // Success means a literal, returned in canonical form; anything else is treated as a name, so "
  // Charger.LOCAL " becomes "charger.local".
  const auto address = boost::asio::ip::make_address(text, ec);
  if (!ec) return address.to_string();
  return ascii_lower(text);
}

std::string url_key(std::string_view url) {
  url = trim_ascii_space(url);
  if (auto destination = net::url_destination(url)) return std::move(*destination);
  // The authority begins after "scheme://", after "//", or at the start of
  // an address written without either; its user part ends at its last "@".
  std::size_t start = 0;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    start = scheme + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  // Without a delimiter, find_first_of returns npos and the minimum falls back to the end of the
  // text.
  const auto end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return "?" + std::string(url);
  return "?" + std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

AppError register_map_not_loadable() {
  return AppError::validation("modbus", "Unable to load the built-in Alfen register map");
}

ports::ChargerCapabilities family_capabilities(const ChargerFamily& family, const config::Config& config,
                                               const std::filesystem::path& retired_definition) {
  auto c = family.capabilities();
  // refine edits the fresh copy in place, so the row's documented values are never altered.
  if (family.refine) family.refine(c, config, retired_definition);
  return c;
}

ports::ChargerCapabilities capability_record(ports::CapabilitySupport phase_switching,
                                             std::optional<ports::CurrentRange> range, bool require_all,
                                             std::string_view guidance,
                                             ports::CapabilitySupport lifetime_energy,
                                             ports::CapabilitySupport phase_readback) {
  ports::ChargerCapabilities c;
  c.current_limit = ports::CapabilitySupport::Supported;
  c.charging_enabled = ports::CapabilitySupport::Supported;
  c.phase_switching = phase_switching;
  c.current_range = range;
  c.required_telemetry = ports::RequiredTelemetry{require_all, require_all, require_all};
  // Empty guidance leaves the field unset instead of storing an empty string.
  if (!guidance.empty()) c.phase_switch_guidance = std::string(guidance);
  c.lifetime_energy = lifetime_energy;
  c.phase_readback = phase_readback;
  return c;
}

ports::CurrentRange standard_range(float step) {
  return ports::CurrentRange{6.0f, 32.0f, step};
}

}  // namespace corvane::charger_adapters
