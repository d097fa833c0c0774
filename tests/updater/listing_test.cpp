// The release listing of the three sources, the check on top of it and the
// notes renderer, against the release simulator.
#include <gtest/gtest.h>

#include "feed_fixture.hpp"
#include "release_sim.hpp"
#include "support/async.hpp"
#include "updater/download.hpp"
#include "updater/git_impl.hpp"
#include "updater/release_notes.hpp"
#include "updater/token_http.hpp"

namespace corvane::updater {
namespace {

using corvane::testing::run_sync;
using nlohmann::json;
using testing::ReleaseSim;

// Both simulator and directory are made once for the suite, since starting the process is slow
// work to repeat; SetUp gives every test a cleared simulator and a new environment. The helpers
// run each coroutine to its end on ctx_, so a test body reads as plain sequential code.
class Listing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new corvane::testing::TempDir();
    sim_ = new ReleaseSim(*dir_);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the simulator was started on fixture and certificate paths inside
    // dir_, so it has to go before the directory does.
    delete sim_;
    delete dir_;
  }
  void SetUp() override {
    sim().clear();
    // A new environment per test, so that a change one test makes to it cannot reach the next.
    env_ = sim().env();
  }
  static ReleaseSim& sim() { return *sim_; }

  // The host equals github_web_host of the environment, which makes this a GitHub source, while
  // the requests go to github_api_base, the simulator. The name github.example therefore never has
  // to resolve.
  GitUpdater github() { return GitUpdater(env_, "https://github.example/o/r", std::string("tok")); }
  // The simulator's origin with a path behind it is neither the feed address nor the GitHub host,
  // and what is neither counts as GitLab. The subgroup and the ".git" ending are there for the
  // path encoding checked below.
  GitUpdater gitlab() { return GitUpdater(env_, sim().origin() + "/group/sub/project.git", std::nullopt); }
  // The bare origin is exactly feed_base_url, and that equality is what selects the public feed.
  GitUpdater feed() { return GitUpdater(env_, sim().origin(), std::nullopt); }

  // With `pre` false the listing leaves out prereleases and drafts; with true it returns both.
  AppResult<std::vector<ReleaseSummary>> list(const GitUpdater& u, bool pre) {
    return run_sync(ctx_, list_releases(u, pre));
  }
  UpdateStatus check(const GitUpdater& u, bool pre) { return run_sync(ctx_, check_for_update(u, pre)); }
  // Reduces a listing to its tags in order, so that one comparison checks the filter, the order
  // and the count together.
  static std::vector<std::string> tags(const std::vector<ReleaseSummary>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.tag);
    return out;
  }

  static corvane::testing::TempDir* dir_;
  static ReleaseSim* sim_;
  boost::asio::io_context ctx_;
  std::shared_ptr<UpdaterEnv> env_;
};

corvane::testing::TempDir* Listing::dir_ = nullptr;
ReleaseSim* Listing::sim_ = nullptr;

// One entry per rule of the filter: a draft, a flagged prerelease, a nightly in capitals with null
// fields, an empty tag, a missing tag, an element that is no object, and last a plain stable
// release. The order matters, as the tests expect the survivors in document order.
const char* kGitHubReleases = R"([
  {"tag_name":"v0.70.0","draft":true,"prerelease":false,"name":"Draft","body":"d"},
  {"tag_name":"v0.69.0-rc1","draft":false,"prerelease":true,"name":"RC"},
  {"tag_name":"NIGHTLY","draft":false,"prerelease":true,"name":null,"body":null},
  {"tag_name":"","draft":false},
  {"draft":false,"name":"no tag"},
  "not an object",
  {"tag_name":"v0.68.0","draft":false,"prerelease":false,"name":"Stable","published_at":"2026-01-01T00:00:00Z",
   "body":"**bold**"}
])";

