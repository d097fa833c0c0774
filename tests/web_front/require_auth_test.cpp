#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/web_account_copy.hpp"
#include "fixture.hpp"
#include "web/auth/credentials.hpp"
#include "web/auth/require_auth.hpp"

namespace corvane::web::auth {
namespace {

using std::chrono::seconds;

// SecondHeader puts a live token into a second Cookie header. It is expected to count as no
// session cookie at all, unlike Unknown and Empty, which are seen and refused.
enum class Cookie { None, Live, Unknown, Empty, SecondHeader };
// Right and ColonPassword build the same header, because the configured password itself contains a
// colon.
enum class Basic { None, Right, Wrong, LowerScheme, ColonPassword };
enum class Fetch { None, Document, Cors };
// The kinds of answer the table tells apart. The 429 of a lockout is not among them and has its
// own test below.
enum class Outcome { Pass, Redirect, JsonUnauthorized, BasicChallenge };

class RequireAuthTest : public ::testing::Test, public testing::AuthFixture {
 protected:
  // "admin:se:cret" has two colons and must be split at the first, or the right credentials would
  // never match. The driver state is left to each test.
  void SetUp() override { load(web_config("admin", "se:cret")); }

  // Sends one request through the layer. The body "passed" can only come from next, so it proves
  // that the request got through. next reaches the fixture through its closure, which therefore
  // has to outlive the coroutine; it does, since run returns only once the response is there.
  http::Response call(http::Request req) {
    http::Handler next = [this](http::Request r) -> boost::asio::awaitable<http::Response> {
      ++passed;
      last_client = r.client_ip;
      http::Response res;
      res.body = "passed";
      co_return res;
    };
    return run(require_auth(app_state(), std::move(req), next));
  }

  static std::string basic(std::string_view user, std::string_view pw) {
    return "Basic " + base64_encode(std::string(user) + ":" + std::string(pw));
  }

  // Builds a request without sending it. live_token is copied in at this point, so a token
  // assigned later does not reach a request already built, and a Live cookie built before any
  // token is set looks the same as Empty.
  http::Request request(std::string method, std::string target, Cookie cookie, Basic b, Fetch fetch,
                        std::string accept = "") {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.client_ip = "192.0.2.7";
    switch (cookie) {
      case Cookie::None:
        break;
      case Cookie::Live:
        // The session stands behind another cookie in the same header, so a pass also shows that
        // the whole header is searched.
        r.headers.add("cookie", "theme=dark; corvane_session=" + live_token);
        break;
      case Cookie::Unknown:
        r.headers.add("cookie", "corvane_session=nope");
        break;
      case Cookie::Empty:
        r.headers.add("cookie", "corvane_session=");
        break;
      case Cookie::SecondHeader:
        r.headers.add("cookie", "theme=dark");
        r.headers.add("cookie", "corvane_session=" + live_token);
        break;
    }
    switch (b) {
      case Basic::None:
        break;
      case Basic::Right:
        r.headers.add("authorization", basic("admin", "se:cret"));
        break;
      case Basic::Wrong:
        r.headers.add("authorization", basic("admin", "nope"));
        break;
      case Basic::LowerScheme:
        // The credentials are right and only the scheme's case differs; the table expects the
        // challenge given to a request without credentials.
        r.headers.add("authorization", "basic " + base64_encode("admin:se:cret"));
        break;
      case Basic::ColonPassword:
        r.headers.add("authorization", basic("admin", "se:cret"));
        break;
    }
    // The capital D is deliberate input: the table still expects a redirect, so this value is
    // compared without regard to case, unlike text/html in Accept.
    if (fetch == Fetch::Document) r.headers.add("sec-fetch-dest", "Document");
    if (fetch == Fetch::Cors) r.headers.add("sec-fetch-mode", "cors");
    // An empty string stands for no Accept header, not for an empty one.
    if (!accept.empty()) r.headers.add("accept", accept);
    return r;
  }

