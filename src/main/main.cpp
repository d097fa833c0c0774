// The process entry: prepares the process and runs the service with the
// outside addresses and keys this build ships with.

#include <string>
#include <vector>

#include "core/outside_endpoints.hpp"
#include "main/process.hpp"
#include "main/run_main.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  app::prepare_process();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return app::run_process(std::move(args), core::OutsideEndpoints::production());
}
