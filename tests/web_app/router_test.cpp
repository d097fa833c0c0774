#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/timeout.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"
#include "web/http/json_body.hpp"
#include "web/http/json_response.hpp"
#include "web/rate_limit/rate_limit.hpp"
#include "web/router.hpp"
#include "web/router_seams.hpp"
#include "web/security_headers/security_headers.hpp"
#include "web_support.hpp"

namespace corvane::web {
namespace {

using http::Request;
using http::Response;
using testing::make_request;

struct Probe {
  static config::ReadResult<Probe> from_json_body(http::JsonFields&) { return Probe{}; }
};

boost::asio::awaitable<Response> answer(Response r) {
  co_return r;
}

Response json_of_size(std::size_t n, std::string type = "application/json") {
  Response r;
  r.headers.set("content-type", std::move(type));
  r.body = "\"" + std::string(n - 2, 'a') + "\"";
  return r;
}

// How often the stand-in of the log download made its answer.
int downloads_made = 0;

// Stand-ins for the GX charger-instance routes, the log download and the
// update apply, so that body limits and layers can be seen on answers of a
// known size and kind.
RouteHandler stand_in(std::string_view method, std::string_view path) {
  const std::string key = std::string(method) + " " + std::string(path);
  if (key == "POST /api/gx/chargers") {
    return [](AppState, Request req) {
      auto body = http::read_json_body<Probe>(req);
      Response r = body ? Response{} : body.error().response();
      return answer(std::move(r));
    };
  }
  if (key == "GET /api/gx/chargers") return [](AppState, Request) { return answer(json_of_size(2000)); };
  if (key == "GET /api/gx/label") return [](AppState, Request) { return answer(json_of_size(1023)); };
  if (key == "GET /api/gx/chargers/job")
    return [](AppState, Request) { return answer(json_of_size(5000, "image/png")); };
  if (key == "GET /api/logs/download") {
    return [](AppState, Request) {
      ++downloads_made;
      return answer(json_of_size(100'000, "application/zip"));
    };
  }
  if (key == "POST /api/update/apply") {
    return [](AppState, Request req) -> boost::asio::awaitable<Response> {
      const auto how = req.headers.get("x-answer");
      if (how == "503") co_return Response{.status = 503};
      // A wait of the handler's own, cancelled while its client is there
      // (an aborted operation throws this).
      if (how == "aborted") throw boost::system::system_error(boost::asio::error::operation_aborted);
      if (how == "wait") {
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(boost::asio::use_awaitable);
        co_return Response{};
      }
      throw std::runtime_error("boom");
    };
  }
  return {};
}

struct RouterTest : ::testing::Test {
  testing::WebFixture f;
  http::Handler router;
  std::function<std::size_t(std::string_view)> body_limit;

  void SetUp() override {
    {
      std::unique_lock lk(f.origins->lock);
      f.origins->origins = {"https://panel.example"};
    }
    RouterDeps deps;
    deps.clock = f.clock;
    deps.timer = f.clock;
    deps.rate_limits = std::make_shared<rate_limit::RateLimitTable>();
    // The GX charger-instance routes and the update apply serve as probes of
    // the layers too.
    deps.replace = [](std::string_view method, std::string_view path) -> RouteHandler {
      if (path.starts_with("/api/gx/chargers") || path == "/api/gx/label" || path == "/api/update/apply" ||
          path == "/api/logs/download") {
        return stand_in(method, path);
      }
      return {};
    };
    auto built = build_router(f.state(), deps);
    router = std::move(built.handle);
    body_limit = std::move(built.body_limit);
  }

  Response call(Request req) { return f.call(router, std::move(req)); }
  // The caller's own request, as the listener hands it.
  Response call_in_place(Request& req) { return testing::run_sync(f.ctx, router(req)); }
  // The answer made again as the listener has it made once there is room.
  Response made_again(Request& req) { return testing::run_sync(f.ctx, http::settled(req.make_again(req))); }
};

std::vector<std::pair<std::string, std::string>> fields_of(const Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : r.headers.fields()) out.emplace_back(name, value);
  return out;
}

TEST_F(RouterTest, MethodHandlingTable) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* allow;  // "" when there must be none
  };
  const std::vector<Case> cases = {
      {"GET", "/api/health", 200, ""},
      {"POST", "/api/health", 405, "GET,HEAD"},
      {"PATCH", "/api/mode", 405, "POST"},
      {"GET", "/api/mode", 405, "POST"},
      {"DELETE", "/api/dummy/state", 405, "GET,HEAD,PUT"},
      {"PATCH", "/api/logs/web_level", 405, "POST,GET,HEAD"},
      {"PUT", "/api/gx/pairing", 405, "GET,HEAD,POST,DELETE"},
      {"POST", "/", 405, "GET,HEAD"},
      {"POST", "/no/such/path", 405, "GET,HEAD"},
      {"GET", "/no/such/file.js", 404, ""},  // the asset handler answers
      {"GET", "/api/status/", 404, ""},      // no trailing-slash folding: an asset path
      {"GET", "/API/status", 404, ""},       // no case folding
      {"GET", "/api/status?x=1", 200, ""},
      {"GET", "/api/events", 200, ""},
      {"GET", "*", 404, ""},  // outside every route
      {"PUT", "/docs", 405, "GET,HEAD"},
      {"OPTIONS", "/openapi.json", 405, "GET,HEAD"},
      {"GET", "/docs", 303, ""},
      {"GET", "/docs/", 200, ""},
      {"GET", "/openapi.json", 200, ""},
      {"GET", "/api/dbus", 200, ""},
      {"POST", "/api/update/apply", 500, ""},  // a failing handler
  };
  for (const auto& c : cases) {
    const auto res = call(make_request(c.method, c.target));
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(std::string(res.headers.get("allow").value_or("")), c.allow) << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_TRUE(res.body.empty());
    }
  }
  EXPECT_EQ(call(make_request("GET", "/docs")).headers.get("location"), "/docs/");
}

