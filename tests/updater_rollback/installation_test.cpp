// The update guard, the pending-marker test and arming the watchdog's
// rollback in a temporary installation directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "../updater_install/tar_builder.hpp"
#include "core/private_file.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"
#include "updater/installation.hpp"
#include "updater/leftovers.hpp"
#include "updater/rollback_notice.hpp"
#include "updater/staging_dir.hpp"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::FakeClock;
using corvane::testing::LogRecorder;
using corvane::testing::TempDir;

// Exercises the steps around replacing the program, on real files in a temporary installation
// directory. An update first takes the guard, which combines an in-process flag with the age of
// the pending marker; installing then swaps the binary and arms the rollback by writing a new
// marker with a fresh nonce. At the next start the start record repeats that nonce, a rollback
// record is reported, and leftovers of an interrupted update are removed. This string is a
// watchdog script that mentions the marker's file name, which is what arming looks for in it.
const std::string kSupportingWatchdog = "#!/bin/sh\n# checks update-pending.json\n";

// Builds an installation in which arming succeeds: a running binary, its backup, a launcher and a
// watchdog script. Tests take away or alter the part they are about.
class Rollback : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_update_flag_for_tests();
    fs::create_directories(root_);
    tmp_.write("root/corvane", "running-binary");
    tmp_.write("root/corvane.old", "previous-binary");
    tmp_.write("root/run.sh", "#!/bin/sh\n");
    tmp_.write("root/update-watchdog.sh", kSupportingWatchdog);
    inst_.executable = root_ / "corvane";
    inst_.data_dir = root_;
  }
  void TearDown() override {
    reset_update_flag_for_tests();
    // The hook points to an object local to the test that set it, so it must not stay set for
    // later writes.
    set_private_write_faults(nullptr);
  }

  fs::path marker() const { return root_ / "update-pending.json"; }
  // A marker modified `offset` from the fake clock's now.
  void write_marker(std::chrono::milliseconds offset, const std::string& content = "{}") {
    tmp_.write("root/update-pending.json", content);
    // A negative offset puts the marker in the past, a positive one in the future.
    const auto when = clock_.now_utc() + offset;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // Seconds and nanoseconds are set separately so that an offset such as 899.999 seconds is not
    // rounded up to the limit.
    const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, marker().c_str(), times, 0), 0);
  }
  nlohmann::json armed_record() const {
    // Parsing without exceptions: a marker that is not JSON gives a discarded value, which fails
    // is_object() instead of ending the test with an exception.
    return nlohmann::json::parse(TempDir::read(marker()), nullptr, false);
  }
  void arm(std::optional<std::string> version = "1.2.3", std::optional<std::string> release = std::nullopt) {
    arm_update_rollback(inst_, root_ / "corvane", std::move(version), std::move(release));
  }
  static std::string result(const AppResult<void>& r) { return r ? "ok" : r.error().to_string(); }

  TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  fs::path root_ = tmp_ / "root";
  Installation inst_;
  FakeClock clock_;
};

// The same message answers both refusals, by the flag and by the marker, so the tests tell them
// apart through update_in_progress().
const std::string kBusy =
    "Update error: An earlier update is still being checked; try again in a few minutes.";

