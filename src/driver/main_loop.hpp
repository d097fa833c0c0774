// The driver main loop: creates and initialises the charger adapter, starts
// the automatic update task, then on every poll tick applies the queued
// commands, saves GX-written settings when due, looks for the shutdown
// notice and polls the charger and the site.
//
// A charger that cannot be reached, or a configuration the adapter factory
// refuses, never ends the loop: the driver runs without charger control
// with the reason in its state, retries an unreachable charger with
// back-off and a refused configuration once the charger settings change.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "driver/neighbours.hpp"
#include "driver/state_types.hpp"
#include "ports/clock.hpp"
#include "runtime/queue.hpp"

namespace corvane::driver {

struct DriverRuntime;

// The back-off of adapter creation and initialisation retries: the first
// retry after kRetryFirst, doubling up to kRetryMax.
inline constexpr std::chrono::seconds kRetryFirst{5};
inline constexpr std::chrono::seconds kRetryMax{300};

// Runs until the shutdown notice arrives (it wakes the loop between ticks
// too); then publishes ShuttingDown, saves
// GX-written settings, writes 0 A only while the GX controls Auto, releases
// the adapter and returns success.
boost::asio::awaitable<AppResult<void>> run_driver(DriverHandle handle);

// Builds the adapter for the configuration in force and initialises it,
// under the lock; records the failure (and when to retry) when it cannot be
// built. Used at start-up, by the loop's retries and when settings change.
boost::asio::awaitable<void> install_charger_adapter(DriverRuntime& rt);

// Builds the adapter for `config` and initialises it in place of the old
// one, under the lock: the creation error is returned (the old adapter
// stays, untouched); a failed initialisation logs "Charger initialization
// unavailable; polling will retry: {}" and the loop retries it. Settings
// without a charger (charger_not_set_up) remove the old adapter and
// succeed. With `let_go_of_old` (the settings name another charger) the
// driver lets go of the old charger (let_go_of_charger) once the new
// adapter is built, before it is initialised; without it (the same
// charger) the new adapter takes over from the old one (ChargerPort::
// take_over) before it is initialised. Publishes nothing.
boost::asio::awaitable<AppResult<void>> replace_charger_adapter(DriverRuntime& rt,
                                                                const config::Config& config,
                                                                bool let_go_of_old);

// One turn's charger and site reading, without the lock, then the poll
// cycle: what the loop does after each tick's commands (tests drive it).
boost::asio::awaitable<void> poll_once(const DriverHandle& handle);

// The frame's side of the shutdown notice queue.
using ShutdownSender = runtime::mpsc::UnboundedSender<ShutdownNotice>;

// Runs the main loop as a task. When `stop` completes first (the service is
// ending), sends the shutdown notice and waits at most `limit` (on `timer`)
// for the loop's orderly shutdown, which the notice starts at once unless a
// turn is under way; past the limit the loop is aborted and the result is a
// Timeout error.
boost::asio::awaitable<AppResult<void>> run_driver_until(DriverHandle handle, ShutdownSender shutdown,
                                                         boost::asio::awaitable<void> stop,
                                                         std::shared_ptr<ports::Timer> timer,
                                                         ports::Duration limit);

}  // namespace corvane::driver
