// Whether the charging controls of the web API may be used now; the
// controls themselves are the driver's operator commands (driver/access.hpp),
// given under the lock a request takes through hold_driver.hpp.
#pragma once

#include <cstdint>

#include "driver/access.hpp"

namespace corvane::web::usecases {

// Whether charging controls may be used now.
enum class ControlReadiness : std::uint8_t {
  Ready,
  SetupRequired,    // first-run setup is pending
  ConfigRecovery,   // the configuration is being repaired
  RestartRequired,  // stopped for a restart, or started without charging control
};

// From the driver's life-cycle state and restart mark, under the lock the
// command then acts under; a service that started without charging control
// needs a restart as well.
ControlReadiness control_readiness(const driver::HeldDriver& driver, bool started_without_control);

}  // namespace corvane::web::usecases
