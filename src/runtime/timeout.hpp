// timeout: a time limit on any awaitable.
//
//   auto r = co_await runtime::timeout(timer.sleep(5s), read_reply());
//   if (!r) ... // Elapsed
//
// The limit is an awaitable that completes when time is up (normally a
// Timer port's sleep, so tests drive it with a fake clock). Whichever ends
// first wins and the other is cancelled; the awaited operation must honour
// cancellation, as every Asio operation and every primitive of this kit do.
#pragma once

#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/result.hpp"

namespace corvane::runtime {

struct Elapsed {};

namespace detail {
// Asio's operators need default-constructible results; Result is not.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

template <class T>
boost::asio::awaitable<Result<std::conditional_t<std::is_void_v<T>, std::monostate, T>, Elapsed>>
timeout(boost::asio::awaitable<void> limit, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if constexpr (std::is_void_v<T>) {
    auto r = co_await (std::move(op) || std::move(limit));
    if (r.index() == 1) co_return Err(Elapsed{});
    co_return std::monostate{};
  } else {
    auto r = co_await (detail::as_optional(std::move(op)) || std::move(limit));
    if (r.index() == 1) co_return Err(Elapsed{});
    co_return std::move(*std::get<0>(r));
  }
}

}  // namespace corvane::runtime
