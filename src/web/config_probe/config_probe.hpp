// The Modbus probes of the settings API: POST /api/config/test_connection
// (does a TCP connection to the charger's Modbus address succeed) and POST
// /api/config/test_alfen_control (does an Alfen socket take a set-point
// write and report it back). Neither takes a lock around its I/O; both are
// kept away from the demo charger by the demo probe guard.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ports/clock.hpp"
#include "web/state/app_state.hpp"
#include "web/config_probe/alfen_test.hpp"
#include "web/http/message.hpp"

namespace corvane::web::config_probe {

// The time ports a probe reads and waits on.
struct ProbeClock {
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;
};

// 200 {"endpoint","latency_ms","message":"Connected successfully","ok":true},
// or the probe error answer (400 for the address, 502 for the connection).
boost::asio::awaitable<http::Response> config_test_connection(AppState state, const http::Request& req,
                                                              ProbeClock ports);

// 200 with the acceptance report, or the probe error answer.
boost::asio::awaitable<http::Response> config_test_alfen_control(AppState state, const http::Request& req,
                                                                 ProbeClock ports);

// After the test wrote a set-point back: when the running charger is the
// Alfen socket at the same address, port and unit, the driver's write-back
// is marked due, so its next poll writes its own set-point again (one the
// driver wrote in between was replaced by the value the test read).
boost::asio::awaitable<void> mark_driver_write_due(const AppState& state, const AlfenTarget& target);

}  // namespace corvane::web::config_probe
