// The adapter factory's constructor of the go-e family.
#include "charger_adapters/factory/adapter_constructors.hpp"
#include "charger_adapters/goe_http/adapter.hpp"

namespace corvane::charger_adapters {

// Takes the settings by value, so the base URL and the address list are moved on into the config.
// The braces fill GoeConfig by position, so the order here must follow its fields.
AdapterResult make_goe_charger(GoeSettings settings, std::shared_ptr<const ports::Clock> clock,
                               std::shared_ptr<ports::Timer> timer) {
  goe::GoeConfig config{std::move(settings.base_url), settings.timeout, settings.stale_after,
                        std::move(settings.addresses)};
  return ports::SharedChargerPort(
      std::make_shared<goe::GoeCharger>(std::move(config), std::move(clock), std::move(timer)));
}

}  // namespace corvane::charger_adapters
