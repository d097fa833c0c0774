// The WARP charger: Digest answers, the HTTP client's authentication flow,
// the stream's frames and back-off, the telemetry mapping and the adapter's
// writes, against a scripted charger transport and a fake clock.
#include <cmath>
#include <deque>
#include <functional>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "charger_adapters/warp_http/adapter.hpp"
#include "charger_adapters/warp_http/digest.hpp"
#include "charger_adapters/warp_http/http.hpp"
#include "charger_adapters/warp_http/state.hpp"
#include "charger_adapters/warp_http/stream.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"

namespace corvane::charger_adapters::warp {
namespace {

namespace asio = boost::asio;
using corvane::testing::FakeClock;
using corvane::testing::run_sync;
using nlohmann::json;
using ports::TelemetryGroup;
using namespace std::chrono_literals;

// Hashes with OpenSSL directly, so expected responses can be built in a test without going through
// the Digest code under test. Each byte becomes two lower-case digits with a leading zero where
// needed: an MD5 is always 32 characters, the form Digest joins with colons.
std::string md_hex(const EVP_MD* md, std::string_view s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
  std::string h;
  for (unsigned i = 0; i < n; ++i) h += fmt::format("{:02x}", out[i]);
  return h;
}

// The value of parameter `name` in an authorization header, unquoted.
std::optional<std::string> param(std::string_view header, std::string_view name) {
  const std::string key = std::string(name) + "=";
  std::size_t at = 0;
  // A hit counts only at the start of the header or after a space or comma. Searching for "nonce"
  // would otherwise stop inside "cnonce=", where the character before the match is 'c'. A rejected
  // hit moves the search on by one character.
  while ((at = header.find(key, at)) != std::string_view::npos) {
    if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ',') break;
    ++at;
  }
  // An absent parameter is nullopt and not an empty string, which lets the tests tell a parameter
  // that was left out from one sent empty. The early return also keeps npos out of the substr
  // below.
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = header.substr(at + key.size());
  // A quoted value runs to the next quote, so commas inside it belong to the value. Backslash
  // escapes are not handled. An unquoted value such as nc=00000001 ends at the next comma or at
  // the end of the header.
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find('"')));
  }
  return std::string(rest.substr(0, rest.find(',')));
}

// ---------------------------------------------------------------------------
// Digest

constexpr std::string_view kRfcChallengeRest =
    R"( realm="http-auth@example.org", qop="auth, auth-int", nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")";
// The client nonce is an input of the response hash, so it has to be fixed for the result to be
// compared with a published value.
constexpr std::string_view kRfcCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

TEST(WarpDigest, Rfc7616Vectors) {
  // The example of RFC 7616 section 3.9.1 (qop auth; the challenge there
  // also offers auth-int, which this table leaves out to match it).
  struct Case {
    std::string_view algorithm;
    std::string_view response;
  } cases[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const auto& c : cases) {
    auto challenge = parse_normalised_challenge(fmt::format(
        R"(Digest realm="http-auth@example.org", qop="auth", algorithm={}, nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")",
        c.algorithm));
    ASSERT_TRUE(challenge) << c.algorithm;
    auto value = digest_authorization(*challenge,
                                      {"Mufasa", "Circle of Life", "GET", "/dir/index.html", "", kRfcCnonce});
    ASSERT_TRUE(value);
    EXPECT_EQ(param(*value, "response"), std::string(c.response)) << c.algorithm;
    EXPECT_EQ(param(*value, "nc"), "00000001");
    EXPECT_EQ(param(*value, "qop"), "auth");
    EXPECT_EQ(param(*value, "algorithm"), std::string(c.algorithm));
    EXPECT_EQ(param(*value, "opaque"), "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
    // The count lives with the parsed challenge: using the same challenge again gives 00000002
    // although the request is identical. The next row parses its own challenge and starts at
    // 00000001 again.
    auto again = digest_authorization(*challenge,
                                      {"Mufasa", "Circle of Life", "GET", "/dir/index.html", "", kRfcCnonce});
    EXPECT_EQ(param(*again, "nc"), "00000002");
  }
}

// The spelling SHA256 must select the SHA-256 hash and still go back to the charger exactly as
// SHA256. Three forms are tried: bare, quoted, and an upper-case name with spaces around the
// equals sign.
TEST(WarpDigest, AlgorithmTokenIsEchoedAndSha256Hashed) {
  auto plain =
      parse_normalised_challenge(std::string("Digest algorithm=MD5,") + std::string(kRfcChallengeRest));
  // "Digest algorithm=..." is one piece with the scheme; use the charger's
  // order instead, algorithm after the realm.
  for (std::string_view form : {"algorithm=SHA256", "algorithm=\"SHA256\"", " ALGORITHM = SHA256 "}) {
    auto c = parse_normalised_challenge(std::string("Digest") + std::string(kRfcChallengeRest) + "," +
                                        std::string(form));
    ASSERT_TRUE(c) << form;
    EXPECT_EQ(c->algorithm, DigestAlgorithm::Sha256);
    EXPECT_EQ(c->algorithm_token, "SHA256");
    // The reference uses the standard name SHA-256. The algorithm's name is no part of the hashed
    // text, so with equal inputs both responses must be equal even though the two headers name the
    // algorithm differently.
    auto reference =
        parse_digest_challenge(std::string("Digest") + std::string(kRfcChallengeRest) + ",algorithm=SHA-256");
    ASSERT_TRUE(reference);
    const DigestRequest req{"Mufasa", "Circle of Life", "GET", "/dir/index.html", "", kRfcCnonce};
    auto value = digest_authorization(*c, req);
    auto expected = digest_authorization(*reference, req);
    // This searches the raw header because param() strips quotes. The pattern shows that the token
    // is sent without quotes and is followed by another parameter.
    EXPECT_NE(value->find(", algorithm=SHA256,"), std::string::npos) << *value;
    EXPECT_EQ(param(*value, "response"), param(*expected, "response"));
  }
  (void)plain;
  // Only the spelling is at fault here: the same challenge is accepted above with SHA256. The next
  // two lines cover a Digest challenge without a nonce and a scheme other than Digest.
  EXPECT_FALSE(parse_normalised_challenge(std::string("Digest") + std::string(kRfcChallengeRest) +
                                          ",algorithm=sha-256"));
  EXPECT_FALSE(parse_normalised_challenge("Digest realm=\"r\""));
  EXPECT_FALSE(parse_normalised_challenge("Basic realm=\"r\", nonce=\"n\""));
}

