#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fixture.hpp"
#include "web/auth/credentials.hpp"

namespace corvane::web::auth {
namespace {

using std::chrono::seconds;
using testing::AuthFixture;

constexpr std::uint64_t kNow = 1714564800;  // the fake clock's start

class AuthStateTest : public ::testing::Test, public AuthFixture {
 protected:
  std::map<std::string, std::uint64_t> sessions() {
    return run([this]() -> boost::asio::awaitable<std::map<std::string, std::uint64_t>> {
      auto st = co_await auth->state.lock();
      co_return st->sessions;
    }());
  }
  VerifyOutcome verify(std::string ip, std::string user, std::string pw,
                       std::optional<std::string> digest = std::nullopt) {
    return run(auth->verify_credentials(boost::asio::ip::make_address(ip), std::move(user), std::move(pw),
                                        std::move(digest)));
  }

 public:
  std::vector<std::shared_ptr<StreamHold>> holds;
};

TEST_F(AuthStateTest, SessionFileLoading) {
  const auto past = std::to_string(kNow - 1);
  const auto now = std::to_string(kNow);
  const auto future = std::to_string(kNow + 60);
  struct Case {
    std::string text;
    std::size_t live;
  };
  const Case cases[] = {
      {R"({"a":)" + past + R"(,"b":)" + future + "}", 1},
      {R"({"a":)" + now + "}", 0},  // an expiry of the current second is over
      {" \n{\"a\":" + future + "}\n", 1},
      {R"({"a":)" + past + R"(,"a":)" + future + "}", 1},  // the last of a repeated member
      {"[]", 0},
      {R"({"a":-1,"b":)" + future + "}", 0},
      {R"({"a":1.5,"b":)" + future + "}", 0},
      {R"({"a":"1","b":)" + future + "}", 0},
      {R"({"a":18446744073709551616})", 0},
      {R"({"b":)" + future + "} x", 0},
      {"\xff", 0},
  };
  for (const auto& c : cases) {
    auto file = dir.write("config.sessions.json", c.text);
    chmod(file.c_str(), 0644);
    load();
    EXPECT_EQ(sessions().size(), c.live) << c.text;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  std::filesystem::remove(dir / "config.sessions.json");
  load();
  EXPECT_TRUE(sessions().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "sessions.json"));  // the charging history is not touched
}

TEST_F(AuthStateTest, SessionsAreStoredAsDigestsAndSurviveReload) {
  load();
  auto token = run(auth->issue_session(86400));
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(token->size(), 43u);
  const auto file = testing::TempDir::read(dir / "config.sessions.json");
  EXPECT_EQ(file.find(*token), std::string::npos) << "the token itself must not be stored";
  EXPECT_EQ(file, R"({")" + sha256_hex(*token) + R"(":)" + std::to_string(kNow + 86400) + "}");

  load();  // a restart
  EXPECT_TRUE(run(auth->validate_session(*token)));
  EXPECT_FALSE(run(auth->validate_session("other")));
  EXPECT_FALSE(run(auth->validate_session(sha256_hex(*token))));  // the digest is no token

  clock->advance(seconds(86400));
  EXPECT_FALSE(run(auth->validate_session(*token)));  // expiry == now
}

TEST_F(AuthStateTest, EndSessionRemovesAndRewrites) {
  load();
  auto a = run(auth->issue_session(100));
  auto b = run(auth->issue_session(100));
  ASSERT_TRUE(a && b);
  run(auth->end_session(*a));
  EXPECT_FALSE(run(auth->validate_session(*a)));
  EXPECT_TRUE(run(auth->validate_session(*b)));
  load();
  EXPECT_EQ(sessions().size(), 1u);
}

// Two sign-ins with one browser's cookie, however they overlap, leave one
// session of that browser live: the cookie stands for the session that the
// first of them began once that ended its own, and the second ends that
// one; so does a third. Once a sign-out ended the one that lives, no cookie
// of that line stands for anything: a sign-in with any of them ends no
// one's. Another browser's session goes on throughout.
TEST_F(AuthStateTest, SignInsWithOneCookieLeaveOneSessionOfItLive) {
  load();
  auto cookie = run(auth->issue_session(100));
  auto other = run(auth->issue_session(100));
  ASSERT_TRUE(cookie && other);
  // Both wait for the state lock while the first writes the session file.
  std::optional<AppResult<std::string>> first, second;
  auto sign_in = [&](std::optional<AppResult<std::string>>& out) -> boost::asio::awaitable<void> {
    std::optional<std::string> replacing = *cookie;
    out = co_await auth->issue_session(100, std::move(replacing));
  };
  auto again = [&](const std::string& with) {
    std::optional<std::string> replacing = with;
    return run(auth->issue_session(100, std::move(replacing)));
  };
  boost::asio::co_spawn(io, sign_in(first), boost::asio::detached);
  boost::asio::co_spawn(io, sign_in(second), boost::asio::detached);
  ASSERT_TRUE(testing::run_until(
      io, [&] { return first && second; }, seconds(60)));
  ASSERT_TRUE(*first && *second);
  EXPECT_FALSE(run(auth->validate_session(*cookie)));
  EXPECT_NE(run(auth->validate_session(**first)), run(auth->validate_session(**second)));
  EXPECT_EQ(sessions().size(), 2u);

  auto third = again(*cookie);
  ASSERT_TRUE(third);
  EXPECT_FALSE(run(auth->validate_session(**first)) || run(auth->validate_session(**second)));
  EXPECT_EQ(auth->ended_reason(**first), SignInEnd::Replaced);
  EXPECT_EQ(auth->ended_reason(**second), SignInEnd::Replaced);
  EXPECT_EQ(sessions().size(), 2u);

  run(auth->end_session(*third));
  EXPECT_EQ(auth->ended_reason(*third), SignInEnd::Logout);
  for (const std::string& with : {*cookie, **first, **second, *third}) {
    auto after = again(with);
    ASSERT_TRUE(after);
    EXPECT_TRUE(run(auth->validate_session(*other)));
    EXPECT_EQ(sessions().size(), 2u);
    run(auth->end_session(*after));
  }
  load();  // as written to the file
  EXPECT_EQ(sessions().size(), 1u);
}

// At most 100 sessions live at once; a new one ends the one closest to its
// expiry (of those, the oldest) instead of being refused, and expired ones
// go first.
TEST_F(AuthStateTest, HundredLiveSessionsAtMost) {
  load();
  auto short_one = run(auth->issue_session(10));
  ASSERT_TRUE(short_one);
  std::vector<std::string> day;
  for (int i = 0; i < 98; ++i) day.push_back(*run(auth->issue_session(86400)));  // in one second
  auto remembered = run(auth->issue_session(2592000));                           // issued last, lives longest
  ASSERT_TRUE(remembered);
  clock->advance(seconds(10));  // the short one expires and makes room
  auto first = run(auth->issue_session(86400));
  ASSERT_TRUE(first);
  EXPECT_EQ(sessions().size(), kMaxLiveSessions);

  auto next = run(auth->issue_session(86400));
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(sessions().size(), kMaxLiveSessions);
  EXPECT_FALSE(run(auth->validate_session(day.front()))) << "the oldest of the day's sessions ended";
  for (auto it = day.begin() + 1; it != day.end(); ++it) EXPECT_TRUE(run(auth->validate_session(*it)));
  EXPECT_TRUE(run(auth->validate_session(*remembered))) << "a remembered browser outlives them";
  EXPECT_TRUE(run(auth->validate_session(*first)));
  EXPECT_TRUE(run(auth->validate_session(*next)));
  load();  // as written to the file
  EXPECT_EQ(sessions().size(), kMaxLiveSessions);
  EXPECT_FALSE(run(auth->validate_session(day.front())));
  EXPECT_TRUE(run(auth->validate_session(*next)));
}

TEST_F(AuthStateTest, RefreshKeepsSessionsOnlyForAnUnchangedCredential) {
  load();
  auto token = run(auth->issue_session(1000));
  ASSERT_TRUE(token);
  const auto hash_before = run([this]() -> boost::asio::awaitable<std::optional<std::string>> {
    auto st = co_await auth->state.lock();
    co_return st->password_hash;
  }());

  ASSERT_TRUE(run(auth->refresh_credentials(web_config())));
  EXPECT_TRUE(run(auth->validate_session(*token)));
  const auto hash_after = run([this]() -> boost::asio::awaitable<std::optional<std::string>> {
    auto st = co_await auth->state.lock();
    co_return st->password_hash;
  }());
  EXPECT_NE(hash_before, hash_after) << "a fresh salt each time";

  for (const auto& changed :
       {web_config("admin", "other"), web_config("root", "secret"), web_config("admin", "secret", false)}) {
    ASSERT_TRUE(run(auth->issue_session(1000)));
    ASSERT_TRUE(run(auth->refresh_credentials(changed)));
    EXPECT_TRUE(sessions().empty());
    EXPECT_EQ(testing::TempDir::read(dir / "config.sessions.json"), "{}");
    ASSERT_TRUE(run(auth->refresh_credentials(web_config())));
  }
}

// Every event stream stands on what let it in (its session, its Basic
// credentials) and ends when that ends, saying why; a refused cookie is
// told the same afterwards.
TEST_F(AuthStateTest, StreamsEndWithTheSignInTheyStandOn) {
  const std::string basic_value = "Basic YWRtaW46c2VjcmV0";
  struct Case {
    const char* what;
    std::function<void(AuthStateTest&, const std::string& mine)> act;
    std::optional<SignInEnd> mine;   // a stream of the session `mine` (and its cookie afterwards)
    std::optional<SignInEnd> other;  // a stream of another session
    std::optional<SignInEnd> basic;  // a stream opened with Basic credentials
  };
  const auto password_changed = SignInEnd::PasswordChanged;
  const Case cases[] = {
      {"sign-out", [](auto& t, const auto& mine) { t.run(t.auth->end_session(mine)); }, SignInEnd::Logout,
       std::nullopt, std::nullopt},
      {"sign-out of an unknown session", [](auto& t, const auto&) { t.run(t.auth->end_session("nope")); },
       std::nullopt, std::nullopt, std::nullopt},
      {"a save that keeps the credential",
       [](auto& t, const auto&) { ASSERT_TRUE(t.run(t.auth->refresh_credentials(web_config()))); },
       std::nullopt, std::nullopt, std::nullopt},
      {"a new password",
       [](auto& t, const auto&) {
         ASSERT_TRUE(t.run(t.auth->refresh_credentials(web_config("admin", "new"))));
       },
       password_changed, password_changed, password_changed},
      {"a new user name",
       [](auto& t, const auto&) { ASSERT_TRUE(t.run(t.auth->refresh_credentials(web_config("root")))); },
       password_changed, password_changed, password_changed},
      {"signing in switched off: nothing needs it any more",
       [](auto& t, const auto&) {
         ASSERT_TRUE(t.run(t.auth->refresh_credentials(web_config("admin", "secret", false))));
         t.clock->advance(seconds(200));  // past the session's expiry, which no longer counts
       },
       std::nullopt, std::nullopt, std::nullopt},
      {"the session's lifetime runs out",
       [](auto& t, const auto& mine) {
         t.clock->advance(seconds(99));
         testing::drain(t.io);
         EXPECT_EQ(t.holds.front()->why(), std::nullopt) << "one second left";
         t.clock->advance(seconds(1));
         EXPECT_FALSE(t.run(t.auth->validate_session(mine)));
       },
       SignInEnd::Expired, std::nullopt, std::nullopt},
      {"the 101st sign-in",
       [](auto& t, const auto&) {
         for (std::size_t i = 2; i <= kMaxLiveSessions; ++i) ASSERT_TRUE(t.run(t.auth->issue_session(1000)));
       },
       SignInEnd::Replaced, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    load();
    auto mine = run(auth->issue_session(100));
    auto other = run(auth->issue_session(1000));
    ASSERT_TRUE(mine && other);
    ASSERT_EQ(verify("10.0.0.1", "admin", "secret", sha256_hex(basic_value)), VerifyOutcome::verified());
    holds.clear();
    holds.push_back(run(auth->hold_stream(*mine, std::nullopt, clock)));
    holds.push_back(run(auth->hold_stream(*other, std::nullopt, clock)));
    holds.push_back(run(auth->hold_stream(std::nullopt, sha256_hex(basic_value), clock)));
    // Each stream's wait for its end; those that never end outlive the case.
    std::vector<std::shared_ptr<int>> ended;
    for (std::size_t i = 0; i < holds.size(); ++i) {
      ASSERT_TRUE(holds[i]) << c.what << " " << i;
      ended.push_back(std::make_shared<int>(0));
      boost::asio::co_spawn(
          io,
          [hold = holds[i], n = ended.back()]() -> boost::asio::awaitable<void> {
            co_await hold->ended();
            ++*n;
          },
          boost::asio::detached);
    }
    testing::drain(io);

    c.act(*this, *mine);
    testing::drain(io);
    const std::optional<SignInEnd> want[] = {c.mine, c.other, c.basic};
    for (std::size_t i = 0; i < holds.size(); ++i) {
      EXPECT_EQ(holds[i]->why(), want[i]) << c.what << " " << i;
      EXPECT_EQ(*ended[i], want[i] ? 1 : 0) << c.what << " " << i;
      if (want[i]) {
        const std::string data = std::string(sign_in_end_name(*want[i]));
        EXPECT_EQ(holds[i]->last_event()->to_wire(),
                  "event: signed_out\ndata: {\"reason\":\"" + data + "\"}\n\n")
            << c.what;
      } else {
        EXPECT_FALSE(holds[i]->last_event()) << c.what;
      }
    }
    EXPECT_EQ(auth->ended_reason(*mine), c.mine) << c.what;
    // A stream asked for now stands on what still stands.
    EXPECT_EQ(run(auth->hold_stream(*mine, std::nullopt, clock)) != nullptr, !c.mine) << c.what;
    holds.clear();  // the streams end
    testing::drain(io);
  }
}

TEST_F(AuthStateTest, StreamsNeedWhatLetThemIn) {
  load();
  auto token = run(auth->issue_session(100));
  ASSERT_TRUE(token);
  EXPECT_TRUE(run(auth->hold_stream(*token, std::nullopt, clock)));
  std::optional<std::string> unknown = "nope";
  EXPECT_FALSE(run(auth->hold_stream(std::move(unknown), std::nullopt, clock)));
  EXPECT_FALSE(run(auth->hold_stream(std::nullopt, sha256_hex("Basic x"), clock))) << "never verified";
  EXPECT_FALSE(run(auth->hold_stream(std::nullopt, std::nullopt, clock)));
  EXPECT_FALSE(auth->ended_reason("nope"));

  // Opened while signing in is off, a stream ends once it is switched on.
  load(web_config("admin", "secret", false));
  auto open = run(auth->hold_stream(std::nullopt, std::nullopt, clock));
  ASSERT_TRUE(open);
  ASSERT_TRUE(run(auth->refresh_credentials(web_config())));
  EXPECT_EQ(open->why(), SignInEnd::PasswordChanged);
}

// The reasons of ended sessions are remembered for the newest few only.
TEST_F(AuthStateTest, EndsAreRememberedBoundedly) {
  load();
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < kRememberedEnds + 1; ++i) {
    auto token = run(auth->issue_session(100));
    ASSERT_TRUE(token);
    run(auth->end_session(*token));
    tokens.push_back(*token);
  }
  EXPECT_EQ(auth->ended_reason(tokens.front()), std::nullopt);
  EXPECT_EQ(auth->ended_reason(tokens[1]), SignInEnd::Logout);
  EXPECT_EQ(auth->ended_reason(tokens.back()), SignInEnd::Logout);
}

TEST_F(AuthStateTest, StoredHashIsKeptAndChecked) {
  auto phc = config::hash_web_password("hunter2", testing::kCheapCost);
  ASSERT_TRUE(phc);
  load(web_config("admin", *phc));
  EXPECT_EQ(verify("10.0.0.1", "admin", "hunter2"), VerifyOutcome::verified());
  EXPECT_EQ(verify("10.0.0.1", "admin", *phc), VerifyOutcome::invalid()) << "the hash is not a password";
}

TEST_F(AuthStateTest, PasswordCheckFollowsThePhcString) {
  EXPECT_FALSE(verify_password_blocking("x", std::nullopt));
  EXPECT_FALSE(verify_password_blocking("x", std::string("x")));
  EXPECT_FALSE(verify_password_blocking("x", std::string("$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ")));
  auto phc = config::hash_web_password("pw", testing::kCheapCost);
  ASSERT_TRUE(phc);
  EXPECT_TRUE(verify_password_blocking("pw", *phc));
  EXPECT_FALSE(verify_password_blocking("pW", *phc));
}

TEST_F(AuthStateTest, LockoutTimingOnTheFakeClock) {
  load();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verify("10.0.0.1", "admin", "wrong"), VerifyOutcome::invalid()) << i;
  EXPECT_EQ(verify("10.0.0.1", "admin", "secret"), VerifyOutcome::locked(1)) << "right password while locked";
  EXPECT_EQ(verify("10.0.0.2", "admin", "wrong"), VerifyOutcome::invalid()) << "other clients are separate";
  EXPECT_EQ(verify("::ffff:10.0.0.1", "admin", "wrong"), VerifyOutcome::invalid()) << "so is the mapped form";

