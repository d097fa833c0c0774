#include <fmt/format.h>

#include "logging/log.hpp"
#include "web/layers/layers.hpp"

namespace corvane::web::layers {

namespace {

constexpr std::string_view kTarget = "corvane::web::trace";

struct TracingState {
  std::shared_ptr<const ports::Clock> clock;
  http::Handler inner;
};

std::string version_text(unsigned version) {
  return version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

std::string latency_text(ports::MonoTime::duration elapsed) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

boost::asio::awaitable<http::Response> trace_request(std::shared_ptr<const TracingState> st,
                                                     http::Request req) {
  const auto started = st->clock->now_monotonic();
  // Kept for the lines after the answer (the request goes to the inner
  // handler); a method and a path this short need no allocation.
  const std::string method = req.method;
  const std::string uri = req.target;
  const unsigned version = req.version;
  LOG_DEBUG(kTarget, "started processing request", logging::text("method", method), logging::text("uri", uri),
            logging::display("version", version_text(version)));
  auto res = co_await st->inner(std::move(req));
  const auto elapsed = st->clock->now_monotonic() - started;
  LOG_DEBUG(kTarget, "finished processing request", logging::text("method", method),
            logging::text("uri", uri), logging::display("latency", latency_text(elapsed)),
            logging::value("status", res.status));
  if (res.status >= 500) {
    const auto classification =
        fmt::format("Status code: {} {}", res.status, http::reason_phrase(res.status));
    LOG_ERROR(kTarget, "response failed", logging::text("method", method), logging::text("uri", uri),
              logging::text("classification", classification),
              logging::display("latency", latency_text(elapsed)));
  }
  co_return res;
}

}  // namespace

http::Layer tracing(std::shared_ptr<const ports::Clock> clock) {
  return [clock = std::move(clock)](http::Handler inner) -> http::Handler {
    auto st = std::make_shared<const TracingState>(TracingState{clock, std::move(inner)});
    return [st](http::Request&& req) { return trace_request(st, std::move(req)); };
  };
}

}  // namespace corvane::web::layers
