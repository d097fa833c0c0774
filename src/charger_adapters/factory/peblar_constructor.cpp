// The adapter factory's constructor of the Peblar family.
#include "charger_adapters/factory/adapter_constructors.hpp"
#include "charger_adapters/peblar_modbus/adapter.hpp"

namespace corvane::charger_adapters {

AdapterResult make_peblar_charger(const config::integration::PeblarModbus& settings,
                                  std::shared_ptr<const ports::Clock> clock,
                                  std::shared_ptr<ports::Timer> timer) {
  // The host goes on as text, without a check here, so the caller must have validated it. The
  // fields are filled by position; the two durations share a type, so a swapped timeout and
  // staleness would still compile.
  peblar::PeblarSettings peblar_settings{settings.host, settings.port, settings.unit_id,
                                         std::chrono::milliseconds(settings.timeout_ms),
                                         std::chrono::milliseconds(settings.stale_after_ms)};
  return ports::SharedChargerPort(std::make_shared<peblar::PeblarCharger>(
      std::move(peblar_settings), std::move(clock), std::move(timer)));
}

}  // namespace corvane::charger_adapters
