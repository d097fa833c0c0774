// Helpers for tests that mix real loopback sockets with a fake clock: start
// a coroutine, run the io_context until a condition holds (in real time,
// with a bound), then look at the result.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::testing {

template <class T>
struct Pending {
  std::optional<T> value;
  bool done() const { return value.has_value(); }
};

// Starts `aw` on `ctx`; its result appears in the returned record.
template <class T>
std::shared_ptr<Pending<T>> start(boost::asio::io_context& ctx, boost::asio::awaitable<T> aw) {
  auto out = std::make_shared<Pending<T>>();
  // Asio needs a default-constructible result.
  auto wrap = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(a);
  };
  boost::asio::co_spawn(ctx, wrap(std::move(aw)), [out](std::exception_ptr ep, std::optional<T> v) {
    if (ep) std::rethrow_exception(ep);
    out->value = std::move(v);
  });
  return out;
}

// Runs `ctx` until `done()` holds or `limit` of real time has passed; gives
// whether it holds.
template <class Pred>
bool run_until(boost::asio::io_context& ctx, Pred done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs `ctx` for a short real time, letting socket traffic settle.
inline void settle(boost::asio::io_context& ctx,
                   std::chrono::milliseconds d = std::chrono::milliseconds(50)) {
  ctx.restart();
  ctx.run_for(d);
}

}  // namespace corvane::testing
