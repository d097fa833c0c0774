// Whether the charging controls of the web API may be used now; the
// controls themselves are the driver's operator commands (driver/access.hpp).
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "driver/neighbours.hpp"

namespace corvane::web::usecases {

// Whether charging controls may be used now.
enum class ControlReadiness : std::uint8_t {
  Ready,
  SetupRequired,    // first-run setup is pending
  ConfigRecovery,   // the configuration is being repaired
  RestartRequired,  // stopped for a restart, or started without charging control
};

// Reads the driver's life-cycle state and restart mark; a service that
// started without charging control needs a restart as well.
boost::asio::awaitable<ControlReadiness> control_readiness(const driver::DriverHandle& driver,
                                                           bool started_without_control);

}  // namespace corvane::web::usecases