TEST(WarpDigest, AuthIntHashesTheBodyAndNoQopUsesTheOldForm) {
  // This challenge names no algorithm and offers both auth and auth-int. The client then hashes
  // with MD5, sends no algorithm parameter back, and picks auth-int.
  auto c = parse_normalised_challenge(std::string("Digest") + std::string(kRfcChallengeRest));
  ASSERT_TRUE(c);
  const std::string body = R"({"current":16000})";
  auto value = digest_authorization(*c, {"u", "p", "POST", "/evse/external_current", body, "abc"});
  EXPECT_EQ(param(*value, "qop"), "auth-int");
  EXPECT_FALSE(param(*value, "algorithm"));
  const auto* md5 = EVP_md5();
  const auto ha1 = md_hex(md5, "u:http-auth@example.org:p");
  // With auth-int the hash of the body becomes a third part of the second hash, so the response
  // covers the body as well as the method and path. Plain auth stops after the path.
  const auto ha2 = md_hex(md5, "POST:/evse/external_current:" + md_hex(md5, body));
  EXPECT_EQ(param(*value, "response"), md_hex(md5, ha1 + ":" + c->nonce + ":00000001:abc:auth-int:" + ha2));

  // Without a qop the response is only H(H(user:realm:password):nonce:H(method:uri)). The count
  // and client nonce play no part, so neither may appear in the header, although the request still
  // supplies "abc".
  auto old = parse_normalised_challenge(R"(Digest realm="r", nonce="n")");
  ASSERT_TRUE(old);
  auto v2069 = digest_authorization(*old, {"u", "p", "GET", "/info/name", "", "abc"});
  EXPECT_FALSE(param(*v2069, "qop"));
  EXPECT_FALSE(param(*v2069, "nc"));
  EXPECT_FALSE(param(*v2069, "cnonce"));
  EXPECT_EQ(param(*v2069, "response"),
            md_hex(md5, md_hex(md5, "u:r:p") + ":n:" + md_hex(md5, "GET:/info/name")));
}

// ---------------------------------------------------------------------------
// A scripted charger

struct Seen {
  // The fields are owned copies, so a test can inspect them long after the request and its buffers
  // are gone. For the optional ones, nullopt means that the request had no such part, which
  // differs from an empty string.
  std::string method;
  std::string url;
  std::optional<std::string> body;
  std::optional<std::string> authorization;
};

// Plays back a fixed list of messages in order. What happens after the last one decides which end
// of a connection a test exercises: a close by the charger, or a read that is still pending when
// its task is cancelled.
class FakeStream final : public WarpStreamConnection {
 public:
  // With `stays_open`, a stream out of messages waits for the next one until
  // the wait is cancelled, which ends it as a failed read, as a network
  // stream's read does; otherwise it closes.
  FakeStream(std::deque<WarpStreamMessage> messages, bool stays_open)
      : messages_(std::move(messages)), stays_open_(stays_open) {}
  asio::awaitable<WarpStreamMessage> next() override {
    if (messages_.empty()) {
      if (!stays_open_) co_return WarpStreamMessage{WarpStreamMessage::Kind::Closed, {}};
      // A timer set to the largest time point does not fire in practice, so only cancellation ends
      // this wait. It runs on the real clock's timer and does not count as a sleeper of the fake
      // clock.
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      // as_tuple delivers the cancellation as an error value. Without it the wait would throw, and
      // the coroutine would never reach the line that reports a failed read.
      co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return WarpStreamMessage{WarpStreamMessage::Kind::Failed, {}};
    }
    auto m = std::move(messages_.front());
    messages_.pop_front();
    co_return m;
  }

 private:
  std::deque<WarpStreamMessage> messages_;
  bool stays_open_;
};

// Stands in for the network: it records each request and stream attempt, then replies from what
// the test has prepared. Replies in `scripted` are used up first, and `answer` takes over when
// that queue is empty. With neither, a request gets no answer.
class FakeTransport final : public WarpTransport {
 public:
  std::vector<Seen> seen;
  // Answers each request; none means no answer.
  std::function<std::optional<WarpHttpAnswer>(const Seen&)> answer;
  std::deque<std::optional<WarpHttpAnswer>> scripted;  // used first when not empty
  // One entry per connection attempt, added before the outcome is known. Its size is therefore the
  // number of attempts, failed ones included, which is how the back-off test counts them.
  std::vector<std::optional<std::string>> stream_authorizations;
  // Each entry is one connection: either the messages it will deliver or the error with which
  // connecting fails. Each attempt uses up one entry.
  std::deque<AppResult<std::deque<WarpStreamMessage>>> streams;
  bool streams_stay_open = false;
  // Runs after the request is recorded and before its reply is chosen. A test can use it to move
  // the clock or change the revision while a request is under way.
  std::function<void()> before_answer;

  asio::awaitable<std::optional<WarpHttpAnswer>> exchange(const WarpHttpRequest& r, bool read_body) override {
    seen.push_back({std::string(r.method), r.url, r.body ? std::optional(*r.body) : std::nullopt,
                    r.authorization ? std::optional(*r.authorization) : std::nullopt});
    if (before_answer) before_answer();
    std::optional<WarpHttpAnswer> a;
    // A nullopt in the queue is a scripted "no answer" and is consumed like any other entry, so it
    // does not fall through to `answer`.
    if (!scripted.empty()) {
      a = std::move(scripted.front());
      scripted.pop_front();
    } else if (answer) {
      a = answer(seen.back());
    }
    // A caller that asks not to read the body gets none, even if the script has one. Code that
    // needs the body without asking for it thus fails here too.
    if (a && !read_body) a->body.reset();
    co_return a;
  }
  asio::awaitable<AppResult<std::unique_ptr<WarpStreamConnection>>> connect_stream(
      const std::string&, const std::optional<std::string>& authorization) override {
    stream_authorizations.push_back(authorization);
    // Running out of scripted streams counts as a failed connection. A test can therefore prepare
    // one good connection and let every later attempt fail.
    if (streams.empty()) co_return Err(AppError::api("WARP WebSocket connection failed"));
    auto s = std::move(streams.front());
    streams.pop_front();
    if (!s) co_return Err(s.error());
    co_return std::unique_ptr<WarpStreamConnection>(
        std::make_unique<FakeStream>(std::move(*s), streams_stay_open));
  }
};

WarpHttpAnswer ok(std::string body) {
  return {200, std::nullopt, std::move(body)};
}
WarpHttpAnswer status(unsigned s) {
  return {s, std::nullopt, std::string()};
}
WarpHttpAnswer challenge401(std::string header) {
  return {401, std::move(header), std::string()};
}
// The two challenges differ in the nonce and the stale flag. In Digest, stale=true means that the
// nonce was too old and not that the password was wrong, so a retry with the new nonce makes
// sense. The same 401 without the flag is a rejection.
const std::string kChallenge = R"(Digest realm="warp", qop="auth", nonce="n1", algorithm=SHA256)";
const std::string kStale = R"(Digest realm="warp", qop="auth", nonce="n2", stale=true, algorithm=SHA256)";

