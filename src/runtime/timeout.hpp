// Time limits on any awaitable: an operation raced against a limit.
//
//   auto r = co_await runtime::race(timer.sleep(5s), queue.recv());
//   if (!r) ... // Elapsed
//
// The limit is an awaitable that completes when time is up (normally a Timer
// port's sleep, so tests drive it with a fake clock), or any other awaitable
// whose end should stop the operation. Both run as child coroutines on the
// caller's executor, which must be a strand (every task's executor, and that
// of Runtime::block_on's main body) or that of a context that one thread runs
// (spawn_serial): their completions and the cancellation of one by the other
// never run at the same time. Whichever ends first
// cancels the other, and the race ends only after both have ended, so neither
// outlives what it refers to. Both must honour cancellation, as every Asio
// operation and every primitive of this kit do.
//
// The rules, the same for both forms:
// - An exception the operation throws comes back as that exception, at once:
//   the limit is cancelled, not waited for.
// - The operation ended by the limit's cancellation (it throws
//   operation_aborted) gives Elapsed. A limit that fails instead of ending
//   passes its exception on the same way.
// - Cancelling the race cancels both sides; it then ends with
//   system_error(operation_aborted), unless the operation had completed.
// - An operation that completed with a value before the limit ended gives its
//   value.
//
// The forms differ only when the limit ends first and the operation, already
// cancelled, still ends with a value:
// - race() returns that value. Use it for operations that throw when
//   cancelled (every primitive of this kit, use_awaitable): their value then
//   means they completed at the same moment, and it must not be lost (a queue
//   item, a broadcast value, a watch change is taken only once).
// - timeout() gives Elapsed and drops the value. Use it for operations that
//   report their cancellation as a value (as_tuple, redirect_error), whose
//   value after the limit is mostly that report. Never for an operation that
//   takes something.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/result.hpp"

namespace corvane::runtime {

struct Elapsed {};

template <class T>
using Raced = Result<std::conditional_t<std::is_void_v<T>, std::monostate, T>, Elapsed>;

// Whether `ep` is the cancellation of a wait (operation_aborted). Waits
// joined with || that are cancelled together end in one exception that
// holds the first of theirs.
inline bool is_cancellation(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (const boost::asio::multiple_exceptions& e) {
    return is_cancellation(e.first_exception());
  } catch (...) {
    return false;
  }
}

namespace detail {

enum class LateValue { Keep, Drop };

// Parallel groups need default-constructible results; Result is not.
template <class T>
boost::asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> held(
    boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

template <class T>
boost::asio::awaitable<Raced<T>> race_against(boost::asio::awaitable<void> limit,
                                              boost::asio::awaitable<T> op, LateValue late) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, limit_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, held(std::move(op)), asio::deferred),
          asio::co_spawn(ex, std::move(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const bool limit_ended_first = order[0] == 1 && !limit_error;
  if (!op_error && value && !(late == LateValue::Drop && limit_ended_first)) co_return std::move(*value);
  if (op_error && !is_cancellation(op_error)) std::rethrow_exception(op_error);
  if (limit_error) std::rethrow_exception(limit_error);
  co_return Err(Elapsed{});
}

}  // namespace detail

// Races `op` against `limit`; a value the operation completed with is never
// dropped (see above).
template <class T>
boost::asio::awaitable<Raced<T>> race(boost::asio::awaitable<void> limit, boost::asio::awaitable<T> op) {
  return detail::race_against(std::move(limit), std::move(op), detail::LateValue::Keep);
}

// Races `op` against `limit`; a limit that ended first wins (see above).
template <class T>
boost::asio::awaitable<Raced<T>> timeout(boost::asio::awaitable<void> limit, boost::asio::awaitable<T> op) {
  return detail::race_against(std::move(limit), std::move(op), detail::LateValue::Drop);
}

}  // namespace corvane::runtime
