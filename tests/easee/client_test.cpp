// The Easee REST client on the fake clock against the Easee cloud simulator:
// token handling, pacing, back-off and the error texts.
#include <gtest/gtest.h>

#include "charger_adapters/easee_cloud/http.hpp"
#include "easee/easee_fixture.hpp"

namespace corvane::charger_adapters::easee {
namespace {

using namespace testing;
using corvane::testing::FakeClock;
using nlohmann::json;
using Kind = EaseeError::Kind;

TEST(EaseeTokenAnswer, Table) {
  // A start other than zero shows that the expiry is counted from now; a bare lifetime would fail.
  const auto now = ports::MonoTime{} + 1000s;
  const json good = {
      {"accessToken", "a"}, {"refreshToken", "r"}, {"expiresIn", 3600}, {"tokenType", "Bearer"}};
  struct Row {
    const char* what;
    // Merged over the good answer; a null value removes the key, so the row for the missing
    // refresh token tests an absent field, not a JSON null.
    json patch;
    std::optional<ports::Duration> life;  // none: Malformed
  };
  // A token is given up early, by 30 s or by half its life if that is shorter: 3600 gives 3570 s,
  // 40 gives 20 s and 61.5 gives 31.5 s. Fractions must survive, or the last would be off by half
  // a second.
  const Row rows[] = {
      {"3600 s lasts 3570 s", json::object(), 3570s},
      {"40 s lasts 20 s (half)", {{"expiresIn", 40}}, 20s},
      {"fractions kept", {{"expiresIn", 61.5}}, 31500ms},
      {"bearer in any case", {{"tokenType", "bearer"}}, 3570s},
      {"expiresIn 0", {{"expiresIn", 0}}, std::nullopt},
      {"expiresIn 86401", {{"expiresIn", 86401}}, std::nullopt},
      {"expiresIn a text", {{"expiresIn", "3600"}}, std::nullopt},
      {"empty access token", {{"accessToken", ""}}, std::nullopt},
      {"refresh token too long", {{"refreshToken", std::string(16385, 'x')}}, std::nullopt},
      {"other token type", {{"tokenType", "MAC"}}, std::nullopt},
      {"missing refresh token", {{"refreshToken", nullptr}}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    json body = good;
    for (auto& [k, v] : row.patch.items()) {
      if (v.is_null()) {
        body.erase(k);
      } else {
        body[k] = v;
      }
    }
    auto t = parse_token_answer(body, now);
    if (!row.life) {
      ASSERT_FALSE(t);
      // Every rejected answer gives the same text, which does not tell the field at fault.
      EXPECT_EQ(t.error().text(), "Easee returned malformed or inconsistent data");
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(t->expires_at - now, *row.life);
    }
  }
}

TEST(EaseeRetryAfter, Table) {
  // 0 stands for no usable wait, so the back-off falls back on its own step. Only whole seconds
  // that fit 32 bits count: 4294967295 is the largest, and one more gives 0, as do a date, a minus
  // sign and trailing characters.
  EXPECT_EQ(parse_retry_after(std::nullopt), 0u);
  EXPECT_EQ(parse_retry_after("120"), 120u);
  EXPECT_EQ(parse_retry_after("+7"), 7u);
  EXPECT_EQ(parse_retry_after("4294967295"), 4294967295u);
  EXPECT_EQ(parse_retry_after("4294967296"), 0u);
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), 0u);
  EXPECT_EQ(parse_retry_after("-5"), 0u);
  EXPECT_EQ(parse_retry_after("1\x01"), 0u);
  EXPECT_EQ(parse_retry_after(""), 0u);
}

TEST(EaseeErrorText, NotSentShowsItsInnerText) {
  // The wrapper changes the kind to NotSent but keeps the text of the cause, so a message still
  // names the real failure.
  EXPECT_EQ(EaseeError::not_sent(EaseeError::http_status(500)).text(), "Easee API returned HTTP 500");
  EXPECT_EQ(EaseeError(Kind::BackingOff).to_app().to_string(),
            "API error: Easee API is backing off after an error");
}

// The client is declared after the simulator, the context and the clock, so it is destroyed before
// them.
struct ClientTest : ::testing::Test {
  EaseeSim sim;
  boost::asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<EaseeApi> api;
  std::uint64_t random = 0;

  ClientTest() {
    auto o = sim.api_options();
    // The lambda reads the field at each call, so a test can set the next random value after the
    // client is built.
    o.random = [this] { return random; };
    api = std::make_unique<EaseeApi>(std::move(o), clock, clock);
  }