struct ClientFixture {
  asio::io_context ctx;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  // Must stay below `transport`: members are initialised in the order of declaration, and the
  // client is built from the transport. The address is never contacted, since the fake transport
  // answers.
  WarpClient client{{"http://127.0.0.1:1", "admin", "secret", 3000ms}, transport};

  // No body makes the request a GET, and no permit means that nothing can expire between its
  // attempts.
  AppResult<json> get(std::string_view path) {
    return run_sync(ctx, client.request(path, std::nullopt, std::nullopt));
  }
};

std::string error_text(const AppError& e) {
  return e.to_string();
}

TEST(WarpClient, DigestFlowRaisesTheNonceCountWithoutNewChallenges) {
  ClientFixture f;
  // The replies cover two calls. The first call uses up two of them, the challenge and the
  // accepted retry. The second signs in at once with the stored challenge and needs only one,
  // hence three requests in all.
  f.transport->scripted = {challenge401(kChallenge), ok("[]"), ok("{}")};
  ASSERT_TRUE(f.get("/info/features"));
  ASSERT_TRUE(f.get("/info/name"));
  ASSERT_EQ(f.transport->seen.size(), 3u);
  EXPECT_FALSE(f.transport->seen[0].authorization);
  EXPECT_EQ(param(*f.transport->seen[1].authorization, "nc"), "00000001");
  EXPECT_EQ(param(*f.transport->seen[1].authorization, "uri"), "/info/features");
  EXPECT_EQ(param(*f.transport->seen[1].authorization, "algorithm"), "SHA256");
  EXPECT_EQ(param(*f.transport->seen[2].authorization, "nc"), "00000002");
  EXPECT_EQ(f.transport->seen[2].url, "http://127.0.0.1:1/info/name");
  // Digest sends a hash in place of the password, so the password must not appear in any header.
  for (const auto& s : f.transport->seen) {
    if (s.authorization) {
      EXPECT_EQ(s.authorization->find("secret"), std::string::npos);
    }
  }
}

TEST(WarpClient, AnswersAndTheirErrors) {
  struct Case {
    const char* name;
    // Replies in the order the client will consume them; nullopt is a request that gets no answer.
    // A case that makes two calls lists the replies to both.
    std::deque<std::optional<WarpHttpAnswer>> answers;
    bool post;
    std::string username;
    std::optional<std::string> error;  // none: succeeds
    // The exact number of requests over all calls of the case. It shows the limit of one retry: in
    // "second 401" the retry is itself answered with stale=true, and the client still stops at 2.
    std::size_t requests;
    bool refused = false;  // the error is the charger's refusal (a 4xx)
  } cases[] = {
      {"stale retried once",
       {challenge401(kChallenge), ok("1"), challenge401(kStale), ok("2")},
       false,
       "admin",
       std::nullopt,
       4},
      {"rejected without stale",
       {challenge401(kChallenge), ok("1"), challenge401(kChallenge)},
       false,
       "admin",
       "API error: WARP authentication rejected",
       3,
       true},
      {"second 401",
       {challenge401(kChallenge), challenge401(kStale)},
       false,
       "admin",
       "API error: WARP authentication rejected",
       2,
       true},
      {"no username", {challenge401(kChallenge)}, false, "", "API error: WARP returned HTTP 401", 1, true},
      {"no challenge", {status(401)}, false, "admin", "API error: Missing WARP Digest challenge", 1, true},
      {"bad challenge",
       {challenge401("Digest realm=\"r\", nonce=\"n\", algorithm=sha-256")},
       false,
       "admin",
       "API error: Invalid WARP Digest challenge",
       1,
       true},
      {"control byte",
       {challenge401("Digest realm=\"r\x01\", nonce=\"n\"")},
       false,
       "admin",
       "API error: Missing WARP Digest challenge",
       1,
       true},
      {"redirect", {status(302)}, false, "admin", "API error: WARP returned HTTP 302", 1},
      {"not WARP",
       {status(404)},
       false,
       "admin",
       "API error: WARP returned HTTP 404. Check that the address is a WARP2 Pro or WARP3 Pro charger.",
       1,
       true},
      {"server fault", {status(503)}, false, "admin", "API error: WARP returned HTTP 503", 1},
      {"no answer",
       {std::nullopt},
       false,
       "admin",
       "API error: WARP did not answer or timed out. Check its address.",
       1},
      {"empty GET body", {ok("")}, false, "admin", "API error: Invalid WARP JSON response", 1},
      {"body over the cap",
       {WarpHttpAnswer{200, std::nullopt, std::nullopt}},
       false,
       "admin",
       "API error: Invalid WARP JSON response",
       1},
      {"POST ignores the body", {ok("not json")}, true, "admin", std::nullopt, 1},
  };
  for (auto& c : cases) {
    asio::io_context ctx;
    auto transport = std::make_shared<FakeTransport>();
    transport->scripted = c.answers;
    WarpClient client({"http://127.0.0.1:1", c.username, "secret", 3000ms}, transport);
    auto once = [&] {
      const auto body = c.post ? std::optional<json>(json{{"current", 0}}) : std::nullopt;
      return run_sync(ctx, client.request("/x", body, std::nullopt));
    };
    auto r = once();
    // The case name decides the number of calls. These cases need a first call to store a
    // challenge, so that the second starts out authenticated. "stale retried once" runs 401, 200,
    // then 401 with stale, 200: 4 requests. Renaming such a case changes what it tests.
    if (std::string(c.name).starts_with("stale") || std::string(c.name).starts_with("rejected")) r = once();
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(error_text(r.error()), *c.error) << c.name;
      EXPECT_EQ(refused(r.error()), c.refused) << c.name;
      // Each failure here falls on exactly one side. Besides silence, a redirect, a 503 and
      // unusable JSON count as no answer; only a 4xx is a refusal.
      EXPECT_EQ(no_answer(r.error()), !c.refused) << c.name;
      EXPECT_EQ(error_text(r.error()).find("secret"), std::string::npos);
    } else {
      EXPECT_TRUE(r) << c.name << ": " << error_text(r.error());
    }
    EXPECT_EQ(transport->seen.size(), c.requests) << c.name;
  }
}