  // Read by request() for Cookie::Live and Cookie::SecondHeader; the tests replace it whenever
  // they need another session.
  std::string live_token;
  // Counts the runs of the inner handler and is not reset within a test, so the table compares it
  // with its value before each row.
  int passed = 0;
  std::optional<std::string> last_client;
};

TEST_F(RequireAuthTest, DecisionTable) {
  auto token = run(auth->issue_session(1000000));
  ASSERT_TRUE(token);
  live_token = *token;

  struct Case {
    std::string method;
    std::string target;
    bool setup;
    Cookie cookie;
    Basic basic;
    Fetch fetch;
    std::string accept;
    Outcome want;
    // Compared only for Outcome::Redirect; rows with another outcome leave it empty.
    std::string location = {};
  };
  // Setup mode opens the pages and assets but not /api/status, not even to a live session or the
  // right credentials. A session cookie that opens nothing turns the refusal into JSON, yet right
  // Basic credentials beside it still pass. Without Fetch headers, "/", an .html path or an Accept
  // with text/html counts as a page load and is redirected. The whole target goes into next,
  // encoded: "/index.html?tab=1" becomes "%2Findex.html%3Ftab%3D1".
  const Case cases[] = {
      // preflights and public paths
      {"OPTIONS", "/api/status", false, Cookie::None, Basic::None, Fetch::None, "", Outcome::Pass},
      {"GET", "/login?next=%2F", false, Cookie::None, Basic::None, Fetch::None, "", Outcome::Pass},
      {"POST", "/api/login", false, Cookie::None, Basic::None, Fetch::Cors, "", Outcome::Pass},
      {"GET", "/api/health", true, Cookie::None, Basic::None, Fetch::None, "", Outcome::Pass},
      {"GET", "/login/", false, Cookie::None, Basic::None, Fetch::Document, "", Outcome::Redirect,
       "/login?next=%2Flogin%2F"},
      // first-run setup
      {"GET", "/js/app.js", true, Cookie::None, Basic::None, Fetch::None, "", Outcome::Pass},
      {"GET", "/css/x", true, Cookie::None, Basic::None, Fetch::None, "", Outcome::Pass},
      {"GET", "/foo.css", true, Cookie::None, Basic::None, Fetch::None, "", Outcome::Pass},
      {"GET", "/wizard.html", true, Cookie::None, Basic::None, Fetch::Document, "", Outcome::Pass},
      {"GET", "/api/status", true, Cookie::Live, Basic::None, Fetch::Cors, "", Outcome::JsonUnauthorized},
      {"GET", "/api/status", true, Cookie::None, Basic::Right, Fetch::None, "", Outcome::BasicChallenge},
      {"GET", "/js/app.js", false, Cookie::None, Basic::None, Fetch::None, "", Outcome::BasicChallenge},
      // session cookie
      {"GET", "/api/status", false, Cookie::Live, Basic::None, Fetch::Cors, "", Outcome::Pass},
      {"GET", "/api/status", false, Cookie::Unknown, Basic::None, Fetch::None, "", Outcome::JsonUnauthorized},
      {"GET", "/api/status", false, Cookie::Empty, Basic::None, Fetch::None, "", Outcome::JsonUnauthorized},
      {"GET", "/api/status", false, Cookie::SecondHeader, Basic::None, Fetch::None, "",
       Outcome::BasicChallenge},
      {"GET", "/api/status", false, Cookie::Unknown, Basic::Right, Fetch::None, "", Outcome::Pass},
      // Basic credentials
      {"GET", "/api/status", false, Cookie::None, Basic::ColonPassword, Fetch::None, "", Outcome::Pass},
      {"GET", "/api/status", false, Cookie::None, Basic::Wrong, Fetch::None, "", Outcome::BasicChallenge},
      {"GET", "/api/status", false, Cookie::None, Basic::LowerScheme, Fetch::None, "",
       Outcome::BasicChallenge},
      {"GET", "/api/status", false, Cookie::None, Basic::Wrong, Fetch::Cors, "", Outcome::JsonUnauthorized},
      // how refusals are told apart
      {"GET", "/api/status", false, Cookie::None, Basic::None, Fetch::Cors, "", Outcome::JsonUnauthorized},
      {"GET", "/api/status", false, Cookie::None, Basic::None, Fetch::None, "", Outcome::BasicChallenge},
      {"GET", "/index.html", false, Cookie::None, Basic::None, Fetch::Document, "", Outcome::Redirect,
       "/login?next=%2Findex.html"},
      {"GET", "/index.html?tab=1", false, Cookie::None, Basic::None, Fetch::None, "", Outcome::Redirect,
       "/login?next=%2Findex.html%3Ftab%3D1"},
      {"GET", "/", false, Cookie::None, Basic::None, Fetch::None, "", Outcome::Redirect, "/login?next=%2F"},
      {"GET", "/settings", false, Cookie::None, Basic::None, Fetch::None, "text/html,*/*", Outcome::Redirect,
       "/login?next=%2Fsettings"},
      {"GET", "/settings", false, Cookie::None, Basic::None, Fetch::None, "TEXT/HTML",
       Outcome::BasicChallenge},
  };
  for (const auto& c : cases) {
    set_driver_state(c.setup ? "SetupRequired" : "Running");
    const int before = passed;
    const std::string what = c.method + " " + c.target;
    // What is decided without a wait is decided as the whole layer decides;
    // a live session and the open paths need no wait.
    const auto state = app_state();
    // Built apart from the request sent below, because call() takes its request by value and moves
    // it into the layer.
    const auto head = request(c.method, c.target, c.cookie, c.basic, c.fetch, c.accept);
    const auto quick = authenticate(state, head);
    // A Decision that holds a value is a refusal, and an empty one lets the request pass. If the
    // variant holds its other alternative, the answer needs a wait and there is nothing to compare
    // yet.
    if (const auto* now = std::get_if<Decision>(&quick)) {
      EXPECT_EQ(now->has_value(), c.want != Outcome::Pass) << what;
    }
    // A live cookie must be decided at once even where it is refused, as in the setup row for
    // /api/status. Basic rows without a live cookie are left out, since checking a password may
    // need a wait.
    if (c.cookie == Cookie::Live || (c.want == Outcome::Pass && c.basic == Basic::None)) {
      EXPECT_TRUE(http::ready(quick)) << what;
    }
    auto res = call(request(c.method, c.target, c.cookie, c.basic, c.fetch, c.accept));
    switch (c.want) {
      case Outcome::Pass:
        EXPECT_EQ(passed, before + 1) << what;
        EXPECT_EQ(res.body, "passed") << what;
        break;
      case Outcome::Redirect:
        EXPECT_EQ(res.status, 303u) << what;
        EXPECT_EQ(res.headers.get("location"), std::optional<std::string_view>(c.location)) << what;
        EXPECT_EQ(res.body, "") << what;
        break;
      case Outcome::JsonUnauthorized:
        EXPECT_EQ(res.status, 401u) << what;
        EXPECT_EQ(res.headers.get("content-type"), std::optional<std::string_view>("application/json"))
            << what;
        EXPECT_EQ(res.body, R"({"error":"unauthorized","login":"/login.html"})") << what;
        break;
      case Outcome::BasicChallenge:
        EXPECT_EQ(res.status, 401u) << what;
        EXPECT_EQ(res.headers.get("www-authenticate"),
                  std::optional<std::string_view>(R"(Basic realm="Corvane")"))
            << what;
        EXPECT_EQ(res.body, "") << what;
        break;
    }
    // A refusal must keep the request from the handler, not just replace its answer.
    if (c.want != Outcome::Pass) {
      EXPECT_EQ(passed, before) << what;
    }
    // The step is also longer than the 300 s for which verified credentials stay cached, so no row
    // passes on the strength of an earlier one. The 28 rows take 19600 s together, far less than
    // the session's 1000000.
    clock->advance(seconds(700));  // no lockout carried from one row to the next
  }
}

TEST_F(RequireAuthTest, ExpiredSessionIsRefusedAndDropped) {
  auto token = run(auth->issue_session(10));
  ASSERT_TRUE(token);
  live_token = *token;
  set_driver_state("Running");
  EXPECT_EQ(call(request("GET", "/api/status", Cookie::Live, Basic::None, Fetch::None)).body, "passed");
  // Reaches the lifetime exactly: a session of 10 s is over at 10 s, not just after it.
  clock->advance(seconds(10));
  EXPECT_EQ(call(request("GET", "/api/status", Cookie::Live, Basic::None, Fetch::None)).status, 401u);
  // The sessions sit behind a lock that has to be awaited, hence the coroutine. The lambda is a
  // temporary, but it lives to the end of the full expression and so outlasts the run that uses
  // its captured this.
  EXPECT_TRUE(run([this]() -> boost::asio::awaitable<bool> {
    auto st = co_await auth->state.lock();
    co_return st->sessions.empty();
  }()));
}

// Goes through sign-out, switching off and switching on with a new password on the same auth
// object. Each step must show in the very next request, without a reload of the fixture.
TEST_F(RequireAuthTest, SessionAndSwitchChangesCountForTheNextRequest) {
  set_driver_state("Running");
  auto status = [&](Cookie c) {
    return call(request("GET", "/api/status", c, Basic::None, Fetch::None)).status;
  };
  auto token = run(auth->issue_session(1000));
  ASSERT_TRUE(token);
  live_token = *token;
  EXPECT_EQ(status(Cookie::Live), 200u);
  run(auth->end_session(live_token));
  EXPECT_EQ(status(Cookie::Live), 401u) << "a signed-out session is refused at once";

  live_token = *run(auth->issue_session(1000));
  EXPECT_EQ(status(Cookie::Live), 200u);
  ASSERT_TRUE(run(auth->refresh_credentials(web_config("admin", "se:cret", false))));
  EXPECT_EQ(status(Cookie::None), 200u) << "switched off";
  // This call changes two things at once: authentication is on again, which refuses the request
  // without a cookie, and the password is new, which ends the live session.
  ASSERT_TRUE(run(auth->refresh_credentials(web_config("admin", "other", true))));
  EXPECT_EQ(status(Cookie::None), 401u) << "switched on again";
  EXPECT_EQ(status(Cookie::Live), 401u) << "a changed credential ends every session";
}

// A cookie whose session ended is refused with how it ended, and a page
// load is sent to a sign-in page that is told the same.
TEST_F(RequireAuthTest, RefusalsOfAnEndedSessionSayHow) {
  set_driver_state("Running");
  struct Case {
    const char* reason;
    std::function<void()> end;
  };
  // The lambdas capture this and read live_token when they are called, so they end the session of
  // the current row. An ASSERT_TRUE that fails inside one leaves only that lambda, and the row
  // goes on.
  const Case cases[] = {
      {"logout", [this] { run(auth->end_session(live_token)); }},
      {"expired", [this] { clock->advance(seconds(1000)); }},
      {"password_changed",
       [this] { ASSERT_TRUE(run(auth->refresh_credentials(web_config("admin", "other")))); }},
  };
  for (const auto& c : cases) {
    // Starts the row with the original password and a session of its own, whatever the row before
    // it changed.
    load(web_config("admin", "se:cret"));
    live_token = *run(auth->issue_session(1000));
    c.end();
    auto api = call(request("GET", "/api/status", Cookie::Live, Basic::None, Fetch::Cors));
    EXPECT_EQ(api.status, 401u) << c.reason;
    // The doubled braces are fmt's escape for literal ones; only the last {} takes the reason.
    EXPECT_EQ(api.body,
              fmt::format(R"({{"error":"unauthorized","login":"/login.html","reason":"{}"}})", c.reason));
    // The second request with the same ended cookie still learns the reason, so the first refusal
    // did not use it up. In the redirect the reason comes before next, and "/?a=1" is encoded as
    // "%2F%3Fa%3D1".
    auto page = call(request("GET", "/?a=1", Cookie::Live, Basic::None, Fetch::Document));
    EXPECT_EQ(page.status, 303u) << c.reason;
    EXPECT_EQ(page.headers.get("location"),
              std::optional<std::string_view>(fmt::format("/login?reason={}&next=%2F%3Fa%3D1", c.reason)));
  }
  EXPECT_EQ(passed, 0);
}

// An event stream stands on what let it in; asked for once that has ended,
// it is refused as the layer refuses the cookie now.
TEST_F(RequireAuthTest, StreamsStandOnWhatLetThemIn) {
  set_driver_state("Running");
  live_token = *run(auth->issue_session(1000));
  const auto state = app_state();
  const auto with_cookie = request("GET", "/api/events", Cookie::Live, Basic::None, Fetch::Cors);
  // stream_end gives either a StreamEnd to hold or the refusal to send. last_event() on the held
  // object is empty while the session stands and gives the closing event once it has ended, so the
  // stream can be told why it stops.
  auto held = run(stream_end(state, with_cookie, clock));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<StreamEnd>>(held));
  auto end = std::get<std::shared_ptr<StreamEnd>>(held);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->last_event());
  run(auth->end_session(live_token));
  ASSERT_TRUE(end->last_event());
  EXPECT_EQ(end->last_event()->to_wire(), "event: signed_out\ndata: {\"reason\":\"logout\"}\n\n");
  // The request is unchanged and only the session has ended since, so a new stream gets the same
  // JSON 401 as an ordinary API request.
  auto refused = run(stream_end(state, with_cookie, clock));
  ASSERT_TRUE(std::holds_alternative<http::Response>(refused));
  EXPECT_EQ(std::get<http::Response>(refused).status, 401u);
  EXPECT_EQ(std::get<http::Response>(refused).body,
            R"({"error":"unauthorized","login":"/login.html","reason":"logout"})");

