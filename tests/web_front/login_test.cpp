/*
 * Drives the login and logout handlers directly, without a server, and checks the status, body,
 * headers and session state they leave behind. post_login and post_logout build a request, run the
 * handler coroutine to its end and hand back the response; token_of then takes the session token
 * out of Set-Cookie, so that auth->validate_session can say whether it still opens anything. The
 * requests of one test share the fixture's auth object and a clock that is moved by hand, so
 * failures, live sessions and time add up from call to call, and the order of calls within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/web_account_copy.hpp"
#include "fixture.hpp"
#include "web/auth/credentials.hpp"
#include "web/auth/login.hpp"

namespace corvane::web::auth {
namespace {

using std::chrono::seconds;

// GoogleTest builds a new LoginTest object for each test, so lockouts and sessions held in its
// members do not carry over to the next one.
class LoginTest : public ::testing::Test, public testing::AuthFixture {
 protected:
  void SetUp() override {
    load();
    // Signing in needs this state: under SetupRequired the handler answers 409 even to a wrong
    // password, as DisabledAndSetupAnswers shows.
    set_driver_state("Running");
  }

  // Calls that name no address share the default one, so their failures count towards the same
  // lockout; pass another ip to stay out of it. The content type is set because a request without
  // it is answered with 415.
  http::Response post_login(std::string body, std::string ip = "192.0.2.9") {
    http::Request r;
    r.method = "POST";
    r.target = "/api/login";
    r.headers.add("content-type", "application/json");
    r.body = std::move(body);
    r.client_ip = std::move(ip);
    return run(login(app_state(), std::move(r)));
  }

  // nullopt sends no Cookie header at all, which is a different request from one whose cookies
  // merely lack a session.
  http::Response post_logout(std::optional<std::string> cookie) {
    http::Request r;
    r.method = "POST";
    r.target = "/api/logout";
    if (cookie) r.headers.add("cookie", *cookie);
    return run(logout(app_state(), std::move(r)));
  }

  // Takes what lies between the first '=' and the first ';'. For "corvane_session=abc; HttpOnly"
  // start is 16 and the ';' is at 19, which gives "abc". Without a Set-Cookie header, npos + 1
  // wraps to 0 and the result is an empty string, not an error.
  static std::string token_of(const http::Response& res) {
    auto cookie = std::string(res.headers.get("set-cookie").value_or(""));
    auto start = cookie.find('=') + 1;
    return cookie.substr(start, cookie.find(';') - start);
  }
};

// Max-Age follows remember_me: true gives 2592000 s, which is 30 days, and leaving the field out
// gives 86400 s, one day. The unknown field "extra" is ignored, not refused.
TEST_F(LoginTest, SignInSetsTheSessionCookie) {
  auto res = post_login(R"({"username":"admin","password":"secret","remember_me":true})");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"ok":true})");
  EXPECT_FALSE(res.headers.contains("content-type"));
  const auto token = token_of(res);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(res.headers.get("set-cookie"),
            std::optional<std::string_view>("corvane_session=" + token +
                                            "; HttpOnly; Secure; Path=/; SameSite=Strict; Max-Age=2592000"));
  EXPECT_TRUE(run(auth->validate_session(token)));

  auto short_one = post_login(R"({"username":"admin","password":"secret","extra":[1]})");
  EXPECT_NE(short_one.headers.get("set-cookie")->find("Max-Age=86400"), std::string_view::npos);
  // Moves to the exact end of the short session: at 86400 of its 86400 s it is already refused,
  // while the remembered one still has 2505600 s left.
  clock->advance(seconds(86400));
  EXPECT_FALSE(run(auth->validate_session(token_of(short_one))));
  EXPECT_TRUE(run(auth->validate_session(token)));
}

TEST_F(LoginTest, AnswersTable) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;  // a prefix for the reader's plain-text answers
  };
  // A wrong password and an unknown user get the same answer, and user names are case-sensitive.
  // remember_me may be left out but not be null, and a repeated key is refused rather than settled
  // by the last value. JSON of the wrong shape gives 422, and text that is not JSON gives 400.
  const Case cases[] = {
      {R"({"username":"admin","password":"nope"})", 401, R"({"error":"invalid credentials"})"},
      {R"({"username":"Admin","password":"secret"})", 401, R"({"error":"invalid credentials"})"},
      {R"({"username":"root","password":"secret"})", 401, R"({"error":"invalid credentials"})"},
      {R"({"username":"admin"})", 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"username":"admin","password":"secret","remember_me":null})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {R"({"username":"admin","password":"a","password":"secret"})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {R"({"username":"admin",)", 400, "Failed to parse the request body as JSON"},
  };
  for (const auto& c : cases) {
    auto res = post_login(c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_TRUE(res.body.starts_with(c.answer)) << c.body << " -> " << res.body;
    EXPECT_FALSE(res.headers.contains("set-cookie")) << c.body;
  }
  // Only the three wrong credentials were counted: two more and the client waits.
  EXPECT_EQ(post_login(R"({"username":"admin","password":"nope"})").status, 401u);
  // The fifth failure, after three in the table and one above, is still answered with 401. The
  // lock it sets shows on the next request, which is refused although its password is right.
  EXPECT_EQ(post_login(R"({"username":"admin","password":"nope"})").status, 401u);
  auto locked = post_login(R"({"username":"admin","password":"secret"})");
  EXPECT_EQ(locked.status, 429u);
  EXPECT_EQ(locked.body, R"({"error":"too many login attempts","retry_after_secs":1})");
  EXPECT_EQ(locked.headers.get("retry-after"), std::optional<std::string_view>("1"));
  // The lock holds for the client address, not for the account, so the same credentials sign in
  // from another address without a wait.
  EXPECT_EQ(post_login(R"({"username":"admin","password":"secret"})", "192.0.2.10").status, 200u);

  http::Request text;
  text.method = "POST";
  text.body = R"({"username":"admin","password":"secret"})";
  text.client_ip = "192.0.2.11";
  EXPECT_EQ(run(login(app_state(), std::move(text))).status, 415u);
}

TEST_F(LoginTest, DisabledAndSetupAnswers) {
  set_driver_state("SetupRequired");
  // Five counted failures would turn the sixth answer into 429, so six equal answers show that
  // attempts during setup are not counted.
  for (int i = 0; i < 6; ++i) {
    auto res = post_login(R"({"username":"admin","password":"nope"})");
    EXPECT_EQ(res.status, 409u);
    EXPECT_EQ(res.body, R"({"error":"setup_required"})");
  }
  load(web_config("admin", "secret", false));
  // With authentication off, credentials that match no account are accepted too, and no session is
  // opened for them.
  auto res = post_login(R"({"username":"x","password":"y"})");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"auth":"disabled","ok":true})");
  EXPECT_FALSE(res.headers.contains("set-cookie"));
}

// With 100 live sessions the owner still signs in: the oldest session ends.
TEST_F(LoginTest, SessionLimitEndsTheOldestSession) {
  std::vector<std::string> tokens;
  // The clock is not moved, so these sessions have equal lifetimes and only the order of issue
  // tells which is the oldest.
  for (int i = 0; i < 100; ++i) tokens.push_back(*run(auth->issue_session(1000)));
  auto res = post_login(R"({"username":"admin","password":"secret"})");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"ok":true})");
  EXPECT_TRUE(run(auth->validate_session(token_of(res))));
  EXPECT_FALSE(run(auth->validate_session(tokens.front())));
  EXPECT_TRUE(run(auth->validate_session(tokens.back())));
}

// A sign-in that carries the browser's session cookie (a second tab signing
// in again) ends that session, so one sign-out ends every tab; a refused
// sign-in ends nothing, and the ended session leaves room under the bound
// that no other browser pays for.
TEST_F(LoginTest, SignInWithTheBrowsersCookieEndsItsSession) {
  const std::string right = R"({"username":"admin","password":"secret"})";
  std::vector<std::string> others;
  // Issued before the browser's own session, these 99 are the oldest and would be the first to go
  // if the bound of 100 were passed. With first added, the count stands exactly at the bound.
  for (int i = 0; i < 99; ++i) others.push_back(*run(auth->issue_session(1000)));
  const auto first = token_of(post_login(right));

  auto with_cookie = [&](std::string body, std::string cookie) {
    http::Request r;
    r.method = "POST";
    r.target = "/api/login";
    r.headers.add("content-type", "application/json");
    r.headers.add("cookie", std::move(cookie));
    r.body = std::move(body);
    r.client_ip = "192.0.2.9";
    return run(login(app_state(), std::move(r)));
  };
  // The session cookie comes second in the header, so the handler has to look past the unrelated
  // one.
  const std::string cookie = "theme=dark; corvane_session=" + first;
  EXPECT_EQ(with_cookie(R"({"username":"admin","password":"nope"})", cookie).status, 401u);
  EXPECT_TRUE(run(auth->validate_session(first))) << "a wrong password ends nothing";

  // At 100 sessions there is room for the new one only because first ends with it; otherwise
  // others.front() would pay for it.
  auto again = with_cookie(right, cookie);
  ASSERT_EQ(again.status, 200u);
  const auto second = token_of(again);
  EXPECT_TRUE(run(auth->validate_session(second)));
  EXPECT_FALSE(run(auth->validate_session(first)));
  EXPECT_EQ(auth->ended_reason(first), std::optional<SignInEnd>(SignInEnd::Replaced));
  for (const auto& other : others) EXPECT_TRUE(run(auth->validate_session(other)));

  // That cookie again (a sign-in of another tab, sent before the first's
  // answer came) ends the session that replaced it: one of the browser's
  // sessions lives, and no other browser's ends.
  const auto third = token_of(with_cookie(right, "corvane_session=" + first));
  EXPECT_TRUE(run(auth->validate_session(third)));
  EXPECT_FALSE(run(auth->validate_session(second)));
  EXPECT_EQ(auth->ended_reason(second), std::optional<SignInEnd>(SignInEnd::Replaced));
  for (const auto& other : others) EXPECT_TRUE(run(auth->validate_session(other)));

  // A cookie of a session that a sign-out ended stands for nothing.
  run(auth->end_session(third));
  // The sign-out left 99 sessions, so this one brings the count back to 100 and ends none of the
  // others. Unlike a replaced session, third has no successor to end.
  const auto fourth = token_of(with_cookie(right, "corvane_session=" + third));
  EXPECT_TRUE(run(auth->validate_session(fourth)));
  for (const auto& other : others) EXPECT_TRUE(run(auth->validate_session(other)));
}

TEST_F(LoginTest, SignOut) {
  const std::string clearing = "corvane_session=; HttpOnly; Secure; Path=/; Max-Age=0; SameSite=Strict";
  auto token = token_of(post_login(R"({"username":"admin","password":"secret"})"));
  const auto file = dir / "config.sessions.json";
  // This needs the sign-in above, which writes the sessions file: last_write_time throws if the
  // file does not exist.
  const auto written = std::filesystem::last_write_time(file);

  // Signing out without a session is no error: it gets the same 200 and the same clearing cookie
  // as a real sign-out.
  for (std::optional<std::string> cookie :
       {std::optional<std::string>{}, std::optional<std::string>("theme=x")}) {
    auto res = post_logout(cookie);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, R"({"ok":true})");
    EXPECT_EQ(res.headers.get("set-cookie"), std::optional<std::string_view>(clearing));
  }
  EXPECT_EQ(std::filesystem::last_write_time(file), written) << "no session named: the file is not rewritten";
  EXPECT_TRUE(run(auth->validate_session(token)));

  auto res = post_logout("corvane_session=" + token);
  EXPECT_EQ(res.headers.get("set-cookie"), std::optional<std::string_view>(clearing));
  EXPECT_FALSE(run(auth->validate_session(token)));
  EXPECT_EQ(testing::TempDir::read(file), "{}");
}

TEST_F(LoginTest, NamedInstanceCookie) {
  // Set before the first request, since both handlers take the cookie's name from auth: sign-in to
  // set it, sign-out to clear the same one.
  auth->cookie_name = "corvane_session_8088";
  auto res = post_login(R"({"username":"admin","password":"secret"})");
  EXPECT_TRUE(res.headers.get("set-cookie")->starts_with("corvane_session_8088="));
  EXPECT_TRUE(post_logout(std::nullopt).headers.get("set-cookie")->starts_with("corvane_session_8088=;"));
}

// Right after start-up the stored hash may not yet be known to differ from
// the built-in password: that password then meets setup mode, not a session.
TEST_F(LoginTest, BuiltInPasswordGetsNoSessionBeforeTheStartUpCheck) {
  load(web_config("admin", std::string(config::DEFAULT_WEB_PASSWORD)));
  config::publish_web_password_check(config::WebPasswordCheck::Pending);
  // This literal has to equal config::DEFAULT_WEB_PASSWORD, or the answer would be the 401 of a
  // wrong password.
  auto early = post_login(R"({"username":"admin","password":"mirabel"})");
  EXPECT_EQ(early.status, 409u);
  EXPECT_EQ(early.body, R"({"error":"setup_required"})");
  EXPECT_FALSE(early.headers.contains("set-cookie"));
  // A wrong password still gets 401 while the check is pending, so the 409 above depends on the
  // password having matched.
  EXPECT_EQ(post_login(R"({"username":"admin","password":"wrong"})").status, 401u);

  load(web_config());
  EXPECT_EQ(post_login(R"({"username":"admin","password":"secret"})").status, 200u)
      << "another password signs in while the check runs";
  // The check's state is set by a free function and not held in the fixture, so Pending must not
  // be left behind for later tests.
  config::publish_web_password_check(config::WebPasswordCheck::NotDefault);
}

}  // namespace
}  // namespace corvane::web::auth
