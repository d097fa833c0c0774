// The updater's GET with its own redirects and token rules, and the feed
// fetch, against the release simulator: each case asserts the headers the
// simulator recorded per request.
#include <gtest/gtest.h>

#include "feed_fixture.hpp"
#include "release_sim.hpp"
#include "support/async.hpp"
#include "updater/release_feed.hpp"
#include "updater/token_http.hpp"

namespace corvane::updater {
namespace {

using corvane::testing::run_sync;
using nlohmann::json;
using testing::ReleaseSim;

// One simulator serves the whole suite and is cleared before every test. Tests send requests
// through get() and then judge them by what the simulator recorded, since the response does not
// show which headers went out.
class TokenHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new corvane::testing::TempDir();
    sim_ = new ReleaseSim(*dir_);
  }
  static void TearDownTestSuite() {
    // The simulator works on paths inside dir_, so it goes first.
    delete sim_;
    delete dir_;
  }
  void SetUp() override {
    sim().clear();
    env_ = sim().env();
  }

  static ReleaseSim& sim() { return *sim_; }

  // The default token is the one the assertions look for; a test passes its own value or none
  // where that is the point.
  GitUpdater updater(std::string source, std::optional<std::string> token = std::string("tok-123")) {
    return GitUpdater(env_, std::move(source), std::move(token));
  }
  // Its origin is the simulator's https listener, so requests there qualify for the token; the
  // path plays no part in that.
  std::string gitlab_repo() const { return sim_->origin() + "/group/sub/project.git"; }

  AppResult<net::Response> get(const GitUpdater& u, std::string url, bool asset = false) {
    auto client = build_release_http_client(*env_, kListingTimeoutSeconds);
    EXPECT_TRUE(client);
    // The coroutine takes its values as parameters and captures nothing: parameters are kept in
    // the coroutine's frame, captures would stay in the temporary lambda. The updater may be a
    // reference because run_sync returns only when the coroutine has finished.
    return run_sync(ctx_,
                    [](net::Client c, std::string url, const GitUpdater& u,
                       bool asset) -> boost::asio::awaitable<AppResult<net::Response>> {
                      auto r = co_await http_get_with_token(c, std::move(url), u, asset);
                      if (r) {
                        // Read the body so that the simulator has logged and finished.
                        auto b = co_await r->read_chunk();
                        (void)b;
                      }
                      co_return r;
                    }(std::move(*client), std::move(url), u, asset));
  }

  // (path, the header's value or null) of each request.
  std::vector<std::pair<std::string, json>> seen(const char* header) {
    // A header that was not sent shows up as JSON null, so comparing with nullptr means "absent",
    // not "empty".
    std::vector<std::pair<std::string, json>> out;
    for (auto& r : sim().requests()) out.emplace_back(r["path"].get<std::string>(), r[header]);
    return out;
  }

  static corvane::testing::TempDir* dir_;
  static ReleaseSim* sim_;
  boost::asio::io_context ctx_;
  std::shared_ptr<UpdaterEnv> env_;
};

corvane::testing::TempDir* TokenHttp::dir_ = nullptr;
ReleaseSim* TokenHttp::sim_ = nullptr;

// The token goes out although the repository's host is github.example, because for GitHub the API
// host is what counts. A listing sends no Accept header; that belongs to asset downloads.
TEST_F(TokenHttp, GitHubListingOnTheApiHostCarriesBearer) {
  auto r = get(updater("https://github.example/o/r"), sim().origin() + "/repos/o/r/releases");
  ASSERT_TRUE(r) << r.error().to_string();
  auto reqs = sim().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["authorization"], "Bearer tok-123");
  EXPECT_EQ(reqs[0]["private-token"], nullptr);
  EXPECT_EQ(reqs[0]["accept"], nullptr);
  EXPECT_EQ(reqs[0]["user-agent"], "corvane/0.66.107");
}

// The alt listener has the same address and another port, which is enough to be another origin.
// The token is dropped there, but the Accept header stays, as it depends on the kind of request
// and not on the host.
TEST_F(TokenHttp, GitHubAssetRedirectToStorageDropsTheToken) {
  sim().rule("/asset 302 location " + sim().alt_origin() + "/storage/blob");
  auto r = get(updater("https://github.example/o/r"), sim().origin() + "/asset", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 404);  // the storage path has no file
  auto reqs = sim().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["authorization"], "Bearer tok-123");
  EXPECT_EQ(reqs[0]["accept"], "application/octet-stream");
  EXPECT_EQ(reqs[1]["listener"], "alt");
  EXPECT_EQ(reqs[1]["authorization"], nullptr);
  EXPECT_EQ(reqs[1]["accept"], "application/octet-stream");
}

