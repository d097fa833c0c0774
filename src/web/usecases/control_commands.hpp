// The command steps of the charging controls of the web API: each takes the
// driver lock, applies the driver's own operation (the one the GX's command
// reaches too) and lets go before the handler answers.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "driver/commands.hpp"
#include "driver/neighbours.hpp"

namespace corvane::web::usecases {

// Whether charging controls may be used now.
enum class ControlReadiness : std::uint8_t {
  Ready,
  SetupRequired,    // first-run setup is pending
  ConfigRecovery,   // the configuration is being repaired
  RestartRequired,  // stopped for a restart, or started without charging control
};

// Takes the lock, reads the driver's life-cycle state and flags, lets go.
boost::asio::awaitable<ControlReadiness> control_readiness(const driver::DriverHandle& driver);

// The mode change; false when the 0 A write ending GX control failed.
boost::asio::awaitable<bool> change_mode(const driver::DriverHandle& driver, std::uint8_t mode);

boost::asio::awaitable<driver::StartStopResult> change_start_stop(const driver::DriverHandle& driver,
                                                                  bool start);

boost::asio::awaitable<void> change_autostart(const driver::DriverHandle& driver, bool enabled);
boost::asio::awaitable<bool> read_autostart(const driver::DriverHandle& driver);

// Gives the set current stored by the driver.
boost::asio::awaitable<float> change_current(const driver::DriverHandle& driver, float amps);

// Holds the lock across every charger read and write of the command; the
// configuration save it offers is written once the lock is let go.
boost::asio::awaitable<driver::PhaseCommandOutcome> change_phases(const driver::DriverHandle& driver,
                                                                  std::uint8_t phases);

}  // namespace corvane::web::usecases
