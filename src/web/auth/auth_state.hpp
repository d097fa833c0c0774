// The web interface's authentication state: the stored web credential
// derived from the `web` settings, the login sessions with their file, the
// per-client sign-in attempts and the recently verified Basic credentials,
// and the one credential check that sign-in and Basic requests share.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "config/model.hpp"
#include "config/web_password.hpp"
#include "core/error.hpp"
#include "ports/clock.hpp"
#include "runtime/mutex.hpp"
#include "web/auth/stream_hold.hpp"

namespace corvane::web::auth {

inline constexpr std::string_view kSessionCookieName = "corvane_session";
inline constexpr std::size_t kMaxLiveSessions = 100;
inline constexpr std::uint32_t kLockoutFailures = 5;
// Wrong answers on an address's record from which it counts as guessing: an
// owner who mistyped once or twice is not guessing.
inline constexpr std::uint32_t kGuessingWrong = 3;
// Wrong answers for one user name, from any address, before the checks of
// that name from addresses that are guessing wait too; every name other
// than the account's counts as one. An address that is not guessing never
// waits for the name: the owner's right password is not kept out by
// guesses from elsewhere.
inline constexpr std::uint32_t kNameLockoutFailures = 10;
// Addresses of the crowd (clients not known to have signed in) whose
// credential checks may be running or waiting for their turn at once: one
// place an address, so that no address's checks crowd out another's; a
// further address is answered "busy" without waiting. The checks of one
// address take its place in turn, in the order they came (so that its
// wrong answers are counted before its next check runs), at most
// kChecksPerAddress of them running or waiting; one more is "busy".
// Addresses that are guessing leave kPlacesKeptForNewAddresses places free.
inline constexpr std::size_t kMaxPendingVerifications = 48;
inline constexpr std::size_t kChecksPerAddress = 8;
inline constexpr std::size_t kPlacesKeptForNewAddresses = 4;
// Places of their own for the checks of known clients: from an address that
// signed in here before (the last kKnownAddresses of them), or with the
// cookie of a session of this service, live or lately ended. They go ahead
// of the crowd's checks that wait, whatever the crowd holds.
inline constexpr std::size_t kPlacesKeptForKnown = 4;
inline constexpr std::size_t kKnownAddresses = 16;
inline constexpr std::chrono::seconds kAttemptMemory{600};
inline constexpr std::chrono::seconds kVerifiedLifetime{300};
inline constexpr std::size_t kVerifiedLimit = 16;
// Sessions whose end (and why) is remembered for the refusals of their
// cookies: the newest ones, at most this many.
inline constexpr std::size_t kRememberedEnds = 256;

struct LoginAttempts {
  std::uint32_t failures = 0;  // counted attempts, saturating
  ports::MonoTime last_attempt{};
  // Of those, the checks that came out wrong (saturating); what is still in
  // flight does not count.
  std::uint32_t wrong = 0;
};

// Whether the address of `record` (none: no record) is guessing: it has had
// kGuessingWrong wrong answers since it was last forgotten or signed in.
bool is_guessing(const LoginAttempts* record);

// The whole seconds a check must wait, if any: the address's own lockout
// (login_lockout_delay over its counted attempts) and, for an address that
// is guessing, the lockout of the user name (the same rule from
// kNameLockoutFailures wrong answers), whichever is longer. None for a
// record that is absent.
std::optional<std::uint64_t> sign_in_wait(const LoginAttempts* by_address, const LoginAttempts* by_name,
                                          ports::MonoTime now);

// Everything that changes, behind AuthState::state.
struct WebAuthState {
  std::string username;
  std::optional<std::string> password_hash;         // PHC string
  std::optional<std::string> password_fingerprint;  // SHA-256 hex of the configured password value
  // Login sessions: SHA-256 hex of the session token to its expiry in Unix
  // seconds. The token itself is kept nowhere but in the browser's cookie.
  std::map<std::string, std::uint64_t> sessions;
  // The order in which this process issued sessions (a session from the
  // file has none: it is older), to tell apart sessions of one expiry.
  std::map<std::string, std::uint64_t> issue_order;
  std::uint64_t issued = 0;
  // A cookie's line of sessions: the digest of a session that a sign-in
  // with its cookie ended, to the session that sign-in began; the last
  // kRememberedEnds, oldest first in `successor_order`.
  std::map<std::string, std::string> successors;
  std::deque<std::string> successor_order;
  std::map<boost::asio::ip::address, LoginAttempts> attempts;
  // Wrong answers by user name: the account's name, or "" for any other.
  std::map<std::string, LoginAttempts> name_attempts;
  // The addresses that signed in last (kKnownAddresses), to when.
  std::map<boost::asio::ip::address, ports::MonoTime> signed_in_from;
  // SHA-256 hex of a whole Authorization value to when it was verified.
  std::map<std::string, ports::MonoTime> verified;
  // The user name and password that a check last verified against the
  // stored hash, as a keyed digest (AuthState::credential_tag): the same
  // credential is then known without a new hash. Emptied with `verified`.
  std::optional<std::string> known_credential;
  std::uint64_t generation = 0;
  bool auth_enabled = false;
};

// The places of the credential checks in flight: the known clients' and
// the crowd's, one a crowd's address, which that address's checks take in
// turn. Thread-safe.
class CheckPlaces {
  struct AddressTurn {
    runtime::AsyncMutex turn;  // one check of the address at a time
    std::size_t checks = 0;    // running or waiting for the turn
  };