  EaseeResult<json> call(std::string method, std::string path, std::optional<json> body = std::nullopt) {
    auto p = start(ctx, api->request(std::move(method), std::move(path), std::move(body), nullptr));
    // The request runs to its end on the fake clock, so pacing waits cost no real time. One that
    // never finishes throws and fails the test instead of blocking it.
    if (!drive_until(ctx, *clock, [&] { return p->done(); })) throw std::runtime_error("request hung");
    auto r = std::move(*p->value);
    if (!r) return Err(std::move(r).error());
    return std::move(r->body);
  }
  EaseeResult<json> get() { return call("GET", "/api/chargers/EH123456"); }
  // Zero or negative when no back-off is in force.
  ports::Duration backoff_left() const { return api->backoff_until() - clock->now_monotonic(); }
};

TEST_F(ClientTest, LogsInThenRefreshesAndFallsBackToLoginOnlyWhenTheRefreshIsRefused) {
  auto r = get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["productCode"], 1);
  // Reading the log also empties it, so each later list holds only the requests made since the one
  // before.
  EXPECT_EQ(sim.rest_requests(),
            (std::vector<std::string>{"POST /api/accounts/login {\"userName\": \"owner@example.com\"}",
                                      "GET /api/chargers/EH123456"}));
  // The token is used until its expiry (3570 s), then refreshed.
  clock->advance(3569s);
  ASSERT_TRUE(get());
  EXPECT_EQ(sim.rest_requests(), (std::vector<std::string>{"GET /api/chargers/EH123456"}));
  // This second brings the token to its expiry, and reaching that moment is enough for a refresh.
  clock->advance(1s);
  ASSERT_TRUE(get());
  EXPECT_EQ(sim.rest_requests(),
            (std::vector<std::string>{"POST /api/accounts/refresh_token", "GET /api/chargers/EH123456"}));

  // A refresh answered 400 logs in within the same call.
  clock->advance(3570s);
  // A fault hits one request only; the login and the read that follow are answered normally.
  sim.command("fault /api/accounts/refresh_token 400");
  ASSERT_TRUE(get());
  EXPECT_EQ(sim.rest_requests(),
            (std::vector<std::string>{"POST /api/accounts/refresh_token",
                                      "POST /api/accounts/login {\"userName\": \"owner@example.com\"}",
                                      "GET /api/chargers/EH123456"}));

  // A refresh answered 500 fails unsent and backs off; the next call logs in.
  clock->advance(3570s);
  sim.command("fault /api/accounts/refresh_token 500");
  r = get();
  ASSERT_FALSE(r);
  // NotSent refers to the read that was asked for: it never went out because the refresh before it
  // failed. The token is dropped as well, which is why the later call logs in instead of
  // refreshing.
  EXPECT_EQ(r.error().kind(), Kind::NotSent);
  EXPECT_EQ(r.error().text(), "Easee API returned HTTP 500");
  EXPECT_FALSE(api->token());
  r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Easee API is backing off after an error");
  // Two calls were made and only the refresh is listed, so the second was turned away locally.
  EXPECT_EQ(sim.rest_requests(), (std::vector<std::string>{"POST /api/accounts/refresh_token"}));
  // The first back-off step is 30 s.
  clock->advance(30s);
  ASSERT_TRUE(get());
  EXPECT_EQ(sim.rest_requests(),
            (std::vector<std::string>{"POST /api/accounts/login {\"userName\": \"owner@example.com\"}",
                                      "GET /api/chargers/EH123456"}));
}

// A login the account refuses is kept as the link's reason until a token is
// given; a refused refresh that the login then answers is no refusal.
TEST_F(ClientTest, ALoginTheAccountRefusesMarksTheCredentialsRefusedUntilATokenIsGiven) {
  for (const char* status : {"400", "401", "403"}) {
    SCOPED_TRACE(status);
    // Without a token the next call has to log in, which is where the fault waits.
    api->drop_token();
    sim.command(std::string("fault /api/accounts/login ") + status);
    auto r = get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("Easee API returned HTTP ") + status);
    EXPECT_TRUE(api->credentials_refused());
    // This succeeds without moving the clock, so a refused login starts no back-off, and the token
    // it brings clears the mark.
    ASSERT_TRUE(get());
    EXPECT_FALSE(api->credentials_refused());
  }
  clock->advance(3570s);
  sim.command("fault /api/accounts/refresh_token 401");
  ASSERT_TRUE(get());
  EXPECT_FALSE(api->credentials_refused());
  // A server error says nothing about the password.
  api->drop_token();
  sim.command("fault /api/accounts/login 500");
  ASSERT_FALSE(get());
  EXPECT_FALSE(api->credentials_refused());
}

