// A process that restarts itself the way the service does after an update:
//   corvane_restart_helper EXECUTABLE [ARG...]
// takes EXECUTABLE as its running program and ARG... as its own arguments,
// and replaces itself with the installed program beside EXECUTABLE.
// Reaching the end means neither exec nor spawn worked: status 3.
#include "updater/installation.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  corvane::updater::Installation inst;
  inst.executable = std::filesystem::path(argv[1]);
  for (int i = 2; i < argc; ++i) inst.restart_arguments.emplace_back(argv[i]);
  inst.restart_delay = std::chrono::nanoseconds::zero();
  corvane::updater::restart_after_update(inst);
  return 3;
}
