// The web server task: gathers what the handlers need from the driver,
// loads the authentication state, builds the router with its outer layers
// (client address, security headers, authentication), binds its socket,
// loads or creates the TLS identity and serves HTTPS until the process ends,
// recording "startup-status.json" as it begins to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "config/model.hpp"
#include "driver/neighbours.hpp"
#include "driver/snapshot.hpp"
#include "gx_management/plan.hpp"
#include "ports/clock.hpp"
#include "runtime/watch.hpp"
#include "web/auth/auth_state.hpp"
#include "web/http/message.hpp"
#include "web/router.hpp"
#include "web/state/app_state.hpp"
#include "web/tls/listener.hpp"

namespace corvane::web {

// Builds the application router from the shared state.
using RouterFactory = std::function<Router(const AppState&)>;

// The router the web server serves unless told otherwise (see
// server/router_hook.cpp).
Router default_router(const AppState& state);

struct WebServerOptions {
  RouterFactory router;           // null: default_router
  auth::AuthOptions auth;         // clock and hashing cost of the authentication state
  tls::ListenerOptions listener;  // timers and limits of the HTTPS listener
  // The chart sampler's clock; null: the system clock.
  std::shared_ptr<const ports::Clock> clock;
  // The chart history the sampler fills; null: a new, empty one.
  std::shared_ptr<history::ChartHistory> history;
  // The GX Control Panel plan of the runtime-services record: its task runs
  // beside the server while the server runs.
  std::optional<gx_management::ControlPanelPlan> control_panel;
  // The shared product-metrics state, handed to every handler.
  std::shared_ptr<product_metrics::ProductMetrics> product_metrics;
  // The web section of the driver's configuration, when the caller copied it
  // under the driver lock already: the server then starts without waiting
  // for that lock (the driver loop may hold it while it sets up the charger).
  std::optional<config::WebConfig> web;
  // What start-up learnt once; none: the defaults (no recovery, not on a GX,
  // no settings applier).
  std::shared_ptr<const StartupFacts> startup;
};

// The bind address for a configured host text: an IPv4 literal, else an
// IPv6 literal (no brackets); anything else falls back to 127.0.0.1 with a
// warning.
boost::asio::ip::address choose_bind_address(const std::string& host);

// Runs the web server. Ends only when a start-up step fails (after logging
// the server-error message) or when serving ends.
boost::asio::awaitable<void> run_web_server(std::string host, std::uint16_t port, driver::DriverHandle driver,
                                            runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                            std::shared_ptr<const std::filesystem::path> config_path,
                                            WebServerOptions options = {});

}  // namespace corvane::web