// The security headers stand around the router and inside it: an answer
// carries them once, where the inner ones put them (before the CORS
// fields), and the preflight that CORS answers before the inner ones gets
// them from outside.
TEST_F(RouterTest, SecurityHeadersAroundAndInsideStampOnce) {
  RouterDeps deps;
  deps.clock = f.clock;
  deps.timer = f.clock;
  deps.rate_limits = std::make_shared<rate_limit::RateLimitTable>();
  http::Filters outer{security_headers::filter()};
  const auto wrapped = http::handler_of(build_router(f.state(), deps).wrap(std::move(outer)));
  auto names = [](const Response& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers.fields()) out.emplace_back(name);
    return out;
  };
  const std::vector<std::string> stamped = {"x-content-type-options", "referrer-policy",
                                            "strict-transport-security"};
  const auto get = f.call(wrapped, make_request("GET", "/api/health", {{"origin", "https://panel.example"}}));
  std::vector<std::string> want = {"content-type", "x-corvane-boot-id"};
  want.insert(want.end(), stamped.begin(), stamped.end());
  want.insert(want.end(), {"access-control-allow-credentials", "access-control-allow-origin",
                           "access-control-expose-headers", "vary"});
  EXPECT_EQ(names(get), want);

  const auto preflight =
      f.call(wrapped, make_request("OPTIONS", "/api/status", {{"origin", "https://panel.example"}}));
  want = {"access-control-allow-credentials", "vary", "access-control-allow-origin",
          "access-control-allow-methods", "access-control-allow-headers"};
  want.insert(want.end(), stamped.begin(), stamped.end());
  EXPECT_EQ(names(preflight), want);
}

TEST_F(RouterTest, HeadAnswersLikeGetWithoutBody) {
  const auto get = call(make_request("GET", "/api/health"));
  const auto head = call(make_request("HEAD", "/api/health"));
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.headers.get("content-type"), "application/json");
  EXPECT_EQ(head.headers.get("content-length"), std::to_string(get.body.size()));
  EXPECT_FALSE(call(make_request("HEAD", "/api/events")).stream);
  // A compressed answer announces the length of the compressed GET body.
  const auto gzip_get = call(make_request("GET", "/api/gx/chargers", {{"accept-encoding", "gzip"}}));
  const auto gzip_head = call(make_request("HEAD", "/api/gx/chargers", {{"accept-encoding", "gzip"}}));
  ASSERT_EQ(gzip_get.headers.get("content-encoding"), "gzip");
  EXPECT_EQ(gzip_head.headers.get("content-encoding"), "gzip");
  EXPECT_TRUE(gzip_head.body.empty());
  EXPECT_EQ(gzip_head.headers.get("content-length"), std::to_string(gzip_get.body.size()));
}

