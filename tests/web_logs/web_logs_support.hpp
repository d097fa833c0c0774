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

  // The body of an answer: its pieces one after the other as a connection
  // takes them, when it is streamed.
  std::string body_of(const web::http::Response& r) {
    if (!r.stream) return r.body;
    auto all = [](std::shared_ptr<web::http::BodyStream> pieces) -> boost::asio::awaitable<std::string> {
      std::string out;
      for (;;) {
        auto piece = co_await pieces->next();
        if (!piece) break;
        out += *piece;
      }
      co_return out;
    };
    return run_sync(io, all(r.stream));
  }
};

}  // namespace corvane::testing
