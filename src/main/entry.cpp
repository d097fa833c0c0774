// The process body shared by the service's entry and the service harness:
// builds the one task runtime, drives run_main on it and turns its result
// into the exit status.

#include <cstdio>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "main/run_main.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/worker_count.hpp"

namespace corvane::app {

int run_process(std::vector<std::string> args, core::OutsideEndpoints outside) {
  auto workers = runtime::worker_count(runtime::worker_threads_env());
  if (!workers) {
    std::fprintf(stderr, "%s\n", workers.error().c_str());
    return 1;
  }

  MainResult<void> result;
  {
    auto rt = runtime::Runtime::build(*workers);
    if (!rt) {
      std::fprintf(stderr, "Failed building the Runtime: %s\n", rt.error().c_str());
      return 1;
    }
    try {
      result = (*rt)->block_on(run_main(std::move(args), std::move(outside)));
    } catch (...) {
      result = Err(Failure(runtime::describe_exception(std::current_exception())));
    }
    // Leaving the scope shuts the runtime down: waiting tasks are dropped,
    // running blocking work is waited for.
  }

  if (!result) {
    auto text = result.error().report();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace corvane::app
