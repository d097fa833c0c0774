// Running a helper program with an argument vector (never through a shell)
// and collecting what it printed. The program is looked up on the search
// path of the environment unless its name holds a "/".
//
//   auto r = co_await process::run_child_async({"/usr/sbin/nginx", "-t"},
//                                              {.timer = timer, .limit = 10s});
//   if (!r) ... r.error().timed_out
//
// The asynchronous runner owns its child: when the time limit passes or the
// awaiting coroutine is cancelled, the child is killed (SIGKILL) and reaped on
// the blocking pool. It must be awaited on a strand (every task's executor).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "ports/clock.hpp"

namespace corvane::process {

struct ChildOutcome {
  int exit_code = -1;  // valid when !signalled
  int signal = 0;      // the signal that ended the program, when signalled
  bool signalled = false;
  std::string stdout_text;  // raw bytes
  std::string stderr_text;  // raw bytes
  // Writing the standard input failed (the program ended or closed it
  // first): the system's description. Not a failure of the run itself.
  std::optional<std::string> stdin_error;

  bool success() const { return !signalled && exit_code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string status_text() const;
};

// The same text for a status that waitpid() gave; "wait status: {}" with
// the number for one that tells neither (a stopped child).
std::string wait_status_text(int status);

struct SpawnError {
  bool not_found = false;  // the program is not on the search path
  std::string message;     // the system's description of the failure
  bool timed_out = false;  // the asynchronous runner's limit passed; the child was killed
};

// Runs `argv` (argv[0] is the program name) to its end, blocking the
// calling thread. Standard input is "/dev/null".
Result<ChildOutcome, SpawnError> run_child_blocking(const std::vector<std::string>& argv);

// The same on the blocking pool.
boost::asio::awaitable<Result<ChildOutcome, SpawnError>> run_child(std::vector<std::string> argv);

struct ChildOptions {
  // Waited on for the limit; without one (or without a limit) the child may
  // run as long as it likes.
  std::shared_ptr<ports::Timer> timer;
  std::optional<ports::Duration> limit;
  // With a clock the limit counts from the call, starting the program
  // included; without one, from the moment the program has started.
  std::shared_ptr<ports::Clock> clock;
  // Written to the child's standard input, which is then closed; empty:
  // standard input is "/dev/null".
  std::string stdin_bytes;
  // False: standard error goes to "/dev/null".
  bool capture_stderr = true;
};

// Starts the child, feeds its standard input, collects its output and waits
// for its end without blocking a worker thread.
boost::asio::awaitable<Result<ChildOutcome, SpawnError>> run_child_async(std::vector<std::string> argv,
                                                                         ChildOptions options);

}  // namespace corvane::process
