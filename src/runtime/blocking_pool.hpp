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

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  std::size_t running_ = 0;
  bool closing_ = false;  // set when the pool is destroyed
};

// Runs `f` on `pool` and resumes the calling coroutine with its result. An
// exception thrown by `f` is rethrown in the caller.
template <class F>
auto spawn_blocking(BlockingPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  using Sig = void(std::exception_ptr, std::optional<Stored>);
  auto initiate = [&pool, f = std::move(f)](auto handler) mutable {
    asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler),
                                            asio::execution::outstanding_work.tracked);
    asio::any_completion_handler<Sig> h(std::move(handler));
    auto job = [f = std::move(f), h = std::move(h), ex = std::move(ex)]() mutable {
      std::exception_ptr ep;
      std::optional<Stored> out;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          out.emplace(true);
        } else {
          out.emplace(f());
        }
      } catch (...) {
        ep = std::current_exception();
      }
      asio::post(ex, [h = std::move(h), ep, out = std::move(out)]() mutable {
        std::move(h)(ep, std::move(out));
      });
    };
    pool.execute(std::function<void()>(
        [j = std::make_shared<decltype(job)>(std::move(job))] { (*j)(); }));
  };
  auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, Sig>(std::move(initiate),
                                                                               asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

template <class F>
auto spawn_blocking(F f) {
  return spawn_blocking(BlockingPool::shared(), std::move(f));
}

}  // namespace corvane::runtime
