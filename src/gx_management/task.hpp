// The Control Panel task: opens the management listener on the plan's
// loopback address, serves the reverse proxy on it, keeps the nginx route
// installed and verified every 30 s while the operator has not opted out,
// removes the route when they do, and reports each state in the status file.
// It never ends; spawn it and keep its handle (dropping it cancels it).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "gx_management/nginx/route.hpp"
#include "gx_management/plan.hpp"
#include "ports/clock.hpp"

namespace corvane::gx_management {

// `clock` stamps the status file; `timer` carries the 30 s waits and the
// proxy's upstream limits.
boost::asio::awaitable<void> run_control_panel(ControlPanelPlan plan,
                                               std::shared_ptr<nginx::GxRouteManager> routes,
                                               std::shared_ptr<ports::Timer> timer,
                                               std::shared_ptr<const ports::Clock> clock);

}  // namespace corvane::gx_management
