// The restart after an update: watchdog start, process replacement and its
// fallbacks through a recording replacement, and one real exec of a helper
// process into a script.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/async.hpp"
#include "support/log_recorder.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "updater/installation.hpp"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::LogRecorder;
using corvane::testing::run_to_end;
using corvane::testing::TempDir;

// Records what the restart asked of the process, and when.
class RecordingProcess final : public ProcessReplacement {
 public:
  // A recorded exec returns like a failed one, so the default of ENOENT leads a test through the
  // fallbacks: spawn next, then exit.
  int exec_error = ENOENT;
  // 0 means the spawn worked and the restart goes on to exit_process; any other errno leaves the
  // process running.
  int spawn_error = 0;
  int watched_fd = -1;  // its close-on-exec flag at exec time

  int exec(const fs::path& target, const std::vector<std::string>& args) override {
    std::lock_guard lk(mu_);
    calls_.push_back("exec " + target.string());
    args_ = args;
    exec_at_ = std::chrono::steady_clock::now();
    // The flag is read inside exec because a real exec closes descriptors at this very moment.
    // With the default of -1 no descriptor is asked about and fd_cloexec_ stays false.
    if (watched_fd >= 0) fd_cloexec_ = (::fcntl(watched_fd, F_GETFD) & FD_CLOEXEC) != 0;
    return exec_error;
  }
  int spawn(const fs::path& target, const std::vector<std::string>& args) override {
    std::lock_guard lk(mu_);
    calls_.push_back("spawn " + target.string());
    // args_ was filled by the exec before it, so this holds the fallback to the same arguments. A
    // spawn with no exec before it would be compared with an empty list.
    EXPECT_EQ(args, args_);
    return spawn_error;
  }
  // Returns instead of ending the process, since that would end the test run too. done_ is set
  // under the mutex, so a waiter cannot miss it between its check and its sleep.
  void exit_process(int status) override {
    std::lock_guard lk(mu_);
    calls_.push_back("exit " + std::to_string(status));
    done_ = true;
    cv_.notify_all();
  }
  // Returns at once if the exit has already been recorded, and false after 20 seconds without one.
  // Only exit_process sets done_ and nothing resets it, so a restart whose spawn fails has to be
  // awaited in some other way, such as by its log line.
  bool wait_done() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return done_; });
  }
  // Hands out a copy made under the lock, because the restart thread may still be appending while
  // the test looks.
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> args() {
    std::lock_guard lk(mu_);
    return args_;
  }
  std::chrono::steady_clock::time_point exec_at() {
    std::lock_guard lk(mu_);
    return exec_at_;
  }
  bool fd_cloexec() {
    std::lock_guard lk(mu_);
    return fd_cloexec_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> args_;
  std::chrono::steady_clock::time_point exec_at_{};
  bool fd_cloexec_ = false;
  bool done_ = false;
};

const std::string kStarted =
    "Started the update watchdog; it restores corvane.old if this update does not start.";

// Builds an installation in a temporary directory, with a recording process in place of the real
// one and no delay. Tests change single fields of inst_ or process_ before they start the restart.
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    tmp_.write("root/corvane", "binary");
    // The watchdog records the installation directory it was given.
    tmp_.write("root/update-watchdog.sh",
               "# removes update-pending.json when the new version started\n"
               "printf '%s' \"$CORVANE_INSTALL_DIR\" > \"$CORVANE_INSTALL_DIR/seen.tmp\"\n"
               "mv \"$CORVANE_INSTALL_DIR/seen.tmp\" \"$CORVANE_INSTALL_DIR/watchdog-saw\"\n");
    // The running program is named corvane.old, which is not created here. The restart has to pick
    // corvane in the same directory, so a target taken straight from executable would fail the
    // tests.
    inst_.executable = root_ / "corvane.old";
    // An argument with a blank and an empty one show up any splitting, joining or dropping on the
    // way to exec.
    inst_.restart_arguments = {"--demo-state", "two words", ""};
    inst_.process = process_;
    inst_.restart_delay = 0ns;
  }
  // Waits for the watchdog's record (it runs in the background).
  std::string watchdog_saw() const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Existence is enough to read the record whole: the script writes seen.tmp first and then
      // renames it within the directory, so a half-written watchdog-saw is never visible.
      if (fs::exists(root_ / "watchdog-saw")) return TempDir::read(root_ / "watchdog-saw");
      std::this_thread::sleep_for(10ms);
    }
    return "<never ran>";
  }

  TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path root_ = tmp_ / "root";
  std::shared_ptr<RecordingProcess> process_ = std::make_shared<RecordingProcess>();
  Installation inst_;
};

