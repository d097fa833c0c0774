// The one way a web request takes the driver lock to act under it: once the
// lock is held, the sign-in that let the request through is decided again
// (http::sign_in_again), before anything is done. A password change holds
// this lock until the sessions it ends have ended, so a command sent just
// before it and waiting behind it meets the ended sign-in here, and acts on
// nothing.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "driver/access.hpp"
#include "web/http/message.hpp"

namespace corvane::web::usecases {

// The driver lock for `req`, or the refusal to answer in its place (the 401
// a new request of that sign-in gets, with its reason), the lock then let
// go at once. `req` must outlive the wait.
boost::asio::awaitable<Result<driver::HeldDriver, http::Response>> hold_driver(
    const driver::DriverHandle& driver, const http::Request& req);

// The sign-in that let `req` through decided again after a wait of its
// handler's own that no lock covers (a download): once the driver lock is
// held, as above, and let go at once; none while it stands, else the
// refusal. Without a driver, decided at once.
boost::asio::awaitable<std::optional<http::Response>> sign_in_after_wait(const driver::DriverHandle& driver,
                                                                         const http::Request& req);

}  // namespace corvane::web::usecases