  clock->advance(seconds(1));
  EXPECT_EQ(verify("10.0.0.1", "admin", "wrong"), VerifyOutcome::invalid());
  EXPECT_EQ(verify("10.0.0.1", "admin", "wrong"), VerifyOutcome::locked(2));
  clock->advance(seconds(2));
  EXPECT_EQ(verify("10.0.0.1", "admin", "secret"), VerifyOutcome::verified());
  EXPECT_EQ(verify("10.0.0.1", "admin", "wrong"), VerifyOutcome::invalid()) << "success reset the count";

  for (int i = 0; i < 12; ++i) {
    clock->advance(seconds(40));
    (void)verify("10.0.0.3", "Admin", "secret");  // user names are case-sensitive
  }
  EXPECT_EQ(verify("10.0.0.3", "admin", "secret"), VerifyOutcome::locked(32));
  clock->advance(seconds(31));
  EXPECT_EQ(verify("10.0.0.3", "admin", "secret"), VerifyOutcome::locked(1));

  clock->advance(seconds(600));  // forgotten after 600 s without attempts
  for (int i = 0; i < 4; ++i) EXPECT_EQ(verify("10.0.0.3", "admin", "wrong"), VerifyOutcome::invalid());
  EXPECT_EQ(verify("10.0.0.3", "admin", "wrong"), VerifyOutcome::invalid());
}

// The wait of one check from an address and its user name's record.
TEST(SignInWait, TheNameLocksOnlyAddressesThatAreGuessing) {
  const ports::MonoTime t0{std::chrono::hours(1)};
  struct Case {
    const char* what;
    std::optional<LoginAttempts> address;
    std::optional<LoginAttempts> name;
    int elapsed_secs;
    std::optional<std::uint64_t> wait;
  };
  const LoginAttempts name_locked{0, t0, kNameLockoutFailures + 5};  // 32 s
  const std::uint32_t guessing = kGuessingWrong;
  const Case cases[] = {
      {"no records", std::nullopt, std::nullopt, 0, std::nullopt},
      {"a new address under a locked name", std::nullopt, name_locked, 0, std::nullopt},
      {"checks in flight, none wrong", LoginAttempts{3, t0, 0}, name_locked, 0, std::nullopt},
      {"an owner who mistyped", LoginAttempts{guessing - 1, t0, guessing - 1}, name_locked, 0, std::nullopt},
      {"an address that is guessing", LoginAttempts{guessing, t0, guessing}, name_locked, 0, 32},
      {"the name's wait passes", LoginAttempts{guessing, t0, guessing}, name_locked, 32, std::nullopt},
      {"the name's wait, less the whole seconds passed", LoginAttempts{guessing, t0, guessing}, name_locked,
       31, 1},
      {"the name below its threshold", LoginAttempts{guessing, t0, guessing},
       LoginAttempts{0, t0, kNameLockoutFailures - 1}, 0, std::nullopt},
      {"the name at its threshold", LoginAttempts{guessing, t0, guessing},
       LoginAttempts{0, t0, kNameLockoutFailures}, 0, 1},
      {"the address's own lockout", LoginAttempts{5, t0, 5}, std::nullopt, 0, 1},
      {"the address's own lockout, five in flight", LoginAttempts{5, t0, 0}, name_locked, 0, 1},
      {"the longer of the two", LoginAttempts{9, t0, 9}, LoginAttempts{0, t0, kNameLockoutFailures + 1}, 0,
       16},
      {"the longer of the two, the name's", LoginAttempts{6, t0, 6}, name_locked, 0, 32},
  };
  for (const auto& c : cases) {
    const auto now = t0 + std::chrono::seconds(c.elapsed_secs);
    EXPECT_EQ(sign_in_wait(c.address ? &*c.address : nullptr, c.name ? &*c.name : nullptr, now), c.wait)
        << c.what;
  }
}

// Wrong answers are also counted by user name, from any address: many
// addresses that keep guessing buy no more hashes than one name's lockout
// allows, while an address that is not guessing (the owner, who may have
// mistyped) is never kept out by the name. Every name other than the
// account's shares one count.
TEST_F(AuthStateTest, TheNameLockoutKeepsOutOnlyGuessingAddresses) {
  load();
  EXPECT_EQ(verify("10.2.0.9", "admin", "typo"), VerifyOutcome::invalid()) << "the owner mistypes";
  EXPECT_EQ(verify("10.2.0.9", "admin", "typo"), VerifyOutcome::invalid()) << "twice";
  // Then others guess: each address until it is guessing.
  std::uint32_t wrong = 0;
  for (int a = 0; wrong < kNameLockoutFailures; ++a) {
    for (std::uint32_t i = 0; i < kGuessingWrong; ++i, ++wrong) {
      EXPECT_EQ(verify("10.1.0." + std::to_string(a), "admin", "wrong"), VerifyOutcome::invalid()) << a;
    }
  }
  const std::uint64_t name_wait = 1ull << std::min<std::uint32_t>(wrong + 2 - kNameLockoutFailures, 5);
  EXPECT_EQ(verify("10.1.0.1", "admin", "wrong"), VerifyOutcome::locked(name_wait))
      << "a guessing address waits";
  EXPECT_EQ(verify("10.1.0.1", "admin", "secret"), VerifyOutcome::locked(name_wait))
      << "even with the right password";
  EXPECT_EQ(verify("10.1.0.1", "other", "wrong"), VerifyOutcome::invalid()) << "other names are separate";
  EXPECT_EQ(verify("10.2.0.9", "admin", "secret"), VerifyOutcome::verified()) << "the owner who mistyped";
  EXPECT_EQ(verify("10.2.0.1", "admin", "secret"), VerifyOutcome::verified()) << "a new address signs in";
  for (std::uint32_t i = 0; i + 1 < kGuessingWrong; ++i) {
    EXPECT_EQ(verify("10.2.0.2", "admin", "wrong"), VerifyOutcome::invalid()) << "a new address is checked";
  }
  EXPECT_EQ(verify("10.2.0.2", "admin", "wrong"), VerifyOutcome::invalid()) << "until it is guessing";
  EXPECT_TRUE(verify("10.2.0.2", "admin", "wrong").kind == VerifyOutcome::Kind::Locked);
  EXPECT_EQ(verify("10.2.0.2", "admin", "secret"), VerifyOutcome::verified())
      << "the credential verified since is no guess";
  EXPECT_TRUE(verify("10.1.0.2", "admin", "wrong").kind == VerifyOutcome::Kind::Locked)
      << "the name's count is as it was";
  clock->advance(seconds(32));
  EXPECT_EQ(verify("10.1.0.2", "admin", "wrong"), VerifyOutcome::invalid()) << "the wait passes";

  for (int a = 0; a < 4; ++a) {
    for (std::uint32_t i = 0; i < kGuessingWrong; ++i) {
      (void)verify("10.3.0." + std::to_string(a), "user" + std::to_string(i), "x");
    }
  }
  EXPECT_TRUE(verify("10.3.0.1", "yet-another", "x").kind == VerifyOutcome::Kind::Locked)
      << "unknown names share a count";
  EXPECT_EQ(verify("10.3.1.1", "yet-another", "x"), VerifyOutcome::invalid());
  EXPECT_EQ(verify("10.3.0.2", "admin", "secret"), VerifyOutcome::verified())
      << "the account's name is not locked by the others";

  clock->advance(kAttemptMemory);  // everything is forgotten
  EXPECT_EQ(verify("10.3.0.2", "admin", "wrong"), VerifyOutcome::invalid());
  EXPECT_EQ(verify("10.3.0.2", "admin", "secret"), VerifyOutcome::verified());
}

// At most kMaxPendingVerifications checks run or wait at once; the next is
// answered Busy without waiting, and a place is given back when its check
// ends.
TEST_F(AuthStateTest, ChecksInFlightAreBounded) {
  load();
  auto held = std::make_unique<runtime::MutexGuard>(run(auth->verify_gate.lock()));
  std::vector<std::optional<VerifyOutcome>> outcomes(kMaxPendingVerifications + 1);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    std::string password = i == 0 ? "secret" : "wrong";
    boost::asio::co_spawn(
        io,
        auth->verify_credentials(boost::asio::ip::make_address("10.4.0." + std::to_string(i)), "admin",
                                 std::move(password), std::nullopt),
        [&outcomes, i](std::exception_ptr, VerifyOutcome o) { outcomes[i] = o; });
  }
  io.restart();
  corvane::testing::run_until(io, [&] { return outcomes.back().has_value(); });
  EXPECT_EQ(*outcomes.back(), VerifyOutcome::busy());
  for (std::size_t i = 0; i + 1 < outcomes.size(); ++i) EXPECT_FALSE(outcomes[i]) << i << " waits its turn";

