// Budget: bytes held within a capacity, for things whose size is known only
// once they are made (an answer, while its handler runs). Room is taken for
// an estimate first: a taker waits, first come first served, until what is
// held with its estimate stays within the capacity, or until nothing is held
// (one taker always gets room, however large). Its share is then resized to
// what the thing turned out to be, beyond the capacity if it must: that only
// makes later takers wait longer. Shares come back through an RAII
// BudgetShare, also when the holder is cancelled or fails.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/detail/held.hpp"
#include "runtime/detail/wait_queue.hpp"

namespace corvane::runtime {

namespace detail {

struct BudgetCore : WaitCore {
  explicit BudgetCore(std::size_t c) : capacity(c) {}
  const std::size_t capacity;
  std::size_t held = 0;

  // Called under mu.
  bool fits(std::size_t n) const { return held == 0 || (n <= capacity && held <= capacity - n); }
  // Gives room to queued takers in order while the first one fits. A
  // budget that serves its takers in another order says so here.
  virtual void serve(Completions& done) {
    while (has_waiters() && fits(front().tag)) {
      held += front().tag;
      done.add(pop_front());
    }
  }
  void change(std::size_t from, std::size_t to) {
    Completions done;
    std::lock_guard lk(mu);
    held = held - from + to;
    if (to < from) serve(done);
  }
  void give_back(std::size_t n) { change(n, 0); }
  // From `from` to a larger `to` when a taker of `to` with `from` given back
  // would have room now: nobody waits, and the rest fits beside it.
  bool try_grow(std::size_t from, std::size_t to) {
    std::lock_guard lk(mu);
    const std::size_t others = held - from;
    if (has_waiters() || (others != 0 && (to > capacity || others > capacity - to))) return false;
    held = others + to;
    return true;
  }

 protected:
  void on_waiter_cancelled(Completions& done) override { serve(done); }
};

}  // namespace detail

class BudgetShare : public detail::Held<detail::BudgetCore> {
 public:
  BudgetShare() = default;

  std::size_t size() const { return n_; }
  // Holds `n` bytes from now on instead: never waits, whatever the others
  // hold; a smaller share lets waiting takers in.
  void resize(std::size_t n) {
    if (core_) core_->change(n_, n);
    n_ = n;
  }
  // Holds `n` bytes from now on when that is more and there is room for it
  // now, as a taker of `n` would have (with this share given back): never
  // waits; false with the share as it was. A share given back has no room.
  bool try_grow(std::size_t n) {
    if (n <= n_) return true;
    if (!core_ || !core_->try_grow(n_, n)) return false;
    n_ = n;
    return true;
  }

 private:
  friend class Budget;
  BudgetShare(std::shared_ptr<detail::BudgetCore> c, std::size_t n) : Held(std::move(c), n) {}
};

class Budget {
 public:
  explicit Budget(std::size_t capacity) : core_(std::make_shared<detail::BudgetCore>(capacity)) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Waits for room for `n` bytes (see above). Throws
  // system_error(operation_aborted) when the wait is cancelled; no room is
  // lost then.
  boost::asio::awaitable<BudgetShare> take(std::size_t n) {
    auto core = core_;
    auto ready = [&core, n] {
      if (core->has_waiters() || !core->fits(n)) return false;
      core->held += n;
      return true;
    };
    std::shared_ptr<detail::WaitCore> waiting = core;
    co_await detail::WaitCore::wait(std::move(waiting), n, std::move(ready));
    co_return BudgetShare(std::move(core), n);
  }

  // Room for `n` bytes when there is some now and nobody waits before us.
  std::optional<BudgetShare> try_take(std::size_t n) {
    std::lock_guard lk(core_->mu);
    if (core_->has_waiters() || !core_->fits(n)) return std::nullopt;
    core_->held += n;
    return BudgetShare(core_, n);
  }

  // Room for `n` bytes at once, whatever is held: for a holder whose room
  // is bounded otherwise.
  BudgetShare force(std::size_t n) {
    std::lock_guard lk(core_->mu);
    core_->held += n;
    return BudgetShare(core_, n);
  }

  std::size_t held() const {
    std::lock_guard lk(core_->mu);
    return core_->held;
  }
  std::size_t capacity() const { return core_->capacity; }

 private:
  std::shared_ptr<detail::BudgetCore> core_;
};

}  // namespace corvane::runtime
