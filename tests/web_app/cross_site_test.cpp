/*
 * Checks which requests a guard against cross-site changes lets through, judged by method, origin,
 * host and sec-fetch-site, and how a refusal is answered. The first test hands a table of requests
 * straight to accepts, with one fixed list of allowed origins. The second puts check_filter in
 * front of a trivial handler and calls the whole chain, then edits the shared origin list under
 * its lock between two calls on the same handler.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/cross_site/cross_site.hpp"
#include "web_support.hpp"

namespace corvane::web::cross_site {
namespace {

struct Case {
  const char* name;
  const char* method;
  // A header left out here is absent from the request, and that decides rows: a POST with no
  // headers is accepted, while one with an origin but no host is refused.
  std::vector<std::pair<std::string, std::string>> headers;
  bool accepted;
};

TEST(CrossSite, DecisionMatrix) {
  AllowedOrigins origins;
  origins.origins = {"https://panel.example"};
  const std::vector<Case> cases = {
      {"safe method from anywhere", "GET", {{"origin", "https://evil.example"}, {"sec-fetch-site", "cross-site"}},
       true},
      {"head", "HEAD", {{"sec-fetch-site", "cross-site"}}, true},
      {"preflight", "OPTIONS", {{"origin", "https://evil.example"}}, true},
      {"own page", "POST", {{"origin", "https://corvane.local"}, {"sec-fetch-site", "same-origin"}}, true},
      {"cross-site", "POST", {{"origin", "https://evil.example"}, {"sec-fetch-site", "cross-site"}}, false},
      {"same-site", "PUT", {{"origin", "https://evil.example"}, {"sec-fetch-site", "same-site"}}, false},
      {"empty fetch site", "POST", {{"origin", "https://evil.example"}, {"sec-fetch-site", ""}}, false},
      {"allowed origin says cross-site", "POST",
       {{"origin", "https://panel.example"}, {"sec-fetch-site", "cross-site"}}, true},
      {"allowed entry differs in case", "POST",
       {{"origin", "https://Panel.example"}, {"sec-fetch-site", "cross-site"}}, false},
      {"allowed entry with trailing slash", "POST", {{"origin", "https://panel.example/"}}, false},
      {"command-line client", "POST", {}, true},
      {"user typed it", "DELETE", {{"sec-fetch-site", "NONE"}}, true},
      {"no origin, cross-site", "PATCH", {{"sec-fetch-site", "cross-site"}}, false},
      {"origin matches host", "POST", {{"origin", "https://192.168.1.5:8443"}, {"host", "192.168.1.5:8443"}}, true},
      {"origin matches host ignoring case", "POST", {{"origin", "https://Corvane.Local"}, {"host", "corvane.local"}},
       true},
      {"origin differs from host", "POST", {{"origin", "https://192.168.1.5:9443"}, {"host", "192.168.1.5:8443"}},
       false},
      {"origin with a path", "POST", {{"origin", "https://corvane.local/x"}, {"host", "corvane.local"}}, false},
      {"null origin", "POST", {{"origin", "null"}, {"host", "corvane.local"}}, false},
      {"no host", "POST", {{"origin", "https://corvane.local"}}, false},
      {"origin not text counts as absent", "POST", {{"origin", "https://\x80"}}, true},
      {"unknown method is checked", "BREW", {{"sec-fetch-site", "cross-site"}}, false},
  };
  for (const auto& c : cases) {
    auto req = testing::make_request(c.method, "/api/mode");
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    EXPECT_EQ(accepts(req, origins), c.accepted) << c.name;
  }
  // The host may come from an absolute request target.
  auto absolute = testing::make_request("POST", "https://corvane.local:8443/api/mode",
                                        {{"origin", "https://corvane.local:8443"}});
  // No host header is set, so the origin can only match the authority in the request target,
  // corvane.local:8443.
  EXPECT_TRUE(accepts(absolute, origins));
}

TEST(CrossSite, RefusalBodyAndMiddleware) {
  testing::WebFixture f;
  http::Handler inner = [](http::Request) -> boost::asio::awaitable<http::Response> { co_return http::Response{}; };
  const auto h = http::filtered({check_filter(f.origins)}, inner);
  const auto refused = f.call(h, testing::make_request("POST", "/api/mode", {{"sec-fetch-site", "cross-site"}}));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.headers.get("content-type"), "application/json");
  EXPECT_EQ(refused.body,
            R"({"error":"cross_site_request","message":"Corvane accepts changes only from its own pages or an )"
            R"(allowed origin","ok":false})");
  // A saved change of the list applies to the next request.
  {
    // The lock is held for this block only and is released before the handler runs again.
    std::unique_lock lk(f.origins->lock);
    f.origins->origins = {"https://panel.example"};
  }
  // The handler h is not rebuilt, so a 200 here shows that the filter reads the shared list on
  // each request instead of keeping the entries it was built with.
  EXPECT_EQ(f.call(h, testing::make_request("POST", "/api/mode", {{"origin", "https://panel.example"},
                                                                    {"sec-fetch-site", "cross-site"}}))
                .status,
            200u);
}

}  // namespace
}  // namespace corvane::web::cross_site