// The charger's refusal of the user name and password is kept, so that the
// link can say why it is down, until a request is accepted again.
TEST(WarpClient, ARefusedSignInIsKeptUntilARequestIsAccepted) {
  ClientFixture f;
  EXPECT_FALSE(f.client.credentials_refused());
  // The first 401 asks for a sign-in and the second turns it down. Only the second makes this a
  // refusal of the credentials, because a user name is set.
  f.transport->scripted = {challenge401(kChallenge), challenge401(kChallenge)};
  ASSERT_FALSE(f.get("/a"));
  EXPECT_TRUE(f.client.credentials_refused());
  f.transport->scripted = {std::nullopt};  // no answer says nothing about the password
  ASSERT_FALSE(f.get("/b"));
  EXPECT_TRUE(f.client.credentials_refused());
  // The client must have dropped the refused challenge by now. Had it signed in at once with the
  // old one, this first 401, which has no stale flag, would count as another rejection and the 200
  // would never be reached.
  f.transport->scripted = {challenge401(kChallenge), ok("1")};
  ASSERT_TRUE(f.get("/c"));
  EXPECT_FALSE(f.client.credentials_refused());

  // Without a user name, a charger that asks for one refuses too.
  asio::io_context ctx;
  auto transport = std::make_shared<FakeTransport>();
  transport->scripted = {challenge401(kChallenge)};
  // With an empty user name there is nothing to sign in with, so the first 401 is final and
  // already counts as a refusal.
  WarpClient anonymous({"http://127.0.0.1:1", "", "", 3000ms}, transport);
  ASSERT_FALSE(run_sync(ctx, anonymous.request("/x", std::nullopt, std::nullopt)));
  EXPECT_TRUE(anonymous.credentials_refused());
}

TEST(WarpClient, ForbiddenClearsTheChallengeAndPostCarriesJson) {
  ClientFixture f;
  // Requests 0 and 1 belong to /a, 2 is the forbidden /b and 3 is /c. Request 3 must go out
  // without authorization, which shows that the 403 discarded the challenge that /a had stored.
  f.transport->scripted = {challenge401(kChallenge), ok("1"), status(403), ok("2")};
  ASSERT_TRUE(f.get("/a"));
  auto r = f.get("/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "API error: WARP returned HTTP 403");
  ASSERT_TRUE(f.get("/c"));
  EXPECT_FALSE(f.transport->seen[3].authorization);

  // The empty reply would be an error for a GET. A write succeeds on the status alone.
  f.transport->scripted = {ok("")};
  const json current{{"current", 16000}};
  ASSERT_TRUE(run_sync(f.ctx, f.client.request("/evse/external_current", current, std::nullopt)));
  EXPECT_EQ(f.transport->seen.back().method, "POST");
  EXPECT_EQ(f.transport->seen.back().body, R"({"current":16000})");
}

TEST(WarpClient, PermitExpiringBetweenAttemptsStopsTheSecond) {
  FakeClock clock;
  // The deleter does nothing because the clock lives on the stack. The clock is declared first and
  // so outlives each holder of this pointer within the test.
  auto shared_clock = std::shared_ptr<FakeClock>(&clock, [](FakeClock*) {});
  auto revision = std::make_shared<ports::RevisionCounter>(1);
  ClientFixture f;
  auto permit = ports::PreparedWrite::bind(shared_clock, revision);
  f.transport->scripted = {challenge401(kChallenge), ok("")};
  // The permit was bound at revision 1. The revision changes while the first attempt is under way,
  // so by the time the 401 arrives the permit has expired. The client must check it again before
  // the authenticated retry, or an outdated current would reach the charger.
  f.transport->before_answer = [&] { revision->store(2); };
  const json current{{"current", 0}};
  auto r = run_sync(f.ctx, f.client.request("/evse/external_current", current, permit));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), error_text(ports::PreparedWrite::expired_error()));
  EXPECT_EQ(f.transport->seen.size(), 1u);
}

// ---------------------------------------------------------------------------
// Telemetry state and mapping

struct StateFixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Built from the clock above, so it must stay below it. One fake clock fills both clock
  // parameters, and a single advance moves all the times that the state uses.
  WarpState state{clock, clock, 0};
  // Without a link the state reports no readings at all, so it is raised here for the tests that
  // look at readings.
  StateFixture() { state.link_up = true; }
  void apply(std::string_view topic, json payload) {
    ASSERT_TRUE(state.apply_message(json{{"topic", topic}, {"payload", std::move(payload)}}));
  }
  // The record is shared and guarded by `mu`, so the lock is held while it is mapped. The limit of
  // 15 s is the age at which a reading counts as gone, and expire_stale then removes the groups
  // that have reached it.
  ports::ChargerTelemetry telemetry() {
    std::lock_guard lk(state.mu);
    auto t = state.telemetry(state.record, clock->now_monotonic(), 15s);
    t.expire_stale(clock->now_monotonic());
    return t;
  }
};

TEST(WarpState, StatusFaultsAndSetpoint) {
  struct Case {
    json evse_state;
    // No code means that the status is unknown. An error_state of 5 or an iec61851_state of 4
    // removes the code and raises fault 7, while the DC and contactor faults leave code 1 in
    // place. The value 2.0 is not an integer, so it gives no code, but it raises no fault either.
    std::optional<std::uint32_t> code;
    std::vector<std::uint8_t> faults;
  } cases[] = {
      {{{"iec61851_state", 2}, {"error_state", 0}}, 2u, {}},
      {{{"iec61851_state", 2}, {"error_state", 5}}, std::nullopt, {7}},
      {{{"iec61851_state", 1}, {"error_state", 0}, {"dc_fault_current_state", 5}, {"contactor_error", 6}},
       1u,
       {3, 1}},
      {{{"iec61851_state", 4}, {"error_state", 0}}, std::nullopt, {7}},
      {{{"iec61851_state", 2.0}, {"error_state", 0}}, std::nullopt, {}},
      {{{"iec61851_state", 0}, {"error_state", 0}, {"dc_fault_current_state", 2}}, 0u, {7}},
  };
  for (const auto& c : cases) {
    StateFixture f;
    f.apply("evse/state", c.evse_state);
    auto t = f.telemetry();
    EXPECT_EQ(t.status_code, c.code) << c.evse_state;
    if (c.code) {
      EXPECT_EQ(t.status_raw, fmt::format("{}", *c.code));
    }
    EXPECT_EQ(t.active_faults, c.faults) << c.evse_state;
  }

  StateFixture f;
  f.apply("evse/state", {{"iec61851_state", 2}, {"error_state", 0}, {"allowed_charging_current", 16000}});
  // The allowed current alone is not enough. Both diagnostics stay empty until the external
  // current has arrived too.
  EXPECT_FALSE(f.telemetry().setpoint_diagnostics.requested_current_a);
  EXPECT_FALSE(f.telemetry().setpoint_diagnostics.actual_applied_current_a);
  f.clock->advance(5s);
  f.apply("evse/external_current", {{"current", 16000}});
  auto t = f.telemetry();
  EXPECT_EQ(t.setpoint_diagnostics.requested_current_a, 16.0);
  EXPECT_EQ(t.setpoint_diagnostics.actual_applied_current_a, 16.0);
  // The group lapses with the earlier of the two messages.
  f.clock->advance(10s);
  // The evse/state message is now 5 + 10 = 15 s old and has reached the limit. The external
  // current is only 10 s old, but it does not keep the group alive by itself. The status comes
  // from the older message and lapses with it.
  EXPECT_FALSE(f.telemetry().setpoint_diagnostics.requested_current_a);
  EXPECT_FALSE(f.telemetry().status_code);
}

