// The adapter factory's constructor of the Zaptec family.
#include "charger_adapters/factory/adapter_constructors.hpp"
#include "charger_adapters/zaptec_cloud/adapter.hpp"

namespace corvane::charger_adapters {

// The charger is named by charger_uuid, not by the charger ID in the settings, which is not read
// here. The text is used as given, so the caller must already have brought it to the form the
// adapter expects.
AdapterResult make_zaptec_charger(const config::integration::ZaptecCloud& settings, std::string charger_uuid,
                                  std::string user_agent, std::shared_ptr<const ports::Clock> clock,
                                  std::shared_ptr<ports::Timer> timer) {
  zaptec::ZaptecSettings z;
  // The origin is a constant of the adapter; the settings supply only the account and the times.
  z.client.base_url = std::string(zaptec::kZaptecOrigin);
  z.client.username = settings.username;
  z.client.password = settings.password;
  z.client.timeout = std::chrono::milliseconds(settings.timeout_ms);
  z.client.user_agent = std::move(user_agent);
  z.charger_uuid = std::move(charger_uuid);
  z.stale_after = std::chrono::milliseconds(settings.stale_after_ms);
  return ports::SharedChargerPort(
      std::make_shared<zaptec::ZaptecCharger>(std::move(z), std::move(clock), std::move(timer)));
}

}  // namespace corvane::charger_adapters