TEST_F(RouterTest, BodyLimitsPerRoute) {
  struct Case {
    const char* method;
    const char* path;
    std::size_t size;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/pricing/vrm/connect", 8192, 422},
      {"POST", "/api/pricing/vrm/connect", 8193, 413},
      {"POST", "/api/gx/chargers", 2'097'152, 200},
      {"POST", "/api/gx/chargers", 2'097'153, 413},
      // The upload's own handler (a multipart form): at the limit its form
      // reader finds no delimiter; above it, its 413 answer.
      {"POST", "/api/update/upload", 104'857'600, 400},
      {"POST", "/api/update/upload", 104'857'601, 413},
  };
  for (const auto& c : cases) {
    std::string body = "{}";
    body.resize(c.size, ' ');
    const bool upload = std::string_view(c.path) == "/api/update/upload";
    const std::string type = upload ? "multipart/form-data; boundary=x" : "application/json";
    const auto res = call(make_request(c.method, c.path, {{"content-type", type}}, std::move(body)));
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.size;
    if (c.status == 413 && upload) {
      EXPECT_EQ(res.body, R"({"error":"invalid multipart upload: length limit exceeded",)"
                          R"("failure":{"kind":"too_large","limit_bytes":104857600},"ok":false})");
    } else if (c.status == 413) {
      EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
    }
  }
}

// The limits the listener applies before reading a body come from the route
// table.
TEST_F(RouterTest, BodyLimitsForTheListener) {
  const std::vector<std::pair<std::string_view, std::size_t>> cases = {
      {"/api/pricing/vrm", 8192},
      {"/api/pricing/vrm/connect", 8192},
      {"/api/pricing/vrm/disconnect", 8192},
      {"/api/gx/pairing", 1024},
      {"/api/login", 4096},
      {"/api/setup/complete", 65536},
      {"/api/setup/test-gx", 65536},
      {"/api/update/upload", 104'857'600},
      {"/api/config", 2'097'152},
      {"/api/update/upload/", 2'097'152},
      {"/no/such/path", 2'097'152},
      {"/openapi.json", 2'097'152},
  };
  for (const auto& [path, limit] : cases) EXPECT_EQ(body_limit(path), limit) << path;
}

TEST_F(RouterTest, Cors) {
  const auto preflight = call(make_request("OPTIONS", "/api/mode", {{"origin", "https://panel.example"}}));
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_TRUE(preflight.body.empty());
  EXPECT_EQ(preflight.headers.get("access-control-allow-origin"), "https://panel.example");
  EXPECT_EQ(preflight.headers.get("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(preflight.headers.get("access-control-allow-headers"),
            "content-type,cookie,authorization,x-corvane-expected-schedule-revision,"
            "x-corvane-expected-config-revision");
  EXPECT_EQ(preflight.headers.get("access-control-allow-credentials"), "true");
  EXPECT_EQ(preflight.headers.get("vary"),
            "origin, access-control-request-method, access-control-request-headers");
  EXPECT_FALSE(preflight.headers.contains("access-control-max-age"));

  for (const char* origin : {"https://evil.example", "https://Panel.example"}) {
    const auto foreign = call(make_request("OPTIONS", "/api/mode", {{"origin", origin}}));
    EXPECT_EQ(foreign.status, 200u);
    EXPECT_FALSE(foreign.headers.contains("access-control-allow-origin")) << origin;
    EXPECT_EQ(foreign.headers.get("access-control-allow-credentials"), "true");
  }

  const auto get = call(make_request("GET", "/api/gx/chargers", {{"origin", "https://panel.example"}}));
  EXPECT_EQ(get.headers.get("access-control-allow-origin"), "https://panel.example");
  EXPECT_EQ(get.headers.get("access-control-expose-headers"),
            "x-corvane-schedule-revision,x-corvane-config-revision");
  // The refusals of inner layers carry the headers too.
  const auto refused = call(make_request(
      "POST", "/api/mode", {{"origin", "https://evil.example"}, {"sec-fetch-site", "cross-site"}}));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.headers.get("access-control-allow-credentials"), "true");

  const auto viewer = call(make_request("GET", "/openapi.json",
                                        {{"origin", "https://panel.example"}, {"accept-encoding", "gzip"}}));
  EXPECT_FALSE(viewer.headers.contains("access-control-allow-origin"));
  EXPECT_FALSE(viewer.headers.contains("access-control-allow-credentials"));
  // Compressed by the viewer itself, not by the router's layer (which would add the CORS vary too).
  EXPECT_EQ(viewer.headers.get("content-encoding"), "gzip");
  EXPECT_EQ(viewer.headers.get("vary"), "accept-encoding");
}

std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

bool vary_names_accept_encoding(const Response& r) {
  for (auto v : r.headers.get_all("vary")) {
    if (v == "accept-encoding") return true;
  }
  return false;
}