TEST_F(ClientTest, WritesStartThreeSecondsApartAndRequestsAQuarterSecondApart) {
  // Logs in first, so that no login request falls between the writes measured below.
  ASSERT_TRUE(get());
  const auto first_end = clock->now_monotonic();
  ASSERT_TRUE(call("POST", "/api/chargers/EH123456/settings", json{{"dynamicChargerCurrent", 10}}));
  // The next write time is the start plus 3 s, so subtracting 3 s gives back the start, which the
  // test cannot see directly.
  const auto write_start = api->next_write_at() - 3s;  // pacing set it at the write's start
  EXPECT_GE(write_start - first_end, 250ms);
  ASSERT_TRUE(call("POST", "/api/chargers/EH123456/settings", json{{"dynamicChargerCurrent", 11}}));
  const auto second_start = api->next_write_at() - 3s;
  EXPECT_GE(second_start - write_start, 3s);
  // Fake time creeps on while the simulator answers (the exchange's end
  // counts), so the upper bound only rules out waiting the gap twice.
  EXPECT_LT(second_start - write_start, 6s);
  // A 2xx answer without a body is JSON null.
  sim.command("receipts 200");
  auto r = call("POST", "/api/chargers/EH123456/commands/pause_charging");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->is_null());
}

TEST_F(ClientTest, BackOffGrowsToFiveMinutesHonoursRetryAfterAndResetsOnSuccess) {
  ASSERT_TRUE(get());
  struct Row {
    const char* retry_after;  // "" none
    std::uint64_t random;
    ports::Duration wait;
    std::uint64_t step_after;
  };
  // The wait is the larger of the step and Retry-After, plus 0 to 3 s from the top two random
  // bits. The step doubles from 30 s up to 300 s. In the first row the step is 30, the header says
  // 120 and the bits add 3, giving 123 s with 60 as the next step. In the last, 1 s is added on
  // top of the 300 s limit.
  const Row rows[] = {
      {"120", ~0ull, 123s, 60},  // Retry-After above the step, plus the top two random bits
      {"", 0, 60s, 120},           {"Wed, 21 Oct 2015 07:28:00 GMT", 0, 120s, 240},  // a date counts 0
      {"", 0, 240s, 300},          {"", 0, 300s, 300},
      {"", 1ull << 62, 301s, 300},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.retry_after);
    random = row.random;
    sim.command(std::string("fault /api/chargers/EH123456 503 1 ") + row.retry_after);
    auto r = get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Easee API returned HTTP 503");
    EXPECT_EQ(backoff_left(), row.wait);
    EXPECT_EQ(api->backoff_step_s(), row.step_after);
    // Empties the log of the failed request, so the check below sees only what the blocked call
    // sends.
    sim.requests();
    // While it lasts, nothing is sent.
    r = get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::BackingOff);
    EXPECT_TRUE(sim.rest_requests().empty());
    // Waits exactly the back-off and no longer; the next row gets through to the simulator, so the
    // end time itself is free again.
    clock->advance(row.wait);
  }
  ASSERT_TRUE(get());
  // One success puts the step back from 300 s to its starting value.
  EXPECT_EQ(api->backoff_step_s(), 30u);
  // A 401 drops the token: the next request logs in again. Other statuses
  // start no back-off; a redirect is not followed.
  sim.command("fault /api/chargers/EH123456 401");
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Easee API returned HTTP 401");
  EXPECT_FALSE(api->token());
  sim.command("fault /api/chargers/EH123456 302");
  r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Easee API returned HTTP 302");
  // The redirect was answered right after the 401, so neither status held up a request.
  EXPECT_LE(backoff_left(), ports::Duration::zero());
}

TEST_F(ClientTest, AnswersOverOneMebibyteAndUnreachableCloudsFailAsRequestFailures) {
  ASSERT_TRUE(get());
  sim.command("huge /api/chargers/EH123456");
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::RequestFailed);
  sim.command("answer /api/chargers/EH123456 200 {not json");
  // Reaching the simulator again shows that the oversized answer started no back-off. An
  // unreadable body with status 200 has a kind of its own, apart from a failed transfer.
  r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Malformed);

  // Nothing listens: the request is known unsent and pacing stays as set.
  auto o = sim.api_options();
  o.base_url = "https://api.easee.com:1";
  EaseeApi closed(std::move(o), clock, clock);
  // A ready token skips the login, so the failure belongs to the pause command itself.
  closed.set_token(EaseeToken{"a", "r", clock->now_monotonic() + 1h});
  auto p = start(
      ctx, closed.request("POST", "/api/chargers/EH123456/commands/pause_charging", std::nullopt, nullptr));
  ASSERT_TRUE(drive_until(ctx, *clock, [&] { return p->done(); }));
  ASSERT_FALSE(*p->value);
  // A refused connection proves that the command never arrived, which a plain RequestFailed would
  // leave open.
  EXPECT_EQ(p->value->error().kind(), Kind::NotSent);
  EXPECT_EQ(p->value->error().text(), "Easee request failed; check network and approved API access");
  // The failure must also clear the in-flight mark, or the client would go on reporting a request
  // that has ended.
  EXPECT_FALSE(closed.in_flight());
}

}  // namespace
}  // namespace corvane::charger_adapters::easee
