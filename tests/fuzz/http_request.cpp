// An HTTP request as the HTTPS listener reads it off a connection and the
// router takes it: the HTTP/1.x parser over the connection's bounded read
// buffer, head and body (chunked framing, chunk extensions and trailers
// included), then routing by method and target through the router's own
// layers (CORS, compression, tracing, security headers, rate limiting,
// cross-site check, method handling, the embedded assets). Every route's
// handler is a stand-in that answers 200: the handlers' body readers have
// targets of their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "driver/snapshot.hpp"
#include "fuzz_support.hpp"
#include "runtime/watch.hpp"
#include "web/state/app_state.hpp"
#include "web/rate_limit/rate_limit.hpp"
#include "web/router.hpp"
#include "web/tls/listener.hpp"

using namespace corvane;
namespace asio = boost::asio;

namespace {

asio::awaitable<web::http::Response> stand_in(web::AppState, web::http::Request) {
  web::http::Response r;
  r.status = 200;
  r.body = "ok";
  co_return r;
}

// A clock an hour further on at every reading: rate-limit windows never
// fill across inputs, so every input is routed.
class SteppingClock final : public ports::Clock {
 public:
  ports::UtcTime now_utc() const override { return ports::UtcTime(std::chrono::seconds(1'780'000'000)); }
  ports::MonoTime now_monotonic() const override { return ports::MonoTime(std::chrono::hours(++hours_)); }
  double unix_seconds() const override { return 1'780'000'000.0; }

 private:
  mutable std::int64_t hours_ = 0;
};

struct App {
  runtime::watch::Sender<driver::DriverSnapshot> snapshots{driver::DriverSnapshot{}};
  std::shared_ptr<web::AllowedOrigins> origins = std::make_shared<web::AllowedOrigins>();
  web::Router router;

  App() {
    origins->origins = {"https://panel.example"};
    web::RouterDeps deps;
    auto clock = ports::SystemClock::shared();
    deps.clock = std::make_shared<SteppingClock>();
    deps.timer = clock;
    deps.rate_limits = std::make_shared<web::rate_limit::RateLimitTable>();
    deps.replace = [](std::string_view, std::string_view) { return stand_in; };
    router =
        web::build_router(web::AppState{.snapshots = snapshots.subscribe(), .cors_origins = origins}, deps);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static App app;
  // The whole request, as a connection reads it: whatever its framing, the
  // read buffer stays within its bound and a body within its limit.
  constexpr std::size_t kBodyLimit = 65536;
  const auto read = web::tls::read_request(fuzz::as_text(data, size), kBodyLimit);
  if (read.most_buffered > web::tls::kReadBufferLimit) std::abort();
  if (read.request && read.request->body.size() > kBodyLimit) std::abort();
  auto head = web::tls::parse_request_head(fuzz::as_text(data, size));
  if (!head) return 0;
  web::http::Request req = std::move(*head);
  req.client_ip = "127.0.0.1";
  req.client_port = 40000;
  (void)app.router.body_limit(req.path());
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, app.router.handle(req), [&](std::exception_ptr e, web::http::Response) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  ctx.run();
  (void)done;
  return 0;
}
