// The GX connection test of the setup wizard: POST /api/setup/test-gx
// (first-run setup only, reachable without credentials then) and POST
// /api/setup/configuration/test-gx (the authenticated re-run after setup).
// Both check that the GX named in the GX step answers on Modbus TCP with one
// read cycle of its own link and site state, and report a few site values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ports/clock.hpp"
#include "web/state/app_state.hpp"
#include "web/config_probe/probe_rules.hpp"
#include "web/http/message.hpp"

namespace corvane::web::setup {

inline constexpr std::string_view kGxUnreachable = "Unable to reach GX Modbus TCP endpoint";

struct TestGxBody {
  std::string ip;
  std::optional<std::uint16_t> port;  // none: 502
};

// What the test runs on: time, and the resolver for host names.
struct GxTestPorts {
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;
  std::shared_ptr<config_probe::HostResolver> resolver;
};

// The test itself: 400 with a field error, or 200 with {"ok":true,
// "soc_pct","pv_power_w","grid_power_w"} or {"ok":false,"error":...}. Only
// addresses that pass the local-address rule are connected to.
boost::asio::awaitable<http::Response> probe_gx_connection(TestGxBody body, const GxTestPorts& ports);

// POST /api/setup/test-gx: 409 {"error":"setup_already_completed","ok":false}
// once setup is done.
boost::asio::awaitable<http::Response> setup_test_gx(AppState state, const http::Request& req, GxTestPorts ports);
// POST /api/setup/configuration/test-gx: 409 without a body during setup or
// while a restart is pending.
boost::asio::awaitable<http::Response> edit_test_gx(AppState state, const http::Request& req, GxTestPorts ports);

}  // namespace corvane::web::setup
