// What an open event stream stands on: the login session of its cookie, its
// Basic credentials, or nothing while signing in is off. When that ends (a
// sign-out, a session ended to make room, a new password, the session's
// expiry), the stream sends a last "signed_out" event naming why and ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ports/clock.hpp"
#include "runtime/watch.hpp"
#include "web/events/sse.hpp"

namespace corvane::web::auth {

// Why a sign-in ended, as the last event of its streams and the refusals of
// its cookie afterwards name it.
enum class SignInEnd {
  Logout,           // "logout": signed out with that cookie
  Replaced,         // "replaced": ended to make room for a new sign-in
  PasswordChanged,  // "password_changed": the user name, password or sign-in switch changed
  Expired,          // "expired": the session's lifetime ran out
};
std::string_view sign_in_end_name(SignInEnd end);

// The name of a stream's last event, and its data for `end`:
// {"reason":"<name>"}.
inline constexpr std::string_view kSignedOutEvent = "signed_out";
SseEvent signed_out_event(SignInEnd end);

// Where a stream stands: ended (and why), and the expiry in Unix seconds of
// the session it stands on (none: nothing expires).
struct Standing {
  std::optional<SignInEnd> ended;
  std::optional<std::uint64_t> expiry;
};

// The authentication state's side of one stream's hold, kept there as long
// as the stream holds it.
struct HoldCore {
  enum class Kind { Session, Basic, Open };
  HoldCore(Kind k, std::string digest, std::optional<std::uint64_t> expiry)
      : kind(k), session(std::move(digest)), standing(Standing{std::nullopt, expiry}) {}
  Kind kind;            // changed only under the state's view lock
  std::string session;  // the session's digest (Kind::Session)
  runtime::watch::Sender<Standing> standing;
};

// A stream's hold on its sign-in, the end of its event stream.
class StreamHold final : public StreamEnd {
 public:
  // The session's expiry is watched on `clock` with `timer`; it is looked at
  // again at least every kExpiryRecheck, so a wall clock set forward counts.
  static constexpr std::chrono::seconds kExpiryRecheck{60};

  StreamHold(std::shared_ptr<HoldCore> core, std::shared_ptr<const ports::Clock> clock,
             std::shared_ptr<ports::Timer> timer);

  boost::asio::awaitable<void> ended() override;
  std::optional<SseEvent> last_event() const override;
  // Why the sign-in ended; none while it stands.
  std::optional<SignInEnd> why() const;

 private:
  std::shared_ptr<HoldCore> core_;
  runtime::watch::Receiver<Standing> rx_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<ports::Timer> timer_;
};

}  // namespace corvane::web::auth