  // With Basic credentials the layer has just verified, until they change.
  const auto with_basic = request("GET", "/api/events", Cookie::None, Basic::Right, Fetch::None);
  // The layer must see the Basic header first, because stream_end builds on that check. The
  // request is copied into call(), so the same one can be used again below.
  ASSERT_EQ(call(with_basic).body, "passed");
  auto basic = run(stream_end(state, with_basic, clock));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<StreamEnd>>(basic));
  auto basic_end = std::get<std::shared_ptr<StreamEnd>>(basic);
  ASSERT_TRUE(basic_end);
  // A refresh alone does not end the stream. It ends when the refreshed credentials differ, as
  // with "other" below.
  ASSERT_TRUE(run(auth->refresh_credentials(web_config("admin", "se:cret"))));
  EXPECT_FALSE(basic_end->last_event()) << "the same password still holds";
  ASSERT_TRUE(run(auth->refresh_credentials(web_config("admin", "other"))));
  ASSERT_TRUE(basic_end->last_event());
  EXPECT_EQ(basic_end->last_event()->to_wire(),
            "event: signed_out\ndata: {\"reason\":\"password_changed\"}\n\n");
}

// The session a request is signed in with is named only while it is live,
// the same from any address and for any path, never after Basic
// credentials or a cookie that opens nothing (whose value anyone may vary).
TEST_F(RequireAuthTest, TheSignedInSessionIsNamedWhileItIsLive) {
  set_driver_state("Running");
  const auto other = *run(auth->issue_session(1000));
  live_token = *run(auth->issue_session(1000));
  const auto state = app_state();
  // The name stands for the session and can be compared between requests: it is equal for another
  // address and path, and different for another session.
  const auto name = signed_in_session(state, request("GET", "/api/status", Cookie::Live, Basic::None, Fetch::None));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->find(live_token), std::string::npos) << "not the token itself";
  auto elsewhere = request("GET", "/api/logs/tail", Cookie::Live, Basic::None, Fetch::Cors);
  elsewhere.client_ip = "192.0.2.99";
  EXPECT_EQ(signed_in_session(state, elsewhere), name);
  // Cookie::Live would carry live_token, so the cookie of the other session is added by hand.
  auto second = request("GET", "/api/status", Cookie::None, Basic::None, Fetch::None);
  second.headers.add("cookie", "corvane_session=" + other);
  const auto second_name = signed_in_session(state, second);
  ASSERT_TRUE(second_name);
  EXPECT_NE(second_name, name);
  // Two of these requests pass the layer through their Basic header, but that names no session.
  // The other two carry an empty cookie, and a live token in a second Cookie header that is not
  // read.
  for (auto [cookie, basic] : {std::pair{Cookie::None, Basic::Right}, std::pair{Cookie::Unknown, Basic::Right},
                               std::pair{Cookie::Empty, Basic::None}, std::pair{Cookie::SecondHeader, Basic::None}}) {
    EXPECT_FALSE(signed_in_session(state, request("GET", "/api/status", cookie, basic, Fetch::None)));
  }
  run(auth->end_session(live_token));
  EXPECT_FALSE(signed_in_session(state, request("GET", "/api/status", Cookie::Live, Basic::None, Fetch::None)))
      << "a signed-out session";
  // The session behind second was never signed out; switching authentication off is enough to
  // leave its request without a name.
  ASSERT_TRUE(run(auth->refresh_credentials(web_config("admin", "se:cret", false))));
  EXPECT_FALSE(signed_in_session(state, second)) << "signing in switched off";
}

