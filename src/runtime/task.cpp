#include "runtime/task.hpp"
#include "runtime/compact_strand.hpp"

#include <cstdio>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace corvane::runtime {

namespace {

std::mutex hook_mu;
std::function<void(std::string_view)>& hook() {
  static std::function<void(std::string_view)> h;
  return h;
}

}  // namespace

void set_task_failure_hook(std::function<void(std::string_view)> h) {
  std::lock_guard lk(hook_mu);
  hook() = std::move(h);
}

void report_task_failure(std::string_view what) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lk(hook_mu);
    h = hook();
  }
  if (h) {
    h(what);
  } else {
    std::fprintf(stderr, "task failed: %.*s\n", static_cast<int>(what.size()), what.data());
  }
}

std::string describe_exception(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Work that a pool thread hands to its own pool (a completion moving a
// task's strand on, a task spawned from another) is queued as a continuation:
// the same thread runs it once its current handler returns, and an idle
// worker is woken only when more is queued than that thread takes. Handed
// over as a fresh fork, each such step woke an idle worker to run it while the
// thread that queued it went back to sleep: a futex hand-off per step of
// every task, a dozen a second in an idle service. Work from outside the
// pool's threads (the blocking pool, another reactor) still wakes a worker.
namespace {
using IoExecutor = boost::asio::io_context::executor_type;
using IoContinuation = std::decay_t<decltype(boost::asio::prefer(
    std::declval<IoExecutor>(), boost::asio::execution::relationship.continuation))>;
}  // namespace

boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex) {
  using IoStrand = boost::asio::strand<IoExecutor>;
  using ContinuationStrand = boost::asio::strand<IoContinuation>;
  using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;
  boost::asio::any_io_executor inner = ex;
  if (auto* s = ex.target<AnyStrand>()) {
    inner = s->get_inner_executor();
  } else if (auto* s = ex.target<ContinuationStrand>()) {
    inner = s->get_inner_executor();
  } else if (auto* s = ex.target<IoStrand>()) {
    inner = s->get_inner_executor();
  }
  return boost::asio::prefer(inner, boost::asio::execution::relationship.continuation);
}

// A strand over the io_context's own executor is small enough for
// any_io_executor to hold in place: copying it, and the variants of it that
// every asynchronous operation asks for (work tracked, never blocking),
// allocate nothing, where a strand over an any_io_executor is allocated
// anew for each.
boost::asio::any_io_executor compact_strand(const boost::asio::any_io_executor& ex) {
  const auto base = base_executor(ex);
  if (const auto* io = base.target<IoContinuation>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(base);
}

boost::asio::awaitable<bool> stop_requested() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

template class JoinHandle<void>;
template class JoinHandle<Result<void, AppError>>;
template JoinHandle<void> spawn<void>(const boost::asio::any_io_executor&, boost::asio::awaitable<void>);
template JoinHandle<Result<void, AppError>> spawn<Result<void, AppError>>(
    const boost::asio::any_io_executor&, boost::asio::awaitable<Result<void, AppError>>);

void run_reporting_failures(boost::asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      report_task_failure(describe_exception(std::current_exception()));
    }
  }
}

}  // namespace corvane::runtime
