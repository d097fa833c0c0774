// The waiting machinery under every primitive of the runtime kit.
//
// A primitive keeps its state in a shared core object derived from WaitCore
// and guarded by WaitCore::mu. A coroutine that must wait is suspended as a
// Waiter in the core's FIFO; the primitive later removes it and completes it.
//
// Rules that keep this safe with many worker threads:
// - Handlers are never invoked or destroyed while mu is held: removed
//   waiters are completed after the lock is released (Completions).
// - A waiter that is cancelled through its cancellation slot removes itself
//   if it is still queued; if it was already completed the completion wins
//   (a mutex waiter that got the lock still gets it, and releases it again
//   through its guard).
// - The cancellation handler left in the slot holds only a weak reference,
//   so a primitive may be destroyed while the handler lingers.
// - Each task runs on its own strand or on a context that one thread runs
//   (see task.hpp), so slot emissions and initiations of one coroutine never
//   run concurrently.
// - A suspended coroutine is owned by its handler, which sits in the
//   primitive, not in the io_context. So that shutting a context down drops
//   the tasks waiting here (their frames are destroyed and RAII clean-up
//   runs), every core registers with a WaitRegistry service of each context
//   its waiters come from; the service removes and destroys those waiters
//   when the context shuts down.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace corvane::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

using WaitHandler = asio::any_completion_handler<void(error_code)>;

// The code a waiter is completed with when its primitive closes.
inline const error_code closed{asio::error::eof};

// Delivers a completion on the waiter's own executor, never inline. Deferred
// rather than posted: from a thread of the waiter's own context it runs on
// this thread once the current handler returns, instead of waking an idle
// worker for every lock, permit or queue item that is ready at once; from any
// other thread it is posted as usual.
inline void post_completion(WaitHandler h, const asio::any_io_executor& ex, error_code ec) {
  asio::defer(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

struct Waiter {
  std::uint64_t id = 0;
  // What the waiter asks for, kept for the primitive: semaphore permits, a
  // fake timer's deadline.
  std::uint64_t tag = 1;
  WaitHandler handler;
  // The waiter's own executor (its task's), tracking work so that the
  // execution context does not run out of work while the waiter is
  // suspended here; released once the completion has been posted.
  asio::any_io_executor executor;
};

class WaitCore;

// Completions gathered under the lock and delivered after it is released.
class Completions {
 public:
  Completions() = default;
  Completions(Completions&&) = default;
  Completions& operator=(Completions&&) = default;
  ~Completions() { deliver(); }

  void add(Waiter&& w, error_code ec = {}) { items_.push_back(Item{std::move(w), ec}); }
  bool empty() const { return items_.empty(); }

  void deliver() {
    auto items = std::move(items_);
    items_.clear();
    // The work guard goes only after the completion is queued, so that the
    // context never sees a moment without work in between.
    for (auto& item : items) {
      post_completion(std::move(item.waiter.handler), item.waiter.executor, item.ec);
    }
  }

 private:
  struct Item {
    Waiter waiter;
    error_code ec;
  };
  std::vector<Item> items_;
};

// The per-context service that drops waiters when their context shuts down.
class WaitRegistry : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx);
  void add(std::weak_ptr<WaitCore> core);

 private:
  void shutdown() override;
  std::mutex mu_;
  std::vector<std::weak_ptr<WaitCore>> cores_;
  std::size_t prune_at_ = 16;
};

class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  WaitCore() = default;
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;
  virtual ~WaitCore() = default;

  std::mutex mu;

  // All of these are called with mu held.
  bool has_waiters() const { return !waiters_.empty(); }
  std::size_t waiter_count() const { return waiters_.size(); }
  Waiter& front() { return waiters_.front(); }
  Waiter pop_front() {
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    return w;
  }
  // Moves the waiters for which `pred(waiter)` holds into `out` (successful).
  template <class Pred>
  void extract_if(Pred pred, Completions& out) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (pred(static_cast<const Waiter&>(*it))) {
        out.add(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Moves every waiter into `out` with the given result.
  void drain_into(Completions& out, error_code ec) {
    while (!waiters_.empty()) out.add(pop_front(), ec);
  }

  // Suspends until the primitive completes this waiter. `ready` is called
  // under mu first; when it returns true the wait completes at once without
  // queuing. Gives the code the primitive completed the waiter with: success,
  // or `closed` when the primitive shut down. Throws
  // boost::system::system_error (operation_aborted) when the wait is
  // cancelled, like every Asio operation awaited in a coroutine.
  // With `cancellable` false the wait ignores cancellation and lasts until
  // the primitive completes it (or its context shuts down).
  template <class Ready>
  static asio::awaitable<error_code> wait(std::shared_ptr<WaitCore> core, std::uint64_t tag,
                                          Ready ready, bool cancellable = true);

 private:
  struct CancelHandler {
    std::weak_ptr<WaitCore> core;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      auto c = core.lock();
      if (!c) return;
      Completions done;
      {
        std::lock_guard lk(c->mu);
        for (auto it = c->waiters_.begin(); it != c->waiters_.end(); ++it) {
          if (it->id == id) {
            done.add(std::move(*it), asio::error::operation_aborted);
            c->waiters_.erase(it);
            c->on_waiter_cancelled(done);
            break;
          }
        }
      }
    }
  };

 private:
  friend class WaitRegistry;
  // Called under mu: makes sure the registry of `ctx` knows this core.
  void register_with(asio::execution_context& ctx) {
    for (auto* c : contexts_) {
      if (c == &ctx) return;
    }
    contexts_.push_back(&ctx);
    asio::use_service<WaitRegistry>(ctx).add(weak_from_this());
  }
  // Removes the waiters that belong to `ctx` (its shutdown); the caller
  // destroys them outside the lock.
  std::vector<Waiter> abandon(asio::execution_context& ctx);

 protected:
  // Called under mu after a queued waiter was removed by cancellation; a
  // primitive whose front waiter blocked others may now serve them.
  virtual void on_waiter_cancelled(Completions& /*done*/) {}

 private:
  // A list, not a deque: erasing from the middle must never move-assign the
  // other waiters, because asio::any_completion_handler's move assignment
  // (Boost 1.81) wraps the handler instead of moving it.
  std::list<Waiter> waiters_;
  std::uint64_t next_id_ = 1;
  std::vector<asio::execution_context*> contexts_;
};

template <class Ready>
asio::awaitable<error_code> WaitCore::wait(std::shared_ptr<WaitCore> core, std::uint64_t tag,
                                           Ready ready, bool cancellable) {
  auto initiate = [core = std::move(core), tag, ready = std::move(ready), cancellable](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler),
                                            asio::execution::outstanding_work.tracked);
    WaitHandler h(std::move(handler));
    {
      std::unique_lock lk(core->mu);
      if (!ready()) {
        std::uint64_t id = core->next_id_++;
        if (cancellable && slot.is_connected()) {
          slot.template emplace<CancelHandler>(CancelHandler{core, id});
        }
        core->register_with(asio::query(ex, asio::execution::context));
        core->waiters_.push_back(Waiter{id, tag, std::move(h), std::move(ex)});
        return;
      }
    }
    post_completion(std::move(h), ex, {});
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiate),
                                                                               token);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec;
}

}  // namespace corvane::runtime::detail
