// Runtime: the one asynchronous runtime of the process. One io_context run
// by the worker threads, plus the process-wide blocking pool. The process
// entry builds it once and drives the main body on it with block_on().
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include "core/result.hpp"

namespace corvane::runtime {

class Runtime {
 public:
  // Starts `workers` threads. Fails with the system's description when a
  // thread cannot be created.
  static Result<std::unique_ptr<Runtime>, std::string> build(std::size_t workers);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down: tasks still pending are dropped where they wait (their
  // coroutine frames are destroyed, so RAII clean-up runs), and blocking work
  // already running is waited for.
  ~Runtime();

  // Work that a worker hands on through this executor runs on that worker
  // once its current handler returns, as the executors of spawned tasks do
  // (see base_executor in task.hpp).
  boost::asio::any_io_executor executor() {
    return boost::asio::prefer(ctx_.get_executor(), boost::asio::execution::relationship.continuation);
  }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `main` on the runtime and blocks the calling thread until it ends.
  // An exception escaping `main` is rethrown here. Like every task, `main`
  // runs on a strand of its own, so the children of a race (see timeout.hpp)
  // and their cancellation never run at the same time.
  template <class T>
  T block_on(boost::asio::awaitable<T> main) {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::promise<std::optional<Stored>> done;
    auto fut = done.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(executor()), wrap<T>(std::move(main)),
                          [&done](std::exception_ptr ep, std::optional<Stored> v) {
                            if (ep) {
                              done.set_exception(ep);
                            } else {
                              done.set_value(std::move(v));
                            }
                          });
    auto out = fut.get();
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

 private:
  explicit Runtime(std::size_t workers);
  void worker_main();

  template <class T>
  static boost::asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> wrap(
      boost::asio::awaitable<T> main) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(main);
      co_return true;
    } else {
      co_return co_await std::move(main);
    }
  }

  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace corvane::runtime
