#include "charger_adapters/factory/families.hpp"

#include <array>

#include "charger_adapters/factory/adapter_factory.hpp"
#include "core/ascii_text.hpp"
#include "net/http_client.hpp"

namespace corvane::charger_adapters {

std::span<const ChargerFamily* const> charger_families() {
  static const std::array<const ChargerFamily*, 10> table = {
      &demo_family(), &alfen_family(),  &goe_family(),    &peblar_family(), &keba_family(),
      &warp_family(), &bender_family(), &zaptec_family(), &easee_family(),  &retired_peblar_family(),
  };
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

std::optional<ChargerProfile> register_map_of(const config::Config& config) {
  auto definition = definition_for_integration(config);
  if (!definition) return std::nullopt;
  return std::move(*definition);
}

}  // namespace

bool same_charger(const config::Config& a, const config::Config& b) {
  if (a.charger_integration.kind() != b.charger_integration.kind()) return false;
  const ChargerFamily& family = family_of(a.charger_integration);
  if (family.same_charger ? !family.same_charger(a, b) : a.charger_integration != b.charger_integration) {
    return false;
  }
  if (family.uses_modbus_section) {
    const auto& m = a.modbus;
    const auto& n = b.modbus;
    if (!same_host(m.ip, n.ip) || m.port != n.port || m.socket_id != n.socket_id || m.station_id != n.station_id) {
      return false;
    }
  }
  return !family.register_map || register_map_of(a) == register_map_of(b);
}

bool same_host(std::string_view a, std::string_view b) {
  return ascii_lower(trim_ascii_space(a)) == ascii_lower(trim_ascii_space(b));
}

bool same_url(std::string_view a, std::string_view b) {
  a = trim_ascii_space(a);
  b = trim_ascii_space(b);
  const auto x = net::url_destination(a);
  const auto y = net::url_destination(b);
  if (x && y) return *x == *y;
  return !x && !y && a == b;
}

AppError register_map_not_loadable() {
  return AppError::validation("modbus", "Unable to load the built-in Alfen register map");
}

ports::ChargerCapabilities family_capabilities(const ChargerFamily& family, const config::Config& config,
                                               const std::filesystem::path& retired_definition) {
  auto c = family.capabilities();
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
  if (!guidance.empty()) c.phase_switch_guidance = std::string(guidance);
  c.lifetime_energy = lifetime_energy;
  c.phase_readback = phase_readback;
  return c;
}

ports::CurrentRange standard_range(float step) {
  return ports::CurrentRange{6.0f, 32.0f, step};
}

}  // namespace corvane::charger_adapters
