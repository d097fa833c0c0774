/*
 * Exercises installing, probing and removing the management route against a real nginx. Each test
 * checks the returned result, the site file and its link on disk, and often the exact sequence of
 * nginx calls: "-T" dumps the configuration, "-t" validates it and "-s reload" applies it. A
 * second "-t" and "-s reload" in an expected list is the rollback after a failure. An empty list
 * shows that a request was settled before nginx was involved.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "gx_management/nginx/route.hpp"
#include "gx_management/nginx_fixture.hpp"
#include "net/http_client.hpp"
#include "support/async.hpp"
#include "support/cannot_run.hpp"
#include "support/fake_clock.hpp"

namespace corvane::gx_management::nginx {
namespace {

namespace fs = std::filesystem;
using testing::NginxPrefix;
using testing::TempDir;
using Kind = GxManagementError::Kind;
using Calls = std::vector<std::string>;

class NginxRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nginx.running()) CORVANE_CANNOT_RUN_HERE("nginx cannot run here");
    plan = nginx.plan(40123);
  }

  // Takes the plan as an argument so that a test can pass a bad one; install() and remove() use
  // the member, so changing plan.listener_port affects the next call and the next probe.
  GxResult<> apply(bool remove, const ControlPanelPlan& p) {
    return testing::run_sync(ctx, apply_nginx_route(nginx.paths(), p, remove));
  }
  GxResult<> install() { return apply(false, plan); }
  GxResult<> remove() { return apply(true, plan); }
  bool probe(ProbeMode mode = ProbeMode::Exact) {
    return testing::run_sync(ctx, probe_management_route(nginx.paths(), plan, mode));
  }
  fs::path site() const { return nginx.data_dir() / "gx-management.site"; }
  // The name depends on the digest alone, so a new listener port changes the site file but not the
  // link.
  fs::path link() const { return nginx.sites_dir() / ("corvane-" + plan.digest + ".site"); }
  // symlink_status does not follow the link, so a link whose target is gone still counts as
  // existing.
  bool exists(const fs::path& p) const { return fs::exists(fs::symlink_status(p)); }

  boost::asio::io_context ctx;
  NginxPrefix nginx;
  ControlPanelPlan plan;
};

TEST_F(NginxRoute, InstallsThenFindsTheRouteInPlace) {
  ASSERT_TRUE(install()) << install().error().to_string();
  EXPECT_EQ(TempDir::read(site()), render_site_text(plan, nginx.http_port()));
  EXPECT_EQ(fs::read_symlink(link()), site());
  EXPECT_EQ(nginx.calls(), (Calls{"-T", "-t", "-s reload"}));
  EXPECT_TRUE(probe());

  nginx.clear_calls();
  auto again = install();
  ASSERT_TRUE(again) << again.error().to_string();
  // With the route already in place only the dump runs; there is no validation and no reload.
  EXPECT_EQ(nginx.calls(), Calls{"-T"});

  // A new listener port rewrites the site and reloads.
  nginx.clear_calls();
  plan.listener_port = 40124;
  ASSERT_TRUE(install());
  EXPECT_EQ(nginx.calls(), (Calls{"-T", "-t", "-s reload"}));
  EXPECT_TRUE(probe());

  nginx.clear_calls();
  ASSERT_TRUE(remove());
  EXPECT_EQ(nginx.calls(), (Calls{"-T", "-t", "-s reload"}));
  EXPECT_FALSE(exists(site()));
  EXPECT_FALSE(exists(link()));
  EXPECT_FALSE(probe(ProbeMode::Prefix));
}

TEST_F(NginxRoute, ForeignFilesConflictAndStayUntouched) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  // A well-formed header that carries a digest other than this plan's.
  const std::string other_header = "# Corvane managed route v1 " + std::string(64, 'b') + "\n";
  const std::vector<Case> cases = {
      {"site of another installation", [&] { std::ofstream(site()) << other_header; }},
      {"regular file at the link name", [&] { std::ofstream(link()) << "server {}\n"; }},
      {"link elsewhere", [&] { fs::create_symlink("/etc/hostname", link()); }},
      {"link to a missing site file", [&] { fs::create_symlink(site(), link()); }},
      {"site file too large",
       [&] {
         // The header line is 27 + 64 + 1 = 92 bytes, so the file is exactly 16384 bytes long. It
         // carries the right digest, which leaves the size as the reason for the conflict.
         std::ofstream(site()) << "# Corvane managed route v1 " + plan.digest + "\n" +
                                      std::string(16384 - 92, 'x');
       }},
  };
  for (const auto& c : cases) {
    fs::remove(site());
    // Removes the link itself, not what it points to, so the target of the "link elsewhere" case
    // is not touched.
    fs::remove(link());
    c.prepare();
    const auto site_before = TempDir::read(site());
    nginx.clear_calls();
    auto installed = install();
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().kind(), Kind::Conflict) << c.name;
    EXPECT_EQ(TempDir::read(site()), site_before) << c.name;
    // The conflict is found from the files alone, before even the dump.
    EXPECT_TRUE(nginx.calls().empty()) << c.name;
    auto removed = remove();
    ASSERT_FALSE(removed) << c.name;
    EXPECT_EQ(removed.error().kind(), Kind::Conflict) << c.name;
  }
  // The last case's file is still there in full after both the refused install and the refused
  // removal.
  EXPECT_EQ(fs::file_size(site()), 16384u);
}

TEST_F(NginxRoute, LayoutChecksOfTheDump) {
  nginx.write_conf("", false);
  auto unsupported = install();
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().to_string(), "GX nginx layout is unsupported");
  EXPECT_EQ(nginx.calls(), Calls{"-T"});
  EXPECT_FALSE(exists(site()));

  // Another configuration file naming the address, even inside a longer one.
  const auto extra = nginx.root() / "extra.conf";
  std::ofstream(extra) << "# listen " << dotted_address(plan) << "0:80;\n";
  nginx.write_conf(fmt::format("    include {};\n", extra.string()), true);
  auto conflict = install();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind(), Kind::Conflict);
  EXPECT_FALSE(exists(site()));
  EXPECT_FALSE(exists(link()));
}

TEST_F(NginxRoute, FailedValidationRollsBack) {
  nginx.flag("fail-t");
  auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "GX nginx validation failed or timed out");
  // The first "-t" uses up the flag and fails; the second checks the restored files and passes,
  // and the reload follows.
  EXPECT_EQ(nginx.calls(), (Calls{"-T", "-t", "-t", "-s reload"}));
  EXPECT_FALSE(exists(site()));
  EXPECT_FALSE(exists(link()));

  // An installed route stays as it was when a change fails.
  ASSERT_TRUE(install());
  const auto before = TempDir::read(site());
  nginx.flag("fail-t");
  plan.listener_port = 40999;
  ASSERT_FALSE(install());
  EXPECT_EQ(TempDir::read(site()), before);
  EXPECT_EQ(fs::read_symlink(link()), site());
  // The probe compares against the member plan, so the old port has to be back before the old
  // route can match.
  plan.listener_port = 40123;
  EXPECT_TRUE(probe());
}

TEST_F(NginxRoute, WrongListenerInTheProbeIsUnreachable) {
  // The wrapper edits the site after validation has passed and just before the reload, so nginx
  // announces port 1 where the plan says 40123.
  nginx.flag("skew");
  auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "GX management route did not become reachable after reload");
  EXPECT_FALSE(exists(site()));
  EXPECT_FALSE(exists(link()));
}

TEST_F(NginxRoute, HangingReloadIsKilledAfterTenSeconds) {
  auto clock = std::make_shared<testing::FakeClock>();
  nginx.flag("hang-reload");
  std::optional<GxResult<>> result;
  const auto paths = nginx.paths(clock);
  boost::asio::co_spawn(ctx, apply_nginx_route(paths, plan, false),
                        [&](std::exception_ptr, GxResult<> r) { result = std::move(r); });
  // While the reload hangs, the coroutine may have nothing queued on ctx; the guard keeps run()
  // from returning.
  auto work = boost::asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  // The wrapper creates this file just before it sleeps. Waiting for it makes sure that the reload
  // is under way when the clock moves.
  const auto hanging = nginx.root() / "hanging";
  for (int i = 0; i < 1000 && !fs::exists(hanging); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(hanging));
  // Reads the result on the thread that writes it, so the two do not race.
  auto finished = [&] {
    return boost::asio::post(ctx, boost::asio::use_future([&] { return result.has_value(); })).get();
  };
  clock->advance(std::chrono::milliseconds(9999));
  // Real time, so that a deadline firing too early has a chance to show: 9999 ms must not be
  // enough, and one more must be.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(finished());
  clock->advance(std::chrono::milliseconds(1));
  for (int i = 0; i < 1000 && !finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  work.reset();
  ctx.stop();
  // After the join no other thread touches the result, so it can be read directly below.
  runner.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string(), "GX nginx reload failed or timed out");
  // The hang flag was removed when it fired, so the rollback's own reload goes through.
  EXPECT_EQ(nginx.calls(), (Calls{"-T", "-t", "-s reload", "-t", "-s reload"}));
  EXPECT_FALSE(exists(site()));
  EXPECT_FALSE(exists(link()));
}

TEST_F(NginxRoute, RemovalRunsNginxOnlyWhenAFileExists) {
  ASSERT_TRUE(remove());
  EXPECT_TRUE(nginx.calls().empty());

  ASSERT_TRUE(install());
  // The site file left without its link is enough for a full removal run.
  fs::remove(link());
  nginx.clear_calls();
  ASSERT_TRUE(remove());
  EXPECT_EQ(nginx.calls(), (Calls{"-T", "-t", "-s reload"}));
  EXPECT_FALSE(exists(site()));
}

TEST_F(NginxRoute, RefusesBeforeTouchingAnything) {
  {
    // flock belongs to the open file, not the process, so this lock also blocks a second open of
    // the same path made by this test.
    int fd = ::open(nginx.paths().lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto locked = install();
    ::close(fd);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind(), Kind::Conflict);
  }
  // Both ports are refused without any nginx call, as the empty list below confirms.
  for (std::uint16_t port : {0, 80}) {
    auto bad = apply(false, nginx.plan(port));
    ASSERT_FALSE(bad) << port;
    EXPECT_EQ(bad.error().kind(), Kind::Conflict) << port;
  }
  EXPECT_TRUE(nginx.calls().empty());
  EXPECT_FALSE(exists(site()));
  EXPECT_FALSE(exists(link()));

  // The lock file is kept, never truncated.
  std::ofstream(nginx.paths().lock_file) << "keep";
  ASSERT_TRUE(remove());
  EXPECT_EQ(TempDir::read(nginx.paths().lock_file), "keep");
}

}  // namespace
}  // namespace corvane::gx_management::nginx
