// The apply path against the release simulator, with a release made by
// tools/release_sim/make_release.py: the lookup, the checksum list proven
// before the package is fetched, the size caps, the digest check and the
// refused request bodies of POST /api/update/apply.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include "config/model.hpp"
#include "driver/snapshot.hpp"
#include "product_metrics/product_metrics.hpp"
#include "runtime/watch.hpp"
#include "support/async.hpp"
#include "support/run_program.hpp"
#include "updater/apply.hpp"
#include "updater/download.hpp"
#include "updater/installation.hpp"
#include "updater/release_sim.hpp"
#include "updater/token_http.hpp"
#include "web/update/update.hpp"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using corvane::testing::run_program;
using corvane::testing::run_sync;
using corvane::testing::TempDir;
using testing::ReleaseSim;

constexpr const char* kTag = "v0.67.0";
constexpr const char* kPackage = "corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz";
const std::string kOldProgram = "#!/bin/sh\necho the running program\n";

// Exec and spawn fail: the restart thread only reports.
class NoReplacement : public ProcessReplacement {
 public:
  int exec(const fs::path&, const std::vector<std::string>&) override { return ENOEXEC; }
  int spawn(const fs::path&, const std::vector<std::string>&) override { return ENOEXEC; }
  void exit_process(int) override {}
};

class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    sim_ = new ReleaseSim(*dir_);
    const auto make_release = fs::path(CORVANE_RELEASE_SIM).parent_path() / "make_release.py";
    // Beside the release, signed sets of an older version and of the running one.
    run_program({"/usr/bin/python3", make_release.string(), sim_->fixture().string(), "--version", "0.67.0",
                 "--version", "0.66.100", "--version", "0.66.107", "--base-url", sim_->origin()});
    key_ = new std::string(TempDir::read(sim_->fixture() / "keys" / "release-signing-public.pem"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete sim_;
    delete dir_;
  }
  void SetUp() override {
    sim().clear();
    root_.write("corvane", kOldProgram);
    auto env = sim().env();
    env->sources.signing_key_pem = *key_;
    env->installation.executable = root_ / "corvane";
    env->installation.data_dir = root_.path();
    env->installation.temp_dir = root_.path();
    env->installation.process = std::make_shared<NoReplacement>();
    env_ = env;
  }
  void TearDown() override { EXPECT_FALSE(update_in_progress()); }
  static ReleaseSim& sim() { return *sim_; }

  GitUpdater feed() const { return GitUpdater(env_, sim().origin(), std::nullopt); }
  GitUpdater github() const { return GitUpdater(env_, "https://github.example/o/r", std::nullopt); }
  std::string apply(const GitUpdater& u, std::optional<std::string> version = std::nullopt) {
    auto r = run_sync(ctx_, apply_update(u, std::move(version), false));
    return r ? "ok" : r.error().to_string();
  }
  // An apply run to its end while the download's progress is read between
  // turns: the last progress that `keep` took.
  AppResult<void> apply_watching(const GitUpdater& u, std::optional<DownloadProgress>& seen,
                                 const std::function<bool(const DownloadProgress&)>& keep) {
    std::optional<AppResult<void>> outcome;
    // The context stops when an earlier apply left it without work.
    ctx_.restart();
    boost::asio::co_spawn(ctx_, apply_update(u, std::nullopt, false),
                          [&](std::exception_ptr, AppResult<void> r) { outcome = std::move(r); });
    while (!outcome) {
      ctx_.run_for(std::chrono::milliseconds(20));
      if (auto p = download_progress(); p && keep(*p)) seen = p;
    }
    return std::move(*outcome);
  }
  std::string asset_path(const std::string& name) const {
    return std::string("/releases/") + kTag + "/" + name;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : sim().requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }
  // The download staging entries beside the program.
  std::vector<std::string> staging() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_.path())) {
      const auto name = e.path().filename().string();
      if (name.starts_with(kDownloadStagingPrefix)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The package being written, when a download is under way.
  std::optional<fs::path> package_file() const {
    auto names = staging();
    if (names.size() != 1 || !fs::exists(root_ / names[0] / "package")) return std::nullopt;
    return root_ / names[0] / "package";
  }
  void expect_program_untouched() const {
    EXPECT_EQ(TempDir::read(root_ / "corvane"), kOldProgram);
    EXPECT_FALSE(fs::exists(root_ / "corvane.old"));
    EXPECT_FALSE(fs::exists(root_ / "update-pending.json"));
  }

  static TempDir* dir_;
  static ReleaseSim* sim_;
  static std::string* key_;
  TempDir root_;
  boost::asio::io_context ctx_;
  std::shared_ptr<const UpdaterEnv> env_;
};

TempDir* Download::dir_ = nullptr;
ReleaseSim* Download::sim_ = nullptr;
std::string* Download::key_ = nullptr;

TEST_F(Download, ChecksumListProvenBeforeThePackageIsFetched) {
  // A signature that does not match: the package is never asked for.
  sim().rule(asset_path("SHA256SUMS.sig") + " 200 body not-a-signature");
  EXPECT_EQ(apply(feed()), "Update error: Release checksum signature verification failed");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/releases.json", "/v1/releases.json",
                                               asset_path("SHA256SUMS"), asset_path("SHA256SUMS.sig")}));
  EXPECT_TRUE(staging().empty());

  // A package that is not the listed one: fetched after both, then deleted.
  sim().clear();
  sim().rule(asset_path(kPackage) + " 200 body some other bytes");
  EXPECT_EQ(apply(feed(), " v0.67.0 "),
            std::string("Update error: Checksum verification failed for ") + kPackage);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/releases.json", asset_path("SHA256SUMS"),
                                               asset_path("SHA256SUMS.sig"), asset_path(kPackage)}));
  EXPECT_TRUE(staging().empty());
  expect_program_untouched();
}