TEST_F(Rollback, PendingMarkerRefusesWithinFifteenMinutesEitherWay) {
  struct Case {
    std::chrono::milliseconds offset;
    std::string content;
    bool refused;
    std::string stale_minutes;  // the WARN's figure when ignored
  };
  // The limit is exclusive: 899.999 seconds still refuses and 900 no longer does. A marker from
  // the future is judged by its distance too, so 5 minutes ahead refuses and 20 minutes ahead is
  // stale. The content plays no part, as the empty and malformed markers show.
  const Case cases[] = {
      {-899s, "{}", true, ""},           {-900s, "{}", false, "15"}, {5min, "{}", true, ""},
      {20min, "{}", false, "20"},        {-10s, "", true, ""},       {-10s, "not json", true, ""},
      {-(899s + 999ms), "{}", true, ""}, {-1h, "{}", false, "60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.count());
    LogRecorder log;
    write_marker(c.offset, c.content);
    const auto r = check_pending_update_marker(inst_, clock_);
    EXPECT_EQ(result(r), c.refused ? kBusy : "ok");
    if (!c.refused) {
      // The figure is a distance without a sign: 20 minutes ahead and 60 minutes behind are both
      // worded "from now".
      EXPECT_EQ(log.count({"WARN", "Ignoring a stale update check marker (" + c.stale_minutes +
                                       " minutes from now); the new update replaces it."}),
                1u);
      EXPECT_TRUE(fs::exists(marker())) << "a stale marker is left in place";
    }
  }
}

TEST_F(Rollback, NoMarkerOrNoExecutableAllowsTheUpdate) {
  EXPECT_EQ(result(check_pending_update_marker(inst_, clock_)), "ok");
  // One second old, this marker would refuse the update if the installation directory were known.
  // Without an executable path the update is let through.
  write_marker(-1s);
  Installation unknown = inst_;
  unknown.executable.reset();
  EXPECT_EQ(result(check_pending_update_marker(unknown, clock_)), "ok");
}

TEST_F(Rollback, GuardAdmitsOneUpdateAtATime) {
  {
    auto first = take_update_guard(inst_, clock_);
    ASSERT_TRUE(first);
    EXPECT_TRUE(update_in_progress());
    // Taken while the first guard is alive, so it is refused by the flag; no marker exists here.
    auto second = take_update_guard(inst_, clock_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), kBusy);
    EXPECT_TRUE(update_in_progress()) << "a refused take leaves the holder's flag alone";
  }
  EXPECT_FALSE(update_in_progress()) << "a failed update releases the flag";
  // The flag is free again after the holder's scope ended, so a failed update can be retried in
  // the same process.
  EXPECT_TRUE(take_update_guard(inst_, clock_));
}

TEST_F(Rollback, GuardRefusedByARecentMarkerReleasesTheFlag) {
  write_marker(-60s);
  auto taken = take_update_guard(inst_, clock_);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), kBusy);
  // A refusal because of the marker must not leave the flag set, or later updates would be blocked
  // even after the marker had gone stale.
  EXPECT_FALSE(update_in_progress());
}

TEST_F(Rollback, KeptGuardHoldsTheFlagUntilTheProcessIsReplaced) {
  {
    auto guard = take_update_guard(inst_, clock_);
    ASSERT_TRUE(guard);
    // After keep() the guard's destructor leaves the flag alone. A successful update stays marked
    // as running until the process is replaced, so no second one can start in between.
    guard->keep();
  }
  EXPECT_TRUE(update_in_progress());
  EXPECT_FALSE(take_update_guard(inst_, clock_));
}

TEST_F(Rollback, AbandonedUpdateReleasesTheFlag) {
  boost::asio::io_context ctx;
  auto task = runtime::spawn(ctx.get_executor(), [this]() -> boost::asio::awaitable<void> {
    // The guard is a local of the coroutine, so it is released when the coroutine is destroyed,
    // wherever it was suspended.
    auto guard = take_update_guard(inst_, clock_);
    co_await clock_.sleep(1h);  // a download that never ends
  });
  // Runs the coroutine up to its sleep; before that the guard might not have been taken yet.
  corvane::testing::drain(ctx);
  ASSERT_EQ(clock_.sleepers(), 1u);
  EXPECT_TRUE(update_in_progress());
  task.abort();
  (void)corvane::testing::run_sync(ctx, task.join());
  EXPECT_FALSE(update_in_progress());
}