// Of the seven entries three have no usable tag and drop out in both modes. Without prereleases
// the draft and the release candidate go too, which leaves two; with them, four remain.
TEST_F(Listing, GitHubFiltersDraftsAndPrereleasesButKeepsNightly) {
  sim().put("github/o/r/releases.json", kGitHubReleases);
  auto r = list(github(), false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(tags(*r), (std::vector<std::string>{"NIGHTLY", "v0.68.0"}));
  const auto& nightly = (*r)[0];
  // A JSON null becomes an absent value, not an empty string, and without a body there is no
  // rendered body either.
  EXPECT_FALSE(nightly.name);
  EXPECT_FALSE(nightly.body);
  EXPECT_FALSE(nightly.body_html);
  EXPECT_TRUE(nightly.prerelease);
  const auto& stable = (*r)[1];
  EXPECT_EQ(stable.name, "Stable");
  EXPECT_EQ(stable.published_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(stable.body_html, "<p><strong>bold</strong></p>\n");

  r = list(github(), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(tags(*r), (std::vector<std::string>{"v0.70.0", "v0.69.0-rc1", "NIGHTLY", "v0.68.0"}));
  EXPECT_TRUE((*r)[0].draft);
  // The listing went to the API host with the token.
  auto reqs = sim().requests();
  ASSERT_FALSE(reqs.empty());
  // The path is built from the owner and name in the repository URL, "o" and "r", behind the API
  // base.
  EXPECT_EQ(reqs[0]["path"], "/repos/o/r/releases");
  EXPECT_EQ(reqs[0]["authorization"], "Bearer tok");
}

TEST_F(Listing, GitHubAnswersThatGiveNothingOrFail) {
  // Valid JSON of the wrong shape counts as an empty listing and not as an error, the same as a
  // real empty array.
  sim().put("github/o/r/releases.json", R"({"message":"an object"})");
  auto r = list(github(), false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  sim().put("github/o/r/releases.json", "[]");
  r = list(github(), false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  // A rule wins over the fixture file: the file for this path still holds "[]", yet the answer is
  // 403.
  sim().rule("/repos/o/r/releases 403");
  r = list(github(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Update error: GitHub API error: 403 Forbidden");

  // The body "[{" breaks off inside the JSON. That is reported as a Network error, unlike the bad
  // status above, which gives an update error.
  sim().rule("/repos/o/r/releases 200 body [{]");
  r = list(github(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Network);

  // One byte over the limit is already refused. The endless body after it shows that the limit
  // acts while reading, because a reader that waited for the end would never return.
  sim().rule("/repos/o/r/releases 200 bytes " + std::to_string(kMaxReleaseDocumentBytes + 1));
  r = list(github(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Update error: Release document exceeds size limit");
  sim().rule("/repos/o/r/releases 200 endless");
  r = list(github(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Update error: Release document exceeds size limit");

  // A single path segment gives no owner and name pair, so the listing fails on the URL itself.
  r = list(GitUpdater(env_, "https://github.example/only", std::nullopt), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Update error: Invalid GitHub repository URL");
}

// The entries carry no prerelease flag, so it has to come from the tag: "v2.0.0-rc1" and "nightly"
// both count as prereleases, but the nightly stays in the list in either mode. A numeric tag and a
// bare number are skipped without failing the rest.
TEST_F(Listing, GitLabFlagsPrereleasesByTag) {
  sim().put("gitlab/group/sub/project/releases.json", R"([
    {"tag_name":"v2.0.0-rc1","name":"RC","released_at":"2026-02-01T00:00:00Z"},
    {"tag_name":"nightly","description":"night"},
    {"tag_name":"v1.9.0","created_at":"2026-01-01T00:00:00Z","description":"x","draft":true},
    {"tag_name":7},
    42
  ])");
  auto r = list(gitlab(), false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(tags(*r), (std::vector<std::string>{"nightly", "v1.9.0"}));
  EXPECT_TRUE((*r)[0].prerelease);
  EXPECT_FALSE((*r)[1].draft);  // never a draft on GitLab
  // This entry has no "released_at", so its date comes from "created_at"; the release candidate
  // below has "released_at" and uses that.
  EXPECT_EQ((*r)[1].published_at, "2026-01-01T00:00:00Z");
  r = list(gitlab(), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(tags(*r), (std::vector<std::string>{"v2.0.0-rc1", "nightly", "v1.9.0"}));
  EXPECT_EQ((*r)[0].published_at, "2026-02-01T00:00:00Z");
  auto reqs = sim().requests();
  ASSERT_FALSE(reqs.empty());
  // The whole project path travels as one URL segment: ".git" is cut off and each "/" becomes
  // "%2F".
  EXPECT_EQ(reqs[0]["path"], "/api/v4/projects/group%2Fsub%2Fproject/releases");

  sim().rule("/api/v4/projects/group%2Fsub%2Fproject/releases 500");
  r = list(gitlab(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Update error: GitLab API error: 500 Internal Server Error");
  r = list(GitUpdater(env_, "https://gitlab.example", std::nullopt), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Update error: Invalid GitLab repository URL");
}

// The tags are out of order on purpose, with the newest in the middle. A listing that sorted by
// version in either direction would fail here.
TEST_F(Listing, FeedKeepsDocumentOrder) {
  sim().put("v1/releases.json",
            testing::feed_document(sim().origin(), {"v0.1.0", "v0.70.0", "v0.67.0"}).dump());
  auto r = list(feed(), false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(tags(*r), (std::vector<std::string>{"v0.1.0", "v0.70.0", "v0.67.0"}));
  EXPECT_EQ((*r)[0].body, "Notes of v0.1.0");
  EXPECT_EQ((*r)[0].body_html, "<p>Notes of v0.1.0</p>\n");
  EXPECT_EQ((*r)[0].name, "Release v0.1.0");
}

// The check walks the list from the top. Without prereleases it passes the draft v0.70.0,
// v0.69.0-rc1 and NIGHTLY and stops at v0.68.0, which is newer than the running 0.66.107.
TEST_F(Listing, CheckTakesTheFirstSuitableRelease) {
  sim().put("github/o/r/releases.json", kGitHubReleases);
  auto s = check(github(), false);
  EXPECT_FALSE(s.error);
  // The nightly stays in the list but is a prerelease: the check passes it over.
  EXPECT_EQ(s.latest_version, "v0.68.0");
  EXPECT_TRUE(s.update_available);
  EXPECT_TRUE(s.configured);
  EXPECT_TRUE(s.last_check);
  // The running version is spelled out here and in other tests, and the fixture tags are chosen
  // around it. When it changes, the tags meant to be equal or just above it have to move along.
  EXPECT_EQ(s.current_version, "0.66.107");
  // With prereleases, the draft is still skipped.
  s = check(github(), true);
  EXPECT_EQ(s.latest_version, "v0.69.0-rc1");
  EXPECT_TRUE(s.update_available);

  // The running version itself is still reported as the latest, only without an update. The entry
  // also shows that missing draft and prerelease fields count as false.
  sim().put("github/o/r/releases.json", R"([{"tag_name":"v0.66.107"}])");
  s = check(github(), false);
  EXPECT_EQ(s.latest_version, "v0.66.107");
  EXPECT_FALSE(s.update_available);

  sim().rule("/repos/o/r/releases 503");
  s = check(github(), false);
  EXPECT_EQ(s.error, "Update error: GitHub API error: 503 Service Unavailable");
  EXPECT_FALSE(s.latest_version);
  EXPECT_FALSE(s.update_available);
  // A failed check is still a check: it gets its time, with the error in place of a version.
  EXPECT_TRUE(s.last_check);
}

// A release whose package for this platform is another version than its
// tag is passed over by the check, on both repository kinds: the
// installation would refuse it. A package of the tag's version, or a listing
// without assets, is judged by the tag.
TEST_F(Listing, CheckPassesOverAReleaseWhosePackageIsAnotherVersion) {
  // Taken from the build, so that the package name fits whatever platform the test runs on.
  const std::string target(build_target());
  // The three assets of a release carrying `version`'s package, their
  // addresses under `url` (GitHub's "browser_download_url", GitLab's "url").
  const auto assets = [&target](const std::string& version, const std::string& url) {
    // Collects the objects joined by commas but without the outer brackets, which the callers add
    // because the two services nest the list differently.
    std::string out;
    // The fixed names are wrapped in std::string because the elements of a braced list in a
    // range-for must all have one type.
    for (const std::string& name : {"corvane-" + version + "-" + target + ".tar.gz",
                                    std::string("SHA256SUMS"), std::string("SHA256SUMS.sig")}) {
      out +=
          (out.empty() ? "" : ",") + nlohmann::json{{"name", name}, {url, "https://example/" + name}}.dump();
    }
    return out;
  };
  const auto asset = [&assets](const std::string& version) {
    return assets(version, "browser_download_url");
  };
  // Both tags are newer than 0.66.107, so only the package decides: v0.66.109 carries 0.66.100 and
  // is passed over, v0.66.108 carries its own version and is taken.
  sim().put("github/o/r/releases.json",
            "[" + std::string(R"({"tag_name":"v0.66.109","assets":[)") + asset("0.66.100") + "]}," +
                R"({"tag_name":"v0.66.108","assets":[)" + asset("0.66.108") + "]}]");
  auto s = check(github(), false);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.latest_version, "v0.66.108");
  EXPECT_TRUE(s.update_available);

  // GitLab keeps the assets one level deeper, under "assets" and "links". The second release has
  // none and is therefore taken by its tag alone.
  const auto link = [&assets](const std::string& version) { return assets(version, "url"); };
  sim().put("gitlab/group/sub/project/releases.json",
            "[" + std::string(R"({"tag_name":"v0.66.110","assets":{"links":[)") + link("0.66.100") + "]}}," +
                R"({"tag_name":"v0.66.109"}])");
  s = check(gitlab(), false);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.latest_version, "v0.66.109");
  EXPECT_TRUE(s.update_available);
}

// The last check is told by the status of every updater of the process
// (the automatic cycle's check by the Update view) until the next check,
// for the source it asked only; an updater that keeps no record tells none.
TEST_F(Listing, StatusTellsTheLastCheckOfItsSource) {
  sim().put("github/o/r/releases.json", kGitHubReleases);
  // Two environments share this one record through the pointer, as two updaters of one process
  // would. The updater that checks and the one that tells the status are otherwise separate.
  auto record = std::make_shared<CheckRecord>();
  auto cycle = std::make_shared<UpdaterEnv>(*env_);
  cycle->checks = record;
  auto routes = std::make_shared<UpdaterEnv>(*env_);
  routes->checks = record;
  const auto checked = check(GitUpdater(cycle, "https://github.example/o/r", std::string("tok")), false);
  ASSERT_TRUE(checked.last_check);

  // This updater has no token while the checking one had, so the record is matched by source and
  // not by credentials.
  auto s = update_status(GitUpdater(routes, "https://github.example/o/r", std::nullopt));
  EXPECT_EQ(s.last_check, checked.last_check);
  EXPECT_EQ(s.latest_version, "v0.68.0");
  EXPECT_TRUE(s.update_available);
  // First the same record asked for another source, then the same source in an environment without
  // a record: neither knows of the check.
  EXPECT_FALSE(update_status(GitUpdater(routes, sim().origin(), std::nullopt)).last_check);
  EXPECT_FALSE(update_status(github()).last_check);

  // A failed check replaces it.
  sim().rule("/repos/o/r/releases 503");
  check(GitUpdater(cycle, "https://github.example/o/r", std::string("tok")), false);
  s = update_status(GitUpdater(routes, "https://github.example/o/r", std::nullopt));
  EXPECT_EQ(s.error, "Update error: GitHub API error: 503 Service Unavailable");
  // The failure replaces the whole record; the version found by the earlier check does not linger
  // beside the error.
  EXPECT_FALSE(s.latest_version);
  EXPECT_TRUE(s.last_check);
}

TEST_F(Listing, StatusDoesNoRequest) {
  auto s = update_status(feed());
  EXPECT_EQ(s.current_version, "0.66.107");
  EXPECT_TRUE(s.configured);
  EXPECT_FALSE(s.update_available);
  // Joined by "or", so a single value that is set fails the assertion.
  EXPECT_FALSE(s.latest_version || s.last_check || s.message || s.error);
  EXPECT_FALSE(update_status(GitUpdater(env_, "  ", std::nullopt)).configured);
  EXPECT_TRUE(sim().requests().empty());
}

// No release feed in the build and no repository in the settings: the
// check and the listing say so without a request.
TEST_F(Listing, NoSourceMeansNoRequest) {
  const GitUpdater none(env_, " ", std::nullopt);
  auto s = check(none, false);
  EXPECT_FALSE(s.configured);
  // One text in two forms: the check puts it into the status, while the listing returns it as an
  // error.
  EXPECT_EQ(s.error, "Update error: " + std::string(kNoReleaseSourceText));
  EXPECT_FALSE(s.latest_version || s.update_available);
  auto r = list(none, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Update error: " + std::string(kNoReleaseSourceText));
  EXPECT_TRUE(sim().requests().empty());
}

// One document uses tables, strikethrough, task items and a footnote. The test looks for fragments
// instead of comparing the whole page, so that added attributes do not break it.
TEST(ReleaseNotes, ExtensionsGiveTheirElements) {
  const std::string html = render_release_notes_html(
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~\n\n- [x] done\n- [ ] open\n\nSee[^1].\n\n[^1]: The "
      "note.\n");
  EXPECT_NE(html.find("<table>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>1</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<del>gone</del>"), std::string::npos) << html;
  EXPECT_NE(html.find("type=\"checkbox\""), std::string::npos) << html;
  // "checkbox" does not contain "checked", so this can only come from the ticked item.
  EXPECT_NE(html.find("checked"), std::string::npos) << html;
  EXPECT_NE(html.find("footnote"), std::string::npos) << html;
  // Empty notes give an empty string, not an empty paragraph.
  EXPECT_EQ(render_release_notes_html(""), "");
}

// The inputs cover a script as a block and inside a line, event attributes on two elements, and a
// script address in a Markdown link, which is no raw HTML at all.
TEST(ReleaseNotes, RawHtmlNeverReachesThePage) {
  for (const char* md : {"<script>alert(1)</script>\n", "text <script>alert(1)</script> more\n",
                         "<div onclick=\"x()\">hi</div>\n", "<img src=x onerror=alert(1)>\n",
                         "[link](javascript:alert(1))\n"}) {
    const std::string html = render_release_notes_html(md);
    // This search includes the bracket, so an escaped tag would pass. The three below search bare
    // words, so those have to be gone altogether, even as escaped text.
    EXPECT_EQ(html.find("<script"), std::string::npos) << html;
    EXPECT_EQ(html.find("onerror"), std::string::npos) << html;
    EXPECT_EQ(html.find("onclick"), std::string::npos) << html;
    EXPECT_EQ(html.find("javascript:"), std::string::npos) << html;
  }
  // Text that looks like HTML in code stays escaped.
  EXPECT_NE(render_release_notes_html("`<b>`").find("&lt;b&gt;"), std::string::npos);
}

}  // namespace
}  // namespace corvane::updater