TEST_F(Download, FailedDownloadsNameTheirStatus) {
  sim().rule(asset_path(kPackage) + " 404");
  EXPECT_EQ(apply(feed()), "Update error: Download failed: 404 Not Found");
  sim().clear();
  sim().rule(asset_path("SHA256SUMS") + " 599");
  EXPECT_EQ(apply(feed()), "Update error: Download failed: 599 <unknown status code>");
  // The feed answers only for tags it holds, and only newer ones.
  EXPECT_EQ(apply(feed(), "v0.68.0"), "Update error: Release is unavailable or withdrawn");
  // GitHub: the lookup's status, and a body that is not JSON.
  sim().clear();
  EXPECT_EQ(apply(github(), "v0.67.0"), "Update error: GitHub API error: 404 Not Found");
  sim().rule("/repos/o/r/releases/tags/v0.67.0 200 body {not json");
  EXPECT_EQ(apply(github(), "v0.67.0").rfind("Network error: ", 0), 0u);
  // A tag with "/" and a space is sent percent-encoded.
  sim().clear();
  EXPECT_EQ(apply(github(), "0.67.0-rc 1/x"), "Update error: Prerelease updates are disabled");
  EXPECT_TRUE(paths().empty());
  expect_program_untouched();
}

TEST_F(Download, EachDownloadIsCapped) {
  struct Case {
    std::string path;
    std::size_t cap;
    std::string at_cap;  // the outcome with exactly `cap` bytes
  };
  const Case cases[] = {
      {asset_path("SHA256SUMS"), kMaxChecksumListBytes,
       "Update error: Release checksum signature verification failed"},
      {asset_path("SHA256SUMS.sig"), kMaxSignatureBytes,
       "Update error: Release checksum signature verification failed"},
      {asset_path(kPackage), kMaxPackageBytes,
       std::string("Update error: Checksum verification failed for ") + kPackage},
  };
  // One byte over the cap: announced by Content-Length (refused on the head,
  // even when the body never comes) or not (counted as it streams in).
  const std::string over[] = {"", " stall 0", " unannounced"};
  for (const auto& c : cases) {
    sim().clear();
    for (const auto& how : over) {
      sim().rule(c.path + " 200 bytes " + std::to_string(c.cap + 1) + how);
      EXPECT_EQ(apply(feed()), "Update error: Download exceeds size limit") << c.path << how;
      EXPECT_TRUE(staging().empty()) << c.path << how;
    }
    sim().rule(c.path + " 200 bytes " + std::to_string(c.cap));
    EXPECT_EQ(apply(feed()), c.at_cap) << c.path;
    EXPECT_TRUE(staging().empty()) << c.path;
  }
  // The release lookup of a repository source.
  sim().clear();
  const std::string lookup = "/repos/o/r/releases/tags/v0.67.0";
  for (const auto& how : over) {
    sim().rule(lookup + " 200 bytes " + std::to_string(kMaxReleaseDocumentBytes + 1) + how);
    EXPECT_EQ(apply(github(), "v0.67.0"), "Update error: Download exceeds size limit") << how;
  }
  sim().rule(lookup + " 200 bytes " + std::to_string(kMaxReleaseDocumentBytes));
  EXPECT_EQ(apply(github(), "v0.67.0").rfind("Network error: ", 0), 0u);
  expect_program_untouched();
}