TEST_F(Rollback, ArmingWritesTheCompactSortedRecord) {
  // Old, unreadable content shows that arming replaces the file as a whole instead of reading or
  // extending it.
  write_marker(-1h, "stale");
  inst_.service_configured = true;
  arm("1.2.3");
  const std::string text = TempDir::read(marker());
  // The keys stand in alphabetical order without spaces. Given no release name, the record repeats
  // the version in "release", and "previous_version" is that of the running program.
  const std::regex shape(
      R"(\{"configured":true,"nonce":"[0-9a-f]{32}","previous_version":"0\.66\.107","release":"1\.2\.3",)"
      R"("schema_version":1,"startup_status":"[^"]+","version":"1\.2\.3"\})");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  // The path is stored in resolved form, so it does not depend on links in the path by which the
  // program was started.
  EXPECT_EQ(armed_record()["startup_status"], (fs::canonical(root_) / "startup-status.json").string());
  struct stat st {};
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto first_nonce = armed_record()["nonce"];
  // With neither name known the record is still written, with "unknown" in both fields, and its
  // new nonce sets this trial apart from the one before.
  arm(std::nullopt, std::nullopt);
  EXPECT_NE(armed_record()["nonce"], first_nonce);
  EXPECT_EQ(armed_record()["version"], "unknown");
  EXPECT_EQ(armed_record()["release"], "unknown");
  arm("2.0.0", "Corvane 2.0");
  EXPECT_EQ(armed_record()["version"], "2.0.0");
  EXPECT_EQ(armed_record()["release"], "Corvane 2.0");
  EXPECT_EQ(armed_record()["configured"], true);
}

