// The one HTTP router of the web interface and the JSON API: every route of
// the route table with its handler, body limit and method handling, wrapped
// in the router's own layers (CORS, compression, request tracing, inner
// security headers, rate limiting, cross-site check, demo probe guard), and
// the API viewer outside them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/outside_endpoints.hpp"
#include "ports/clock.hpp"
#include "web/http/message.hpp"
#include "web/state/app_state.hpp"

namespace corvane::persistence {
class StopSave;
}

namespace corvane::vehicle {
class VehicleFeed;
}

namespace corvane::web {

namespace rate_limit {
class RateLimitTable;
}

// What the router needs beyond AppState. Unset members take their
// production defaults: the system clock and timers, no vehicle observer
// (vehicle observation off), the process-wide rate-limit table.
struct RouterDeps {
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;
  std::shared_ptr<const vehicle::VehicleFeed> vehicle;
  std::shared_ptr<rate_limit::RateLimitTable> rate_limits;
  // Release feed, repositories, signing key and metrics endpoint.
  core::OutsideEndpoints outside = core::OutsideEndpoints::production();
  // The last save of an orderly stop, made before a restart into an update
  // (none: nothing is saved).
  std::shared_ptr<persistence::StopSave> stop_save;
  // Test seam: handlers that take the place of the table's own, by method and
  // path; an empty result keeps the table's handler.
  std::function<std::function<boost::asio::awaitable<http::Response>(const AppState&, http::Request&)>(
      std::string_view method, std::string_view path)>
      replace;
};

// The router: its handler, and the request-body limit of each path as the
// route table gives it (2 MiB where the table sets none), which the
// listener applies before it reads a body.
struct Router {
  // Answers a request: at once where nothing waits (see http::Soon).
  http::Responder answer;
  // The same behind `outer` filters (outermost first), which then cost
  // nothing beyond the router's own; unset: `answer` behind them.
  std::function<http::Responder(http::Filters outer)> wrap;
  // `answer` for callers that wait for every answer (tests, benchmarks).
  http::Handler handle;
  std::function<std::size_t(std::string_view path)> body_limit;
  // Whether the path's body goes to a spool file in the data directory as
  // it arrives (the update upload), rather than into memory.
  std::function<bool(std::string_view path)> spool_body;
  // Every (method, path) pair of the route table, in table order.
  std::vector<std::pair<std::string, std::string>> routes;
  // Stamps the headers that the router's layers stamp on every answer (the
  // CORS headers, the security headers) on an answer given in the place of
  // a route's: the listener's own answers to a request. The API viewer's
  // paths, which stand outside the layers, take the security headers only.
  std::function<void(const http::Request&, http::Response&)> stamp;
};

// Builds the router once at start. The handler holds its own copy of
// `state` and hands each request's handler a reference to it; it is shared
// read-only by every connection. It cannot fail.
Router build_router(const AppState& state);
Router build_router(const AppState& state, RouterDeps deps);

}  // namespace corvane::web
