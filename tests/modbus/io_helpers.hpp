// Helpers for tests that mix real loopback sockets with a fake clock: start
// a coroutine, run the io_context until a condition holds (run_until, in
// real time with a bound), then look at the result.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async.hpp"  // run_until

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

// Runs `ctx` for a short real time, letting socket traffic settle.
inline void settle(boost::asio::io_context& ctx,
                   std::chrono::milliseconds d = std::chrono::milliseconds(50)) {
  ctx.restart();
  ctx.run_for(d);
}

}  // namespace corvane::testing