TEST(WarpState, MeterReadingsLegacyAndValueIds) {
  {
    StateFixture f;
    f.apply("meter/values", {{"power", -0.0}, {"energy_abs", 12.5}});
    // Five values are three voltages and two of the three currents. The voltages are complete and
    // usable, but the current group is not, so the per-phase readings stay incomplete.
    f.apply("meter/all_values", json::array({230, 231, 232, 6, 7}));
    auto t = f.telemetry();
    EXPECT_TRUE(t.is_fresh(TelemetryGroup::Powers, f.clock->now_monotonic()));
    EXPECT_EQ(t.power_w, 0.0);
    EXPECT_EQ(t.energy_kwh, 12.5);
    EXPECT_TRUE(t.is_fresh(TelemetryGroup::Voltages, f.clock->now_monotonic()));
    EXPECT_FALSE(t.is_fresh(TelemetryGroup::Currents, f.clock->now_monotonic()));
    EXPECT_FALSE(t.per_phase_complete);
    // Negative zero passed as zero above, but a truly negative power is refused. It also ends the
    // earlier reading: the group is no longer fresh, although no time has passed.
    f.apply("meter/values", {{"power", -1.0}});
    EXPECT_FALSE(f.telemetry().is_fresh(TelemetryGroup::Powers, f.clock->now_monotonic()));
  }
  struct Case {
    // Ids and values are matched by position. The second row has 13 twice and lacks 17, so the
    // currents are incomplete while the power still counts. The third row has seven ids for eight
    // values, so no position can be relied on and neither group is used.
    json ids;
    json values;
    bool currents;
    bool power;
  } cases[] = {
      {{74, 209, 1, 2, 3, 13, 17, 21}, {4000, 9, 230, 230, 230, 6, 6, 6}, true, true},
      {{74, 209, 1, 2, 3, 13, 13, 21}, {4000, 9, 230, 230, 230, 6, 6, 6}, false, true},
      {{74, 209, 1, 2, 3, 13, 17}, {4000, 9, 230, 230, 230, 6, 6, 6}, false, false},
      {json::array(), json::array(), false, false},
  };
  for (const auto& c : cases) {
    StateFixture f;
    {
      std::lock_guard lk(f.state.mu);
      f.state.record.uses_meters_api = true;
    }
    f.apply("meters/0/value_ids", c.ids);
    f.apply("meters/0/values", c.values);
    // The state was created for meter 0. Values from meter 1 must not replace its readings, or
    // this list of three would no longer match the ids stored for meter 0.
    f.apply("meters/1/values", json::array({1, 2, 3}));
    auto t = f.telemetry();
    EXPECT_EQ(t.is_fresh(TelemetryGroup::Currents, f.clock->now_monotonic()), c.currents) << c.ids;
    EXPECT_EQ(t.is_fresh(TelemetryGroup::Powers, f.clock->now_monotonic()), c.power) << c.ids;
    if (c.currents) {
      EXPECT_TRUE(t.per_phase_complete);
    }
  }
}

TEST(WarpState, ExpiryLinkAndFlags) {
  StateFixture f;
  f.apply("evse/state", {{"iec61851_state", 1}, {"error_state", 0}});
  f.apply("evse/user_enabled", {{"enabled", true}});
  f.apply("evse/user_current", {{"current", 0}});
  EXPECT_TRUE(f.telemetry().awaiting_rfid);
  // No time has passed since the status arrived, so only the lost link can account for its absence
  // here.
  f.state.link_up = false;
  EXPECT_FALSE(f.telemetry().status_code);
  f.state.link_up = true;
  f.clock->advance(15s);  // exactly stale_after: gone
  EXPECT_FALSE(f.telemetry().status_code);

  f.apply("evse/phase_auto_switch", {{"enabled", false}});
  EXPECT_FALSE(f.state.phase_auto_switch_off);  // a WARP2 does not watch it
  // The flag affects messages as they arrive and does not look back at earlier ones. That is why
  // the same message has to be applied a second time.
  f.state.checks_phase_auto_switch = true;
  f.apply("evse/phase_auto_switch", {{"enabled", false}});
  EXPECT_TRUE(f.state.phase_auto_switch_off);
  f.apply("evse/external_enabled", {{"enabled", true}});
  EXPECT_TRUE(f.state.external_control);

  EXPECT_EQ(f.state.apply_message(json{{"payload", 1}}).error().to_string(),
            "API error: WARP telemetry topic missing");
  EXPECT_EQ(f.state.apply_message(json{{"topic", "evse/state"}}).error().to_string(),
            "API error: WARP telemetry payload missing");
}

// ---------------------------------------------------------------------------
// Frames, discovery and the telemetry task

TEST(WarpStream, Frames) {
  struct Case {
    std::string_view text;
    bool ok;
    // Whether the evse/state message in the text took effect. In the last two rows its object is
    // valid by itself but the frame as a whole is not, and nothing may be applied: a frame is
    // parsed to its end before the state changes.
    bool status_applied;
  } cases[] = {
      {R"({"topic":"evse/external_enabled","payload":{"enabled":true}})"
       "\n"
       R"({"topic":"evse/state","payload":{"iec61851_state":2,"error_state":0}})",
       true, true},
      {R"([{"topic":"evse/external_enabled","payload":{}},{"topic":"evse/state","payload":{"iec61851_state":2,"error_state":0}}])",
       true, true},
      {" \r\n\t ", false, false},
      {R"({"topic":"evse/state","payload":{"iec61851_state":2,"error_state":0}},{"topic":"x","payload":1})",
       false, false},
      {R"({"topic":"evse/state","payload":{"iec61851_state":2,"error_state":0}} {"topic":"x")", false, false},
  };
  for (const auto& c : cases) {
    StateFixture f;
    auto r = apply_warp_frame(f.state, c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().to_string(), "API error: Invalid WARP telemetry JSON");
    }
    EXPECT_EQ(f.telemetry().status_code.has_value(), c.status_applied) << c.text;
  }
}

// The scheme is matched without regard to case, and the host, IPv6 brackets and port are carried
// over. An https address is refused and not turned into an unencrypted URL.
TEST(WarpStream, WebSocketUrl) {
  EXPECT_EQ(*warp_websocket_url("http://10.0.0.5"), "ws://10.0.0.5/ws");
  EXPECT_EQ(*warp_websocket_url("HTTP://[::1]:8080"), "ws://[::1]:8080/ws");
  EXPECT_FALSE(warp_websocket_url("https://warp"));
}