TEST_F(Rollback, ArmingPreconditionsInOrder) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string reason;  // empty: armed
  };
  // Lies outside root_, because root_ is deleted after each case.
  const fs::path elsewhere = tmp_ / "data";
  fs::create_directories(elsewhere);
  const Case cases[] = {
      {"no backup", [&] { fs::remove(root_ / "corvane.old"); }, "no previous binary was retained"},
      {"backup is a directory",
       [&] {
         // A directory of the right name must not count as a backup, since it could not be
         // restored as a program.
         fs::remove(root_ / "corvane.old");
         fs::create_directory(root_ / "corvane.old");
       },
       "no previous binary was retained"},
      {"watchdog without the marker's name",
       [&] { tmp_.write("root/update-watchdog.sh", "#!/bin/sh\nexit 0\n"); },
       "the installed update watchdog does not support it"},
      {"no watchdog", [&] { fs::remove(root_ / "update-watchdog.sh"); },
       "the installed update watchdog does not support it"},
      {"no launcher", [&] { fs::remove(root_ / "run.sh"); }, "this installation has no run.sh launcher"},
      {"data directory elsewhere", [&] { inst_.data_dir = elsewhere; },
       "the data directory is not the installation directory"},
      {"data directory missing", [&] { inst_.data_dir = tmp_ / "missing"; },
       "the data directory is not the installation directory"},
      {"data directory is a link to the installation",
       [&] {
         // The two directories are compared by what they resolve to, not by spelling, so a link to
         // the installation is accepted and the rollback is armed.
         fs::create_directory_symlink(root_, tmp_ / "link");
         inst_.data_dir = tmp_ / "link";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ended by deleting root_, so the complete installation is built again and
    // the case's setup removes one thing from it.
    SetUp();
    fs::remove(tmp_ / "link");
    c.setup();
    // Stale files of an earlier update are put in place for every case, including those in which
    // arming is refused, to show that they are cleared before the preconditions decide.
    write_marker(-1h);
    tmp_.write("root/update-starts", "an earlier update's nonce\n");
    LogRecorder log;
    arm();
    EXPECT_FALSE(fs::exists(root_ / "update-starts")) << "an earlier trial's starts never count for this one";
    if (c.reason.empty()) {
      // The marker written above was "{}", also an object; that arming was not refused shows in
      // the missing log line below.
      EXPECT_TRUE(armed_record().is_object());
      EXPECT_EQ(log.count({"Automatic rollback after this update is not active"}), 0u);
    } else {
      EXPECT_FALSE(fs::exists(marker())) << "an earlier marker never survives an installation";
      EXPECT_EQ(log.count({"INFO", "Automatic rollback after this update is not active: " + c.reason + "."}),
                1u);
    }
    fs::remove_all(root_);
    inst_.data_dir = root_;
  }
}

TEST_F(Rollback, ArmingThatCannotWriteLeavesNoMarker) {
  struct FailRename : PrivateWriteFaults {
    int before_step(PrivateWriteStep step, const fs::path&) override {
      // A non-zero result is taken as the errno of a step that failed, and 0 lets the step run.
      // Failing at the rename leaves the temporary file written but the marker not yet in place.
      return step == PrivateWriteStep::Rename ? EIO : 0;
    }
  } faults;
  set_private_write_faults(&faults);
  LogRecorder log;
  arm();
  EXPECT_FALSE(fs::exists(marker()));
  // The text is matched in two pieces, leaving out the system's own wording of the error between
  // them.
  EXPECT_EQ(log.count({"WARN", "Update installed, but its startup check could not be recorded: I/O error: ",
                       ". Automatic rollback is unavailable for this update; corvane.old is retained."}),
            1u);
}

TEST_F(Rollback, InstalledBinaryPathAndDirectory) {
  struct Case {
    std::optional<fs::path> exe;
    fs::path binary;
    std::optional<fs::path> dir;
  };
  // A trailing ".old" is dropped, so a program started from its backup still replaces the real
  // one: app.old gives app. A name that is nothing but ".old", or another one such as
  // corvane-test, falls back to corvane. A bare file name gives a path in the current directory
  // but no installation directory, and a missing path gives just the name.
  const Case cases[] = {
      {fs::path("/opt/x/corvane"), "/opt/x/corvane", fs::path("/opt/x")},
      {fs::path("/opt/x/corvane.old"), "/opt/x/corvane", fs::path("/opt/x")},
      {fs::path("/opt/x/app.old"), "/opt/x/app", fs::path("/opt/x")},
      {fs::path("/opt/x/.old"), "/opt/x/corvane", fs::path("/opt/x")},
      {fs::path("/opt/x/corvane-test"), "/opt/x/corvane", fs::path("/opt/x")},
      {fs::path("corvane.old"), "./corvane", std::nullopt},
      {std::nullopt, "corvane", std::nullopt},
  };
  for (const auto& c : cases) {
    Installation inst;
    inst.executable = c.exe;
    EXPECT_EQ(installed_binary_path(inst), c.binary);
    EXPECT_EQ(executable_dir(inst), c.dir);
  }
}

TEST_F(Rollback, WatchdogSupportsTheMarkerOnlyWhenItNamesIt) {
  EXPECT_EQ(find_update_watchdog(root_), root_ / "update-watchdog.sh");
  // The name is one letter short, so a script that merely comes close is not taken for one that
  // handles the marker.
  tmp_.write("root/update-watchdog.sh", "#!/bin/sh\nrm -f update-pending.jso\n");
  EXPECT_EQ(find_update_watchdog(root_), std::nullopt);
  EXPECT_EQ(find_update_watchdog(tmp_ / "nowhere"), std::nullopt);
}

TEST_F(Rollback, JsonFileIsCompactSortedAndPrivate) {
  // The keys are set out of order on purpose; the file must come out sorted whatever the order of
  // insertion.
  nlohmann::json value;
  value["version"] = "0.66.107";
  value["host"] = "::1";
  value["port"] = 8443;
  value["pid"] = 42;
  const auto path = root_ / "startup-status.json";
  ASSERT_EQ(result(write_json_file(path, value)), "ok");
  EXPECT_EQ(TempDir::read(path), R"({"host":"::1","pid":42,"port":8443,"version":"0.66.107"})");
  // A lone 0xff byte is not valid UTF-8 and cannot be written as JSON. It has to come back as a
  // serialization error, not as an exception.
  value["bad"] = std::string("\xff");
  const auto bad = write_json_file(path, value);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Serialization);
}

// The start record names the marker of the update on trial, so that the
// watchdog knows it answers that marker whatever the files' times say.
TEST_F(Rollback, StartRecordNamesTheMarkerOnTrial) {
  const nlohmann::json status = {{"host", "127.0.0.1"}, {"pid", 42}, {"port", 8443}, {"version", "0.66.107"}};
  const auto path = root_ / "startup-status.json";
  const std::string plain = R"({"host":"127.0.0.1","pid":42,"port":8443,"version":"0.66.107"})";
  // No marker exists yet, so the status is written just as given.
  ASSERT_EQ(result(write_startup_status(root_, status)), "ok");
  EXPECT_EQ(TempDir::read(path), plain);

  arm("0.67.0");
  const std::string nonce = armed_record()["nonce"];
  ASSERT_EQ(result(write_startup_status(root_, status)), "ok");
  // The added key takes its sorted place between "port" and "version".
  EXPECT_EQ(TempDir::read(path), R"({"host":"127.0.0.1","pid":42,"port":8443,"update_nonce":")" + nonce +
                                     R"(","version":"0.66.107"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A marker that is empty, malformed or has a nonce that is not a string adds no key. The start
  // is still recorded, and the nonce written before does not linger in the file.
  for (const std::string marker_text : {"", "not json", R"({"nonce":7})"}) {
    tmp_.write("root/update-pending.json", marker_text);
    ASSERT_EQ(result(write_startup_status(root_, status)), "ok");
    EXPECT_EQ(TempDir::read(path), plain) << marker_text;
  }
}

