/*
 * Turns one reading of the driver's life cycle into the readiness answer for charging controls.
 */
#include "web/usecases/control_commands.hpp"

namespace corvane::web::usecases {

ControlReadiness control_readiness(const driver::HeldDriver& driver, bool started_without_control) {
  const auto now = driver.lifecycle();
  // Setup and recovery come before the restart test: setup with a restart pending gives
  // SetupRequired.
  if (now.state == driver::DriverState::Kind::SetupRequired) return ControlReadiness::SetupRequired;
  if (now.state == driver::DriverState::Kind::ConfigRecovery) return ControlReadiness::ConfigRecovery;
  if (now.restart_pending || started_without_control) return ControlReadiness::RestartRequired;
  return ControlReadiness::Ready;
}

}  // namespace corvane::web::usecases
