// Notify: wakes waiting coroutines. notify_waiters() wakes everyone waiting
// at that moment; notify_one() wakes the longest waiter, or leaves one
// stored notice for the next notified() when nobody waits.
#pragma once

#include <memory>

#include "runtime/detail/wait_queue.hpp"

namespace corvane::runtime {

class Notify {
 public:
  Notify() : core_(std::make_shared<Core>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify() {
    detail::Completions done;
    std::lock_guard lk(core_->mu);
    core_->drain_into(done, detail::closed);
  }

  void notify_waiters() {
    detail::Completions done;
    std::lock_guard lk(core_->mu);
    core_->drain_into(done, {});
  }

  void notify_one() {
    detail::Completions done;
    std::lock_guard lk(core_->mu);
    if (core_->has_waiters()) {
      done.add(core_->pop_front());
    } else {
      core_->stored = true;
    }
  }

  // Completes at the next notification (or at once when a notice is stored).
  // Throws system_error(operation_aborted) when cancelled.
  boost::asio::awaitable<void> notified() {
    auto core = core_;
    co_await detail::WaitCore::wait(core, 1, [&] {
      if (core->stored) {
        core->stored = false;
        return true;
      }
      return false;
    });
  }

 private:
  struct Core : detail::WaitCore {
    bool stored = false;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::runtime
