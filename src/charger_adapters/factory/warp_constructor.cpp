// The adapter factory's constructor of the WARP family.
#include "charger_adapters/factory/adapter_constructors.hpp"
#include "charger_adapters/warp_http/adapter.hpp"

namespace corvane::charger_adapters {

AdapterResult make_warp_charger(const config::integration::WarpHttp& settings,
                                std::shared_ptr<const ports::Clock> clock,
                                std::shared_ptr<ports::Timer> timer) {
  // create takes the general integration record, so the WARP settings are wrapped in one first.
  // Unlike a plain make_shared it can fail, and its error is passed on before the result is
  // dereferenced.
  auto charger =
      warp::WarpCharger::create(config::ChargerIntegration(settings), std::move(clock), std::move(timer));
  if (!charger) return Err(charger.error());
  return ports::SharedChargerPort(std::move(*charger));
}

}  // namespace corvane::charger_adapters
