// Replacing the running service with a fresh start of the same program and
// arguments: the last step of an orderly restart.
#pragma once

#include <string>
#include <vector>

#include "driver/neighbours.hpp"

namespace corvane::web::restart {

// Replaces the process image with the running executable (same arguments,
// environment and standard streams) after flushing the log file; when that
// fails, starts a new process and ends this one with status 0. When neither
// works (or the executable cannot be resolved) the driver would stay
// stopped for good, so the process logs an ERROR and ends with status 1 for
// the service manager to start it again. Never returns.
[[noreturn]] void restart_process();

// The same with a given executable path.
[[noreturn]] void restart_executable(const std::string& executable);

// Logs the ERROR, flushes the log file and ends the process with status 1.
[[noreturn]] void give_up_restart();

// The restart port the driver calls through.
class ProcessRestart final : public driver::RestartPort {
 public:
  void restart_process() override { restart::restart_process(); }
};

}  // namespace corvane::web::restart