TEST_F(TokenHttp, TokenOnlyWhileTheOriginIsTheStartingOne) {
  // Same origin keeps it, https -> http drops it, back to the start carries it again.
  sim().rule("/r1 302 location /r2");
  sim().rule("/r2 307 location " + sim().plain_origin() + "/r3");
  sim().rule("/r3 308 location " + sim().origin() + "/r4");
  sim().rule("/r4 200 body done");
  auto r = get(updater(gitlab_repo()), sim().origin() + "/r1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  // The decision is made anew per hop: /r1 and /r2 are on the starting origin, /r3 is on plain
  // http and gets nothing, /r4 is back at the start and gets the token again.
  const std::vector<std::pair<std::string, json>> want = {
      {"/r1", "tok-123"}, {"/r2", "tok-123"}, {"/r3", nullptr}, {"/r4", "tok-123"}};
  EXPECT_EQ(seen("private-token"), want);
  for (auto& [path, v] : seen("authorization")) EXPECT_EQ(v, nullptr) << path;
  for (auto& [path, v] : seen("accept")) EXPECT_EQ(v, nullptr) << path;  // asset, but GitLab
}

TEST_F(TokenHttp, NoTokenOverHttpOrToAnotherHost) {
  struct Case {
    // The repository decides where the token may go, the url is where the request really goes.
    std::string repository;
    std::string url;
  };
  const Case cases[] = {
      // http, even on the repository's own host
      {sim().plain_origin() + "/group/project", sim().plain_origin() + "/x"},
      // another port is another host
      {gitlab_repo(), sim().alt_origin() + "/x"},
      // the same address by another name
      {gitlab_repo(), "https://localhost:" + std::to_string(sim().port()) + "/x"},
      // a GitHub repository's token goes to the API host only
      {"https://github.example/o/r", sim().alt_origin() + "/x"},
  };
  for (const auto& c : cases) {
    // Cleared per case, so that the single recorded request belongs to this case.
    sim().clear();
    auto r = get(updater(c.repository), c.url);
    // Only a response is needed here, whatever its status; the headers are the point.
    ASSERT_TRUE(r) << c.url << ": " << r.error().to_string();
    auto reqs = sim().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["private-token"], nullptr) << c.url;
    EXPECT_EQ(reqs[0]["authorization"], nullptr) << c.url;
  }
}

// A line break cannot stand in a header value. The request is sent without the token instead of
// failing.
TEST_F(TokenHttp, TokenAHeaderCannotCarryIsLeftOff) {
  auto r = get(updater(gitlab_repo(), std::string("tok\nen")), sim().origin() + "/x");
  ASSERT_TRUE(r) << r.error().to_string();
  auto reqs = sim().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["private-token"], nullptr);
}

// Ten redirects and the final answer make eleven requests. With eleven redirects there are eleven
// requests as well: the last one brings the eleventh redirect, which is refused instead of
// followed, so no twelfth is sent.
TEST_F(TokenHttp, TenRedirectsAreFollowedElevenAreTooMany) {
  sim().put("v1/releases.json", "{}");
  auto r = get(updater(gitlab_repo()), sim().origin() + "/hop/10/v1/releases.json");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(sim().requests().size(), 11u);
  sim().clear();
  r = get(updater(gitlab_repo()), sim().origin() + "/hop/11/v1/releases.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Update error: Too many redirects");
  EXPECT_EQ(sim().requests().size(), 11u);
}

TEST_F(TokenHttp, RedirectsThatAreNotFollowed) {
  struct Case {
    std::string rule;
    int status;
  };
  // Three statuses that are not followed even when a location is given, a 302 without a location,
  // and two locations that are not http or https. In all of them the redirect response itself is
  // handed back, not an error.
  const Case cases[] = {
      {"/s 304", 304},
      {"/s 300 location /other", 300},
      {"/s 305 location /other", 305},
      {"/s 302", 302},
      {"/s 302 location ftp://127.0.0.1/file", 302},
      {"/s 301 location mailto:someone@example.net", 301},
  };
  for (const auto& c : cases) {
    sim().clear();
    sim().rule(c.rule);
    auto r = get(updater(gitlab_repo()), sim().origin() + "/s");
    ASSERT_TRUE(r) << c.rule;
    EXPECT_EQ(r->status(), c.status) << c.rule;
    EXPECT_EQ(sim().requests().size(), 1u) << c.rule;
  }
  // Nothing is followed for the public feed.
  sim().clear();
  // The same kind of answer that a repository would follow is returned as it is when the source is
  // the feed.
  sim().rule("/s 302 location /other");
  auto r = get(updater(sim().origin(), std::nullopt), sim().origin() + "/s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(sim().requests().size(), 1u);
}

// The second location is relative to /dir/a/start and not to the first request: ".." leaves
// /dir/a, "." adds nothing, and the result is /dir/b/next with its query kept.
TEST_F(TokenHttp, RelativeLocationResolvesAgainstTheRequestThatGotIt) {
  sim().rule("/x/y/first 302 location /dir/a/start");
  sim().rule("/dir/a/start 303 location ../b/./next?q=1");
  sim().rule("/dir/b/next 200 body done");
  auto r = get(updater(gitlab_repo()), sim().origin() + "/x/y/first");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  std::vector<std::string> paths;
  for (auto& q : sim().requests()) paths.push_back(q["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/x/y/first", "/dir/a/start", "/dir/b/next?q=1"}));
}

