// The VRM client against the VRM portal simulator (tools/vrm_sim), and the
// identifier and rate-answer rules from tables.
#include <gtest/gtest.h>

#include "vrm/client.hpp"
#include "vrm_fixture.hpp"

namespace corvane::vrm {
namespace {

using nlohmann::json;
using test::at;

std::string kind(VrmError e) {
  return to_string(e);
}

// Reduces a result to "ok" or its error text, so that success and failure compare as plain strings
// and a mismatch prints readably. The value itself is dropped.
template <class T>
std::string outcome(const VrmResult<T>& r) {
  return r ? std::string("ok") : kind(r.error());
}

struct ClientTest : ::testing::Test {
  test::VrmSim sim;
  test::Loop loop;
  // Declared last because its initialiser reads both the loop's clock and the simulator's address.
  std::shared_ptr<VrmClient> client = *VrmClient::create(loop.clock, sim.base(), test::test_trust());

  VrmResult<std::uint64_t> user(std::string token = test::kToken) {
    return loop.run(client->fetch_user_id(std::move(token)));
  }
};

// Runs the three calls in the order a connection needs them: the user id goes into the site
// lookup, and the site id into the rates request. The simulator's log then shows what was really
// sent.
TEST_F(ClientTest, LooksUpUserSiteAndRatesWithTheTokenHeader) {
  EXPECT_EQ(*user(), test::kUserId);
  EXPECT_EQ(*loop.run(client->fetch_site_id(test::kToken, test::kUserId, test::kPortalId)), test::kSiteId);
  const std::int64_t noon = at(2024, 5, 1, 12);
  auto rates = loop.run(client->fetch_rates(test::kToken, test::kSiteId, noon));
  ASSERT_TRUE(rates) << kind(rates.error());
  // Every quarter-hour of the four-day window, both ends' slots included.
  EXPECT_EQ(rates->size(), 384u);
  EXPECT_EQ(rates->begin()->first, at(2024, 4, 30));
  EXPECT_EQ(rates->rbegin()->first, at(2024, 5, 3, 23, 45));

  auto seen = sim.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r["authorization"], "Token vrm-test-token");
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/v2/users/me");
  EXPECT_EQ(seen[1]["method"], "POST");
  EXPECT_EQ(seen[1]["path"], "/v2/users/4242/get-site-id");
  // The portal id travels in the JSON body, while the user id is part of the path.
  EXPECT_EQ(json::parse(seen[1]["body"].get<std::string>()),
            json({{"installation_identifier", "c0619ab1b2c3"}}));
  EXPECT_EQ(seen[2]["path"], "/v2/installations/151734/stats");
  EXPECT_EQ(seen[2]["query"], fmt::format("type=dynamic_ess&interval=15mins&start={}&end={}", at(2024, 4, 30),
                                          at(2024, 5, 3, 23, 59, 59)));
}

// Time -1 lies in the day that starts at -86400, and the window starts one day earlier, at
// -172800. Its end is -172800 + 4 x 86400 - 1 = 172799. Division that truncates towards zero would
// pick day 0 and start a day late.
TEST_F(ClientTest, WindowBefore1970KeepsTheFloorAndTheSign) {
  (void)loop.run(client->fetch_rates(test::kToken, test::kSiteId, -1));
  auto seen = sim.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["query"], "type=dynamic_ess&interval=15mins&start=-172800&end=172799");
  // -86400 is itself a midnight and stays in its own day; one second earlier falls into the day
  // before.
  EXPECT_EQ(rates_window(-86'400).start, -172'800);
  EXPECT_EQ(rates_window(-86'401).start, -259'200);
}

TEST_F(ClientTest, ControlBytesInTheTokenSendNothing) {
  // The token with a NUL is built with an explicit length, since a plain literal would end at the
  // NUL and lose the case. A line feed matters because it would end the header line it is put in.
  for (const std::string& token :
       std::vector<std::string>{"abc\ndef", std::string("abc\0def", 7), "abc\x7f", "\x1f"}) {
    EXPECT_EQ(outcome(user(token)), kind(VrmError::InvalidToken)) << token;
  }
  // The refusal comes before anything is sent, so the simulator has seen no request.
  EXPECT_TRUE(sim.requests().empty());
  // A tab is allowed in a header value: sent, and refused by VRM.
  EXPECT_EQ(outcome(user("abc\tdef")), kind(VrmError::Rejected));
  EXPECT_EQ(sim.requests().size(), 1u);
}

// The status is judged before the body: 401 and 403 mean Rejected, and the other non-200 codes
// mean Unavailable even with a well-formed success body. Under 200 the body must be an object
// whose "success" is the boolean true, not the text "true", and it must hold a usable user id.
TEST_F(ClientTest, StatusesAndEnvelopes) {
  struct Case {
    int status;
    std::string body;
    VrmError expected;
  };
  const Case cases[] = {
      {401, "{}", VrmError::Rejected},
      {403, R"({"success": false})", VrmError::Rejected},
      {404, "{}", VrmError::Unavailable},
      {500, R"({"success": true, "user": {"id": 1}})", VrmError::Unavailable},
      {302, "", VrmError::Unavailable},
      {200, R"({"success": false, "user": {"id": 1}})", VrmError::UnsupportedResponse},
      {200, R"({"user": {"id": 1}})", VrmError::UnsupportedResponse},
      {200, R"({"success": "true", "user": {"id": 1}})", VrmError::UnsupportedResponse},
      {200, R"([{"success": true}])", VrmError::UnsupportedResponse},
      {200, "not json", VrmError::UnsupportedResponse},
      {200, R"({"success": true})", VrmError::UnsupportedResponse},
      {200, R"({"success": true, "user": 5})", VrmError::UnsupportedResponse},
      {200, R"({"success": true, "user": {}})", VrmError::UnsupportedResponse},
  };
  for (const auto& c : cases) {
    // The 1 limits the prepared answer to one request, so each row sets its own.
    sim.command(fmt::format("answer /users/me {} 1 {}", c.status, c.body));
    EXPECT_EQ(outcome(user()), kind(c.expected)) << c.status << " " << c.body;
  }
  // An id sent as text with leading zeros is accepted by the whole lookup, not just by
  // parse_vrm_id.
  sim.command(R"(answer /users/me 200 1 {"success": true, "user": {"id": "0042"}})");
  EXPECT_EQ(*user(), 42u);
}

// Calls request_json directly because fetch_user_id would refuse both bodies for lack of a user,
// which would hide the difference of one byte at the limit.
TEST_F(ClientTest, BodyCapIsExact) {
  sim.command(fmt::format("size /users/me {} 1", kMaxVrmBodyBytes));
  // Accepted whole (no "user", so refused afterwards by the lookup).
  EXPECT_TRUE(loop.run(client->request_json("GET", "/users/me", test::kToken, std::nullopt)));
  sim.command(fmt::format("size /users/me {} 1", kMaxVrmBodyBytes + 1));
  EXPECT_EQ(outcome(loop.run(client->request_json("GET", "/users/me", test::kToken, std::nullopt))),
            kind(VrmError::UnsupportedResponse));
}

// A site id of 0 counts as no site. An empty "records" array is refused here, although the rates
// parser takes the same shape as an empty answer.
TEST_F(ClientTest, SiteLookupRefusesAnUnusableSiteId) {
  for (const char* body : {R"({"success": true, "records": {"site_id": 0}})",
                           R"({"success": true, "records": []})", R"({"success": true})"}) {
    sim.command(fmt::format("answer /get-site-id 200 1 {}", body));
    EXPECT_EQ(outcome(loop.run(client->fetch_site_id(test::kToken, 1, test::kPortalId))),
              kind(VrmError::UnsupportedResponse))
        << body;
  }
}

TEST(VrmClientTransport, RefusedConnectionIsUnavailable) {
  test::Loop loop;
  // A port nobody listens on: bind one, note it, close it.
  boost::asio::ip::tcp::acceptor a(loop.ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 lets the system choose a free port, which has to be read while the acceptor is still
  // open.
  const auto port = a.local_endpoint().port();
  a.close();
  auto client =
      *VrmClient::create(loop.clock, fmt::format("https://127.0.0.1:{}/v2", port), test::test_trust());
  EXPECT_EQ(outcome(loop.run(client->fetch_user_id(test::kToken))), kind(VrmError::Unavailable));
  // An unusable address fails at creation and does not wait for the first request.
  EXPECT_FALSE(VrmClient::create(loop.clock, "no url"));
}

// An id is a positive 64-bit integer, given as a JSON integer or as decimal text with an optional
// plus sign and leading zeros. Zero, signs without digits, blanks and fractions are refused.
// 18446744073709551616 is one above the largest value; as a bare number the JSON library reads it
// as floating point, and 42.0 is refused for being one too.
TEST(VrmIds, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"42", 42},
      {R"("42")", 42},
      {R"("+42")", 42},
      {R"("0042")", 42},
      {"18446744073709551615", UINT64_MAX},
      {R"("18446744073709551615")", UINT64_MAX},
      {R"("18446744073709551616")", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"0", std::nullopt},
      {R"("0")", std::nullopt},
      {"-5", std::nullopt},
      {"42.0", std::nullopt},
      {"4.2e1", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("-5")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("++4")", std::nullopt},
      {R"(" 42")", std::nullopt},
      {R"("4a")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vrm_id(json::parse(c.text)), c.expected) << c.text;
}

// The rules of "records" and "deGb" with the window of 2024-05-01T12:00Z.
TEST(VrmRates, Table) {
  const auto window = rates_window(at(2024, 5, 1, 12));
  // Slots arrive in milliseconds while the window and the keys of RateMap are in seconds, hence
  // the factor here and the division in the expected maps.
  const std::int64_t first = window.start * 1000;
  const std::int64_t last = at(2024, 5, 3, 23, 45) * 1000;
  // Midnight after the window's last second, so the first slot that must be left out.
  const std::int64_t after = at(2024, 5, 4) * 1000;
  const std::int64_t inside = at(2024, 5, 1, 10) * 1000;
  const std::int64_t outside = at(2024, 4, 20) * 1000;
  auto answer = [](json records) { return json{{"success", true}, {"records", std::move(records)}}; };
  auto pairs = [&](json de_gb) {
    json records{{"deGb", std::move(de_gb)}};
    return answer(std::move(records));
  };
  struct Case {
    const char* what;
    json answer;
    std::optional<RateMap> expected;  // none: UnsupportedResponse
  };
  json other_only{{"other", 1}};
  // The rows fix the order of the checks on an element. Quarter-hour alignment comes before the
  // window, so a misaligned slot outside it still fails the answer. The window comes before the
  // price, so a lone slot outside is just skipped. A null price is skipped without claiming its
  // slot, so a later price for that slot is no duplicate. One refused element discards the good
  // ones before it.
  const Case cases[] = {
      {"no records", json{{"success", true}}, std::nullopt},
      {"empty array", answer(json::array()), RateMap{}},
      {"array with an item", answer(json::array({1})), std::nullopt},
      {"empty object", answer(json::object()), RateMap{}},
      {"object without deGb", answer(std::move(other_only)), RateMap{}},
      {"records a number", answer(5), std::nullopt},
      {"deGb an object", pairs(json::object()), std::nullopt},
      {"start and last slot in, one second after end out", pairs({{first, 0.1}, {last, 0.2}, {after, 0.3}}),
       RateMap{{first / 1000, 0.1}, {last / 1000, 0.2}}},
      {"integer price, items after the second ignored", pairs({{inside, 1, "x"}}),
       RateMap{{inside / 1000, 1.0}}},
      {"null price skipped", pairs({{inside, nullptr}}), RateMap{}},
      {"off the quarter-hour outside the window", pairs({{outside + 60'000, 0.1}}), std::nullopt},
      {"off the quarter-hour inside", pairs({{inside + 60'000, 0.1}}), std::nullopt},
      {"price as text", pairs({{inside, "0.3"}}), std::nullopt},
      {"lone slot inside", pairs({{inside}}), std::nullopt},
      {"lone slot outside", pairs({{outside}}), RateMap{}},
      {"duplicate slot", pairs({{inside, 0.1}, {inside, 0.2}}), std::nullopt},
      {"duplicate slot with a null first", pairs({{inside, nullptr}, {inside, 0.2}}),
       RateMap{{inside / 1000, 0.2}}},
      {"empty element", pairs(json::array({json::array()})), std::nullopt},
      {"element not an array", pairs({5}), std::nullopt},
      {"slot with a fraction", pairs({{static_cast<double>(inside), 0.1}}), std::nullopt},
      {"slot above i64", pairs({{UINT64_MAX, 0.1}}), std::nullopt},
      {"a refused element after good ones", pairs({{inside, 0.1}, {inside + 900'000, "x"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_vrm_rates(c.answer, window);
    if (c.expected) {
      // ASSERT is needed because the next line dereferences the result.
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(*r, *c.expected) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), VrmError::UnsupportedResponse) << c.what;
    }
  }
}

}  // namespace
}  // namespace corvane::vrm