// A rollback is warned of at the first start after it, and told on the
// Update view until dismissed or until another version runs; a later
// rollback is told anew.
TEST_F(Rollback, RollbackIsToldOnceAtStartAndUntilDismissed) {
  EXPECT_FALSE(read_rolled_back_update(inst_));
  EXPECT_FALSE(rollback_notice(inst_));
  // Writes the rollback record a watchdog would leave. The nonce tells one rollback from another,
  // and the restored version decides whether the notice still applies.
  const auto record = [&](const std::string& nonce, const std::string& restored) {
    tmp_.write("root/update-rollback.json",
               R"({"failed_release":"v0.67.0","failed_version":"0.67.0","nonce":")" + nonce +
                   R"(","reason":"no startup report within 300 seconds","restored_version":")" + restored +
                   R"("})");
  };
  record("n1", "0.66.107");
  auto rollback = read_rolled_back_update(inst_);
  ASSERT_TRUE(rollback);
  EXPECT_EQ(rollback->failed_version, "0.67.0");
  EXPECT_EQ(rollback->reason, "no startup report within 300 seconds");
  EXPECT_EQ(rollback->restored_version, "0.66.107");
  // The first call also records that this rollback was reported, so asking twice gives true and
  // then false. It should be called once per start, and its answer kept.
  EXPECT_TRUE(first_report_of(inst_, *rollback));
  EXPECT_FALSE(first_report_of(inst_, *rollback));
  ASSERT_TRUE(rollback_notice(inst_));
  EXPECT_EQ(rollback_notice(inst_)->nonce, "n1");

  // A dismissal must name the rollback it is about. One sent for another nonce fails and leaves
  // the notice up.
  EXPECT_FALSE(dismiss_rollback_notice(inst_, "another"));
  EXPECT_TRUE(rollback_notice(inst_));
  ASSERT_EQ(result(dismiss_rollback_notice(inst_, "n1")), "ok");
  EXPECT_FALSE(rollback_notice(inst_));
  // Dismissing does not make the rollback new again; the start-up warning stays given.
  EXPECT_FALSE(first_report_of(inst_, *read_rolled_back_update(inst_)));

  // A later rollback: warned of and told again.
  record("n2", "v0.66.107");
  // The restored version has a leading v here and still matches the running 0.66.107.
  EXPECT_TRUE(rollback_notice(inst_));
  EXPECT_TRUE(first_report_of(inst_, *read_rolled_back_update(inst_)));
  // Another version running than the one restored: a later update went in.
  record("n3", "0.66.100");
  EXPECT_FALSE(rollback_notice(inst_));
  // A record that is no JSON object still tells of a rollback.
  tmp_.write("root/update-rollback.json", "[]");
  // Fields that cannot be read become "unknown" instead of the whole rollback being passed over.
  ASSERT_TRUE(read_rolled_back_update(inst_));
  EXPECT_EQ(read_rolled_back_update(inst_)->failed_version, "unknown");
}

TEST_F(Rollback, InstalledBinaryIsArmedAfterTheLock) {
  const auto staged = tmp_.write("staged", "new-binary");
  ASSERT_EQ(result(install_and_arm_binary(inst_, staged, "2.0.0", std::nullopt)), "ok");
  EXPECT_EQ(TempDir::read(root_ / "corvane"), "new-binary");
  // The binary that was in place becomes the backup and replaces the older one, so there is one
  // step back and no more.
  EXPECT_EQ(TempDir::read(root_ / "corvane.old"), "running-binary");
  EXPECT_EQ(armed_record()["version"], "2.0.0");
  // Without a release name the version stands in for it.
  EXPECT_EQ(armed_record()["release"], "2.0.0");
}

