// Preparing an orderly restart of the service: the charger is stopped and
// told so, GX-written settings are saved, the driver freezes, and two
// seconds later (time for the web answer to reach the browser) the restart
// port replaces the process.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvane::ports {
class Timer;
}

namespace corvane::driver {

struct DriverRuntime;
struct DriverSaves;
class RestartPort;

// On the locked runtime, holding the lock throughout (the 0 A write is
// awaited under it): ends GX control, stops charging without a change
// event (the persisted start/stop applies again after the restart), writes
// 0 A, lets the adapter go, saves GX-written settings, marks the driver
// stopped, publishes Initializing with a snapshot and schedules
// restart_after_delay when a restart port is installed. A second call does
// nothing.
boost::asio::awaitable<void> prepare_restart(DriverRuntime& rt);

// Sleeps 2 s, writes the driver's saves still waiting (when given), then
// calls the restart port. Does not touch the driver state.
boost::asio::awaitable<void> restart_after_delay(std::shared_ptr<ports::Timer> timer,
                                                 std::shared_ptr<RestartPort> restart_port,
                                                 std::shared_ptr<DriverSaves> saves = nullptr);

}  // namespace corvane::driver
