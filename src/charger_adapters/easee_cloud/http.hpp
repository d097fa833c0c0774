// The Easee cloud REST client every Easee component shares: the account
// token (login and refresh), request pacing, the back-off after overload or
// server errors, and one error type whose texts the operator sees.
//
// Callers hold lock() for a whole request (token step, pacing wait, send,
// answer), so one adapter has at most one request outstanding. The client
// writes no log lines and no error text carries a credential or a token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"
#include "ports/clock.hpp"
#include "runtime/mutex.hpp"

namespace corvane::charger_adapters::easee {

inline constexpr std::string_view kEaseeApiBase = "https://api.easee.com";
inline constexpr std::string_view kEaseeHubUrl = "https://streams.easee.com/hubs/chargers";

class EaseeError {
 public:
  enum class Kind : std::uint8_t {
    Malformed,
    IdentityMismatch,
    RequestFailed,
    HttpStatus,
    BackingOff,
    NotSent,
    StaleControlData,
    Unconfirmed,
    Rejected,
    ResumeOverBudget,
    AuthorizationBudget,
    ConnectionChanged,
    PhaseSwitchingNotQualified,
    App,
  };

  EaseeError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  static EaseeError http_status(std::uint16_t status);
  static EaseeError not_sent(EaseeError inner);
  static EaseeError app(AppError error);
  // A resume refused because the charger's own maximum, which a resume
  // charges at, is above the current in force (both in amperes).
  static EaseeError resume_over_budget(double charger_max_a, double budget_a);

  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }
  // The wrapped error of NotSent.
  const EaseeError* inner() const { return inner_.get(); }
  // The error itself, or the one NotSent wraps (recursively).
  const EaseeError& unwrapped() const { return inner_ ? inner_->unwrapped() : *this; }
  std::string text() const;
  // An HTTP 400, 401 or 403 answer: how the account refuses a token request.
  bool unauthorised() const {
    return kind_ == Kind::HttpStatus && (status_ == 400 || status_ == 401 || status_ == 403);
  }
  // Whether the error is a refusal (core's exchange_failure): the cloud answered
  // with a 4xx or the charger rejected the command, the adapter refused a
  // current the charger's limits or the configuration cannot serve, or a
  // wrapped error is one.
  bool refusal() const;
  // AppError::Api with text() as its message, marked as a refusal when it
  // is one.
  AppError to_app() const;

  friend bool operator==(const EaseeError& a, const EaseeError& b) {
    return a.text() == b.text() && a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
  std::uint16_t status_ = 0;
  std::shared_ptr<const EaseeError> inner_;
  std::shared_ptr<const AppError> app_;
  // ResumeOverBudget: the charger's maximum (none: not known) and the
  // current in force.
  std::optional<double> charger_max_a_;
  double budget_a_ = 0.0;
};

template <class T>
using EaseeResult = Result<T, EaseeError>;

// The conditions under which one request of a write may still be sent.
class EaseeGuardCheck {
 public:
  virtual ~EaseeGuardCheck() = default;
  virtual EaseeResult<void> check() const = 0;
};

struct EaseeToken {
  std::string access_token;
  std::string refresh_token;
  ports::MonoTime expires_at;
};

struct EaseeApiOptions {
  std::string base_url{kEaseeApiBase};
  std::string hub_url{kEaseeHubUrl};
  std::string username;
  std::string password;
  std::chrono::milliseconds timeout{20'000};
  std::string user_agent;
  net::TrustAnchors trust;  // the system store in production; a test CA in tests
  std::map<std::string, std::vector<boost::asio::ip::address>> pinned;  // tests only
  std::function<std::uint64_t()> random;  // the 0-3 s spread; a random_device default
};

// A 2xx answer: its status and its parsed JSON body (null when empty).
struct EaseeAnswer {
  int status = 0;
  nlohmann::json body;
};

class EaseeApi {
 public:
  EaseeApi(EaseeApiOptions options, std::shared_ptr<const ports::Clock> clock,
           std::shared_ptr<ports::Timer> timer);

  runtime::AsyncMutex& mutex() { return mutex_; }

  // --- everything below is called with the lock held ---------------------

  boost::asio::awaitable<EaseeResult<EaseeAnswer>> request(std::string method, std::string path,
                                                              std::optional<nlohmann::json> body,
                                                              const EaseeGuardCheck* guard);
  boost::asio::awaitable<EaseeResult<void>> ensure_token(const EaseeGuardCheck* guard);
  boost::asio::awaitable<EaseeResult<EaseeToken>> request_token(std::string name, nlohmann::json body,
                                                                const EaseeGuardCheck* guard);
  boost::asio::awaitable<EaseeResult<void>> pace(bool is_write, const EaseeGuardCheck* guard);
  // Status handling, back-off bookkeeping and the body of a 2xx answer.
  boost::asio::awaitable<EaseeResult<EaseeAnswer>> read_response(net::Response& response);
  // The bookkeeping after a completed exchange (answer or failure after
  // connecting): in_flight cleared, the next request and write pushed out.
  void exchange_done(bool is_write);

  const std::optional<EaseeToken>& token() const { return token_; }
  void drop_token() { token_.reset(); }
  // Whether the latest login was refused (HTTP 400, 401 or 403: the user
  // name or password); cleared by a token the account gave. Read without
  // the lock.
  bool credentials_refused() const { return credentials_refused_.load(); }
  void set_token(EaseeToken token) { token_ = std::move(token); }
  bool backing_off(ports::MonoTime now) const { return now < backoff_until_; }

  const std::string& base_url() const { return options_.base_url; }
  const std::string& hub_url() const { return options_.hub_url; }
  net::Client& client() { return client_; }
  const ports::Clock& clock() const { return *clock_; }
  ports::Timer& timer() { return *timer_; }

  ports::MonoTime next_request_at() const { return next_request_at_; }
  ports::MonoTime next_write_at() const { return next_write_at_; }
  ports::MonoTime backoff_until() const { return backoff_until_; }
  std::uint64_t backoff_step_s() const { return backoff_step_s_; }
  bool in_flight() const { return in_flight_; }
  void set_in_flight(bool v) { in_flight_ = v; }

 private:
  EaseeApiOptions options_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<ports::Timer> timer_;
  net::Client client_;
  runtime::AsyncMutex mutex_;
  std::optional<EaseeToken> token_;
  ports::MonoTime next_request_at_;
  ports::MonoTime next_write_at_;
  ports::MonoTime backoff_until_;
  std::uint64_t backoff_step_s_ = 30;
  bool in_flight_ = false;
  std::atomic<bool> credentials_refused_{false};
};

// Retry-After as whole seconds: an unsigned 32-bit decimal with an optional
// "+"; anything else (a date, other characters) counts 0.
std::uint32_t parse_retry_after(std::optional<std::string_view> value);

// Checks a login or refresh answer; `now` starts its lifetime.
EaseeResult<EaseeToken> parse_token_answer(const nlohmann::json& body, ports::MonoTime now);

}  // namespace corvane::charger_adapters::easee
