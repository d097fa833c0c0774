/*
 * Picks the constructor for the configured charger integration and hands it settings that are
 * already checked and normalised. build runs the shared validation where the family takes part in
 * it, then visits the integration variant, and each branch adds its own checks before calling its
 * make function. The go-e settings have a path of their own through goe_settings, which validates
 * by itself and so also serves callers that have no full configuration. create_charger_adapter
 * sits in front of build and handles the demo charger, whose data directory the caller chooses.
 */
#include "charger_adapters/factory/adapter_factory.hpp"

#include <cctype>
#include <variant>

#include "charger_adapters/factory/integration_capabilities.hpp"
#include "config/integration_checks.hpp"
#include "core/ascii_text.hpp"
#include "core/data_dir.hpp"
#include "core/path_text.hpp"
#include "core/version.hpp"
#include "ports/clock.hpp"

namespace corvane::charger_adapters {

namespace {

namespace in = config::integration;

// One error for both places that load the map, so the loader's own reason does not reach the
// caller.
AppError map_not_loadable() {
  return AppError::validation("modbus", "Unable to load the built-in Alfen register map");
}

// The hexadecimal digits of a UUID in any of the accepted forms, as lower
// case text with hyphens; none when the text is no UUID.
std::optional<std::string> canonical_uuid(std::string_view text) {
  if (!config::is_uuid(text)) return std::nullopt;
  std::string hex;
  // The prefix has to be cut off first: the "d" in "urn:uuid:" is itself a hexadecimal digit and
  // would make 33 digits. Braces and hyphens simply fail the digit test.
  for (char c : text.starts_with("urn:uuid:") ? text.substr(9) : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(ascii_lower(c));
  }
  // Exactly 32 digits also keep the substr offsets below in range; the last group takes the
  // remaining 12.
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The system clock object doubles as the timer, so constructors called through here receive a
// timer even when the caller gave none.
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

// A success holding no profile means the integration does not use one, which callers must keep
// apart from the error for a map that failed to load.
AppResult<std::optional<ChargerProfile>> definition_for_integration(
    const config::Config& config, const std::filesystem::path& retired_definition) {
  const auto& variant = config.charger_integration.as_variant();
  if (!std::holds_alternative<in::Dummy>(variant) && !std::holds_alternative<in::Alfen>(variant)) {
    return std::optional<ChargerProfile>{};
  }
  auto profile = load_charger_definition(config.modbus, retired_definition);
  if (!profile) return Err(map_not_loadable());
  return profile;
}

// Wraps the loose values in a temporary go-e integration so that they pass the same validator as a
// saved configuration. Nothing is converted or trimmed until that has succeeded.
AppResult<GoeSettings> goe_settings(std::string_view url, std::uint64_t timeout_ms,
                                    std::uint64_t stale_after_ms,
                                    std::vector<boost::asio::ip::address> addresses) {
  config::ChargerIntegration integration{in::GoeHttp{std::string(url), timeout_ms, stale_after_ms}};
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

// Reads only the configuration and the retired definition path, so no adapter or connection is
// needed.
ports::ChargerCapabilities ChargerAdapterFactory::capabilities_for(const config::Config& config) const {
  return integration_capabilities(config, retired_definition_);
}

AdapterResult ChargerAdapterFactory::build(const config::Config& config,
                                           std::shared_ptr<const ports::Clock> clock) const {
  const config::ChargerIntegration& integration = config.charger_integration;
  const auto& variant = integration.as_variant();
  // The retired Peblar REST integration skips validation so that its branch below can answer with
  // the migration message instead of a complaint about some field.
  const bool checked = !std::holds_alternative<in::Dummy>(variant) &&
                       !std::holds_alternative<in::Alfen>(variant) &&
                       !std::holds_alternative<in::PeblarHttp>(variant);
  if (checked) {
    if (auto ok = config::validate_charger_integration(integration); !ok) return Err(std::move(ok).error());
  }

  // There is one overload per integration and no catch-all, so a new variant alternative does not
  // compile until it is handled here. The members are references into build's arguments and are
  // valid only during the visit; the clock is copied into the constructor that needs it.
  struct Visitor {
    const ChargerAdapterFactory& factory;
    const config::Config& config;
    std::shared_ptr<const ports::Clock>& clock;

    std::shared_ptr<ports::Timer> timer() const { return timer_or_system(factory.timer_); }

    AdapterResult operator()(const in::Dummy&) const {
      // Uses the resolved default directory; a caller with a directory of its own goes through
      // create_charger_adapter instead.
      return make_demo_charger(core::resolve_data_dir(), config, clock);
    }
    // The connection data comes from config.modbus, not from the variant, which is why the
    // argument is unnamed.
    AdapterResult operator()(const in::Alfen&) const {
      auto profile = load_charger_definition(config.modbus, factory.retired_definition_);
      if (!profile) return Err(map_not_loadable());
      return make_alfen_charger(std::move(*profile), alfen_endpoint(config.modbus), clock, timer());
    }
    AdapterResult operator()(const in::EaseeCloud& e) const {
      return make_easee_charger(e, cloud_user_agent(), clock, timer());
    }
    AdapterResult operator()(const in::ZaptecCloud& z) const {
      // The adapter gets the canonical text beside the settings, so an id entered in upper case or
      // with the urn prefix still reaches it in one form.
      auto uuid = canonical_uuid(z.charger_id);
      if (!uuid) return Err(AppError::api("Invalid Zaptec charger UUID"));
      return make_zaptec_charger(z, std::move(*uuid), cloud_user_agent(), clock, timer());
    }
    AdapterResult operator()(const in::BenderModbus& b) const {
      // A host name is refused here, so making this adapter does not depend on a name lookup. The
      // Bender branch reports a Modbus error, while KEBA and Peblar report an InvalidValue charger
      // error; keep that difference in mind when matching on error kinds.
      if (!config::is_ip_literal(b.host)) return Err(AppError::modbus("Invalid Bender IP address"));
      return make_bender_charger(b, clock, timer());
    }
    AdapterResult operator()(const in::KebaModbus& k) const {
      if (!config::is_ip_literal(k.host)) {
        return Err(
            AppError::charger_io({ChargerIoClass::InvalidValue, std::nullopt, "Invalid KEBA IP address"}));
      }
      return make_keba_charger(k, clock, timer());
    }
    AdapterResult operator()(const in::WarpHttp& w) const { return make_warp_charger(w, clock, timer()); }
    AdapterResult operator()(const in::GoeHttp& g) const {
      // The empty address list leaves the host to the name service. goe_charger_new validates the
      // same fields again, which is harmless after the check above.
      return goe_charger_new(g.url, g.timeout_ms, g.stale_after_ms, clock, {}, timer());
    }
    AdapterResult operator()(const in::PeblarModbus& p) const {
      if (!config::is_ip_literal(p.host)) {
        return Err(
            AppError::charger_io({ChargerIoClass::InvalidValue, std::nullopt, "Invalid Peblar IP address"}));
      }
      return make_peblar_charger(p, clock, timer());
    }
    AdapterResult operator()(const in::PeblarHttp&) const {
      return Err(AppError::config("Peblar REST is retired. Complete the Modbus migration in Settings."));
    }
  };
  return std::visit(Visitor{*this, config, clock}, variant);
}

AdapterResult create_charger_adapter(const ChargerAdapterFactory& factory, const config::Config& config,
                                     std::shared_ptr<const ports::Clock> clock,
                                     const std::filesystem::path& data_dir) {
  // Caught before build, whose own Dummy branch would ignore data_dir and use the resolved default
  // directory.
  if (std::holds_alternative<in::Dummy>(config.charger_integration.as_variant())) {
    return make_demo_charger(data_dir, config, std::move(clock));
  }
  return factory.build(config, std::move(clock));
}

}  // namespace corvane::charger_adapters