 public:
  // One place, given back when the last owner (the request or the hashing
  // job it started) lets go.
  class Place {
   public:
    Place(Place&& o) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();
    bool known() const { return !address_; }
    // A crowd's check: waits for its address's turn, behind the address's
    // checks that came before it.
    boost::asio::awaitable<runtime::MutexGuard> address_turn() { return address_->turn.lock(); }

   private:
    friend class CheckPlaces;
    Place(std::shared_ptr<CheckPlaces> of, boost::asio::ip::address ip, std::shared_ptr<AddressTurn> address)
        : of_(std::move(of)), ip_(ip), address_(std::move(address)) {}
    std::shared_ptr<CheckPlaces> of_;
    boost::asio::ip::address ip_;
    std::shared_ptr<AddressTurn> address_;  // none for a known client's place
  };

  // A known client's place when `known` and one is free, else one of the
  // crowd's as the constants above say; none when there is none.
  static std::optional<Place> take(const std::shared_ptr<CheckPlaces>& places,
                                   const boost::asio::ip::address& ip, bool known, bool guessing);

 private:
  void give_back(const boost::asio::ip::address& ip, bool known);
  std::mutex mu_;
  std::size_t known_ = 0;
  // The crowd's places: its addresses with a check running or waiting.
  std::map<boost::asio::ip::address, std::shared_ptr<AddressTurn>> by_address_;
};

struct VerifyOutcome {
  // Busy: the checks already running or waiting fill the budget.
  enum class Kind { Verified, Invalid, Locked, Busy };
  Kind kind = Kind::Invalid;
  std::uint64_t wait_secs = 0;  // Locked: 1..32; Busy: 1

  static VerifyOutcome verified() { return {Kind::Verified, 0}; }
  static VerifyOutcome invalid() { return {Kind::Invalid, 0}; }
  static VerifyOutcome locked(std::uint64_t s) { return {Kind::Locked, s}; }
  static VerifyOutcome busy() { return {Kind::Busy, 1}; }
  friend bool operator==(const VerifyOutcome&, const VerifyOutcome&) = default;
};

// What the state is built with. Tests pass a fake clock and a cheap cost.
struct AuthOptions {
  std::shared_ptr<const ports::Clock> clock;  // null: the system clock
  config::WebPasswordCost cost{};             // Argon2id cost of a derived hash
};

class AuthState {
 public:
  AuthState(std::string cookie, std::filesystem::path sessions_file, WebAuthState initial,
            AuthOptions options);
  ~AuthState();
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  // Fixed once the web server start-up has set them.
  std::string cookie_name;
  std::filesystem::path sessions_path;

