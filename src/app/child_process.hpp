// Running a helper program with an argument vector (never through a shell)
// and collecting what it printed. The program is looked up on the search
// path of the environment.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace corvane::app {

struct ChildOutcome {
  int exit_code = -1;  // valid when !signalled
  int signal = 0;      // the signal that ended the program, when signalled
  bool signalled = false;
  std::string stdout_text;  // raw bytes
  std::string stderr_text;  // raw bytes

  bool success() const { return !signalled && exit_code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string status_text() const;
};

struct SpawnError {
  bool not_found = false;  // the program is not on the search path
  std::string message;     // the system's description of the failure
};

// Runs `argv` (argv[0] is the program name) to its end, blocking the
// calling thread. Standard input is "/dev/null".
Result<ChildOutcome, SpawnError> run_child_blocking(const std::vector<std::string>& argv);

// The same on the blocking pool.
boost::asio::awaitable<Result<ChildOutcome, SpawnError>> run_child(std::vector<std::string> argv);

}  // namespace corvane::app
