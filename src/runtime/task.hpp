// Tasks: coroutines spawned onto the runtime, each on a strand of its own
// (or, spawn_serial, on a context that one thread runs).
//
//   auto h = runtime::spawn(ex, serve(conn));   // runs concurrently
//   h.abort();                                  // asks it to stop
//   auto r = co_await h.join();                 // its result or JoinError
//
// Destroying a JoinHandle cancels its task: the operation the task waits on
// ends with operation_aborted, the coroutine unwinds and its RAII guards run
// their clean-up. detach() lets a task run on without a handle. An exception
// that escapes a task ends that task alone; it is reported through the
// failure hook and, for a joined task, as JoinError::Kind::Failed.
//
// A coroutine that may be spawned takes its arguments by value (shared
// state by shared_ptr): its frame keeps the parameters, and a reference
// would point into the caller's frame, which a spawned task may outlive.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "core/result.hpp"
#include "runtime/detail/wait_queue.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::runtime {

struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind;
  std::string message;  // for Failed: what the escaping exception said
};

// Called with a description whenever an exception escapes a task. The
// logging set-up installs its own; the default writes to standard error.
void set_task_failure_hook(std::function<void(std::string_view)> hook);
void report_task_failure(std::string_view what);
std::string describe_exception(const std::exception_ptr& ep);

// Runs `ctx` until it is stopped or out of work. A handler that throws ends
// its own task only: the failure is reported and the loop carries on.
void run_reporting_failures(boost::asio::io_context& ctx);

// The plain executor under a strand, so that spawning from inside a task does
// not stack strands.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex);

namespace detail {

template <class T>
struct TaskState : WaitCore {
  explicit TaskState(boost::asio::any_io_executor s) : serial(std::move(s)) {}
  // Where the task runs: its strand, or the executor of a context that one
  // thread runs (spawn_serial).
  boost::asio::any_io_executor serial;
  boost::asio::cancellation_signal signal;  // emitted on `serial` only
  std::atomic<bool> abort_requested{false};
  bool finished = false;                                          // under mu
  std::optional<Result<std::conditional_t<std::is_void_v<T>, std::monostate, T>, JoinError>> result;  // under mu
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace detail

template <class T>
class [[nodiscard]] JoinHandle {
 public:
  using Value = detail::Stored<T>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      abort();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { abort(); }

  bool valid() const { return st_ != nullptr; }

  // Asks the task to stop at its current or next wait. Safe from any thread;
  // does nothing once the task has finished.
  void abort() {
    if (!st_) return;
    st_->abort_requested = true;
    boost::asio::post(st_->serial, [st = st_] {
      bool finished;
      {
        std::lock_guard lk(st->mu);
        finished = st->finished;
      }
      if (!finished) st->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  // Lets the task run on without this handle.
  void detach() { st_.reset(); }

  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->finished;
  }

  // Waits for the task to end and gives its result (once). Waiting may be
  // cancelled without affecting the task.
  boost::asio::awaitable<Result<Value, JoinError>> join() {
    auto st = st_;
    co_await detail::WaitCore::wait(st, 1, [&] { return st->finished; });
    std::lock_guard lk(st->mu);
    auto r = std::move(*st->result);
    co_return r;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<Stored<T>>> guarded(std::shared_ptr<TaskState<T>> st,
                                                          boost::asio::awaitable<T> task) {
  if (st->abort_requested) co_return std::nullopt;
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

template <class T>
void finish(const std::shared_ptr<TaskState<T>>& st, std::exception_ptr ep,
            std::optional<Stored<T>> value) {
  std::optional<std::string> failure;
  if (ep && !st->abort_requested) {
    failure = describe_exception(ep);
    report_task_failure(*failure);
  }
  Completions done;
  std::lock_guard lk(st->mu);
  st->finished = true;
  if (failure) {
    st->result.emplace(Err(JoinError{JoinError::Kind::Failed, std::move(*failure)}));
  } else if (ep || !value) {
    st->result.emplace(Err(JoinError{JoinError::Kind::Cancelled, {}}));
  } else {
    st->result.emplace(std::move(*value));
  }
  st->drain_into(done, {});
}

}  // namespace detail

namespace detail {

template <class T>
JoinHandle<T> start(boost::asio::any_io_executor serial, boost::asio::awaitable<T> task) {
  auto st = std::make_shared<TaskState<T>>(serial);
  boost::asio::co_spawn(serial, guarded<T>(st, std::move(task)),
                        boost::asio::bind_cancellation_slot(
                            st->signal.slot(), [st](std::exception_ptr ep, std::optional<Stored<T>> v) {
                              finish<T>(st, ep, std::move(v));
                            }));
  return JoinHandle<T>(std::move(st));
}

}  // namespace detail

// Runs `task` concurrently on its own strand over `ex`.
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return detail::start<T>(boost::asio::make_strand(base_executor(ex)), std::move(task));
}

// Runs `task` concurrently on `ex` itself, without a strand: only for the
// executor of a context that one thread runs (a ReactorThread's), whose
// handlers never run at the same time, as a strand's would not. Its
// completions then reach the task without passing a strand's queue and lock.
template <class T>
JoinHandle<T> spawn_serial(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return detail::start<T>(base_executor(ex), std::move(task));
}

namespace detail {
template <class F>
using AwaitedBy = typename std::invoke_result_t<F&>::value_type;

// Keeps the callable in the coroutine frame (parameters live there), so
// that a capturing lambda outlives the coroutine it starts.
template <class F>
boost::asio::awaitable<AwaitedBy<F>> call_kept(F f) {
  co_return co_await f();
}
}  // namespace detail

// Runs the coroutine that `f()` starts. Prefer this form for lambdas with
// captures: a coroutine lambda's captures live in the lambda object, which
// `spawn(ex, [&]() -> awaitable<T> {...}())` would destroy too early.
template <class F, std::enable_if_t<std::is_invocable_v<F&>, int> = 0>
JoinHandle<detail::AwaitedBy<F>> spawn(const boost::asio::any_io_executor& ex, F f) {
  return spawn(ex, detail::call_kept(std::move(f)));
}

// Whether the task this runs in was asked to stop (its handle aborted or
// dropped): its waits end as cancelled from then on. A task that reports
// why a wait ended asks this first, so that a task let go ends quietly.
boost::asio::awaitable<bool> stop_requested();

// Runs `task` concurrently with nobody waiting for its end.
template <class T>
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  spawn(ex, std::move(task)).detach();
}
template <class F, std::enable_if_t<std::is_invocable_v<F&>, int> = 0>
void spawn_detached(const boost::asio::any_io_executor& ex, F f) {
  spawn(ex, std::move(f)).detach();
}

// The spawning machinery of the two task kinds that most code starts is
// compiled once, in task.cpp: every unit that spawned them compiled its own
// copy, a fifth of the code of some units.
extern template class JoinHandle<void>;
extern template class JoinHandle<Result<void, AppError>>;
extern template JoinHandle<void> spawn<void>(const boost::asio::any_io_executor&, boost::asio::awaitable<void>);
extern template JoinHandle<Result<void, AppError>> spawn<Result<void, AppError>>(
    const boost::asio::any_io_executor&, boost::asio::awaitable<Result<void, AppError>>);

}  // namespace corvane::runtime