// The switch outranks setup mode: in DecisionTable, /api/status is refused under SetupRequired,
// while here it passes without any credentials.
TEST_F(RequireAuthTest, DisabledAuthenticationPassesEverything) {
  load(web_config("admin", "se:cret", false));
  set_driver_state("SetupRequired");
  EXPECT_EQ(call(request("GET", "/api/status", Cookie::None, Basic::None, Fetch::None)).body, "passed");
  EXPECT_EQ(call(request("GET", "/index.html", Cookie::None, Basic::None, Fetch::Document)).body, "passed");
}

TEST_F(RequireAuthTest, BasicLockoutAndCache) {
  set_driver_state("Running");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call(request("GET", "/api/status", Cookie::None, Basic::Wrong, Fetch::None)).status, 401u);
  }
  // Five failures set a wait of 1 s, and during it the right password is refused too. It is not
  // cached yet, so it would have to be checked.
  auto locked = call(request("GET", "/api/status", Cookie::None, Basic::Right, Fetch::None));
  EXPECT_EQ(locked.status, 429u);
  EXPECT_EQ(locked.body, R"({"error":"too many login attempts","retry_after_secs":1})");
  EXPECT_EQ(locked.headers.get("retry-after"), std::optional<std::string_view>("1"));

  clock->advance(seconds(1));
  EXPECT_EQ(call(request("GET", "/api/status", Cookie::None, Basic::Right, Fetch::None)).body, "passed");

  // Cached for less than 300 s: a locked-out client with the same header
  // still passes without a new check.
  for (int i = 0; i < 5; ++i) (void)call(request("GET", "/x", Cookie::None, Basic::Wrong, Fetch::None));
  EXPECT_EQ(call(request("GET", "/api/status", Cookie::None, Basic::Right, Fetch::None)).body, "passed");
  // At exactly 300 s the cached entry no longer counts, and the short lock has run out as well, so
  // the wrong password below is checked and answered with 401.
  clock->advance(seconds(300));
  EXPECT_EQ(call(request("GET", "/x", Cookie::None, Basic::Wrong, Fetch::None)).status, 401u);
  // That wrong password was the sixth failure since the last checked success, and the wait has
  // grown from 1 s to 2 s.
  auto again = call(request("GET", "/api/status", Cookie::None, Basic::Right, Fetch::None));
  EXPECT_EQ(again.status, 429u) << "no longer cached: checked, and locked out";
  EXPECT_EQ(again.headers.get("retry-after"), std::optional<std::string_view>("2"));
}

