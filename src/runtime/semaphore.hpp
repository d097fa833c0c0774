// Semaphore: a fair (first come, first served) counting semaphore for
// coroutines, with try-acquire and close. Permits come back through an RAII
// SemaphorePermit, also when the holder is cancelled or fails.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/detail/held.hpp"
#include "runtime/detail/wait_queue.hpp"

namespace corvane::runtime {

namespace detail {

struct SemaphoreCore : WaitCore {
  std::size_t permits = 0;
  bool closed = false;

  // Hands permits to queued waiters in order while the first one can be
  // served. Called under mu.
  void serve(Completions& done) {
    while (has_waiters() && front().tag <= permits) {
      permits -= front().tag;
      done.add(pop_front());
    }
  }
  void give_back(std::size_t n) {
    Completions done;
    std::lock_guard lk(mu);
    permits += n;
    serve(done);
  }

 protected:
  void on_waiter_cancelled(Completions& done) override { serve(done); }
};

}  // namespace detail

class SemaphorePermit : public detail::Held<detail::SemaphoreCore> {
 public:
  SemaphorePermit() = default;

  std::size_t count() const { return n_; }
  // Keeps the permits out of the semaphore for good.
  void forget() {
    core_.reset();
    n_ = 0;
  }

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> c, std::size_t n) : Held(std::move(c), n) {}
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>()) {
    core_->permits = permits;
  }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore() { close(); }

  // Waits for `n` permits. Waiters are served in arrival order: a waiter
  // that needs many permits holds back later ones. Gives nothing when the
  // semaphore is closed. Throws system_error(operation_aborted) when the
  // wait is cancelled; no permit is lost then.
  boost::asio::awaitable<std::optional<SemaphorePermit>> acquire(std::size_t n = 1) {
    auto core = core_;
    bool closed_now = false;
    auto ec = co_await detail::WaitCore::wait(core, n, [&] {
      if (core->closed) return closed_now = true;
      if (!core->has_waiters() && core->permits >= n) {
        core->permits -= n;
        return true;
      }
      return false;
    });
    // A waiter completed from the queue was either handed its permits
    // (success) or woken by close().
    if (closed_now || ec) co_return std::nullopt;
    co_return SemaphorePermit(core, n);
  }

  // Takes `n` permits when they are free now and nobody waits before us.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) {
    std::lock_guard lk(core_->mu);
    if (core_->closed || core_->has_waiters() || core_->permits < n) return std::nullopt;
    core_->permits -= n;
    return SemaphorePermit(core_, n);
  }

  void add_permits(std::size_t n) { core_->give_back(n); }

  std::size_t available_permits() const {
    std::lock_guard lk(core_->mu);
    return core_->permits;
  }

  // Wakes every waiter with nothing and refuses later acquisitions.
  void close() {
    detail::Completions done;
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    core_->drain_into(done, detail::closed);
  }

  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return core_->closed;
  }

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace corvane::runtime
