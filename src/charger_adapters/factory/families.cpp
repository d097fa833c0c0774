#include "charger_adapters/factory/families.hpp"

#include <array>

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
