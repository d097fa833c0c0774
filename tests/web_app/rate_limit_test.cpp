/*
 * Follows request limiting from the sorting of requests into classes, through the table that
 * counts them, to the filter that answers 429. The table counts per address and class in windows
 * of 60 s and is handed the time with each check, so its tests need no clock; the filter reads a
 * fake one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "web/rate_limit/rate_limit.hpp"
#include "web_support.hpp"

namespace corvane::web::rate_limit {
namespace {

using namespace std::chrono_literals;

const ports::MonoTime kT0 = ports::MonoTime(std::chrono::seconds(1000));

TEST(RateLimit, Classification) {
  EXPECT_EQ(classify("POST", "/api/login"), RateLimitClass::Credentials);
  EXPECT_EQ(classify("PUT", "/api/config"), RateLimitClass::Operations);
  EXPECT_EQ(classify("DELETE", "/api/gx/pairing"), RateLimitClass::Operations);
  EXPECT_EQ(classify("GET", "/api/logs/download"), RateLimitClass::Operations);
  // Matching is exact: letter case, a trailing slash and HEAD in place of GET each take a request
  // out of its class. An empty result means no limit.
  for (auto [method, path] : {std::pair{"GET", "/api/config"}, std::pair{"GET", "/api/logs/web_level"},
                              std::pair{"HEAD", "/api/logs/download"}, std::pair{"POST", "/api/login/"},
                              std::pair{"POST", "/API/login"}, std::pair{"post", "/api/login"},
                              std::pair{"GET", "/api/gx/pairing"}}) {
    EXPECT_FALSE(classify(method, path)) << method << " " << path;
  }
}

TEST(RateLimit, FixedWindowPerClientAndClass) {
  RateLimitTable t;
  // The first check opens the window at 1 s, so it ends at 61 s; twelve checks fit in it.
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(t.check("10.0.0.1", RateLimitClass::Credentials, kT0 + 1s));
  // Refused: the rest of the window, whole seconds.
  EXPECT_EQ(t.check("10.0.0.1", RateLimitClass::Credentials, kT0 + 1s), 60u);
  // 49.5 s remain and are rounded down to 49. Below one second the answer is still 1, as the next
  // two checks show, never 0.
  EXPECT_EQ(t.check("10.0.0.1", RateLimitClass::Credentials, kT0 + 11500ms), 49u);
  EXPECT_EQ(t.check("10.0.0.1", RateLimitClass::Credentials, kT0 + 60400ms), 1u);
  EXPECT_EQ(t.check("10.0.0.1", RateLimitClass::Credentials, kT0 + 60999ms), 1u);
  // Classes and addresses count apart.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(t.check("10.0.0.1", RateLimitClass::Operations, kT0 + 2s));
  EXPECT_TRUE(t.check("10.0.0.1", RateLimitClass::Operations, kT0 + 2s));
  EXPECT_FALSE(t.check("10.0.0.2", RateLimitClass::Credentials, kT0 + 2s));
  // 60 s after the window start a new window opens with count 1.
  EXPECT_FALSE(t.check("10.0.0.1", RateLimitClass::Credentials, kT0 + 61s));
  // The check at 61 s was the first of the new window; these eleven make twelve, and the next is
  // refused.
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(t.check("10.0.0.1", RateLimitClass::Credentials, kT0 + 62s));
  EXPECT_TRUE(t.check("10.0.0.1", RateLimitClass::Credentials, kT0 + 62s));
}

TEST(RateLimit, StaleEntriesArePurgedByAnyCheck) {
  RateLimitTable t;
  // A used-up limit does not keep an entry alive: at 599 s "a" is still held, at 600 s it goes.
  for (int i = 0; i < 12; ++i) (void)t.check("a", RateLimitClass::Credentials, kT0);
  (void)t.check("b", RateLimitClass::Credentials, kT0 + 599s);
  EXPECT_EQ(t.size(), 2u);
  (void)t.check("c", RateLimitClass::Operations, kT0 + 600s);
  EXPECT_EQ(t.size(), 2u);  // "a" is gone, "b" and "c" stay
  // An entry whose start lies after now is kept and counts no time.
  EXPECT_EQ(t.check("b", RateLimitClass::Credentials, kT0 + 1s), std::nullopt);
}

TEST(RateLimit, Middleware) {
  testing::WebFixture f;
  auto table = std::make_shared<RateLimitTable>();
  int reached = 0;
  http::Handler inner = [&](http::Request) -> boost::asio::awaitable<http::Response> {
    ++reached;
    co_return http::Response{};
  };
  const auto h = http::filtered({limit_filter(table, f.clock)}, inner);
  auto login = [](std::optional<std::string> ip, std::string target = "/api/login") {
    auto r = testing::make_request("POST", std::move(target));
    r.client_ip = std::move(ip);
    return r;
  };
  // The query string plays no part in the class, so these count as logins.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(f.call(h, login(std::nullopt, "/api/login?x=1")).status, 200u);
  // A request without an address shares the counter of 127.0.0.1.
  const auto refused = f.call(h, login("127.0.0.1"));
  // The fake clock has not moved, so the whole 60 s remain.
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.headers.get("retry-after"), "60");
  EXPECT_EQ(refused.headers.get("content-type"), "application/json");
  EXPECT_EQ(refused.body, R"({"error":"rate_limited","retry_after_secs":60})");
  // The refused request did not reach the handler.
  EXPECT_EQ(reached, 12);
  EXPECT_EQ(f.call(h, login("::1")).status, 200u);
  EXPECT_EQ(f.call(h, testing::make_request("GET", "/api/status")).status, 200u);
  f.clock->advance(60s);
  EXPECT_EQ(f.call(h, login("127.0.0.1")).status, 200u);
}

}  // namespace
}  // namespace corvane::web::rate_limit
