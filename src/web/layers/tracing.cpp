/*
 * Logs the start and end of each request that passes the filter, with the time between them. The
 * before step stamps the request and lets it go on, and after subtracts that stamp from the same
 * monotonic clock, so a change of the wall clock cannot distort the latency.
 */
#include <fmt/format.h>

#include "logging/log.hpp"
#include "web/layers/layers.hpp"

namespace corvane::web::layers {

namespace {

constexpr std::string_view kTarget = "corvane::web::trace";

std::string version_text(unsigned version) {
  // Only 10 gives HTTP/1.0; 11 and any other number give HTTP/1.1.
  return version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

std::string latency_text(ports::MonoTime::duration elapsed) {
  // The cast drops the fraction: 1999 microseconds are logged as "1 ms".
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

class Tracing final : public http::Filter {
 public:
  explicit Tracing(std::shared_ptr<const ports::Clock> clock) : clock_(std::move(clock)) {}

  std::optional<http::Response> before(http::Request& req) const override {
    // The start time lives in the request because one const filter object serves many requests.
    req.traced_at = clock_->now_monotonic();
    LOG_DEBUG(kTarget, "started processing request", logging::text("method", req.method),
              logging::text("uri", req.target), logging::display("version", version_text(req.version)));
    return std::nullopt;
  }

  void after(const http::Request& req, http::Response& res) const override {
    const auto elapsed = clock_->now_monotonic() - req.traced_at;
    LOG_DEBUG(kTarget, "finished processing request", logging::text("method", req.method),
              logging::text("uri", req.target), logging::display("latency", latency_text(elapsed)),
              logging::value("status", res.status));
    // A 503 gives both the DEBUG line and this ERROR, a 404 the DEBUG line alone.
    if (res.status >= 500) {
      const auto classification = fmt::format("Status code: {} {}", res.status, http::reason_phrase(res.status));
      LOG_ERROR(kTarget, "response failed", logging::text("method", req.method), logging::text("uri", req.target),
                logging::text("classification", classification),
                logging::display("latency", latency_text(elapsed)));
    }
  }

 private:
  std::shared_ptr<const ports::Clock> clock_;
};

}  // namespace

std::shared_ptr<const http::Filter> tracing_filter(std::shared_ptr<const ports::Clock> clock) {
  return std::make_shared<const Tracing>(std::move(clock));
}

}  // namespace corvane::web::layers
