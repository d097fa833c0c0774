// The automatic update cycle on the fake timer, with a scripted check and
// apply: its waits, its log lines, its installation gate and the rollback
// memory.

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"
#include "updater/auto_update.hpp"
#include "updater/installation.hpp"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::FakeClock;
using corvane::testing::LogRecorder;
using corvane::testing::run_until;
using corvane::testing::TempDir;

// Drives the automatic update cycle without network or real waiting. The fixture supplies ports
// whose coroutines return its own fields, so a test scripts a cycle by setting settings_, status_
// and apply_result_, and reads the outcome from checks_, applied_ and the recorded log. Some tests
// run a single cycle through once(); others spawn the endless loop and move the fake clock, which
// must happen after the loop has gone to sleep. Applied keeps what one call of the apply port was
// given.
struct Applied {
  std::optional<std::string> version;
  bool include_prereleases;
  std::string source;
};

// By default a test starts with everything switched on and a newer release available, so that a
// single cycle installs it; tests then change the one setting they are about.
class AutoUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The update flag lives outside the fixture, so it is cleared before and after a test to keep
    // one test's guard from blocking the next.
    reset_update_flag_for_tests();
    fs::create_directories(tmp_ / "root");
    auto env = std::make_shared<UpdaterEnv>();
    env->clock = clock_;
    // One fake clock serves as both clock and timer, so advancing it moves the time of day and the
    // sleeps together.
    env->timer = clock_;
    env->installation.executable = tmp_ / "root" / "corvane";
    env->installation.data_dir = tmp_ / "root";
    env_ = env;
    settings_.enabled = true;
    settings_.auto_check = true;
    settings_.auto_update = true;
    status_.current_version = "0.66.107";
    status_.latest_version = "v0.67.0";
    status_.update_available = true;

    // The settings are copied out at the time of the call, so a change a test makes between two
    // cycles is seen by the next one.
    ports_.settings = [this]() -> boost::asio::awaitable<config::UpdaterConfig> { co_return settings_; };
    ports_.timer = [this]() -> boost::asio::awaitable<std::shared_ptr<ports::Timer>> { co_return clock_; };
    ports_.check = [this](const GitUpdater& u, bool pre) -> boost::asio::awaitable<UpdateStatus> {
      ++checks_;
      check_prereleases_ = pre;
      // The token is taken from the updater that the cycle built, which shows what it made of the
      // settings.
      check_token_ = u.access_token();
      co_return status_;
    };
    ports_.apply = [this](const GitUpdater& u, std::optional<std::string> version,
                          bool pre) -> boost::asio::awaitable<AppResult<void>> {
      applied_.push_back({std::move(version), pre, u.source()});
      co_return apply_result_;
    };
  }
  void TearDown() override { reset_update_flag_for_tests(); }

  // Runs one cycle to its end with the settings passed in directly, without the loop or its wait.
  void once() { corvane::testing::run_sync(ctx_, run_auto_update_once(env_, ports_, settings_)); }
  void write_rollback(const std::string& json) { tmp_.write("root/update-rollback.json", json); }

  TempDir tmp_;
  boost::asio::io_context ctx_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<const UpdaterEnv> env_;
  AutoUpdatePorts ports_;
  config::UpdaterConfig settings_;
  UpdateStatus status_;
  AppResult<void> apply_result_{};
  int checks_ = 0;
  bool check_prereleases_ = false;
  std::optional<std::string> check_token_;
  std::vector<Applied> applied_;
};

const std::string kSkip = "Skipping this automatic update cycle: an earlier update is still being checked.";
// Matches the versions put in status_ by SetUp; a test that changes them needs its own line.
const std::string kLine = R"(Auto update check: current=0.66.107, latest=Some("v0.67.0"), available=true)";

