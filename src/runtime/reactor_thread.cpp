#include "runtime/reactor_thread.hpp"

#include <pthread.h>

#include <system_error>

#include "runtime/task.hpp"

namespace corvane::runtime {

ReactorThread::ReactorThread() {
  guard_.emplace(ctx_.get_executor());
}

Result<std::unique_ptr<ReactorThread>, std::string> ReactorThread::start(std::string name) {
  std::unique_ptr<ReactorThread> r(new ReactorThread());
  try {
    r->thread_ = std::thread([self = r.get(), name = std::move(name)] {
      // The kernel keeps 15 characters of a thread's name.
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      self->run();
    });
  } catch (const std::system_error& e) {
    return Err(std::string(e.what()));
  }
  return r;
}

void ReactorThread::run() {
  run_reporting_failures(ctx_);
}

ReactorThread::~ReactorThread() {
  guard_.reset();
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
  // Destroying ctx_ destroys the handlers still queued, and with them the
  // coroutine frames of the tasks that were waiting.
}

}  // namespace corvane::runtime