// Plain text, a path without a host, an empty string and a blank inside the host all fail with one
// message, and the empty request log shows that nothing was sent for them.
TEST_F(TokenHttp, InvalidUrlFailsBeforeAnyRequest) {
  for (const char* url : {"not a url", "/repos/o/r/releases", "", "https://exa mple.net/"}) {
    auto r = get(updater(gitlab_repo()), url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().to_string(), "Update error: Invalid release URL") << url;
  }
  EXPECT_TRUE(sim().requests().empty());
}

// Repository and url share an https origin, so this request qualifies for the token. That is what
// makes the search for it in the error text meaningful.
TEST_F(TokenHttp, TransportFailureIsANetworkErrorWithoutTheToken) {
  auto r = get(updater("https://127.0.0.1:1/g/p"), "https://127.0.0.1:1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
  EXPECT_EQ(r.error().to_string().find("tok-123"), std::string::npos);
}

// A suite of its own to gtest, so the inherited set-up runs again and starts another simulator.
// The static pointers are shared with TokenHttp, which works because suites run one after another
// and each deletes what it made.
class FeedFetch : public TokenHttp {
 protected:
  // Takes no updater: the feed is fetched with its own client and the sources alone, so there is
  // no way to hand it a token.
  AppResult<std::vector<FeedRelease>> fetch() {
    auto client = build_feed_http_client(*env_);
    EXPECT_TRUE(client);
    return run_sync(
        ctx_,
        [](net::Client c,
           const ReleaseSources& s) -> boost::asio::awaitable<AppResult<std::vector<FeedRelease>>> {
          co_return co_await fetch_release_feed(c, s);
        }(std::move(*client), env_->sources));
  }
  // A valid feed document padded with trailing blanks to exactly `size` bytes.
  std::string feed_of_size(std::size_t size) {
    auto doc = testing::feed_document(sim().origin(), {"v1.0.0"}).dump();
    // JSON allows blanks after the document, so the padding changes the size and not the content.
    // `size` has to be at least the length of the document, or resize would cut it off.
    doc.resize(size, ' ');
    return doc;
  }
};

TEST_F(FeedFetch, StatusOutside2xx) {
  // Every status here fails the fetch with its code and reason in the message, the redirect
  // included. 599 covers a code without a standard reason.
  const std::pair<const char*, const char*> cases[] = {
      {"503", "Update error: Release service unavailable: 503 Service Unavailable"},
      {"301 location /elsewhere", "Update error: Release service unavailable: 301 Moved Permanently"},
      {"404", "Update error: Release service unavailable: 404 Not Found"},
      {"599", "Update error: Release service unavailable: 599 <unknown status code>"},
  };
  for (const auto& [rule, message] : cases) {
    sim().clear();
    sim().rule(std::string("/v1/releases.json ") + rule);
    auto r = fetch();
    ASSERT_FALSE(r) << rule;
    EXPECT_EQ(r.error().to_string(), message);
    auto reqs = sim().requests();
    ASSERT_EQ(reqs.size(), 1u) << rule;  // a redirect is never followed
    EXPECT_EQ(reqs[0]["user-agent"], "corvane/0.66.107");
  }
}

// A document of exactly the limit passes and still yields its one release, so it was read to the
// end and parsed; one more byte is refused.
TEST_F(FeedFetch, BodyCapIsExactly8MiB) {
  sim().put("v1/releases.json", feed_of_size(kMaxReleaseDocumentBytes));
  auto r = fetch();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->size(), 1u);
  sim().put("v1/releases.json", feed_of_size(kMaxReleaseDocumentBytes + 1));
  r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Update error: Release feed exceeds size limit");
  // A body without an end gives the same error, so the size is counted while reading and not
  // after.
  sim().rule("/v1/releases.json 200 endless");
  r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Update error: Release feed exceeds size limit");
}

TEST_F(FeedFetch, NoTokenEvenWhenOneIsConfigured) {
  sim().put("v1/releases.json", testing::feed_document(sim().origin(), {"v1.0.0"}).dump());
  // A repository token never reaches the feed.
  GitUpdater u(env_, sim().origin(), std::string("tok-123"));
  // The token is already gone when the updater is constructed for the feed address; the fetch
  // below then shows that no header carries one either.
  EXPECT_FALSE(u.access_token());
  auto r = fetch();
  ASSERT_TRUE(r) << r.error().to_string();
  auto reqs = sim().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["authorization"], nullptr);
  EXPECT_EQ(reqs[0]["private-token"], nullptr);
}

}  // namespace
}  // namespace corvane::updater