TEST_F(RouterTest, Compression) {
  const auto plain = call(make_request("GET", "/api/gx/chargers"));
  EXPECT_FALSE(plain.headers.contains("content-encoding"));
  EXPECT_TRUE(vary_names_accept_encoding(plain));

  const auto gz = call(make_request("GET", "/api/gx/chargers", {{"accept-encoding", "br;q=1, gzip;q=0.5"}}));
  EXPECT_EQ(gz.headers.get("content-encoding"), "gzip");
  EXPECT_FALSE(gz.headers.contains("content-length"));
  EXPECT_TRUE(vary_names_accept_encoding(gz));
  EXPECT_EQ(gunzip(gz.body), plain.body);

  for (const char* refusal : {"gzip;q=0", "identity", "br"}) {
    EXPECT_FALSE(call(make_request("GET", "/api/gx/chargers", {{"accept-encoding", refusal}}))
                     .headers.contains("content-encoding"))
        << refusal;
  }

  const auto small = call(make_request("GET", "/api/gx/label", {{"accept-encoding", "gzip"}}));
  EXPECT_FALSE(small.headers.contains("content-encoding"));
  EXPECT_FALSE(vary_names_accept_encoding(small));

  EXPECT_EQ(call(make_request("GET", "/", {{"accept-encoding", "gzip"}})).headers.get("content-encoding"),
            "gzip");
  EXPECT_FALSE(call(make_request("GET", "/api/gx/chargers/job", {{"accept-encoding", "gzip"}}))
                   .headers.contains("content-encoding"));

  const auto events = call(make_request("GET", "/api/events", {{"accept-encoding", "gzip"}}));
  EXPECT_TRUE(events.stream);
  EXPECT_FALSE(events.headers.contains("content-encoding"));
}

TEST_F(RouterTest, RateLimitAndTracing) {
  testing::LogRecorder log;
  // Refused by the handler's body reader (no JSON), yet counted.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(call(make_request("POST", "/api/setup/complete")).status, 415u);
  EXPECT_EQ(call(make_request("POST", "/api/setup/complete")).status, 429u);
  EXPECT_EQ(log.count({"response failed"}), 0u);
  EXPECT_EQ(call(make_request("POST", "/api/update/apply", {{"x-answer", "503"}})).status, 503u);
  EXPECT_EQ(log.count({"ERROR", "response failed", "Status code: 503 Service Unavailable"}), 1u);
  EXPECT_GE(log.count({"DEBUG", "started processing request", "/api/update/apply"}), 1u);
  EXPECT_GE(log.count({"DEBUG", "finished processing request", "503"}), 1u);
}

