// The adapter factory's constructor of the Easee family: the production
// cloud endpoints, trusted through the system's CA store.
#include "charger_adapters/easee_cloud/adapter.hpp"
#include "charger_adapters/factory/adapter_constructors.hpp"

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

}  // namespace corvane::charger_adapters