// The package is written to a new file in a private directory of a name
// that cannot be foreseen; a download dropped mid-way takes it away, and
// the next download removes what a killed process left (never through a
// symbolic link).
TEST_F(Download, AbandonedDownloadReleasesTheGuardAndRemovesItsFile) {
  const auto package = sim().fixture() / "releases" / kTag / kPackage;
  const auto half = fs::file_size(package) / 2;
  sim().rule(asset_path(kPackage) + " 200 stall " + std::to_string(half));
  const GitUpdater u = feed();
  auto ctx = std::make_unique<boost::asio::io_context>();
  bool finished = false;
  boost::asio::co_spawn(*ctx, apply_update(u, std::nullopt, false),
                        [&](std::exception_ptr, AppResult<void>) { finished = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(package_file() && fs::file_size(*package_file()) >= half) &&
         std::chrono::steady_clock::now() < deadline) {
    ctx->run_for(std::chrono::milliseconds(20));
  }
  const auto package_path = package_file();
  ASSERT_TRUE(package_path);
  EXPECT_EQ(fs::file_size(*package_path), half);
  EXPECT_EQ(fs::status(package_path->parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(*package_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(update_in_progress());
  // The request goes away: its task is dropped mid-download.
  ctx.reset();
  EXPECT_FALSE(finished);
  EXPECT_FALSE(update_in_progress());
  EXPECT_TRUE(staging().empty());
  expect_program_untouched();

  // What a killed process left goes when the next download starts; a
  // symbolic link of that name is not followed.
  TempDir outside;
  const auto target = outside.write("keep", "outside");
  fs::create_directory(root_ / "corvane-download-Ab12Cd");
  root_.write("corvane-download-Ab12Cd/package", "half a package");
  root_.write("corvane-download-4242", "an earlier version's staging file");
  fs::create_symlink(target, root_ / "corvane-download-link");
  sim().clear();
  sim().rule(asset_path(kPackage) + " 404");
  EXPECT_EQ(apply(feed()), "Update error: Download failed: 404 Not Found");
  EXPECT_EQ(staging(), std::vector<std::string>{"corvane-download-link"});
  EXPECT_EQ(TempDir::read(target), "outside");
}

// A package download ends when nothing arrives for the stall time, not on a
// total time; while it runs, the update status can tell how far it got.
TEST_F(Download, StalledPackageEndsOnTheStallAndShowsItsProgress) {
  auto env = std::make_shared<UpdaterEnv>(*env_);
  env->sources.package_stall = std::chrono::seconds(2);
  env_ = env;
  const auto package = sim().fixture() / "releases" / kTag / kPackage;
  const auto size = fs::file_size(package);
  const auto half = size / 2;
  sim().rule(asset_path(kPackage) + " 200 stall " + std::to_string(half));
  EXPECT_FALSE(download_progress());
  std::optional<DownloadProgress> seen;
  const auto outcome =
      apply_watching(feed(), seen, [half](const DownloadProgress& p) { return p.received == half; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->total, std::optional<std::uint64_t>(size));
  EXPECT_EQ(seen->stall_limit, std::chrono::seconds(2));
  ASSERT_FALSE(outcome);
  const std::string text = outcome.error().to_string();
  EXPECT_EQ(text.rfind("Network error: GET ", 0), 0u) << text;
  EXPECT_NE(text.find(": nothing arrived for 2 seconds"), std::string::npos) << text;
  EXPECT_EQ(outcome.error().failure(), "stalled");
  EXPECT_EQ(outcome.error().failure_figures(), (AppError::FailureFigures{{"limit_seconds", 2}}));
  EXPECT_FALSE(download_progress());
  EXPECT_TRUE(staging().empty());
  expect_program_untouched();
}

// A package that trickles, never still for the stall time, ends on the
// floor of each window (twice the stall time), and one that trickles and
// then stops ends on the stall; each says which limit ended it. The second
// apply follows one the floor ended, on the same context.
TEST_F(Download, TricklingPackageEndsOnTheFloorAndSaysWhichLimit) {
  auto env = std::make_shared<UpdaterEnv>(*env_);
  env->sources.package_stall = std::chrono::seconds(1);
  env->sources.package_min_bytes = 1024;
  env_ = env;
  const auto package = sim().fixture() / "releases" / kTag / kPackage;
  struct Case {
    std::string rule;
    std::string failure;
    AppError::FailureFigures figures;
    std::string text;
  };
  const Case cases[] = {
      {"200 rate 10",
       "too_slow",
       {{"limit_bytes", 1024}, {"window_seconds", 2}},
       ": less than 1024 bytes arrived in 2 seconds"},
      {"200 stall 5 rate 10", "stalled", {{"limit_seconds", 1}}, ": nothing arrived for 1 seconds"},
  };
  for (const auto& c : cases) {
    sim().rule(asset_path(kPackage) + " " + c.rule);
    std::optional<DownloadProgress> seen;
    const auto outcome = apply_watching(feed(), seen, [](const DownloadProgress&) { return true; });
    ASSERT_TRUE(seen) << c.rule;
    EXPECT_EQ(seen->min_bytes, 1024u);
    EXPECT_EQ(seen->floor_window, std::chrono::seconds(2));
    ASSERT_FALSE(outcome) << c.rule;
    const AppError& e = outcome.error();
    EXPECT_EQ(e.kind(), AppError::Kind::Network) << c.rule;
    EXPECT_NE(e.to_string().find(c.text), std::string::npos) << e.to_string();
    EXPECT_EQ(e.failure(), c.failure) << c.rule;
    EXPECT_EQ(e.failure_figures(), c.figures) << c.rule;
    EXPECT_LT(seen->received, fs::file_size(package)) << c.rule;
    EXPECT_TRUE(staging().empty());
    expect_program_untouched();
  }
}

// A repository release is judged by the version of the package it carries
// (its name in the signed checksum list), not by its tag: a newer tag over
// an older or the running version's signed set installs nothing and
// fetches no package.
TEST_F(Download, RepositoryReleaseOfAnOlderPackageInstallsNothing) {
  for (const std::string version : {"0.66.100", "0.66.107"}) {
    sim().clear();
    nlohmann::json assets = nlohmann::json::array();
    const std::string package = "corvane-" + version + "-x86_64-unknown-linux-gnu.tar.gz";
    for (const std::string& name : {std::string("SHA256SUMS"), std::string("SHA256SUMS.sig"), package}) {
      assets.push_back(
          {{"name", name}, {"browser_download_url", sim().origin() + "/releases/v" + version + "/" + name}});
    }
    sim().put("github/o/r/tags/v0.67.0.json",
              nlohmann::json{{"tag_name", "v0.67.0"}, {"assets", assets}}.dump());
    EXPECT_EQ(apply(github(), "v0.67.0"), "Update error: Release package version " + version +
                                              " is not newer than the installed version 0.66.107");
    const auto asked = paths();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/releases/v" + version + "/" + package), 0) << version;
    EXPECT_EQ(asked.size(), 3u) << version;
    expect_program_untouched();
  }
  fs::remove(sim().fixture() / "github/o/r/tags/v0.67.0.json");
}

TEST_F(Download, GitHubAssetsWithoutPackage) {
  sim().put("github/o/r/tags/v0.67.0.json", R"({"tag_name":"v0.67.0"})");
  EXPECT_EQ(apply(github(), "v0.67.0"), "Update error: No matching asset for this platform");
  EXPECT_EQ(paths(), std::vector<std::string>{"/repos/o/r/releases/tags/v0.67.0"});
}

TEST_F(Download, ApplyRouteCountsOnlyAcceptedBodies) {
  auto metrics =
      std::make_shared<product_metrics::ProductMetrics>(env_->clock, true, config::ChargerIntegration{});
  auto snapshots = runtime::watch::channel<driver::DriverSnapshot>(driver::DriverSnapshot{});
  web::AppState state{.snapshots = snapshots.second, .product_metrics = metrics};
  auto call = [&](std::optional<std::string> content_type, std::string body) {
    web::http::Request req;
    req.method = "POST";
    req.target = "/api/update/apply";
    if (content_type) req.headers.set("Content-Type", *content_type);
    req.body = std::move(body);
    return run_sync(ctx_, web::update::update_apply(state, std::move(req), env_));
  };
  const auto counted = [&] { return metrics->view().saved.active; };
  const auto before = counted();
  auto r = call(std::nullopt, "{}");
  EXPECT_EQ(r.status, 415u);
  r = call("application/json", "");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON", 0), 0u);
  r = call("application/json", R"({"version":5})");
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(r.body.rfind("Failed to deserialize the JSON body into the target type", 0), 0u);
  EXPECT_TRUE(counted() == before);
  EXPECT_TRUE(sim().requests().empty());

  r = call("application/json", R"({"version":"release-2","other":1})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body,
            R"({"error":"Update error: Release tag must be a version or known prerelease","ok":false})");
  EXPECT_FALSE(counted() == before);
}

// An apply whose sign-in ended while its package came down (the owner's new
// password during a download of minutes) installs nothing: the sign-in is
// decided again once the download is over, and its refusal is the answer.
TEST_F(Download, ApplyRouteInstallsOnlyWhileItsSignInStands) {
  auto snapshots = runtime::watch::channel<driver::DriverSnapshot>(driver::DriverSnapshot{});
  web::AppState state{.snapshots = snapshots.second};
  web::http::Request req;
  req.method = "POST";
  req.target = "/api/update/apply";
  req.headers.set("Content-Type", "application/json");
  req.body = "{}";
  int decided = 0;
  const web::http::SignInCheck check =
      [&decided](const web::http::Request&) -> web::http::Soon<std::optional<web::http::Response>> {
    ++decided;
    web::http::Response refusal;
    refusal.status = 401;
    refusal.body = R"({"error":"unauthorized","login":"/login.html","reason":"password_changed"})";
    return std::optional<web::http::Response>(std::move(refusal));
  };
  const web::http::LentSignIn lent(req, check);
  const auto r = run_sync(ctx_, web::update::update_apply(state, req, env_));
  EXPECT_EQ(r.status, 401u) << r.body;
  EXPECT_EQ(r.body, R"({"error":"unauthorized","login":"/login.html","reason":"password_changed"})");
  EXPECT_EQ(decided, 1);
  // Decided once the package was down.
  const auto asked = paths();
  EXPECT_NE(std::find(asked.begin(), asked.end(), asset_path(kPackage)), asked.end());
  expect_program_untouched();
  EXPECT_TRUE(staging().empty());
}

}  // namespace
}  // namespace corvane::updater