  held.reset();
  corvane::testing::run_until(io, [&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); });
  });
  EXPECT_EQ(*outcomes[0], VerifyOutcome::verified());
  for (std::size_t i = 1; i + 1 < outcomes.size(); ++i)
    EXPECT_EQ(*outcomes[i], VerifyOutcome::invalid()) << i;
  EXPECT_EQ(verify("10.4.1.1", "admin", "secret"), VerifyOutcome::verified()) << "every place given back";
}

// Checks from addresses that are guessing take no more than their share of
// the places: the rest wait for addresses that are not.
TEST_F(AuthStateTest, GuessingAddressesLeavePlacesForOthers) {
  load();
  const std::size_t share = kMaxPendingVerifications - kPlacesKeptForNewAddresses;
  for (std::size_t i = 0; i <= share; ++i) {
    for (std::uint32_t k = 0; k < kGuessingWrong; ++k) {
      ASSERT_EQ(verify("10.5.0." + std::to_string(i), "admin", "wrong"), VerifyOutcome::invalid());
    }
  }
  // Two addresses with a wrong answer each, not guessing.
  for (const char* ip : {"10.7.0.1", "10.7.0.2"})
    ASSERT_EQ(verify(ip, "admin", "wrong"), VerifyOutcome::invalid());
  clock->advance(seconds(32));  // the name's lockout has passed
  auto held = std::make_unique<runtime::MutexGuard>(run(auth->verify_gate.lock()));
  std::vector<std::optional<VerifyOutcome>> outcomes;
  outcomes.reserve(kMaxPendingVerifications + 2);
  std::vector<std::size_t> finished;  // in the order the checks ended
  auto start = [&](std::string ip, std::string password) {
    const std::size_t i = outcomes.size();
    outcomes.emplace_back();
    boost::asio::co_spawn(io,
                          auth->verify_credentials(boost::asio::ip::make_address(ip), "admin",
                                                   std::move(password), std::nullopt),
                          [&outcomes, &finished, i](std::exception_ptr, VerifyOutcome o) {
                            outcomes[i] = o;
                            finished.push_back(i);
                          });
    io.restart();
    io.poll();
  };
  for (std::size_t i = 0; i <= share; ++i) start("10.5.0." + std::to_string(i), "wrong");
  EXPECT_EQ(outcomes.back(), VerifyOutcome::busy()) << "a guessing address beyond its share";
  for (const char* ip : {"10.7.0.1", "10.7.0.2", "10.6.0.1", "10.6.0.2"}) start(ip, "secret");
  EXPECT_TRUE(std::none_of(outcomes.end() - kPlacesKeptForNewAddresses, outcomes.end(), [](const auto& o) {
    return o.has_value();
  })) << "new addresses wait their turn in the places kept";
  start("10.6.1.1", "secret");
  EXPECT_EQ(outcomes.back(), VerifyOutcome::busy()) << "every place taken";

  held.reset();
  corvane::testing::run_until(io, [&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); });
  });
  // The guesses that had a place come out wrong, or wait for the name once
  // their own wrong answers have locked it again.
  for (std::size_t i = 0; i < share; ++i) EXPECT_NE(*outcomes[i], VerifyOutcome::verified()) << i;
  for (std::size_t i = share + 1; i + 1 < outcomes.size(); ++i)
    EXPECT_EQ(*outcomes[i], VerifyOutcome::verified()) << i;
  // Of the checks that wait, those from addresses that are not guessing go
  // ahead of the guessing ones, and those from addresses with no wrong
  // answer ahead of those with one: only the first of each, which had its
  // turn at the next gate already, ends before them.
  const auto place_of = [&](std::size_t i) {
    return std::find(finished.begin(), finished.end(), i) - finished.begin();
  };
  const auto second_wrong = place_of(share + 2);
  EXPECT_LT(std::max(place_of(share + 3), place_of(share + 4)), second_wrong);
  EXPECT_LE(std::count_if(finished.begin(), finished.begin() + second_wrong,
                          [&](std::size_t i) { return i < share; }),
            1);
}

