// The adapter factory: turns the configured charger integration into its
// running adapter, after checking the integration's connection fields, and
// tells what an integration offers before an adapter exists. Nothing here
// logs; every failure is returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "charger_adapters/definition/charger_definition.hpp"
#include "charger_adapters/factory/adapter_constructors.hpp"
#include "config/model.hpp"
#include "core/error.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"

namespace corvane::charger_adapters {

// The user agent of the cloud clients: "Corvane/" and the program version.
std::string cloud_user_agent();

// The Alfen charger's Modbus TCP endpoint: the host, a colon and the port (an
// IPv6 address in brackets).
std::string alfen_endpoint(const config::ModbusConfig& modbus);

// The built-in profile for the Dummy and Alfen integrations, none for the
// others. A map that cannot be loaded is AppError::Validation on "modbus":
// "Unable to load the built-in Alfen register map".
AppResult<std::optional<ChargerProfile>> definition_for_integration(
    const config::Config& config,
    const std::filesystem::path& retired_definition = std::filesystem::path(kRetiredAlfenDefinitionPath));

// The settings of a go-e adapter: the url and time limits are checked as a
// go-e integration (its error returned unchanged) and the origin loses its
// trailing slashes; `addresses` (when not empty) replace the name service
// for the url's host.
AppResult<GoeSettings> goe_settings(std::string_view url, std::uint64_t timeout_ms,
                                    std::uint64_t stale_after_ms,
                                    std::vector<boost::asio::ip::address> addresses = {});
// The go-e adapter over goe_settings; `timer` bounds its requests (the
// system timers when null).
AdapterResult goe_charger_new(std::string_view url, std::uint64_t timeout_ms, std::uint64_t stale_after_ms,
                              std::shared_ptr<const ports::Clock> clock,
                              std::vector<boost::asio::ip::address> addresses = {},
                              std::shared_ptr<ports::Timer> timer = nullptr);

class ChargerAdapterFactory {
 public:
  // `timer` runs the adapters' background work (the system timers when
  // null); `retired_definition` is where a leftover Alfen definition file is
  // looked for.
  explicit ChargerAdapterFactory(
      std::shared_ptr<ports::Timer> timer = nullptr,
      std::filesystem::path retired_definition = std::filesystem::path(kRetiredAlfenDefinitionPath));

  // integration_capabilities of the configured integration.
  ports::ChargerCapabilities capabilities_for(const config::Config& config) const;

  // The adapter of the configured integration, made by its family's
  // constructor. The integration is first checked with
  // validate_charger_integration (whose error is returned unchanged) when its
  // family asks for it: every one except Dummy, Alfen and the retired Peblar
  // REST.
  AdapterResult build(const config::Config& config, std::shared_ptr<const ports::Clock> clock) const;
  // The same with an HTTP integration's url host reached at `addresses` only
  // (the connection test pins the addresses it checked); the other families
  // ignore them.
  AdapterResult build_pinned(const config::Config& config, std::shared_ptr<const ports::Clock> clock,
                             std::vector<boost::asio::ip::address> addresses) const;

 private:
  std::shared_ptr<ports::Timer> timer_;
  std::filesystem::path retired_definition_;
};

// The driver's entry point: the demo charger over `data_dir` for Dummy,
// otherwise the factory's build.
AdapterResult create_charger_adapter(const ChargerAdapterFactory& factory, const config::Config& config,
                                     std::shared_ptr<const ports::Clock> clock,
                                     const std::filesystem::path& data_dir);

}  // namespace corvane::charger_adapters
