#include "web/usecases/control_commands.hpp"

#include "driver/access.hpp"

namespace corvane::web::usecases {

boost::asio::awaitable<ControlReadiness> control_readiness(const driver::DriverHandle& driver,
                                                           bool started_without_control) {
  const auto now = co_await driver::driver_lifecycle(driver);
  if (now.state == driver::DriverState::Kind::SetupRequired) co_return ControlReadiness::SetupRequired;
  if (now.state == driver::DriverState::Kind::ConfigRecovery) co_return ControlReadiness::ConfigRecovery;
  if (now.restart_pending || started_without_control) co_return ControlReadiness::RestartRequired;
  co_return ControlReadiness::Ready;
}

}  // namespace corvane::web::usecases
