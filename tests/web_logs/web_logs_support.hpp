// Helpers of the log route tests: a driver whose configuration points the
// log at a temporary directory, and a loop runner that waits for an effect.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "driver/driver_fixture.hpp"
#include "support/temp_dir.hpp"
#include "web/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::testing {

// Runs ready handlers of `ctx` until `done` holds; fails after 10 s of real
// time (blocking-pool work completes on other threads).
inline bool run_until(boost::asio::io_context& ctx, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    ctx.restart();
    if (ctx.poll() == 0) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

class LogRouteTest : public driver::test::DriverTest {
 protected:
  TempDir dir;

  void SetUp() override {
    config.logging.file = (dir / "corvane.log").string();
    build();
  }

  web::AppState app() {
    return web::AppState{.driver = built->handle, .snapshots = built->endpoints.snapshots};
  }

  static web::http::Request get(std::string target) {
    web::http::Request r;
    r.method = "GET";
    r.target = std::move(target);
    return r;
  }

  template <class T>
  T await(boost::asio::awaitable<T> aw) {
    return run_sync(io, std::move(aw));
  }
};

}  // namespace corvane::testing
