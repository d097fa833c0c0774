/*
 * Checks how a wait status becomes text, first on hand-built status words, then on real shell
 * children that die by a signal or exit with a code.
 */
#include "process/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace corvane::process {
namespace {

TEST(WaitStatusText, ShowsHowTheChildEnded) {
  struct Row {
    int status;
    const char* text;
  };
  // A stopped child has not ended, so its raw number is shown: with SIGSTOP 19, 19 * 256 + 127 =
  // 4991.
  const Row rows[] = {
      {W_EXITCODE(0, 0), "exit status: 0"},
      {W_EXITCODE(3, 0), "exit status: 3"},
      {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
      {W_EXITCODE(0, SIGTERM), "signal: 15 (SIGTERM)"},
      {W_STOPCODE(SIGSTOP), "wait status: 4991"},
  };
  for (const auto& row : rows) EXPECT_EQ(wait_status_text(row.status), row.text) << row.status;
}

TEST(RunChildBlocking, GivesTheSignalThatEndedTheProgram) {
  // $$ is the shell's own pid; running it still yields a result, and success() alone tells of the
  // kill.
  auto killed = run_child_blocking({"/bin/sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_FALSE(killed->success());
  EXPECT_EQ(killed->status_text(), "signal: 9 (SIGKILL)");
  auto failed = run_child_blocking({"/bin/sh", "-c", "exit 4"});
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(failed->status_text(), "exit status: 4");
}

}  // namespace
}  // namespace corvane::process
