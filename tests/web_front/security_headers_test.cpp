/*
 * Checks the security headers that stamp puts on a response, first by calling it directly, then
 * through the filter as installed around a handler. The direct test varies the content type, which
 * decides whether the two HTML headers are added to the three general ones. The filter test nests
 * two filters around one handler, so the outer one meets headers the inner one has already set.
 * The last test compares two ways of assigning fields on http::Headers.
 */
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "web/security_headers/security_headers.hpp"

namespace corvane::web::security_headers {
namespace {

TEST(SecurityHeaders, HeaderTable) {
  const std::vector<std::string_view> general = {"x-content-type-options", "referrer-policy",
                                                 "strict-transport-security"};
  struct Case {
    std::optional<std::string> content_type;
    bool html;
  };
  // The match is on the exact lower-case type, with parameters allowed after it: "TEXT/HTML"
  // counts as not HTML, and so does "text/html" with a non-ASCII letter stuck to its end.
  const Case cases[] = {
      {"text/html; charset=utf-8", true}, {"text/html", true},        {"TEXT/HTML", false},
      {"application/json", false},        {"text/javascript", false}, {std::nullopt, false},
      {"text/html\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    http::Response res;
    if (c.content_type) res.headers.add("content-type", *c.content_type);
    stamp(res);
    EXPECT_EQ(res.headers.get("x-content-type-options"), std::optional<std::string_view>("nosniff"));
    EXPECT_EQ(res.headers.get("referrer-policy"), std::optional<std::string_view>("no-referrer"));
    EXPECT_EQ(res.headers.get("strict-transport-security"),
              std::optional<std::string_view>("max-age=31536000"));
    // Comparing with c.html also proves the two headers absent on other types, which the value
    // checks below would not show.
    EXPECT_EQ(res.headers.contains("x-frame-options"), c.html) << c.content_type.value_or("(none)");
    EXPECT_EQ(res.headers.contains("content-security-policy"), c.html) << c.content_type.value_or("(none)");
    if (c.html) {
      EXPECT_EQ(res.headers.get("x-frame-options"), std::optional<std::string_view>("DENY"));
      EXPECT_EQ(res.headers.get("content-security-policy"),
                std::optional<std::string_view>(kContentSecurityPolicy));
    }
  }
  // Pins the policy's length in bytes, so an edit to the policy has to change this number too.
  EXPECT_EQ(kContentSecurityPolicy.size(), 193u);
}

TEST(SecurityHeaders, ReplacesOnceThroughBothInstallations) {
  boost::asio::io_context io;
  http::Handler handler = [](http::Request r) -> boost::asio::awaitable<http::Response> {
    http::Response res;
    res.status = 201;
    res.body = "body";
    res.headers.add("content-type", r.target == "/page" ? "text/html" : "application/json");
    // Two values for one name: replacing just the first would leave "origin" behind, which get_all
    // would show below.
    res.headers.add("referrer-policy", "unsafe-url");
    res.headers.add("referrer-policy", "origin");
    res.headers.add("content-security-policy", "default-src *");
    res.headers.add("x-frame-options", "SAMEORIGIN");
    co_return res;
  };
  // The inner filter sees the handler's headers and the outer one sees stamped headers, so a
  // filter that appended would leave two of each.
  auto twice = http::filtered({filter()}, http::filtered({filter()}, handler));
  for (std::string target : {"/page", "/api"}) {
    http::Request req;
    req.target = target;
    auto res = testing::run_sync(io, twice(req));
    EXPECT_EQ(res.status, 201u);
    EXPECT_EQ(res.body, "body");
    EXPECT_EQ(res.headers.get_all("referrer-policy"), std::vector<std::string_view>{"no-referrer"});
    EXPECT_EQ(res.headers.get_all("strict-transport-security").size(), 1u);
    if (target == "/page") {
      EXPECT_EQ(res.headers.get_all("content-security-policy"),
                std::vector<std::string_view>{kContentSecurityPolicy});
      EXPECT_EQ(res.headers.get_all("x-frame-options"), std::vector<std::string_view>{"DENY"});
    } else {
      // A non-HTML answer keeps the handler's own values of the HTML-only headers.
      EXPECT_EQ(res.headers.get("content-security-policy"), std::optional<std::string_view>("default-src *"));
      EXPECT_EQ(res.headers.get("x-frame-options"), std::optional<std::string_view>("SAMEORIGIN"));
    }
  }
}

// Assigning several fields in one pass leaves the same fields, in the same
// order, as assigning them one after the other.
TEST(SecurityHeaders, AssignEachMatchesAssignInTurn) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string_view, std::string_view>> wanted = {
      {"x-one", "1"}, {"x-two", "2"}, {"x-three", "3"}};
  // The starts cover no fields, an unrelated field, a wanted name in other letter case, the wanted
  // names in another order, and one name held twice under two spellings.
  const std::vector<Fields> starts = {
      {},
      {{"content-type", "text/html"}},
      {{"X-Two", "old"}, {"vary", "origin"}},
      {{"x-three", "3"}, {"x-one", "1"}, {"x-two", "2"}},
      {{"x-one", "a"}, {"other", "b"}, {"X-ONE", "c"}, {"x-two", "d"}},
  };
  for (const auto& start : starts) {
    http::Headers in_turn;
    http::Headers at_once;
    for (const auto& [n, v] : start) {
      in_turn.add(n, v);
      at_once.add(n, v);
    }
    for (const auto& [n, v] : wanted) in_turn.assign(n, v);
    at_once.assign_each(wanted);
    // The starts have 0 to 4 fields, each a different number, so the size printed on failure tells
    // which one broke.
    EXPECT_EQ(at_once.fields(), in_turn.fields()) << start.size();
  }
}

}  // namespace
}  // namespace corvane::web::security_headers
