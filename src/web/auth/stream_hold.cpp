/*
 * Tells an open event stream when and why the sign-in under it ends. The authentication state
 * publishes a `Standing` through the `HoldCore`, and each `StreamHold` watches it as a receiver.
 * `ended` waits for a published end or for the expiry to pass; `last_event` then turns the reason
 * from `why` into the closing event.
 */
#include "web/auth/stream_hold.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/timeout.hpp"
#include "web/auth/credentials.hpp"

namespace corvane::web::auth {

std::string_view sign_in_end_name(SignInEnd end) {
  switch (end) {
    case SignInEnd::Logout:
      return "logout";
    case SignInEnd::Replaced:
      return "replaced";
    case SignInEnd::PasswordChanged:
      return "password_changed";
    case SignInEnd::Expired:
      return "expired";
  }
  return "expired";
}

SseEvent signed_out_event(SignInEnd end) {
  auto event = SseEvent::data(fmt::format(R"({{"reason":"{}"}})", sign_in_end_name(end)));
  event.event(kSignedOutEvent);
  return event;
}

// `core_` is declared before `rx_` and so is set first; `rx_` must subscribe through the member,
// as the parameter has been moved from by then.
StreamHold::StreamHold(std::shared_ptr<HoldCore> core, std::shared_ptr<const ports::Clock> clock,
                       std::shared_ptr<ports::Timer> timer)
    : core_(std::move(core)),
      rx_(core_->standing.subscribe()),
      clock_(std::move(clock)),
      timer_(std::move(timer)) {}

std::optional<SignInEnd> StreamHold::why() const {
  const auto standing = rx_.borrow();
  // A published end wins over the clock: a session signed out before its expiry still reports
  // "logout" once that time has passed.
  if (standing->ended) return standing->ended;
  if (standing->expiry && *standing->expiry <= unix_now_secs(*clock_)) return SignInEnd::Expired;
  return std::nullopt;
}

std::optional<SseEvent> StreamHold::last_event() const {
  if (auto end = why()) return signed_out_event(*end);
  return std::nullopt;
}

boost::asio::awaitable<void> StreamHold::ended() {
  for (;;) {
    // Taken afresh on each round before the checks, so that a new end or a moved expiry is acted
    // on.
    const auto standing = rx_.borrow_and_update();
    if (standing->ended) co_return;
    if (!standing->expiry) {
      // The sender lives as long as this hold: the wait ends with a change.
      (void)co_await rx_.wait_changed();
      continue;
    }
    const auto now = unix_now_secs(*clock_);
    if (*standing->expiry <= now) co_return;
    // With 150 seconds left the sleeps are 60, 60 and 30 seconds, unless a change cuts one short.
    // The subtraction cannot wrap, as an expiry at or before `now` has returned above.
    const auto left = std::min<std::uint64_t>(*standing->expiry - now, kExpiryRecheck.count());
    auto sleep = timer_->sleep(std::chrono::seconds(left));
    auto change = rx_.wait_changed();
    (void)co_await runtime::race(std::move(sleep), std::move(change));
  }
}

}  // namespace corvane::web::auth
