// Runs a program as a child process to its end: test certificates and
// releases made by scripts, helpers whose exit status is the result.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace corvane::testing {

struct ProgramEnd {
  pid_t pid = -1;      // -1: it could not start
  int exit_code = -1;  // -1: it did not exit by itself
};

// Runs `args` (argv[0] a path, or a name looked up on PATH) and waits for
// its end. `quiet` sends its output to /dev/null; otherwise it shares ours.
inline ProgramEnd run_to_end(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  ProgramEnd end;
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return end;
  end.pid = pid;
  int status = 0;
  pid_t waited = -1;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited == pid && WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  return end;
}

// Runs a program that must succeed; anything else fails the test.
inline void run_program(const std::vector<std::string>& args) {
  const ProgramEnd end = run_to_end(args);
  ASSERT_NE(end.pid, -1) << "cannot start " << args[0];
  ASSERT_EQ(end.exit_code, 0) << args[1];
}

}  // namespace corvane::testing
