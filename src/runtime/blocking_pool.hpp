// BlockingPool: threads for work that blocks (file work, password hashing,
// child processes). It grows on demand up to its limit (512 for the
// process-wide pool); idle threads end after a while.
//
//   auto digest = co_await runtime::spawn_blocking([&] { return hash(pw); });
//
// The awaiting coroutine resumes on its own executor with the result. Work
// cannot be cancelled once started; a waiter that is cancelled still waits
// for it to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/wait_queue.hpp"

namespace corvane::runtime {

class BlockingPool {
 public:
  static constexpr std::size_t kProcessLimit = 512;

  explicit BlockingPool(std::size_t max_threads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Drains the pool.
  ~BlockingPool();

  // The process-wide pool used by spawn_blocking().
  static BlockingPool& shared();

  // Queues `job`; a thread is started when none is idle and the limit allows.
  void execute(std::function<void()> job);

  // Drops jobs that have not started and waits for the running ones. The
  // pool stays usable afterwards.
  void drain();

  std::size_t thread_count() const;
  // Whether a job is queued or running. A job that ended has handed its
  // completion on before it stops counting.
  bool busy() const;
  std::size_t max_threads() const { return max_; }

 private:
  void worker_loop();

  const std::size_t max_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  // Idle threads woken for a job that have not yet left their wait: each is
  // taken for one job, so that the next job finds another thread or a new one.
  std::size_t wakeups_ = 0;
  std::size_t running_ = 0;
  bool closing_ = false;  // set when the pool is destroyed
};

namespace detail {

// Where a blocking job leaves its result for the coroutine awaiting it.
template <class Stored>
struct BlockingCore final : WaitCore {
  std::exception_ptr error;
  std::optional<Stored> value;
  bool done = false;
};

}  // namespace detail

// Runs `f` on `pool` and resumes the calling coroutine with its result. An
// exception thrown by `f` is rethrown in the caller.
//
// The awaiting coroutine parks on a wait core registered with its context,
// so a context that shuts down while the job runs drops the coroutine, and
// the job, finishing later, finds nobody to resume and never touches the
// context it no longer may.
template <class F>
auto spawn_blocking(BlockingPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto core = std::make_shared<detail::BlockingCore<Stored>>();
  auto job = [core, fn = std::make_shared<F>(std::move(f))] {
    std::exception_ptr error;
    std::optional<Stored> value;
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
        value.emplace(true);
      } else {
        value.emplace((*fn)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // The completion is posted under the core's lock: a shutting-down
    // context takes the same lock to drop its waiters, so the waiter's
    // executor is used either before that or not at all.
    std::lock_guard lk(core->mu);
    core->error = error;
    core->value = std::move(value);
    core->done = true;
    while (core->has_waiters()) {
      auto waiter = core->pop_front();
      detail::post_completion(std::move(waiter.handler), waiter.executor, {});
    }
  };
  pool.execute(std::function<void()>(std::move(job)));
  // Not cancellable: `f` may refer to the caller's frame, so the caller
  // waits for it to end whatever happens.
  auto* state = core.get();
  auto done = [state] { return state->done; };
  (void)co_await detail::WaitCore::wait(core, 1, std::move(done), false);
  std::exception_ptr error;
  std::optional<Stored> value;
  {
    std::lock_guard lk(core->mu);
    error = core->error;
    value = std::move(core->value);
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

template <class F>
auto spawn_blocking(F f) {
  return spawn_blocking(BlockingPool::shared(), std::move(f));
}

}  // namespace corvane::runtime