TEST_F(Rollback, InstalledPackageIsArmedWithItsVersion) {
  const auto path = tmp_.write("corvane-9.9.9-x86_64-unknown-linux-gnu.tar.gz",
                               testing::TarBuilder().file("corvane", "new-binary").gz());
  // The version 9.9.9 expected below can come from this file name alone; the archive holds nothing
  // but the binary.
  VerifiedPackage package{"corvane-9.9.9-x86_64-unknown-linux-gnu.tar.gz",
                          UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), std::nullopt};
  ASSERT_EQ(result(install_and_arm_package(inst_, package, std::nullopt)), "ok");
  EXPECT_EQ(TempDir::read(root_ / "corvane"), "new-binary");
  EXPECT_EQ(armed_record()["version"], "9.9.9");
  EXPECT_EQ(armed_record()["release"], "9.9.9");

  Installation unknown = inst_;
  unknown.executable.reset();
  // Without an executable path there is no directory to install into, and that is reported as an
  // error.
  EXPECT_EQ(result(install_and_arm_package(unknown, package, std::nullopt)),
            "Update error: Cannot determine install directory");
}

// What an interrupted update left goes at the next start, the watchdog's
// backup too; the program's and web interface's backups, other files, names
// that only look alike and what a link points to stay.
TEST_F(Rollback, StartUpRemovesWhatAnInterruptedUpdateLeft) {
  // A leftover directory is recognised by its prefix and exactly six characters after it. "short"
  // has five and "Ab12Cd7" has seven, so those two below stay.
  tmp_.write("root/update-staging-Ab12Cd/corvane", std::string(4096, 'x'));
  tmp_.write("root/update-staging-Ab12Cd/webui/index.html", "new");
  tmp_.write("root/webui-prepared-zz99ZZ/index.html", "copy");
  tmp_.write("root/corvane-download-q1W2e3/package", "half");
  tmp_.write("root/corvane-download-1234", "an earlier version's download");
  tmp_.write("root/corvane.new", "new-binary");
  tmp_.write("root/update-watchdog.new", "new watchdog");
  tmp_.write("root/webui.old/index.html", "backup");
  tmp_.write("root/update-watchdog.old", "backup");
  tmp_.write("root/update-staging-short/x", "not ours");
  tmp_.write("root/update-staging-Ab12Cd7/x", "not ours");
  tmp_.write("root/corvane.new.txt", "not ours");
  tmp_.write("elsewhere/keep", "someone's");
  // "Link99" has the right length, so being a link is the one thing that spares it, and the
  // directory it points to keeps its file.
  fs::create_directory_symlink(tmp_ / "elsewhere", root_ / "update-staging-Link99");

  // The names come back sorted, so they can be compared without regard to the order in which the
  // directory is read.
  EXPECT_EQ(remove_interrupted_update_files(inst_),
            (std::vector<std::string>{"corvane-download-1234", "corvane-download-q1W2e3", "corvane.new",
                                      "update-staging-Ab12Cd", "update-watchdog.new", "update-watchdog.old",
                                      "webui-prepared-zz99ZZ"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"corvane", "corvane.new.txt", "corvane.old", "run.sh",
                                            "update-staging-Ab12Cd7", "update-staging-Link99",
                                            "update-staging-short", "update-watchdog.sh", "webui.old"}));
  EXPECT_EQ(TempDir::read(tmp_ / "elsewhere/keep"), "someone's");
  // While a watchdog script is in place its backup is just removed; it must not overwrite the
  // current script.
  EXPECT_NE(TempDir::read(root_ / "update-watchdog.sh"), "backup");

  // Killed between the watchdog's backup and the new one's rename: the
  // backup is the watchdog again. A link by that name is left alone.
  fs::remove(root_ / "update-watchdog.sh");
  tmp_.write("root/update-watchdog.old", "backup");
  tmp_.write("root/update-watchdog.new", "half");
  // The backup is listed among the removed names although it was renamed back into place, because
  // it is gone under its old name.
  EXPECT_EQ(remove_interrupted_update_files(inst_),
            (std::vector<std::string>{"update-watchdog.new", "update-watchdog.old"}));
  EXPECT_EQ(TempDir::read(root_ / "update-watchdog.sh"), "backup");
  EXPECT_FALSE(fs::exists(root_ / "update-watchdog.old"));
  fs::create_symlink(root_ / "update-watchdog.sh", root_ / "update-watchdog.old");
  EXPECT_TRUE(remove_interrupted_update_files(inst_).empty());
  EXPECT_TRUE(fs::is_symlink(root_ / "update-watchdog.old"));
  fs::remove(root_ / "update-watchdog.old");

  // Running from the backup, the new binary is still "corvane.new".
  tmp_.write("root/corvane.new", "new-binary");
  Installation from_backup = inst_;
  // The names to look for follow from the installed binary's name, with ".old" dropped, and not
  // from that of the running file; otherwise "corvane.old.new" would be sought.
  from_backup.executable = root_ / "corvane.old";
  EXPECT_EQ(remove_interrupted_update_files(from_backup), std::vector<std::string>{"corvane.new"});
  Installation unknown = inst_;
  unknown.executable.reset();
  EXPECT_TRUE(remove_interrupted_update_files(unknown).empty());
}