  // The state's lock (a single-holder lock serves as its read-write lock),
  // the gate that lets one credential check run at a time, the one before
  // it that the crowd's checks pass one at a time, before that one the gate
  // of the checks from addresses with a wrong answer on their record, and
  // before that the one of those that are guessing: a known client's check
  // waits behind no more than one of the crowd's, one from an address with
  // no wrong answer behind no more than one of those with some, and one
  // from an address that is not guessing behind no more than one of those
  // that are.
  runtime::Mutex<WebAuthState> state;
  runtime::AsyncMutex verify_gate;
  runtime::AsyncMutex crowd_gate;
  runtime::AsyncMutex wrong_gate;
  runtime::AsyncMutex guessing_gate;

  const ports::Clock& clock() const { return *clock_; }
  const config::WebPasswordCost& cost() const { return cost_; }

  // Re-derives the stored credential from changed settings (configuration
  // save) and writes the session file after success.
  boost::asio::awaitable<AppResult<void>> refresh_credentials(config::WebConfig web);
  boost::asio::awaitable<bool> is_enabled();
  boost::asio::awaitable<std::string> username();

  // Drops expired sessions, then answers whether `token` names a live one.
  boost::asio::awaitable<bool> validate_session(std::string token);

  // What a request's authentication reads, answered without waiting for the
  // state lock: a copy of the switch and the sessions that every change made
  // under the lock republishes. Only a positive answer is final; a token
  // that names no live session goes through validate_session, which also
  // drops the expired ones.
  bool enabled_now() const;
  bool session_live_now(std::string_view token) const;
  // The same for the session whose token has the SHA-256 digest `digest`
  // (hex, as the sessions are kept).
  bool session_digest_live_now(std::string_view digest) const;
  // A new session of `max_age_secs`; its token (43 characters of unpadded
  // base64 over 32 random bytes). The session file is written. With
  // kMaxLiveSessions live ones, the one closest to its expiry ends first.
  boost::asio::awaitable<AppResult<std::string>> issue_session(std::uint64_t max_age_secs);
  // The same for a sign-in that carried the session cookie `replacing`: the
  // browser's session that cookie stands for, if still live, ends
  // ("replaced") as the new one begins, in one step under the state lock,
  // so that one sign-out ends every tab of it. A cookie stands for its own
  // session while that lives, and after a sign-in with it replaced that,
  // for the session that sign-in began (followed on): two sign-ins with one
  // cookie leave one session live, whichever came first. Nothing ends when
  // no new session can be issued.
  boost::asio::awaitable<AppResult<std::string>> issue_session(std::uint64_t max_age_secs,
                                                               std::optional<std::string> replacing);
  // Removes the session of `token` if present and writes the session file.
  boost::asio::awaitable<void> end_session(std::string token);

  // The hold of an event stream that the authentication layer let through
  // with the session cookie `token` or the Basic value whose digest is
  // `basic`, while that still stands: its live session (which the stream
  // then outlives by no more than the session), the Basic value while it
  // is among the verified ones (until the credential changes), or nothing
  // while signing in is off (until it is switched on). None when neither
  // stands any more.
  boost::asio::awaitable<std::shared_ptr<StreamHold>> hold_stream(std::optional<std::string> token,
                                                                  std::optional<std::string> basic,
                                                                  std::shared_ptr<ports::Timer> timer);
  // Why the session of `token` ended, when it is among the last
  // kRememberedEnds that ended.
  std::optional<SignInEnd> ended_reason(std::string_view token) const;
  // Whether the session cookie `token` is one this service gave: its
  // session is kept (lapsed or not) or among the last that ended.
  bool vouches(std::string_view token) const;

  // The credential check of sign-in (no digest) and of Basic requests (the
  // digest of the whole Authorization value); `vouched`: the request
  // carries a cookie the service vouches for. A client address with too many
  // recent failures waits (Locked) without a hash being computed. The
  // credential that was verified last is known without a hash; of the
  // others, those from an address that is guessing while its user name has
  // too many wait as well, and the rest take a place: a known client's
  // among kPlacesKeptForKnown, else one of the crowd's
  // kMaxPendingVerifications (fewer for guessing addresses, at most
  // kPlacesPerAddress from one address); without one the answer is Busy at
  // once.
  boost::asio::awaitable<VerifyOutcome> verify_credentials(boost::asio::ip::address ip, std::string user,
                                                           std::string password,
                                                           std::optional<std::string> digest,
                                                           bool vouched = false);
  boost::asio::awaitable<bool> is_recently_verified(std::string digest);

