// The Easee family: the vendor cloud, reached at its production endpoints
// and trusted through the system's CA store.
#include "charger_adapters/easee_cloud/adapter.hpp"
#include "charger_adapters/factory/adapter_factory.hpp"
#include "charger_adapters/factory/families.hpp"
#include "core/ascii_text.hpp"

namespace corvane::charger_adapters {

AdapterResult make_easee_charger(const config::integration::EaseeCloud& settings, std::string user_agent,
                                 std::shared_ptr<const ports::Clock> clock,
                                 std::shared_ptr<ports::Timer> timer) {
  easee::EaseeApiOptions options;
  options.username = settings.username;
  options.password = settings.password;
  options.timeout = std::chrono::milliseconds(settings.timeout_ms);
  options.user_agent = std::move(user_agent);
  return ports::SharedChargerPort(std::make_shared<easee::EaseeCharger>(settings, std::move(options),
                                                                        std::move(clock), std::move(timer)));
}

namespace easee_row {

ports::ChargerCapabilities capabilities() {
  using ports::CapabilitySupport;
  return capability_record(
      CapabilitySupport::Unsupported, standard_range(1.0f), true,
      "Easee cloud requires an approved account and the exact selected model. Internet is required; "
      "outages can prevent stopping. Resume may wait for a budget covering the charger maximum. "
      "Phase switching is unavailable.",
      CapabilitySupport::Supported, CapabilitySupport::Unsupported);
}

AdapterResult build(BuildContext c) {
  const auto& e = std::get<config::integration::EaseeCloud>(c.config.charger_integration.as_variant());
  return make_easee_charger(e, cloud_user_agent(), std::move(c.clock), std::move(c.timer));
}

// The account and the charger. The model, authorisation and the
// smart-charging light say how the service drives that charger: a change of
// them rebuilds the adapter, which applies them, and the session goes on.
std::vector<std::string> charger_key(const config::ChargerIntegration& integration) {
  const auto& e = std::get<config::integration::EaseeCloud>(integration.as_variant());
  return {std::string(trim_ascii_space(e.username)), std::string(trim_ascii_space(e.charger_id))};
}

}  // namespace easee_row

// No binding: phase switching is unavailable.
const ChargerFamily& easee_family() {
  static const ChargerFamily row{
      .kind = kind_of<config::integration::EaseeCloud>(),
      .tag = "easee_cloud",
      .label = "Easee cloud",
      .metrics_name = "easee_cloud",
      .probe = ProbeRoute::Cloud,
      .capabilities = easee_row::capabilities,
      .build = easee_row::build,
      .charger_key = easee_row::charger_key,
      .lower_own_maximum = "lower the charger's maximum in the Easee app",
  };
  return row;
}

}  // namespace corvane::charger_adapters
