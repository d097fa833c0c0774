// Replacing the running service with a fresh start of the same program and
// arguments: the last step of an orderly restart.
#pragma once

#include <string>
#include <vector>

#include "driver/neighbours.hpp"

namespace corvane::web::restart {

// The process's arguments after the program name, byte for byte.
std::vector<std::string> collect_restart_arguments();

// Replaces the process image with the running executable (same arguments,
// environment and standard streams); when that fails, starts a new process
// and ends this one with status 0. Returns only when neither worked, after
// logging why.
void restart_process();

// The restart port the driver calls through.
class ProcessRestart final : public driver::RestartPort {
 public:
  void restart_process() override { restart::restart_process(); }
};

}  // namespace corvane::web::restart