// The crowd's checks take one place an address, which the address's checks
// take in turn; a client known to have
// signed in, by its address or by a cookie of a session of the service (one
// that ended included), has places of its own, taken while the crowd holds
// every other, and goes ahead of the crowd's checks that wait for their
// turn.
TEST_F(AuthStateTest, KnownClientsGoAheadOfTheCrowd) {
  load();
  EXPECT_EQ(verify("10.9.0.1", "admin", "secret"), VerifyOutcome::verified());
  auto token = run(auth->issue_session(3600));
  ASSERT_TRUE(token);
  // A new password: no credential is known without a hash, and the session
  // has ended; the address and the cookie are still known.
  ASSERT_TRUE(run(auth->refresh_credentials(web_config("admin", "other"))));
  EXPECT_TRUE(auth->vouches(*token));
  EXPECT_FALSE(auth->vouches("made-up")) << "a cookie the service never gave";

  auto held = std::make_unique<runtime::MutexGuard>(run(auth->verify_gate.lock()));
  std::vector<std::optional<VerifyOutcome>> outcomes;
  outcomes.reserve(kMaxPendingVerifications + kChecksPerAddress + 8);
  std::vector<std::size_t> finished;  // in the order the checks ended
  auto start = [&](std::string ip, std::string password, bool vouched = false) {
    const std::size_t i = outcomes.size();
    outcomes.emplace_back();
    boost::asio::co_spawn(io,
                          auth->verify_credentials(boost::asio::ip::make_address(ip), "admin",
                                                   std::move(password), std::nullopt, vouched),
                          [&outcomes, &finished, i](std::exception_ptr, VerifyOutcome o) {
                            outcomes[i] = o;
                            finished.push_back(i);
                          });
    io.restart();
    io.poll();
    return i;
  };
  for (std::size_t i = 0; i < kMaxPendingVerifications; ++i) start("10.9.1." + std::to_string(i), "wrong");
  const std::size_t crowd = outcomes.size();
  struct Busy {
    std::string ip;
    bool vouched;
    const char* why;
  };
  const Busy busy[] = {
      {"10.9.2.1", false, "every place of the crowd taken"},
  };
  for (const auto& b : busy)
    EXPECT_EQ(outcomes[start(b.ip, "other", b.vouched)], VerifyOutcome::busy()) << b.why;
  // The checks of one address take its place in turn, up to kChecksPerAddress.
  std::vector<std::size_t> same_address;
  for (std::size_t i = 1; i < kChecksPerAddress; ++i) same_address.push_back(start("10.9.1.0", "other"));
  EXPECT_TRUE(std::none_of(same_address.begin(), same_address.end(), [&](std::size_t i) {
    return outcomes[i].has_value();
  })) << "an address's next checks wait for its turn";
  EXPECT_EQ(outcomes[start("10.9.1.0", "other")], VerifyOutcome::busy())
      << "an address's checks beyond its bound";
  const auto by_address = start("10.9.0.1", "other");
  const auto by_cookie = start("10.9.3.1", "other", true);
  EXPECT_FALSE(outcomes[by_address] || outcomes[by_cookie]) << "known clients wait their turn";

  held.reset();
  ASSERT_TRUE(corvane::testing::run_until(io, [&] { return outcomes[by_address] && outcomes[by_cookie]; }));
  EXPECT_EQ(*outcomes[by_address], VerifyOutcome::verified());
  EXPECT_EQ(*outcomes[by_cookie], VerifyOutcome::verified());
  // The crowd's first check had the gate's turn before them, and no other.
  const auto place_of = [&](std::size_t i) {
    return std::find(finished.begin(), finished.end(), i) - finished.begin();
  };
  const auto crowd_before = std::count_if(finished.begin(), finished.end(), [&](std::size_t i) {
    return i < crowd && place_of(i) < std::max(place_of(by_address), place_of(by_cookie));
  });
  EXPECT_LE(crowd_before, 1) << "known clients wait behind one of the crowd's checks at most";
  corvane::testing::run_until(io, [&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); });
  });
  for (const auto i : same_address) EXPECT_EQ(*outcomes[i], VerifyOutcome::verified()) << i;
  EXPECT_EQ(verify("10.9.1.0", "admin", "other"), VerifyOutcome::verified()) << "every place given back";
}