TEST_F(Restart, ArmedUpdateStartsTheWatchdogThenExecsWithTheSameArguments) {
  // The marker file is what arms the watchdog; the next test shows that the script alone does not
  // start it.
  tmp_.write("root/update-pending.json", "{}");
  process_->exec_error = 0;  // a recording exec "returns"; the fallbacks follow as for a failure
  LogRecorder log;
  restart_after_update(inst_);
  EXPECT_EQ(log.count({"INFO", kStarted}), 1u);
  EXPECT_EQ(watchdog_saw(), root_.string());
  ASSERT_FALSE(process_->calls().empty());
  EXPECT_EQ(process_->calls()[0], "exec " + (root_ / "corvane").string());
  EXPECT_EQ(process_->args(), inst_.restart_arguments);
  EXPECT_EQ(log.count({"DEBUG", "Attempting exec: " + (root_ / "corvane").string() +
                                    " [\"--demo-state\", \"two words\", \"\"]"}),
            1u);
}

TEST_F(Restart, NoWatchdogWithoutAMarkerOrASupportingScript) {
  // The first pass has a script that would do but no marker. The second has the marker, but a
  // script without the line about removing update-pending.json, which does not count as supporting
  // it.
  for (const bool marker : {false, true}) {
    SCOPED_TRACE(marker);
    if (marker) {
      tmp_.write("root/update-pending.json", "{}");
      tmp_.write("root/update-watchdog.sh", "touch \"$CORVANE_INSTALL_DIR/watchdog-saw\"\n");
    }
    LogRecorder log;
    restart_after_update(inst_);
    EXPECT_EQ(log.count({"update watchdog"}), 0u);
    EXPECT_EQ(process_->calls().front(), "exec " + (root_ / "corvane").string());
  }
}

TEST_F(Restart, ExecFailureFallsBackToSpawnAndExit) {
  struct Case {
    int spawn_error;
    std::vector<std::string> tail;
    std::string log_part;
  };
  const std::string target = (root_ / "corvane").string();
  // With spawn_error 0 the calls are exec, spawn, exit 0. With EACCES they stop after spawn,
  // because exiting then would leave no Corvane running at all.
  const Case cases[] = {
      {0, {"spawn " + target, "exit 0"}, "WARN"},
      {EACCES, {"spawn " + target}, "ERROR"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so that calls() holds this case's calls alone.
    auto process = std::make_shared<RecordingProcess>();
    process->spawn_error = c.spawn_error;
    inst_.process = process;
    LogRecorder log;
    restart_after_update(inst_);
    std::vector<std::string> expected{"exec " + target};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(process->calls(), expected);
    // The error text comes from the recorder's default exec_error, ENOENT, which is 2.
    EXPECT_EQ(log.count({"WARN", "exec() failed for " + target + ": No such file or directory (os error 2)"}),
              1u);
    const auto error_lines = log.count(
        {"ERROR",
         "Could not restart " + target +
             ": Permission denied (os error 13). Keeping the current process running; repair the installed "
             "executable and restart Corvane. Further in-app updates are refused until then."});
    // The error line belongs to the case where both ways failed; a spawn that worked must not log
    // it.
    EXPECT_EQ(error_lines, c.spawn_error ? 1u : 0u);
  }
}

TEST_F(Restart, DescriptorsAboveTwoAreClosedByTheExec) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  // Descriptors 0 to 2 are the standard streams and outside this rule, so a lower number would
  // make the check below meaningless.
  ASSERT_GE(fd, 3);
  process_->watched_fd = fd;
  restart_after_update(inst_);
  EXPECT_TRUE(process_->fd_cloexec());
  ::close(fd);
}

