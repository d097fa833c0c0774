// Helpers of the log route tests: a driver whose configuration points the
// log at a temporary directory.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "driver/driver_fixture.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::testing {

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