struct Discovery {
  json features;
  json name;
  // Must be set for any case in which discovery asks for the phase switch, because the answer
  // below dereferences it. A WARP2 case leaves it empty, which is sound only as long as discovery
  // does not ask a WARP2.
  std::optional<json> phase_auto_switch;
  // With the "meters" feature an index such as 3 is accepted. The older "meter" feature works only
  // with index 0: the last two rows are otherwise alike, and index 1 fails.
  std::uint8_t meter_index;
  std::optional<std::string> error;
};

TEST(WarpStream, DiscoveryTable) {
  const json pro2 = {{"type", "warp2"}, {"display_type", "WARP2 Charger Pro"}, {"uid", "X1"}};
  const json pro3 = {{"type", "warp3"}, {"display_type", "WARP3 Charger Pro"}, {"uid", "X2"}};
  Discovery cases[] = {
      {{"meters", "evse"}, pro2, std::nullopt, 3, std::nullopt},
      {{"meters"},
       {{"type", "warp2"}, {"display_type", "WARP2 Charger Smart"}},
       std::nullopt,
       0,
       "API error: This integration supports WARP2 Pro and WARP3 Pro"},
      {{"meters"},
       pro3,
       json{{"enabled", true}},
       0,
       "API error: Disable WARP automatic phase switching before enabling Corvane control"},
      {{"meters"}, pro3, json{{"enabled", false}}, 0, std::nullopt},
      {{"meter", "meter_all_values"},
       pro2,
       std::nullopt,
       1,
       "API error: WARP must expose a meter with phase currents"},
      {{"meter", "meter_all_values"}, pro2, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    auto clock = std::make_shared<FakeClock>();
    WarpState state(clock, clock, c.meter_index);
    auto transport = std::make_shared<FakeTransport>();
    // Replies depend on the end of the URL and not on order, so discovery may change the order of
    // its requests. Any other address, such as the external control switch, is reported as
    // enabled.
    transport->answer = [&](const Seen& s) -> std::optional<WarpHttpAnswer> {
      if (s.url.ends_with("/info/features")) return ok(c.features.dump());
      if (s.url.ends_with("/info/name")) return ok(c.name.dump());
      if (s.url.ends_with("/evse/phase_auto_switch")) return ok(c.phase_auto_switch->dump());
      return ok(R"({"enabled":true})");
    };
    WarpClient client({"http://127.0.0.1:1", "", "", 3000ms}, transport);
    auto r = run_sync(ctx, discover_warp(client, state));
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), *c.error);
      // The charger answers that external control is enabled, yet a failed discovery must not
      // leave the state saying so, because writes rely on that flag.
      EXPECT_FALSE(state.external_control);
    } else {
      ASSERT_TRUE(r) << c.name << r.error().to_string();
      EXPECT_TRUE(state.external_control);
      // This holds for a WARP2 as well, whose phase switch is never read. Otherwise the check
      // before each write would block it for good.
      EXPECT_TRUE(state.phase_auto_switch_off);
      EXPECT_EQ(state.checks_phase_auto_switch.load(), c.name["type"] == "warp3");
      EXPECT_EQ(state.identity().model, c.name["display_type"].get<std::string>());
      EXPECT_EQ(state.identity().serial, c.name["uid"].get<std::string>());
      EXPECT_FALSE(state.identity().firmware);
    }
  }
}

// Runs the context until `done` holds or nothing is left to run.
void run_until(asio::io_context& ctx, const std::function<bool()>& done) {
  // The bound keeps a broken condition from hanging the test.
  for (int i = 0; i < 10000 && !done(); ++i) {
    // A context that has run out of work counts as stopped, and poll() would then do nothing until
    // it is restarted.
    ctx.restart();
    // No handler was ready, so the remaining work waits on something outside, usually the fake
    // clock. Polling further would only spin; the caller has to advance the clock.
    if (ctx.poll() == 0 && !done()) break;
  }
}

TEST(WarpStream, BackoffAfterAnEstablishedConnectionAndRefresh) {
  asio::io_context ctx;
  auto clock = std::make_shared<FakeClock>();
  auto state = std::make_shared<WarpState>(clock, clock, 0);
  auto transport = std::make_shared<FakeTransport>();
  transport->answer = [](const Seen&) -> std::optional<WarpHttpAnswer> { return ok(R"({"enabled":true})"); };
  // One connection that delivers a message and closes; then failures.
  transport->streams.push_back(std::deque<WarpStreamMessage>{
      {WarpStreamMessage::Kind::Text,
       R"({"topic":"evse/state","payload":{"iec61851_state":1,"error_state":0}})"}});
  auto client =
      std::make_shared<WarpClient>(WarpClientSettings{"http://127.0.0.1:1", "", "", 3000ms}, transport);
  auto task = runtime::spawn(asio::make_strand(ctx), run_warp_telemetry(client, state, true));
  // One sleeper on the fake clock means that the connection has ended and the task is in its
  // back-off. Only from this point on does advancing the clock have a defined effect.
  run_until(ctx, [&] { return clock->sleepers() == 1; });
  ASSERT_EQ(transport->stream_authorizations.size(), 1u);
  EXPECT_FALSE(state->link_up);
  {
    std::lock_guard lk(state->mu);
    EXPECT_FALSE(state->record.evse_state);  // readings reset at the end
  }
  // Waits of 1, 2 and 4 s before the next three attempts.
  for (auto [wait, attempts] : {std::pair{1s, 2u}, {2s, 3u}, {4s, 4u}}) {
    // Stopping 1 ms short shows that the wait is not shorter than stated, and the last millisecond
    // that it is not longer. For the 2 s row the count is still 2 after 1999 ms and becomes 3 at
    // 2000 ms.
    clock->advance(wait - 1ms);
    run_until(ctx, [] { return false; });
    EXPECT_EQ(transport->stream_authorizations.size(), attempts - 1) << wait.count();
    clock->advance(1ms);
    // Waiting for the attempt alone is not enough. The task must also be asleep again, or the next
    // advance would come before the new wait had begun and would not count towards it.
    run_until(ctx, [&, n = attempts] {
      return transport->stream_authorizations.size() == n && clock->sleepers() == 1;
    });
    EXPECT_EQ(transport->stream_authorizations.size(), attempts) << wait.count();
  }
  // The control state is read again over HTTP after each end.
  std::size_t refreshes = 0;
  for (const auto& s : transport->seen) refreshes += s.url.ends_with("/evse/external_enabled") ? 1 : 0;
  // Four attempts give three refreshes, because the first attempt has none before it.
  EXPECT_EQ(refreshes, 3u);
  // The abort only requests the end. The context must run on until the task has finished, so that
  // its coroutine unwinds while the context still exists.
  task.abort();
  run_until(ctx, [&] { return task.is_finished(); });
}

