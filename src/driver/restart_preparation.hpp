// Preparing an orderly restart of the service: the charger is stopped and
// told so, GX-written settings are saved, the driver freezes, and two
// seconds later (time for the web answer to reach the browser), once the
// process's web answers in flight are out, the restart port replaces the
// process.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "logging/structured.hpp"

namespace corvane::ports {
class Timer;
}

namespace corvane::persistence {
class StopSave;
}

namespace corvane::driver {

struct DriverRuntime;
struct DriverSaves;
class RestartPort;

// On the locked runtime, holding the lock throughout (the 0 A write is
// awaited under it): ends GX control, stops charging without a change
// event (the persisted start/stop applies again after the restart), ends
// the open charging session as on unplugging (end_open_session), writes
// 0 A, lets the adapter go, saves GX-written settings, marks the driver
// stopped, publishes Initializing with a snapshot and, when a restart port
// is installed, announces the restart to the process's answer gate and
// schedules restart_after_delay. A second call does nothing.
boost::asio::awaitable<void> prepare_restart(DriverRuntime& rt);

// Sleeps 2 s, writes the driver's saves still waiting (when given), has
// "state.json" written with the lifetime energy as served now (when
// `stop_save` is given; at most persistence::kStopSaveLimit), waits
// (on the blocking pool, at most runtime::kAnswerWaitLimit) until no web
// answer of the process is in flight, then calls the restart port. Does not
// touch the driver state.
boost::asio::awaitable<void> restart_after_delay(std::shared_ptr<ports::Timer> timer,
                                                 std::shared_ptr<RestartPort> restart_port,
                                                 std::shared_ptr<DriverSaves> saves = nullptr,
                                                 logging::LogContext log = {"driver", {}, {}, {}},
                                                 std::shared_ptr<persistence::StopSave> stop_save = nullptr);

}  // namespace corvane::driver
