/*
 * Waits for the driver lock on behalf of a web request and passes the driver a callback that
 * decides the sign-in again. sign_in_after_wait goes the same way but keeps only the verdict, its
 * lock ending with the local `held`.
 */
#include "web/usecases/hold_driver.hpp"

#include <optional>
#include <utility>

#include "logging/log.hpp"

namespace corvane::web::usecases {

namespace {

constexpr std::string_view kTarget = "corvane::web::trace";

}  // namespace

boost::asio::awaitable<Result<driver::HeldDriver, http::Response>> hold_driver(
    const driver::DriverHandle& driver, const http::Request& req) {
  std::optional<http::Response> refusal;
  // True keeps the lock. The answer for a refusal travels out through `refusal`, captured by
  // reference, as the callback itself can return only a bool.
  const driver::HoldDecision decide = [&req, &refusal]() -> boost::asio::awaitable<bool> {
    refusal = co_await http::sign_in_again(req);
    co_return !refusal;
  };
  auto held = co_await driver::hold_driver(driver, decide);
  if (!held) {
    LOG_DEBUG(kTarget, "sign-in ended while the request waited for the driver lock",
              logging::text("method", req.method), logging::text("uri", req.target),
              logging::value("status", refusal->status));
    // Relies on an empty `held` meaning that the callback refused, and so filled `refusal`.
    co_return Err(std::move(*refusal));
  }
  LOG_DEBUG(kTarget, "acting under the driver lock", logging::text("method", req.method),
            logging::text("uri", req.target));
  co_return std::move(*held);
}

boost::asio::awaitable<std::optional<http::Response>> sign_in_after_wait(const driver::DriverHandle& driver,
                                                                         const http::Request& req) {
  if (!static_cast<bool>(driver)) co_return co_await http::sign_in_again(req);
  // Qualified: the driver's own hold_driver is no candidate.
  auto held = co_await usecases::hold_driver(driver, req);
  if (!held) co_return std::move(held).error();
  co_return std::nullopt;
}

}  // namespace corvane::web::usecases