TEST_F(RequireAuthTest, BuiltInPasswordOpensNothingBeforeTheStartUpCheck) {
  load(web_config("admin", std::string(config::DEFAULT_WEB_PASSWORD)));
  set_driver_state("Running");
  // No Basic value stands for this password, so the header is added by hand to a request that has
  // none.
  auto with_builtin = [&] {
    http::Request r = request("GET", "/api/status", Cookie::None, Basic::None, Fetch::None);
    r.headers.add("authorization", basic("admin", config::DEFAULT_WEB_PASSWORD));
    return call(std::move(r));
  };
  config::publish_web_password_check(config::WebPasswordCheck::Pending);
  // The login handler answers 409 in this situation; the layer gives a plain 401 instead, although
  // the password matches the loaded one.
  EXPECT_EQ(with_builtin().status, 401u);
  EXPECT_EQ(with_builtin().status, 401u) << "nothing cached from the first attempt";
  EXPECT_EQ(passed, 0);
  // Only the published state changes here. The same header then passes, so it was the pending
  // check that held it back. This also keeps Pending from reaching later tests.
  config::publish_web_password_check(config::WebPasswordCheck::NotDefault);
  EXPECT_EQ(with_builtin().body, "passed");
}

TEST_F(RequireAuthTest, RequestsWithoutClientAddressCountAsLoopback) {
  set_driver_state("Running");
  for (int i = 0; i < 5; ++i) {
    auto r = request("GET", "/api/status", Cookie::None, Basic::Wrong, Fetch::None);
    r.client_ip.reset();
    (void)call(std::move(r));
  }
  // Asks auth directly, because here the address can be given outright. The right password is
  // refused with a wait of 1 s, so the five failures without an address were counted against
  // 127.0.0.1.
  EXPECT_EQ(run(auth->verify_credentials(boost::asio::ip::make_address("127.0.0.1"), "admin", "se:cret",
                                         std::nullopt)),
            VerifyOutcome::locked(1));
}

}  // namespace
}  // namespace corvane::web::auth
