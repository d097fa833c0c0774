// The go-e family: the charger's local HTTP API v2.
#include "charger_adapters/factory/adapter_factory.hpp"
#include "charger_adapters/factory/binding_fields.hpp"
#include "charger_adapters/factory/families.hpp"
#include "charger_adapters/goe_http/adapter.hpp"

namespace corvane::charger_adapters {

// Owns its settings, clock and timer and passes them on by move. No request is sent here, and no
// error is returned: a failure would have to come from the adapter's later calls.
AdapterResult make_goe_charger(GoeSettings settings, std::shared_ptr<const ports::Clock> clock,
                               std::shared_ptr<ports::Timer> timer) {
  goe::GoeConfig config{std::move(settings.base_url), settings.timeout, settings.stale_after,
                        std::move(settings.addresses)};
  return ports::SharedChargerPort(
      std::make_shared<goe::GoeCharger>(std::move(config), std::move(clock), std::move(timer)));
}

namespace goe_row {

using binding::put;
using Goe = config::integration::GoeHttp;

// The 1.0 here agrees with the adapter, which rounds a requested current down to whole amperes
// before sending it. The guidance text is also given by the adapter's own capabilities(), so a
// change to one needs the same change in the other.
ports::ChargerCapabilities capabilities() {
  using ports::CapabilitySupport;
  return capability_record(
      CapabilitySupport::Supported, standard_range(1.0f), true,
      "go-e phase switching needs local API v2 with phase switching set to one or three phases in "
      "the go-e app; Corvane does not leave automatic phase mode by itself.",
      CapabilitySupport::Supported, CapabilitySupport::Supported);
}

// std::get throws when the config holds another integration, so this may run only for a GoeHttp
// record. The moves take the clock, the pinned addresses and the timer out of the context; the
// config is left alone, so g stays valid.
AdapterResult build(BuildContext c) {
  const auto& g = std::get<Goe>(c.config.charger_integration.as_variant());
  return goe_charger_new(g.url, g.timeout_ms, g.stale_after_ms, std::move(c.clock), std::move(c.pinned),
                         std::move(c.timer));
}

bool put_binding(JsonWriter& w, const BindingContext& c) {
  const auto& g = std::get<Goe>(c.config.charger_integration.as_variant());
  w.begin_object();
  // The tag comes from the family row itself, so the two cannot differ. Building the row only
  // stores this function's address and does not call it, so the lookup does not recurse.
  put(w, "type", goe_family().tag);
  put(w, "url", g.url);
  put(w, "timeout_ms", g.timeout_ms);
  put(w, "stale_after_ms", g.stale_after_ms);
  w.end_object();
  return true;
}

// The address.
std::vector<std::string> charger_key(const config::ChargerIntegration& integration) {
  // Only the URL counts: a new timeout or staleness setting leaves the key as it was.
  return {url_key(std::get<Goe>(integration.as_variant()).url)};
}

}  // namespace goe_row

const ChargerFamily& goe_family() {
  static const ChargerFamily row{
      .kind = kind_of<config::integration::GoeHttp>(),
      .tag = "goe_http",
      .label = "go-e local HTTP",
      .metrics_name = "goe_http",
      .probe = ProbeRoute::HttpOrigin,
      .capabilities = goe_row::capabilities,
      .build = goe_row::build,
      .put_binding = goe_row::put_binding,
      .charger_key = goe_row::charger_key,
      .no_phase_setting =
          "Waiting for the charger to confirm 1 phase. The go-e charger reports no phase setting because it "
          "is choosing the phases itself: select one phase in the go-e app. Charging remains held at zero.",
  };
  return row;
}

}  // namespace corvane::charger_adapters
