#include "runtime/runtime.hpp"

#include <system_error>

#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

namespace corvane::runtime {

Runtime::Runtime(std::size_t workers) : ctx_(static_cast<int>(workers)) {
  guard_.emplace(ctx_.get_executor());
}

Result<std::unique_ptr<Runtime>, std::string> Runtime::build(std::size_t workers) {
  if (workers == 0) workers = 1;
  std::unique_ptr<Runtime> rt(new Runtime(workers));
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      rt->workers_.emplace_back([r = rt.get()] { r->worker_main(); });
    }
  } catch (const std::system_error& e) {
    return Err(std::string(e.what()));
  }
  return rt;
}

void Runtime::worker_main() {
  run_reporting_failures(ctx_);
}

Runtime::~Runtime() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  BlockingPool::shared().drain();
  // Destroying ctx_ destroys the handlers still queued, and with them the
  // coroutine frames of tasks that were waiting.
}

}  // namespace corvane::runtime