 private:
  // Called with the state lock held, after a change of the switch or the
  // sessions.
  void publish(const WebAuthState& st);
  // Called with the state lock held, after the sessions of `ended` (digests)
  // ended for `why`: remembers why and ends their streams.
  void sessions_ended(const std::vector<std::string>& ended, SignInEnd why);
  // Called with the state lock held, after the credential changed: every
  // stream ends while signing in is on; while it is off, none does.
  void credential_changed(bool enabled);

  // The wait of a check from `ip` for the user name `name_key`
  // (sign_in_wait), whether the address's own lockout is part of it, and
  // whether `ip` is guessing; erases forgotten records.
  struct Lockout {
    std::optional<std::uint64_t> wait;
    bool by_address = false;
    bool guessing = false;
    bool was_wrong = false;  // the address has a wrong answer on its record
  };
  Lockout lockout_of(WebAuthState& st, const boost::asio::ip::address& ip, const std::string& name_key) const;
  // A keyed digest of a user name and password, under a key of this state
  // drawn at random; empty when there is no key.
  std::string credential_tag(std::string_view user, std::string_view password) const;

  std::shared_ptr<const ports::Clock> clock_;
  config::WebPasswordCost cost_;
  std::string tag_key_;  // kept only in memory
  // Shared with the hashing jobs, which may end after the state is gone.
  std::shared_ptr<CheckPlaces> places_ = std::make_shared<CheckPlaces>();
  mutable std::shared_mutex view_mu_;
  bool view_enabled_ = false;
  std::map<std::string, std::uint64_t, std::less<>> view_sessions_;
  // Under view_mu_: the holds of open streams, and why the last sessions
  // ended (digest to reason, with the digests oldest first).
  std::vector<std::weak_ptr<HoldCore>> holds_;
  std::map<std::string, SignInEnd, std::less<>> ends_;
  std::deque<std::string> end_order_;
};

// The sessions of the session file's text: an object of token digests with
// their expiry in Unix seconds; none when the text is anything else.
std::optional<std::map<std::string, std::uint64_t>> parse_session_file(std::string_view text);

struct WebSessionStore {
  // Derives the credential from `web` (hashing: call off the async workers)
  // and loads the live sessions of the session file beside `config_path`.
  // Fails only when the credential cannot be derived.
  static AppResult<std::shared_ptr<AuthState>> load(const config::WebConfig& web,
                                                    const std::filesystem::path& config_path,
                                                    AuthOptions options = {});
};

struct WebCredentials {
  // Takes username, password and auth_enabled from `web`; a new user name,
  // password or switch ends every session. Gives whether one of them
  // changed. Blocks while hashing.
  static AppResult<bool> sync_from_config(WebAuthState& state, const config::WebConfig& web,
                                          const config::WebPasswordCost& cost = {});
};

// The configuration path with the extension of its file name replaced by
// "sessions.json" ("config.yaml" -> "config.sessions.json").
std::filesystem::path sessions_path_for(const std::filesystem::path& config_path);

// Writes the session file (compact JSON object, digest -> expiry) through
// the private-file writer; failures are ignored.
void save_sessions(const std::filesystem::path& path, const std::map<std::string, std::uint64_t>& sessions);

// Whether `password` matches the PHC string `stored` (argon2id, argon2i or
// argon2d, with the parameters and salt the string names). Absent or
// unusable: false. Blocks: run on the blocking pool.
bool verify_password_blocking(std::string_view password, const std::optional<std::string>& stored);

// Fills `out` from the operating system's random source.
AppResult<void> fill_random(std::uint8_t* out, std::size_t n);

}  // namespace corvane::web::auth
