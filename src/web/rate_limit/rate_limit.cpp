/*
 * Refuses a client's requests once it has used up its quota for a class in the current window. The
 * filter classifies each request, and unlisted ones never touch the table; for the rest, check
 * prunes old entries, finds the client's counter and counts or refuses, all under one lock. The
 * count is kept by class, not by route, so different endpoints of one class draw on the same
 * quota.
 */
#include "web/rate_limit/rate_limit.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "web/http/json_response.hpp"

namespace corvane::web::rate_limit {

namespace {

struct Rule {
  std::string_view method;
  std::string_view path;
  RateLimitClass cls;
};

// With 12 allowed, 7 sign-ins and 5 VRM connects from one client use up Credentials for that
// window. The size is written out: a shorter list would still compile and leave blank rules at the
// end.
constexpr std::array<Rule, 20> kRules{{
    {"POST", "/api/login", RateLimitClass::Credentials},
    {"POST", "/api/setup/test-gx", RateLimitClass::Credentials},
    {"POST", "/api/setup/complete", RateLimitClass::Credentials},
    {"POST", "/api/pricing/vrm/connect", RateLimitClass::Credentials},
    {"POST", "/api/pricing/vrm/disconnect", RateLimitClass::Credentials},
    {"PUT", "/api/config", RateLimitClass::Operations},
    {"POST", "/api/config/reset", RateLimitClass::Operations},
    {"POST", "/api/config/upload", RateLimitClass::Operations},
    {"POST", "/api/config/test_connection", RateLimitClass::Operations},
    {"POST", "/api/config/test_integration", RateLimitClass::Operations},
    {"POST", "/api/config/test_alfen_control", RateLimitClass::Operations},
    {"POST", "/api/gx/pairing", RateLimitClass::Operations},
    {"DELETE", "/api/gx/pairing", RateLimitClass::Operations},
    {"POST", "/api/update/check", RateLimitClass::Operations},
    {"POST", "/api/update/apply", RateLimitClass::Operations},
    {"POST", "/api/update/rollback/dismiss", RateLimitClass::Operations},
    {"POST", "/api/update/upload", RateLimitClass::Operations},
    {"POST", "/api/logs/web_level", RateLimitClass::Operations},
    {"GET", "/api/logs/download", RateLimitClass::Operations},
    {"GET", "/api/logs/support-bundle", RateLimitClass::Operations},
}};

std::uint32_t limit_of(RateLimitClass cls) {
  return cls == RateLimitClass::Credentials ? kCredentialsLimit : kOperationsLimit;
}

}  // namespace

std::optional<RateLimitClass> classify(std::string_view method, std::string_view path) {
  if (path.empty()) path = "/";
  for (const auto& rule : kRules) {
    if (rule.path.size() == path.size() && rule.method == method && rule.path == path) return rule.cls;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> RateLimitTable::check(const std::string& client, RateLimitClass cls,
                                                   ports::MonoTime now) {
  std::lock_guard lk(mu_);
  // Each check sweeps all clients, so the map does not keep addresses that have long been quiet.
  // Erasing yields the next iterator, hence the step only in the other branch.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.window_start <= now && now - it->second.window_start >= kStaleAfter) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  auto& entry = entries_.try_emplace({client, cls}, RateLimitEntry{now, 0}).first->second;
  // The filter reads the clock before check gets the lock, so `now` may lie before a window
  // another thread has just opened. Counting that as zero keeps the wait within 60 seconds.
  const auto elapsed = entry.window_start < now ? now - entry.window_start : ports::MonoTime::duration::zero();
  if (elapsed >= kWindow) {
    // Windows start at a request, not on a fixed grid; this one is already counted, hence 1.
    entry.window_start = now;
    entry.count = 1;
    return std::nullopt;
  }
  // At 11 the twelfth Credentials request passes; the next is refused and leaves the entry
  // unchanged, so retrying does not lengthen the wait.
  if (entry.count < limit_of(cls)) {
    ++entry.count;
    return std::nullopt;
  }
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(kWindow - elapsed).count();
  // The cast cuts fractions: 59.5 seconds in, 0.5 is left and becomes 0, which is raised to 1.
  return remaining <= 0 ? 1 : static_cast<std::uint64_t>(remaining);
}

std::size_t RateLimitTable::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::shared_ptr<RateLimitTable> RateLimitTable::process_table() {
  static const auto table = std::make_shared<RateLimitTable>();
  return table;
}

http::Response rate_limited_response(std::uint64_t retry_after_secs) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = "rate_limited";
  body["retry_after_secs"] = retry_after_secs;
  auto r = http::json_status_response(429, body);
  r.headers.set("retry-after", std::to_string(retry_after_secs));
  return r;
}

namespace {

class Limit final : public http::Filter {
 public:
  Limit(std::shared_ptr<RateLimitTable> table, std::shared_ptr<const ports::Clock> clock)
      : table_(std::move(table)), clock_(std::move(clock)) {}

  std::optional<http::Response> before(http::Request& req) const override {
    const auto cls = classify(req.method, req.path());
    if (!cls) return std::nullopt;
    static const std::string kUnknownClient = "127.0.0.1";
    // Requests without an address share one counter, also with a client really at 127.0.0.1.
    const std::string& client = req.client_ip ? *req.client_ip : kUnknownClient;
    if (auto retry = table_->check(client, *cls, clock_->now_monotonic())) {
      return rate_limited_response(*retry);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<RateLimitTable> table_;
  std::shared_ptr<const ports::Clock> clock_;
};

}  // namespace

std::shared_ptr<const http::Filter> limit_filter(std::shared_ptr<RateLimitTable> table,
                                                std::shared_ptr<const ports::Clock> clock) {
  return std::make_shared<const Limit>(std::move(table), std::move(clock));
}

}  // namespace corvane::web::rate_limit