// The listener lets an answer that must wait for room go, and has it made
// again once there is some: by what made it alone, decorated as the first
// was (compressed, stripped for HEAD, with the layers' headers), while the
// request passes the filters once. 30 downloads a minute are 30 though each
// answer is made twice; the 31st is refused. An answer a filter gave, and
// one to a request other than GET and HEAD, waits as it was made.
TEST_F(RouterTest, AnAnswerMadeAgainPassesTheFiltersOnce) {
  testing::LogRecorder log;
  downloads_made = 0;
  for (int i = 0; i < 30; ++i) {
    auto req = make_request("GET", "/api/logs/download");
    const auto first = call_in_place(req);
    ASSERT_EQ(first.status, 200u) << i;
    ASSERT_TRUE(req.make_again) << i;
    const auto again = made_again(req);
    EXPECT_EQ(again.status, 200u) << i;
    EXPECT_EQ(again.body.size(), 100'000u) << i;
  }
  EXPECT_EQ(downloads_made, 60);
  EXPECT_EQ(log.count({"started processing request", "/api/logs/download"}), 30u);
  auto refused = make_request("GET", "/api/logs/download");
  EXPECT_EQ(call_in_place(refused).status, 429u);
  EXPECT_FALSE(refused.make_again);
  EXPECT_EQ(downloads_made, 60);

  for (const char* method : {"GET", "HEAD"}) {
    auto req = make_request(method, "/api/gx/chargers", {{"accept-encoding", "gzip"}});
    const auto first = call_in_place(req);
    ASSERT_TRUE(req.make_again) << method;
    const auto again = made_again(req);
    EXPECT_EQ(fields_of(again), fields_of(first)) << method;
    EXPECT_EQ(again.body, first.body) << method;
    EXPECT_EQ(again.headers.get("content-encoding"), std::optional<std::string_view>("gzip")) << method;
    EXPECT_TRUE(again.headers.get("x-content-type-options")) << method;
  }
  auto posted = make_request("POST", "/api/gx/chargers", {{"content-type", "application/json"}});
  posted.body = "{}";
  call_in_place(posted);
  EXPECT_FALSE(posted.make_again);
}

// A handler whose own wait was cancelled answers 500 with the ERROR line of
// any failure while its client is still there; only a handler cut short by
// its client going away (its task cancelled: a stream reset, a closed
// connection) ends without an answer, with a DEBUG line.
TEST_F(RouterTest, ACancelledWaitFailsUnlessTheClientWentAway) {
  testing::LogRecorder log;
  EXPECT_EQ(call(make_request("POST", "/api/update/apply", {{"x-answer", "aborted"}})).status, 500u);
  EXPECT_EQ(log.count({"ERROR", "Request handler failed", "Operation canceled"}), 1u);
  EXPECT_EQ(log.count({"client went away"}), 0u);
  log.clear();

  auto req = make_request("POST", "/api/update/apply", {{"x-answer", "wait"}});
  boost::asio::cancellation_signal client_gone;
  std::optional<std::exception_ptr> ended;
  boost::asio::co_spawn(f.ctx, router(req),
                        boost::asio::bind_cancellation_slot(
                            client_gone.slot(), [&](std::exception_ptr e, const Response&) { ended = e; }));
  testing::drain(f.ctx);
  ASSERT_FALSE(ended) << "the handler did not wait";
  client_gone.emit(boost::asio::cancellation_type::terminal);
  testing::drain(f.ctx);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(runtime::is_cancellation(*ended));
  EXPECT_EQ(log.count({"DEBUG", "Request ended: its client went away", "/api/update/apply"}), 1u);
  EXPECT_EQ(log.count({"ERROR"}), 0u);
}

// Filters around one handler: `before` outermost first, `after` innermost
// first; a filter that answers skips the handler and its own `after`, the
// outer ones still see its answer; every step sees the caller's request.
TEST(FilterChain, OrderShortCutAndTheCallersRequest) {
  struct Mark final : http::Filter {
    Mark(std::string name, std::string* trail, bool answers)
        : name(std::move(name)), trail(trail), answers(answers) {}
    std::optional<Response> before(Request& req) const override {
      *trail += "<" + name;
      req.headers.add("x-seen", name);
      if (!answers) return std::nullopt;
      return Response{.status = 403};
    }
    void after(const Request& req, Response& res) const override {
      *trail += ">" + name + std::to_string(req.headers.get_all("x-seen").size());
      res.headers.add("x-after", name);
    }
    std::string name;
    std::string* trail;
    bool answers;
  };
  struct Case {
    int answering;  // index of the filter that answers, -1 none
    const char* trail;
    unsigned status;
  };
  for (const auto& c :
       std::vector<Case>{{-1, "<a<b<c!>c3>b3>a3", 200u}, {1, "<a<b>a2", 403u}, {0, "<a", 403u}}) {
    std::string trail;
    Request req = make_request("GET", "/x");
    const Request* handed = nullptr;
    http::Filters filters;
    for (int i = 0; i < 3; ++i) {
      filters.push_back(
          std::make_shared<Mark>(std::string(1, static_cast<char>('a' + i)), &trail, i == c.answering));
    }
    auto handler = http::filtered(filters, [&](Request& r) -> boost::asio::awaitable<Response> {
      trail += "!";
      handed = &r;
      co_return Response{};
    });
    testing::WebFixture f;
    auto res = testing::run_sync(f.ctx, handler(req));
    EXPECT_EQ(trail, c.trail);
    EXPECT_EQ(res.status, c.status);
    if (c.answering < 0) {
      EXPECT_EQ(handed, &req);
    }
  }
}

TEST(InstanceManagement, Detection) {
  testing::TempDir dir;
  InstanceManagementPlaces places;
  places.machine_file = dir.path() / "machine";
  places.config_file = "/data/corvane/config.yaml";
  places.program = "/data/corvane/corvane";
  const std::filesystem::path program = "/data/corvane/corvane";
  EXPECT_FALSE(detect_instance_management("/data/corvane/config.yaml", program, places));  // no machine file
  std::ofstream(places.machine_file) << "einstein\n";
  EXPECT_EQ(detect_instance_management("/data//corvane/config.yaml", program, places), program);
  EXPECT_FALSE(detect_instance_management("/data/corvane/other.yaml", program, places));
  EXPECT_FALSE(detect_instance_management("/data/corvane/config.yaml", "/usr/bin/corvane", places));
  EXPECT_FALSE(detect_instance_management("/data/corvane/config.yaml", std::nullopt, places));
}

}  // namespace
}  // namespace corvane::web