// Once the stored hash has verified a user name and password, the same
// credential is known without a hash: it needs no place, so the owner signs
// in while guesses fill every place. Every other credential is hashed as
// before, a locked address stays locked, and a new credential forgets it.
TEST_F(AuthStateTest, TheCredentialVerifiedLastIsKnownWithoutAHash) {
  load();
  EXPECT_EQ(verify("10.8.0.1", "admin", "secret"), VerifyOutcome::verified());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verify("10.8.3.1", "admin", "wrong"), VerifyOutcome::invalid());
  EXPECT_EQ(verify("10.8.3.1", "admin", "secret"), VerifyOutcome::locked(1))
      << "a locked address stays locked";
  clock->advance(seconds(1));
  EXPECT_EQ(verify("10.8.3.1", "admin", "secret"), VerifyOutcome::verified());
  EXPECT_EQ(verify("10.8.3.1", "admin", "wrong"), VerifyOutcome::invalid()) << "and its count is reset";

  auto held = std::make_unique<runtime::MutexGuard>(run(auth->verify_gate.lock()));
  std::vector<std::optional<VerifyOutcome>> guesses(kMaxPendingVerifications);
  for (std::size_t i = 0; i < guesses.size(); ++i) {
    boost::asio::co_spawn(
        io,
        auth->verify_credentials(boost::asio::ip::make_address("10.8.1." + std::to_string(i)), "admin",
                                 "wrong", std::nullopt),
        [&guesses, i](std::exception_ptr, VerifyOutcome o) { guesses[i] = o; });
  }
  io.restart();
  io.poll();
  EXPECT_EQ(verify("10.8.2.1", "admin", "wrong"), VerifyOutcome::busy()) << "every place taken";
  EXPECT_EQ(verify("10.8.2.1", "Admin", "secret"), VerifyOutcome::busy()) << "another name is no known one";
  EXPECT_EQ(verify("10.8.2.1", "admin", "secret", "d1"), VerifyOutcome::verified()) << "the owner, elsewhere";
  EXPECT_TRUE(run(auth->is_recently_verified("d1")));
  held.reset();
  corvane::testing::run_until(io, [&] {
    return std::all_of(guesses.begin(), guesses.end(), [](const auto& o) { return o.has_value(); });
  });
  for (const auto& g : guesses) EXPECT_EQ(*g, VerifyOutcome::invalid());

  ASSERT_TRUE(run(auth->refresh_credentials(web_config("admin", "other"))));
  held = std::make_unique<runtime::MutexGuard>(run(auth->verify_gate.lock()));
  std::optional<VerifyOutcome> old;
  boost::asio::co_spawn(
      io,
      auth->verify_credentials(boost::asio::ip::make_address("10.8.4.1"), "admin", "secret", std::nullopt),
      [&old](std::exception_ptr, VerifyOutcome o) { old = o; });
  io.restart();
  io.poll();
  EXPECT_FALSE(old) << "a changed credential forgets the known one: the old password waits for its hash";
  held.reset();
  corvane::testing::run_until(io, [&] { return old.has_value(); });
  EXPECT_EQ(*old, VerifyOutcome::invalid());
  EXPECT_EQ(verify("10.8.4.1", "admin", "other"), VerifyOutcome::verified());
}

