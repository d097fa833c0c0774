// Helpers of the web application tests: an application state over a
// snapshot channel, and requests run through a handler on a private
// io_context.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "driver/snapshot.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::testing {

inline web::http::Request make_request(std::string method, std::string target,
                                       std::initializer_list<std::pair<std::string, std::string>> headers = {},
                                       std::string body = {}) {
  web::http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // The elements of an initializer list are const, so each name and value is copied, unlike the
  // other arguments, which are moved.
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  r.body = std::move(body);
  return r;
}

struct WebFixture {
  boost::asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  runtime::watch::Sender<driver::DriverSnapshot> snapshots{driver::DriverSnapshot{}};
  std::shared_ptr<web::AllowedOrigins> origins = std::make_shared<web::AllowedOrigins>();

  // Each call subscribes anew to the one sender, while the allowed origins are shared by pointer,
  // so a test can still change them after building the state.
  web::AppState state() {
    return web::AppState{.snapshots = snapshots.subscribe(), .cors_origins = origins};
  }

  // The request is held by value until run_sync returns, so a handler that keeps a reference to it
  // across its suspensions stays valid.
  web::http::Response call(const web::http::Handler& h, web::http::Request req) {
    return run_sync(ctx, h(req));
  }
};

}  // namespace corvane::testing
