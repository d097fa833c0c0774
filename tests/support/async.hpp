// Helpers for running coroutines in unit tests on a private io_context, and
// for waiting in real time (bounded) for an effect of work on other threads or
// real sockets.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::testing {

// Runs `aw` to completion on `ctx` (running the context on this thread) and
// gives its result; rethrows what escapes it.
template <class T>
T run_sync(boost::asio::io_context& ctx, boost::asio::awaitable<T> aw) {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Stored> out;
  std::exception_ptr error;
  bool done = false;
  auto wrap = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<Stored>> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      co_return true;
    } else {
      co_return co_await std::move(a);
    }
  };
  boost::asio::co_spawn(ctx, wrap(std::move(aw)), [&](std::exception_ptr ep, std::optional<Stored> v) {
    error = ep;
    out = std::move(v);
    done = true;
  });
  ctx.restart();
  while (!done && ctx.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("run_sync: the coroutine never finished (deadlock?)");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Runs every handler that is ready now, without waiting.
inline void drain(boost::asio::io_context& ctx) {
  ctx.restart();
  while (ctx.poll() > 0) {
  }
}

// Runs `ctx` in short real-time slices (ready handlers, expired timers,
// socket events) until `done()` holds or `limit` of real time has passed;
// gives whether it holds. Fake time does not move. While the context has
// nothing to run (the awaited work is on other threads), it naps instead of
// spinning.
template <class Pred>
bool run_until(boost::asio::io_context& ctx, Pred&& done,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(2));
    if (ctx.stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits in real time until `done()` holds or `limit` has passed, for what
// another thread or process does; gives whether it holds.
template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvane::testing