TEST_F(Restart, ThreadWaitsTheDelayBeforeReplacing) {
  inst_.restart_delay = 200ms;
  process_->exec_error = ENOENT;
  process_->spawn_error = 0;
  // Taken before the thread starts, so the measured time includes the whole delay and cannot come
  // out below 200ms by chance.
  const auto started = std::chrono::steady_clock::now();
  spawn_restart_thread(inst_);
  EXPECT_TRUE(process_->calls().empty()) << "the caller does not wait for the restart";
  ASSERT_TRUE(process_->wait_done());
  EXPECT_GE(process_->exec_at() - started, 200ms);
  EXPECT_EQ(process_->calls().back(), "exit 0");
}

// After its delay the restart waits for the web answers in flight (the one
// that scheduled it among them); a restart that cannot be made withdraws
// its announcement, so that later answers are let go at once again.
TEST_F(Restart, ThreadWaitsForTheAnswersInFlightAfterItsDelay) {
  inst_.answers = std::make_shared<runtime::AnswerGate>();
  auto answer = inst_.answers->hold();
  // The delay is still 0ns from SetUp, so the held answer alone keeps the thread from going on to
  // exec.
  spawn_restart_thread(inst_);
  // Checked without polling: the announcement must already stand when the call returns.
  EXPECT_TRUE(inst_.answers->restart_announced());
  // Gives a thread that ignored the gate time to reach exec and be noticed.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(process_->calls().empty()) << "the answer is still being written";
  answer.release();
  ASSERT_TRUE(process_->wait_done());
  EXPECT_EQ(process_->calls(), (std::vector<std::string>{"exec " + (root_ / "corvane").string(),
                                                         "spawn " + (root_ / "corvane").string(), "exit 0"}));

  LogRecorder logs;
  // Nothing is held on this new gate, so the restart goes straight through to the failing spawn.
  inst_.answers = std::make_shared<runtime::AnswerGate>();
  process_->spawn_error = EACCES;
  spawn_restart_thread(inst_);
  // No exit follows a failed spawn, and done_ is still true from the first half, so the log line
  // is awaited instead of wait_done().
  EXPECT_TRUE(corvane::testing::eventually([&] { return logs.count({"ERROR", "Could not restart"}) == 1; }));
  EXPECT_TRUE(corvane::testing::eventually([&] { return !inst_.answers->restart_announced(); }));
}

// The real replacement: a helper process execs into the installed script,
// which records its pid and arguments. The pid stays the helper's.
TEST_F(Restart, RealExecReplacesTheProcessKeepingItsPid) {
  // $$ is the shell's own pid, which equals the helper's only if exec replaced it; a spawned child
  // would have another. $# is recorded because $* joins with blanks: "2|--flag a b" shows that "a
  // b" stayed one argument.
  tmp_.write("root/corvane",
             "#!/bin/sh\nprintf '%s|%s|%s' \"$$\" \"$#\" \"$*\" > \"$(dirname \"$0\")/ran\"\n");
  ::chmod((root_ / "corvane").c_str(), 0755);
  // The helper takes corvane.old as its running program and passes on only what follows it, hence
  // the count of 2 in the record.
  std::vector<std::string> args{CORVANE_RESTART_HELPER, (root_ / "corvane.old").string(), "--flag", "a b"};
  const auto replaced = run_to_end(args);
  ASSERT_NE(replaced.pid, -1);
  ASSERT_NE(replaced.exit_code, -1);
  EXPECT_EQ(replaced.exit_code, 0) << "3: the helper was not replaced";
  EXPECT_EQ(TempDir::read(root_ / "ran"), std::to_string(replaced.pid) + "|2|--flag a b");

  // A target that cannot run: both ways fail and the helper goes on.
  fs::remove(root_ / "corvane");
  const auto failed = run_to_end(args);
  ASSERT_NE(failed.pid, -1);
  ASSERT_NE(failed.exit_code, -1);
  EXPECT_EQ(failed.exit_code, 3);
}

}  // namespace
}  // namespace corvane::updater