// The adapter lets go of its stream (a rebuild for the same charger, a
// charger let go) while the stream waits for a message: the read ends as
// failed, and the task ends without a warning about it.
TEST(WarpStream, AStreamItsAdapterLetsGoOfEndsQuietly) {
  corvane::testing::LogRecorder logs;
  asio::io_context ctx;
  auto clock = std::make_shared<FakeClock>();
  auto state = std::make_shared<WarpState>(clock, clock, 0);
  auto transport = std::make_shared<FakeTransport>();
  transport->answer = [](const Seen&) -> std::optional<WarpHttpAnswer> { return ok(R"({"enabled":true})"); };
  transport->streams_stay_open = true;
  // An empty list on a stream that stays open: the connection succeeds, and the task then waits in
  // its first read. The link is up without a single message.
  transport->streams.push_back(std::deque<WarpStreamMessage>{});
  auto client =
      std::make_shared<WarpClient>(WarpClientSettings{"http://127.0.0.1:1", "", "", 3000ms}, transport);
  auto task = runtime::spawn(asio::make_strand(ctx), run_warp_telemetry(client, state, true));
  run_until(ctx, [&] { return state->link_up.load(); });
  ASSERT_TRUE(state->link_up);
  task.abort();
  run_until(ctx, [&] { return task.is_finished(); });
  EXPECT_TRUE(task.is_finished());
  // The read does end as failed here, exactly as it would on a broken network. The missing warning
  // shows that the task tells its own cancellation from a real loss.
  EXPECT_EQ(logs.count({"WARP telemetry unavailable"}), 0u);
}

TEST(WarpStream, BinaryFrameEndsTheConnection) {
  asio::io_context ctx;
  auto clock = std::make_shared<FakeClock>();
  auto state = std::make_shared<WarpState>(clock, clock, 0);
  auto transport = std::make_shared<FakeTransport>();
  transport->answer = [](const Seen&) -> std::optional<WarpHttpAnswer> { return ok("{}"); };
  transport->streams.push_back(std::deque<WarpStreamMessage>{{WarpStreamMessage::Kind::Binary, "x"}});
  auto client =
      std::make_shared<WarpClient>(WarpClientSettings{"http://127.0.0.1:1", "", "", 3000ms}, transport);
  auto task = runtime::spawn(asio::make_strand(ctx), run_warp_telemetry(client, state, true));
  // Reaching the back-off shows that the binary frame ended the connection. The fake stream had
  // only that one message.
  run_until(ctx, [&] { return clock->sleepers() == 1; });
  EXPECT_FALSE(state->link_up);
  EXPECT_FALSE(state->external_control);
  task.abort();
  run_until(ctx, [&] { return task.is_finished(); });
}

// ---------------------------------------------------------------------------
// The adapter

TEST(WarpAdapter, Milliamperes) {
  // The rows fix the results where a float cannot hold the decimal exactly. 6.1f is stored
  // slightly below 6.1 and must still give 6100, while 8.001f gives 8000 and 8.03f gives 8029.
  // Rounding to the nearest milliampere would change the last two to 8001 and 8030.
  struct Case {
    float amps;
    std::uint16_t ma;
  } cases[] = {{6.1f, 6100},   {13.7f, 13700}, {16.0005f, 16000}, {7.999f, 7999},
               {32.0f, 32000}, {8.001f, 8000}, {8.03f, 8029},     {0.0f, 0}};
  for (const auto& c : cases) EXPECT_EQ(warp_milliamperes(c.amps), c.ma) << c.amps;
}

struct AdapterFixture {
  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<WarpCharger> charger;
  std::shared_ptr<ports::RevisionCounter> revision = std::make_shared<ports::RevisionCounter>(1);

  AdapterFixture() {
    config::integration::WarpHttp w;
    // The trailing slash is deliberate: the posts below go to ":8080/evse/...", so the adapter has
    // to drop it before adding a path.
    w.url = "http://127.0.0.1:8080/";
    transport->answer = [](const Seen&) -> std::optional<WarpHttpAnswer> { return ok("{}"); };
    charger = WarpCharger::create(config::ChargerIntegration(w), clock, clock, {}, transport).value();
  }
  // Each call binds a new permit to the revision of that moment. Permits taken before a change of
  // revision expire, and later ones are valid.
  ports::PreparedWrite permit() { return ports::PreparedWrite::bind(clock, revision); }
  // Puts into the state directly what discovery and the stream would supply: the link, both
  // control flags, a status and complete meter readings. They carry the fake clock's current time,
  // so advancing it by 15 s makes them stale again.
  void fresh_readings() {
    auto& s = charger->state();
    s.link_up = true;
    s.external_control = true;
    s.phase_auto_switch_off = true;
    ASSERT_TRUE(s.apply_message(
        json{{"topic", "evse/state"}, {"payload", {{"iec61851_state", 1}, {"error_state", 0}}}}));
    ASSERT_TRUE(s.apply_message(json{{"topic", "meter/values"}, {"payload", {{"power", 0}}}}));
    ASSERT_TRUE(s.apply_message(json{{"topic", "meter/all_values"}, {"payload", {230, 230, 230, 0, 0, 0}}}));
  }
  // Keeps only the writes, in order. The body is dereferenced without a check, which relies on the
  // client making a request a POST only when it has a body.
  std::vector<std::string> posts() const {
    std::vector<std::string> out;
    for (const auto& s : transport->seen) {
      if (s.method == "POST") out.push_back(s.url + " " + *s.body);
    }
    return out;
  }
};

TEST(WarpAdapter, ResumeWritesTwiceThenOnce) {
  AdapterFixture f;
  f.fresh_readings();
  // A resume from standstill sends the same current twice. The next call finds charging already
  // enabled and sends the new value once. The last call disables, so its 10 A is ignored and 0 is
  // sent: four posts from three commands.
  ASSERT_TRUE(run_sync(f.ctx, f.charger->set_enabled_with_current(true, f.permit(), 16.0f)));
  ASSERT_TRUE(run_sync(f.ctx, f.charger->set_enabled_with_current(true, f.permit(), 10.0f)));
  ASSERT_TRUE(run_sync(f.ctx, f.charger->set_enabled_with_current(false, f.permit(), 10.0f)));
  const std::string url = "http://127.0.0.1:8080/evse/external_current ";
  EXPECT_EQ(f.posts(), (std::vector<std::string>{url + R"({"current":16000})", url + R"({"current":16000})",
                                                 url + R"({"current":10000})", url + R"({"current":0})"}));
  EXPECT_EQ(f.charger->last_command()->state, ports::ChargerCommandState::Accepted);
}