// In TMPDIR, shared with everything else: only a verified bundle's and a
// download's directories of our own names go, and none that a running
// process of the service still holds, there or beside the program.
TEST_F(Rollback, StartUpRemovesWhatAnInterruptedUpdateLeftInTheTemporaryDirectory) {
  inst_.temp_dir = tmp_ / "tmp";
  tmp_.write("tmp/corvane-verified-update-Ab12Cd/corvane-9.9.9-x86_64-unknown-linux-gnu.tar.gz", "package");
  tmp_.write("tmp/corvane-download-q1W2e3/package", "half");
  tmp_.write("tmp/corvane-verified-update-short/x", "not ours");
  // This prefix belongs to the installation directory, so the same name is left alone in the
  // temporary directory.
  tmp_.write("tmp/update-staging-Ab12Cd/x", "not made here");
  tmp_.write("tmp/someone-else/x", "someone's");
  // Both objects stay alive through the first clean-up, standing for a process that is still using
  // its directories. The names match the pattern, so being held is what protects them.
  auto live = StagingDir::create(inst_.temp_dir, kBundleStagingPrefix, 0700);
  auto live_beside = StagingDir::create(root_, kInstallStagingPrefix);
  ASSERT_TRUE(live && live_beside);
  // Copied now, because the object is moved from further down and the name is needed after that.
  const auto live_name = live->path().filename().string();

  EXPECT_EQ(remove_interrupted_update_temporaries(inst_),
            (std::vector<std::string>{"corvane-download-q1W2e3", "corvane-verified-update-Ab12Cd"}));
  EXPECT_TRUE(remove_interrupted_update_files(inst_).empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(inst_.temp_dir)) left.push_back(e.path().filename().string());
  std::vector<std::string> kept{live_name, "corvane-verified-update-short", "someone-else",
                                "update-staging-Ab12Cd"};
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());  // the live directory's name is random
  EXPECT_EQ(left, kept);
  // The clean-up beside the program respects a held directory too.
  EXPECT_TRUE(fs::is_directory(live_beside->path()));

  // Once its owner is gone without removing it (as when killed), it goes.
  live->keep();
  { const StagingDir gone = std::move(*live); }
  // keep() left the directory on disk, and the end of the inner scope destroyed its owner. Nothing
  // holds it any longer, so the same call that spared it before now removes it.
  EXPECT_EQ(remove_interrupted_update_temporaries(inst_), std::vector<std::string>{live_name});
  Installation without = inst_;
  // With no temporary directory set there is nothing to search, and the result is empty.
  without.temp_dir.clear();
  EXPECT_TRUE(remove_interrupted_update_temporaries(without).empty());
}

}  // namespace
}  // namespace corvane::updater
