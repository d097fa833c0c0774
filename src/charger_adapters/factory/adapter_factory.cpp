#include "charger_adapters/factory/adapter_factory.hpp"

#include "charger_adapters/factory/families.hpp"
#include "charger_adapters/factory/integration_capabilities.hpp"
#include "config/integration_checks.hpp"
#include "core/data_dir.hpp"
#include "core/path_text.hpp"
#include "core/version.hpp"
#include "ports/clock.hpp"

namespace corvane::charger_adapters {

namespace {

std::shared_ptr<ports::Timer> timer_or_system(const std::shared_ptr<ports::Timer>& timer) {
  if (timer) return timer;
  return ports::SystemClock::shared();
}

}  // namespace

std::string cloud_user_agent() {
  return "Corvane/" + std::string(version());
}

std::string alfen_endpoint(const config::ModbusConfig& modbus) {
  const bool bare_ipv6 = modbus.ip.find(':') != std::string::npos && !modbus.ip.starts_with('[');
  return (bare_ipv6 ? "[" + modbus.ip + "]" : modbus.ip) + ":" + std::to_string(modbus.port);
}

AppResult<std::optional<ChargerProfile>> definition_for_integration(
    const config::Config& config, const std::filesystem::path& retired_definition) {
  if (!family_of(config.charger_integration).register_map) return std::optional<ChargerProfile>{};
  auto profile = load_charger_definition(config.modbus, retired_definition);
  if (!profile) return Err(register_map_not_loadable());
  return profile;
}

AppResult<GoeSettings> goe_settings(std::string_view url, std::uint64_t timeout_ms,
                                    std::uint64_t stale_after_ms,
                                    std::vector<boost::asio::ip::address> addresses) {
  config::ChargerIntegration integration{
      config::integration::GoeHttp{std::string(url), timeout_ms, stale_after_ms}};
  if (auto ok = config::validate_charger_integration(integration); !ok) return Err(std::move(ok).error());
  GoeSettings settings;
  settings.base_url = std::string(trim_trailing_slashes(url));
  settings.timeout = std::chrono::milliseconds(timeout_ms);
  settings.stale_after = std::chrono::milliseconds(stale_after_ms);
  settings.addresses = std::move(addresses);
  return settings;
}

AdapterResult goe_charger_new(std::string_view url, std::uint64_t timeout_ms, std::uint64_t stale_after_ms,
                              std::shared_ptr<const ports::Clock> clock,
                              std::vector<boost::asio::ip::address> addresses,
                              std::shared_ptr<ports::Timer> timer) {
  auto settings = goe_settings(url, timeout_ms, stale_after_ms, std::move(addresses));
  if (!settings) return Err(std::move(settings).error());
  return make_goe_charger(std::move(*settings), std::move(clock), timer_or_system(timer));
}

ChargerAdapterFactory::ChargerAdapterFactory(std::shared_ptr<ports::Timer> timer,
                                             std::filesystem::path retired_definition)
    : timer_(std::move(timer)), retired_definition_(std::move(retired_definition)) {}

ports::ChargerCapabilities ChargerAdapterFactory::capabilities_for(const config::Config& config) const {
  return integration_capabilities(config, retired_definition_);
}

AdapterResult ChargerAdapterFactory::build(const config::Config& config,
                                           std::shared_ptr<const ports::Clock> clock) const {
  return build_pinned(config, std::move(clock), {});
}

AdapterResult ChargerAdapterFactory::build_pinned(const config::Config& config,
                                                  std::shared_ptr<const ports::Clock> clock,
                                                  std::vector<boost::asio::ip::address> addresses) const {
  const ChargerFamily& family = family_of(config.charger_integration);
  if (family.checked) {
    if (auto ok = config::validate_charger_integration(config.charger_integration); !ok) {
      return Err(std::move(ok).error());
    }
  }
  return family.build(BuildContext{config, std::move(clock), timer_or_system(timer_), retired_definition_,
                                   std::move(addresses)});
}

AdapterResult create_charger_adapter(const ChargerAdapterFactory& factory, const config::Config& config,
                                     std::shared_ptr<const ports::Clock> clock,
                                     const std::filesystem::path& data_dir) {
  if (family_of(config.charger_integration).simulated) {
    return make_demo_charger(data_dir, config, std::move(clock));
  }
  return factory.build(config, std::move(clock));
}

}  // namespace corvane::charger_adapters