TEST(WarpAdapter, WriteChecksInOrder) {
  {
    AdapterFixture f;  // 0 A needs no readings
    ASSERT_TRUE(run_sync(f.ctx, f.charger->set_current(f.permit(), 0.0f)));
    EXPECT_EQ(f.posts().size(), 1u);
    // Values just outside the range on both sides, and NaN, for which every ordinary comparison is
    // false, so a check written as "too low or too high" would let it through.
    for (float bad : {5.9f, std::numeric_limits<float>::quiet_NaN(), 32.5f}) {
      auto r = run_sync(f.ctx, f.charger->set_current(f.permit(), bad));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "Validation error: current - Current must be zero or 6–32 A");
      EXPECT_TRUE(refused(r.error()));
    }
    // A value out of range is turned away before it is recorded, so the last command is still the
    // accepted 0 A. A valid value that fails a later check is recorded as Failed, as the next call
    // shows.
    EXPECT_EQ(f.charger->last_command()->command.amps, 0.0f);
    auto r = run_sync(f.ctx, f.charger->set_current(f.permit(), 10.0f));
    ASSERT_FALSE(r);
    EXPECT_EQ(f.charger->last_command()->state, ports::ChargerCommandState::Failed);
    EXPECT_EQ(f.charger->last_command()->error,
              "API error: Enable WARP external control and read fresh telemetry first");
    EXPECT_TRUE(refused(r.error()));
    // Clearing one obstacle at a time reveals the next check, which fixes their order: external
    // control, then phase switching, then the readings.
    f.charger->state().external_control = true;
    r = run_sync(f.ctx, f.charger->set_current(f.permit(), 10.0f));
    EXPECT_EQ(r.error().to_string(),
              "API error: Disable WARP automatic phase switching before enabling Corvane control");
    EXPECT_TRUE(refused(r.error()));
    f.charger->state().phase_auto_switch_off = true;
    r = run_sync(f.ctx, f.charger->set_current(f.permit(), 10.0f));
    EXPECT_EQ(r.error().to_string(), "API error: WARP telemetry is incomplete");
    // Missing readings count as no answer and not as a refusal, unlike the two settings checked
    // before them.
    EXPECT_TRUE(no_answer(r.error()));
    EXPECT_EQ(f.posts().size(), 1u);
  }
  {
    AdapterFixture f;
    f.fresh_readings();
    ASSERT_TRUE(run_sync(f.ctx, f.charger->set_current(f.permit(), 8.001f)));
    // The command records the current that was really sent. Keeping 8.001 would leave it different
    // from the 8000 mA that the charger is going to report back.
    EXPECT_EQ(f.charger->last_command()->command.amps, 8.0f);
    EXPECT_EQ(f.posts().back(), R"(http://127.0.0.1:8080/evse/external_current {"current":8000})");
  }
  {
    // The status reading lapses between the two writes of a resume.
    AdapterFixture f;
    f.fresh_readings();
    // The readings are 14 s old, 1 s short of the limit, so the first write passes. While it is
    // under way the clock moves on by 2 s to 16 s, and the second write must be stopped although
    // the permit's revision has not changed.
    f.clock->advance(14s);
    f.transport->before_answer = [&] { f.clock->advance(2s); };
    auto r = run_sync(f.ctx, f.charger->set_enabled_with_current(true, f.permit(), 16.0f));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), ports::PreparedWrite::expired_error().to_string());
    EXPECT_EQ(f.posts().size(), 1u);
  }
}

// Letting go of the charger opens the external slot to 32 A after a stop,
// whatever the telemetry, and a failed post is the result.
TEST(WarpAdapter, HandingBackOpensTheExternalSlot) {
  AdapterFixture f;
  ASSERT_TRUE(run_sync(f.ctx, f.charger->set_enabled_with_current(false, f.permit(), 0.0f)));
  const auto stopped = f.charger->last_command();
  // This expires any permit bound earlier. Handing back takes no permit and must still go through,
  // since the charger would otherwise stay held at 0 A.
  f.revision->store(2);
  ASSERT_TRUE(run_sync(f.ctx, f.charger->hand_back_control()));
  const std::string url = "http://127.0.0.1:8080/evse/external_current ";
  EXPECT_EQ(f.posts(), (std::vector<std::string>{url + R"({"current":0})", url + R"({"current":32000})"}));
  // The hand-back is not recorded as a command: the last one is still the stop.
  EXPECT_EQ(f.charger->last_command(), stopped);

  f.transport->answer = [](const Seen&) -> std::optional<WarpHttpAnswer> { return status(500); };
  EXPECT_FALSE(run_sync(f.ctx, f.charger->hand_back_control()));
}

TEST(WarpAdapter, ConfirmationCapabilitiesAndPhases) {
  AdapterFixture f;
  f.fresh_readings();
  EXPECT_EQ(f.charger->capabilities().current_limit, ports::CapabilitySupport::Supported);
  ASSERT_TRUE(run_sync(f.ctx, f.charger->set_current(f.permit(), 16.0f)));
  auto& s = f.charger->state();
  // The write was only accepted so far. These two messages report 16000 both as the allowed
  // current and in the external slot, which is what the command needs to count as confirmed when
  // the telemetry is next read.
  ASSERT_TRUE(s.apply_message(
      json{{"topic", "evse/state"},
           {"payload", {{"iec61851_state", 2}, {"error_state", 0}, {"allowed_charging_current", 16000}}}}));
  ASSERT_TRUE(s.apply_message(json{{"topic", "evse/external_current"}, {"payload", {{"current", 16000}}}}));
  // The first read would start the task; the task needs the transport, so
  // mark the first read as done by starting with a stored reading.
  auto t = run_sync(f.ctx, f.charger->read_telemetry());
  EXPECT_EQ(t.setpoint_diagnostics.requested_current_a, 16.0);
  EXPECT_EQ(f.charger->last_command()->state, ports::ChargerCommandState::Confirmed);
  // Phase switching is turned down before anything is sent. The report therefore says that the
  // write was rejected, and not merely that it did not succeed.
  auto report = run_sync(f.ctx, f.charger->set_phases(1, f.permit()));
  EXPECT_EQ(report.write_error, "WARP phase switching is not qualified");
  EXPECT_TRUE(report.write_rejected);
  EXPECT_FALSE(report.write_succeeded);
  // The charger goes first, so that it lets go of its stream task. Draining the context then lets
  // that task finish while the context still exists.
  f.charger.reset();
  testing::drain(f.ctx);
}

}  // namespace
}  // namespace corvane::charger_adapters::warp
