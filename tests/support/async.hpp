// Helpers for running coroutines in unit tests on a private io_context.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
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
  boost::asio::co_spawn(ctx, wrap(std::move(aw)),
                        [&](std::exception_ptr ep, std::optional<Stored> v) {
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

}  // namespace corvane::testing