TEST_F(AutoUpdate, WaitsTheIntervalAfterEachCycleBeginningAtOnce) {
  struct Case {
    std::uint32_t hours;
    ports::Duration wait;
  };
  // Zero hours waits as long as one hour, and the largest 32-bit value is cut to the longest wait
  // the timer takes.
  const Case cases[] = {{0, 3600s}, {1, 3600s}, {24, 86400s}, {4'294'967'295u, ports::kMaxWait}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    checks_ = 0;
    settings_.check_interval_hours = c.hours;
    // Leaves the check as the one thing a cycle does, so checks_ counts cycles.
    settings_.auto_update = false;
    auto task = runtime::spawn(ctx_.get_executor(), run_auto_update_cycle(env_, ports_));
    // Waiting for the sleeper as well as the check matters: if the clock moved before the loop
    // slept, the sleep would start from the later time and the next check would come late.
    ASSERT_TRUE(run_until(
        ctx_, [&] { return checks_ == 1 && clock_->sleepers() == 1; }, 10s));
    // One second short of the wait must not start a cycle; the second after it must.
    clock_->advance(c.wait - 1s);
    corvane::testing::drain(ctx_);
    EXPECT_EQ(checks_, 1);
    clock_->advance(1s);
    ASSERT_TRUE(run_until(
        ctx_, [&] { return checks_ == 2 && clock_->sleepers() == 1; }, 10s));
    // The loop has no end of its own. It is stopped and joined here so that its sleeper is not
    // counted in the next case, which expects exactly one.
    task.abort();
    (void)corvane::testing::run_sync(ctx_, task.join());
  }
  // The interval itself is not cut: 4,294,967,295 hours are 15,461,882,262,000 seconds, far beyond
  // 32 bits.
  EXPECT_EQ(auto_update_interval(4'294'967'295u).count(), 4'294'967'295LL * 3600);
}

TEST_F(AutoUpdate, SettingsAreReadAfreshEachCycle) {
  settings_.check_interval_hours = 1;
  // The spaces around the token are there to show that it is trimmed before use, as the last check
  // of this test expects "secret".
  settings_.access_token = "  secret  ";
  settings_.include_prereleases = true;
  settings_.auto_update = false;
  auto task = runtime::spawn(ctx_.get_executor(), run_auto_update_cycle(env_, ports_));
  ASSERT_TRUE(run_until(
      ctx_, [&] { return checks_ == 1 && clock_->sleepers() == 1; }, 10s));
  EXPECT_TRUE(check_prereleases_);
  EXPECT_EQ(check_token_, std::nullopt) << "the public feed takes no token";
  // Changed while the loop sleeps, so it takes effect at the next wake-up without a restart.
  settings_.auto_check = false;
  clock_->advance(1h);
  ASSERT_TRUE(run_until(
      ctx_, [&] { return clock_->sleepers() == 1; }, 10s));
  // With checking off the loop still wakes and sleeps again, but makes no check; otherwise turning
  // it back on below would go unnoticed.
  EXPECT_EQ(checks_, 1);
  settings_.auto_check = true;
  // With a repository of its own configured, the updater is given the token that was withheld from
  // the public feed.
  settings_.repository = "https://github.com/owner/name";
  clock_->advance(1h);
  ASSERT_TRUE(run_until(
      ctx_, [&] { return checks_ == 2; }, 10s));
  EXPECT_EQ(check_token_, "secret");
  task.abort();
  (void)corvane::testing::run_sync(ctx_, task.join());
}

TEST_F(AutoUpdate, CheckLines) {
  struct Case {
    std::string name;
    bool enabled, auto_check, auto_update;
    std::optional<std::string> latest;
    bool available;
    std::string line;  // empty: nothing logged
    bool applies;
  };
  // The release name is printed in quoted form, with quotes, backslashes and newlines escaped, so
  // a name cannot break the log line in two. A missing release is printed as None without quotes.
  const Case cases[] = {
      {"check off", true, false, true, "v0.67.0", true, "", false},
      {"updater off", false, true, true, "v0.67.0", true, "", false},
      {"no automatic install", true, true, false, "v0.67.0", true, kLine, false},
      {"nothing newer", true, true, true, "0.66.107", false,
       R"(Auto update check: current=0.66.107, latest=Some("0.66.107"), available=false)", false},
      {"no release at all", true, true, true, std::nullopt, false,
       "Auto update check: current=0.66.107, latest=None, available=false", false},
      {"escapes", true, true, false, "v1\"\\\n", true,
       R"(Auto update check: current=0.66.107, latest=Some("v1\"\\\n"), available=true)", false},
      {"installs", true, true, true, "v0.67.0", true, kLine + "; applying update", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.enabled = c.enabled;
    settings_.auto_check = c.auto_check;
    settings_.auto_update = c.auto_update;
    status_.latest_version = c.latest;
    status_.update_available = c.available;
    applied_.clear();
    checks_ = 0;
    // A new recorder for each case, so that the line count below covers one cycle.
    LogRecorder log;
    once();
    EXPECT_EQ(checks_, c.enabled && c.auto_check ? 1 : 0);
    if (c.line.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_NE(log.lines()[0].find("INFO"), std::string::npos);
      // The message is matched together with what surrounds it. The bare text of kLine would also
      // be found in the line that ends with "; applying update".
      EXPECT_NE(log.lines()[0].find(": " + c.line + " fields="), std::string::npos) << log.lines()[0];
    }
    EXPECT_EQ(applied_.size(), c.applies ? 1u : 0u);
  }
}

TEST_F(AutoUpdate, AppliesTheNewestAndReportsAFailure) {
  settings_.include_prereleases = true;
  apply_result_ = Err(AppError::update("Download exceeds size limit"));
  LogRecorder log;
  once();
  ASSERT_EQ(applied_.size(), 1u);
  // The cycle names no version even though the check reported one, leaving the choice of the
  // newest to the apply step, with the same prerelease setting.
  EXPECT_EQ(applied_[0].version, std::nullopt);
  EXPECT_TRUE(applied_[0].include_prereleases);
  // The failure ends in a log line, and once() still returns normally.
  EXPECT_EQ(log.count({"ERROR", "Auto update apply failed: Update error: Download exceeds size limit"}), 1u);
}

TEST_F(AutoUpdate, SkipsWhileAnUpdateRunsOrIsPending) {
  {
    // Holding the guard stands for an update already running. The cycle finds the release and says
    // it is applying it, then is refused the guard and skips.
    auto guard = take_update_guard(env_->installation, *clock_);
    ASSERT_TRUE(guard);
    LogRecorder log;
    once();
    EXPECT_EQ(log.count({"INFO", kLine + "; applying update"}), 1u);
    EXPECT_EQ(log.count({"INFO", kSkip}), 1u);
  }
  // The guard was released at the end of the block, so from here the marker file alone causes the
  // refusal. Its being empty makes no difference.
  tmp_.write("root/update-pending.json", "");
  // The marker has just been given a modification time by the real system, so the fake clock is
  // moved to the real time, in whole seconds, for the marker to count as recent.
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  clock_->set_utc(std::chrono::system_clock::from_time_t(now));
  LogRecorder log;
  once();
  EXPECT_EQ(log.count({"INFO", kSkip}), 1u);
  EXPECT_TRUE(applied_.empty());
}

TEST_F(AutoUpdate, RollbackMemorySkipsTheReleaseThatFailedHere) {
  struct Case {
    std::string file;  // empty: no file
    std::string latest;
    std::string skipped;  // the WARN's name; empty: installs
  };
  // Either recorded name can match, after spaces and leading lower-case v's are dropped: " v0.67.0
  // " equals "vv0.67.0", while "V0.67.0" does not equal "0.67.0". The warning quotes the name that
  // matched as it was recorded, spaces included. Values that are not strings, a file that is not a
  // JSON object and a missing file block nothing.
  const Case cases[] = {
      {R"({"failed_release":"v0.67.0"})", "0.67.0", "v0.67.0"},
      {R"({"failed_release":"V0.67.0"})", "0.67.0", ""},
      {R"({"failed_release":"unknown","failed_version":" v0.67.0 "})", "vv0.67.0", " v0.67.0 "},
      {R"({"failed_release":"","failed_version":"0.67.0"})", "v0.67.0", "0.67.0"},
      {R"({"failed_release":1,"failed_version":null})", "v0.67.0", ""},
      {R"({"failed_release":"v0.66.0","failed_version":"0.67.0"})", "v0.67.0", "0.67.0"},
      {"{not json", "v0.67.0", ""},
      {R"(["v0.67.0"])", "v0.67.0", ""},
      {"", "v0.67.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Removes the previous case's record; removing a file that does not exist is not an error.
    fs::remove(tmp_ / "root" / "update-rollback.json");
    if (!c.file.empty()) write_rollback(c.file);
    status_.latest_version = c.latest;
    applied_.clear();
    LogRecorder log;
    once();
    if (c.skipped.empty()) {
      EXPECT_EQ(applied_.size(), 1u);
      // A damaged record is passed over without a warning.
      EXPECT_EQ(log.count({"WARN"}), 0u);
    } else {
      EXPECT_TRUE(applied_.empty());
      EXPECT_EQ(
          log.count({"WARN", "Skipping the automatic update to " + c.skipped +
                                 ": it did not start on this device and was rolled back. Install it from "
                                 "Software Updates to retry."}),
          1u);
    }
  }
}

}  // namespace
}  // namespace corvane::updater
