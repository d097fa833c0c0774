// The WARP family: the WARP2/3 Pro over its local HTTP API.
#include "charger_adapters/factory/binding_fields.hpp"
#include "charger_adapters/factory/families.hpp"
#include "charger_adapters/warp_http/adapter.hpp"

namespace corvane::charger_adapters {

AdapterResult make_warp_charger(const config::integration::WarpHttp& settings,
                                std::shared_ptr<const ports::Clock> clock,
                                std::shared_ptr<ports::Timer> timer) {
  auto charger =
      warp::WarpCharger::create(config::ChargerIntegration(settings), std::move(clock), std::move(timer));
  if (!charger) return Err(charger.error());
  return ports::SharedChargerPort(std::move(*charger));
}

namespace warp_row {

using binding::put;
using Warp = config::integration::WarpHttp;

ports::ChargerCapabilities capabilities() {
  using ports::CapabilitySupport;
  return capability_record(
      CapabilitySupport::Unsupported, standard_range(0.001f), true,
      "WARP2/3 Pro only. Enable external control and disable automatic phase switching in the "
      "charger and any Energy Manager. WARP3 phase configuration is checked before control. Phase "
      "switching and RFID authorization are not controlled by Corvane.",
      CapabilitySupport::Supported, CapabilitySupport::Unsupported);
}

AdapterResult build(BuildContext c) {
  auto charger = warp::WarpCharger::create(c.config.charger_integration, std::move(c.clock),
                                           std::move(c.timer), std::move(c.pinned));
  if (!charger) return Err(std::move(charger).error());
  return ports::SharedChargerPort(std::move(*charger));
}

bool put_binding(JsonWriter& w, const BindingContext& c) {
  const auto& wh = std::get<Warp>(c.config.charger_integration.as_variant());
  // The password is no part of the installation's identity, and its
  // unsalted digest would let a weak password be guessed offline.
  w.begin_object();
  put(w, "type", warp_family().tag);
  put(w, "url", wh.url);
  put(w, "username", wh.username);
  put(w, "meter_index", wh.meter_index);
  put(w, "timeout_ms", wh.timeout_ms);
  put(w, "stale_after_ms", wh.stale_after_ms);
  w.end_object();
  return true;
}

// The address alone: the user name and the password say how the service
// signs in, the meter index what it reads, not which charger it reaches.
std::vector<std::string> charger_key(const config::ChargerIntegration& integration) {
  return {url_key(std::get<Warp>(integration.as_variant()).url)};
}

}  // namespace warp_row

const ChargerFamily& warp_family() {
  static const ChargerFamily row{
      .kind = kind_of<config::integration::WarpHttp>(),
      .tag = "warp_http",
      .label = "WARP2/3 Pro",
      .metrics_name = "warp_http",
      .probe = ProbeRoute::HttpOrigin,
      .capabilities = warp_row::capabilities,
      .build = warp_row::build,
      .put_binding = warp_row::put_binding,
      .charger_key = warp_row::charger_key,
  };
  return row;
}

}  // namespace corvane::charger_adapters