TEST_F(AuthStateTest, DisabledAuthenticationVerifiesWithoutCounting) {
  load(web_config("admin", "secret", false));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(verify("10.0.0.1", "x", "y"), VerifyOutcome::verified());
  EXPECT_TRUE(run([this]() -> boost::asio::awaitable<bool> {
    auto st = co_await auth->state.lock();
    co_return st->attempts.empty();
  }()));
  EXPECT_FALSE(run(auth->is_recently_verified("d")));
}

TEST_F(AuthStateTest, VerifiedBasicCredentialsAreTrustedForLessThan300Seconds) {
  load();
  EXPECT_EQ(verify("10.0.0.1", "admin", "secret", "d1"), VerifyOutcome::verified());
  EXPECT_TRUE(run(auth->is_recently_verified("d1")));
  EXPECT_FALSE(run(auth->is_recently_verified("d2")));
  clock->advance(seconds(299));
  EXPECT_TRUE(run(auth->is_recently_verified("d1")));
  clock->advance(seconds(1));
  EXPECT_FALSE(run(auth->is_recently_verified("d1")));

  // At 16 entries the record is emptied before the next insert.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(verify("10.0.0.1", "admin", "secret", "k" + std::to_string(i)), VerifyOutcome::verified());
  }
  EXPECT_EQ(verify("10.0.0.1", "admin", "secret", "k16"), VerifyOutcome::verified());
  EXPECT_FALSE(run(auth->is_recently_verified("k0")));
  EXPECT_TRUE(run(auth->is_recently_verified("k16")));

  ASSERT_TRUE(run(auth->refresh_credentials(web_config())));
  EXPECT_FALSE(run(auth->is_recently_verified("k16"))) << "a re-derivation forgets verified credentials";
}

}  // namespace
}  // namespace corvane::web::auth
