/*
 * Sends paced, authenticated requests to the Easee cloud and turns each failure into an
 * EaseeError. A call to request first obtains a token through ensure_token, then waits in pace,
 * sends, lets read_response judge the status and closes with exchange_done. Token requests take
 * the same path through pace, so they share the request gap and the back-off. The pacing times,
 * the token and the in-flight flag are plain members without a lock of their own, which is why the
 * caller must hold the API mutex throughout.
 */
#include "charger_adapters/easee_cloud/http.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/json.hpp"

namespace corvane::charger_adapters::easee {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kRequestGap = 250ms;
constexpr auto kWriteGap = 3s;
constexpr std::uint64_t kBackoffFirstS = 30;
constexpr std::uint64_t kBackoffMaxS = 300;
constexpr std::size_t kTokenMaxBytes = 16384;

net::ClientOptions client_options(const EaseeApiOptions& o, std::shared_ptr<ports::Timer> timer) {
  net::ClientOptions c;
  c.timer = std::move(timer);
  c.timeout = o.timeout;
  c.connect_timeout = o.timeout;
  c.default_headers = {{"User-Agent", o.user_agent}};
  c.trust = o.trust;
  c.pinned = o.pinned;
  return c;
}

// The engine and its mutex sit behind shared pointers because std::function needs a copyable
// callable and a mutex cannot be copied. Copies of the function therefore draw from one engine,
// one at a time.
std::function<std::uint64_t()> default_random() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [engine, mu] {
    std::lock_guard lk(*mu);
    return (*engine)();
  };
}

bool token_text(const json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty() &&
         v.get_ref<const std::string&>().size() <= kTokenMaxBytes;
}

}  // namespace

EaseeError EaseeError::http_status(std::uint16_t status) {
  EaseeError e(Kind::HttpStatus);
  e.status_ = status;
  return e;
}

EaseeError EaseeError::not_sent(EaseeError inner) {
  EaseeError e(Kind::NotSent);
  e.inner_ = std::make_shared<const EaseeError>(std::move(inner));
  return e;
}

EaseeError EaseeError::app(AppError error) {
  EaseeError e(Kind::App);
  e.app_ = std::make_shared<const AppError>(std::move(error));
  return e;
}

EaseeError EaseeError::resume_over_budget(double charger_max_a, double budget_a) {
  EaseeError e(Kind::ResumeOverBudget);
  e.charger_max_a_ = charger_max_a;
  e.budget_a_ = budget_a;
  return e;
}

// Judges the innermost error, so a NotSent around an HTTP status is classified by that status.
// Kinds that fall to the default, such as BackingOff, StaleControlData and Unconfirmed, are not
// refusals.
bool EaseeError::refusal() const {
  const EaseeError& e = unwrapped();
  switch (e.kind_) {
    case Kind::HttpStatus:
      return refusing_status(e.status_);
    case Kind::IdentityMismatch:
    case Kind::Rejected:
    case Kind::ResumeOverBudget:
    case Kind::AuthorizationBudget:
    case Kind::PhaseSwitchingNotQualified:
      return true;
    case Kind::App:
      return e.app_ && refused(*e.app_);
    default:
      return false;
  }
}

AppError EaseeError::to_app() const {
  auto error = AppError::api(text());
  if (refusal()) error = std::move(error).refusal();
  const EaseeError& e = unwrapped();
  // The current is attached only when the charger's maximum is known; a ResumeOverBudget built
  // from the bare kind carries none.
  if (e.kind_ == Kind::ResumeOverBudget && e.charger_max_a_) {
    error = std::move(error).needing_current(static_cast<float>(*e.charger_max_a_));
  }
  return error;
}

// Equality in the header compares this text and the kind, so details such as the status count only
// because they are printed here. HTTP 404 and HTTP 500 would compare equal if the number were left
// out.
std::string EaseeError::text() const {
  switch (kind_) {
    case Kind::Malformed:
      return "Easee returned malformed or inconsistent data";
    case Kind::IdentityMismatch:
      return "Easee charger serial or model does not match the selected supported model";
    case Kind::RequestFailed:
      return "Easee request failed; check network and approved API access";
    case Kind::HttpStatus:
      return fmt::format("Easee API returned HTTP {}", status_);
    case Kind::BackingOff:
      return "Easee API is backing off after an error";
    case Kind::NotSent:
      return inner_ ? inner_->text() : std::string();
    case Kind::StaleControlData:
      return "Easee control requires fresh status, current, power and charger limits";
    case Kind::Unconfirmed:
      return "Easee command outcome is unconfirmed; no write was replayed";
    case Kind::Rejected:
      return "Easee rejected the command";
    case Kind::ResumeOverBudget:
      if (charger_max_a_) {
        // What the owner meets: the charger never starts below its maximum.
        // The driver adds the steps that reach it (to_app names the current).
        return fmt::format(
            "Easee charges only at its own maximum of {0:g} A, more than the {1:g} A in force, since a "
            "resume clears its dynamic limit",
            *charger_max_a_, budget_a_);
      }
      return "Easee resume clears its dynamic limit; the charger maximum must fit the active budget";
    case Kind::AuthorizationBudget:
      return "Easee automatic authorization requires a current budget of at least 7 A";
    case Kind::ConnectionChanged:
      return "Easee connection changed while a command was pending";
    case Kind::PhaseSwitchingNotQualified:
      return "Easee phase switching is not qualified";
    case Kind::App:
      return app_ ? app_->to_string() : std::string();
  }
  return {};
}

std::uint32_t parse_retry_after(std::optional<std::string_view> value) {
  if (!value) return 0;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return 0;
  }
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Ten digits are enough for the largest 32-bit value, 4294967295, and keep the sum below far
  // from overflowing 64 bits. Leading zeros count towards the ten, and a lone "+" ends here as
  // empty.
  if (v.empty() || v.size() > 10) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(n);
}

EaseeResult<EaseeToken> parse_token_answer(const json& body, ports::MonoTime now) {
  if (!body.is_object()) return Err(EaseeError(EaseeError::Kind::Malformed));
  auto expires = body.find("expiresIn");
  auto type = body.find("tokenType");
  auto access = body.find("accessToken");
  auto refresh = body.find("refreshToken");
  if (expires == body.end() || !expires->is_number() || type == body.end() || !type->is_string() ||
      access == body.end() || !token_text(*access) || refresh == body.end() || !token_text(*refresh)) {
    return Err(EaseeError(EaseeError::Kind::Malformed));
  }
  const double s = expires->get<double>();
  // The lifetime must be finite and lie between one second and one day, which also keeps the
  // duration conversion below in range.
  if (!std::isfinite(s) || s < 1.0 || s > 86400.0 ||
      !ascii_iequals(type->get_ref<const std::string&>(), "Bearer")) {
    return Err(EaseeError(EaseeError::Kind::Malformed));
  }
  // Ends the token's use 30 s early, but never gives up more than half its life. 3600 s becomes
  // 3570 s, while 40 s becomes 20 s rather than 10 s; the two rules meet at 60 s.
  const double life = std::max(s - 30.0, s * 0.5);
  return EaseeToken{access->get<std::string>(), refresh->get<std::string>(),
                    now + std::chrono::duration_cast<ports::Duration>(std::chrono::duration<double>(life))};
}

// The options parameter is moved from first, so client_ is built from options_, which works
// because options_ is declared before it. The timer is copied into timer_ because the client still
// needs it.
EaseeApi::EaseeApi(EaseeApiOptions options, std::shared_ptr<const ports::Clock> clock,
                   std::shared_ptr<ports::Timer> timer)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      timer_(timer),
      client_(client_options(options_, timer)) {
  if (!options_.random) options_.random = default_random();
  const auto now = clock_->now_monotonic();
  next_request_at_ = now;
  next_write_at_ = now;
  backoff_until_ = now;
}

// Measures the gaps again from the end of the exchange, so a slow answer pushes the next request
// out. A write paced at 10.0 s and finished at 10.4 s allows the next request at 10.65 s and the
// next write at 13.4 s. The maximum keeps a time that is already later.
void EaseeApi::exchange_done(bool is_write) {
  const auto now = clock_->now_monotonic();
  in_flight_ = false;
  next_request_at_ = std::max(next_request_at_, now + kRequestGap);
  if (is_write) next_write_at_ = std::max(next_write_at_, now + kWriteGap);
}

asio::awaitable<EaseeResult<void>> EaseeApi::pace(bool is_write, const EaseeGuardCheck* guard) {
  auto now = clock_->now_monotonic();
  // The flag is still set when an earlier exchange ended without exchange_done, for instance
  // because its coroutine was abandoned. Its end is unknown, so it is treated as ending now and a
  // full request gap follows.
  if (in_flight_) {
    in_flight_ = false;
    next_request_at_ = std::max(next_request_at_, now + kRequestGap);
  }
  // A back-off fails at once instead of being waited out, so the caller does not hold the lock for
  // minutes.
  if (now < backoff_until_) co_return Err(EaseeError(EaseeError::Kind::BackingOff));
  auto target = next_request_at_;
  if (is_write) target = std::max(target, next_write_at_);
  if (target > now) co_await timer_->sleep(target - now);
  // Checked after the sleep, because the conditions may change while waiting. A failed check
  // leaves the pacing times as they were, as nothing is sent.
  if (guard) {
    if (auto ok = guard->check(); !ok) co_return Err(std::move(ok).error());
  }
  now = clock_->now_monotonic();
  // Reserved before sending, so the gaps hold even if the exchange never reaches exchange_done.
  next_request_at_ = now + kRequestGap;
  if (is_write) next_write_at_ = now + kWriteGap;
  in_flight_ = true;
  co_return EaseeResult<void>{};
}

asio::awaitable<EaseeResult<EaseeAnswer>> EaseeApi::read_response(net::Response& response) {
  const int status = response.status();
  // Without a token the next ensure_token goes straight to a login instead of trying a refresh.
  if (status == 401) token_.reset();
  if (status == 429 || (status >= 500 && status <= 599)) {
    const std::uint64_t retry_after = parse_retry_after(response.header("Retry-After"));
    // The top two bits of the random value give 0 to 3 seconds.
    const std::uint64_t spread = options_.random() >> 62;
    // The longer of the server's wish and our own step wins. A Retry-After of 45 against a step of
    // 30 with a spread of 2 gives 47 s. Repeated failures move the step through 30, 60, 120, 240
    // and 300; the cap applies to the step, not to Retry-After.
    const std::uint64_t wait = std::max(retry_after, backoff_step_s_) + spread;
    backoff_until_ = clock_->now_monotonic() + std::chrono::seconds(wait);
    backoff_step_s_ = std::min(backoff_step_s_ * 2, kBackoffMaxS);
  }
  if (status < 200 || status > 299) {
    response.drop();
    co_return Err(EaseeError::http_status(static_cast<std::uint16_t>(std::clamp(status, 0, 65535))));
  }
  // Only a 2xx answer brings the step back to its start; a 404, for example, leaves it where it
  // was.
  backoff_step_s_ = kBackoffFirstS;
  auto body = co_await response.read_all();
  if (!body) co_return Err(EaseeError(EaseeError::Kind::RequestFailed));
  if (body->empty()) co_return EaseeAnswer{status, json()};
  auto parsed = net::parse_json(*body);
  if (!parsed) co_return Err(EaseeError(EaseeError::Kind::Malformed));
  co_return EaseeAnswer{status, std::move(*parsed)};
}

asio::awaitable<EaseeResult<EaseeToken>> EaseeApi::request_token(std::string name, json body,
                                                                 const EaseeGuardCheck* guard) {
  // Paced as a plain request although it is a POST, so a login or refresh neither waits for the
  // write gap nor starts one.
  if (auto p = co_await pace(false, guard); !p) co_return Err(std::move(p).error());
  net::Request req;
  req.method = "POST";
  req.url = options_.base_url + "/api/accounts/" + name;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = body.dump();
  auto sent = co_await client_.send(std::move(req));
  if (!sent) {
    exchange_done(false);
    co_return Err(EaseeError(EaseeError::Kind::RequestFailed));
  }
  auto answer = co_await read_response(*sent);
  exchange_done(false);
  if (!answer) co_return Err(std::move(answer).error());
  co_return parse_token_answer(answer->body, clock_->now_monotonic());
}

asio::awaitable<EaseeResult<void>> EaseeApi::ensure_token(const EaseeGuardCheck* guard) {
  if (token_ && clock_->now_monotonic() < token_->expires_at) co_return EaseeResult<void>{};
  auto old = std::move(token_);
  // Moving from an optional leaves it engaged, so it has to be reset explicitly. The old pair is
  // then gone whatever follows: if the refresh fails, a later call logs in.
  token_.reset();
  if (old) {
    json body = json::object();
    body["accessToken"] = old->access_token;
    body["refreshToken"] = old->refresh_token;
    auto refreshed = co_await request_token("refresh_token", std::move(body), guard);
    if (refreshed) {
      token_ = std::move(*refreshed);
      credentials_refused_ = false;
      co_return EaseeResult<void>{};
    }
    const auto& e = refreshed.error();
    // Only an answer that refuses the refresh or cannot be used leads on to the login. A transport
    // failure, a back-off or a failed guard ends the call here.
    const bool fall_back = e.kind() == EaseeError::Kind::Malformed || e.unauthorised();
    if (!fall_back) co_return Err(std::move(refreshed).error());
  }
  json body = json::object();
  body["userName"] = options_.username;
  body["password"] = options_.password;
  auto login = co_await request_token("login", std::move(body), guard);
  if (!login) {
    // Set by a refused login only; a refused refresh does not count against the user name and
    // password.
    if (login.error().unauthorised()) credentials_refused_ = true;
    co_return Err(std::move(login).error());
  }
  token_ = std::move(*login);
  credentials_refused_ = false;
  co_return EaseeResult<void>{};
}

asio::awaitable<EaseeResult<EaseeAnswer>> EaseeApi::request(std::string method, std::string path,
                                                     std::optional<json> body, const EaseeGuardCheck* guard) {
  // Wrapped as NotSent because a failure in the token step means the request itself never went
  // out, whatever happened to the token exchange.
  if (auto t = co_await ensure_token(guard); !t) co_return Err(EaseeError::not_sent(std::move(t).error()));
  const bool is_write = method != "GET";
  if (auto p = co_await pace(is_write, guard); !p) co_return Err(std::move(p).error());
  if (!token_) co_return Err(EaseeError::not_sent(EaseeError::Kind::RequestFailed));
  net::Request req;
  req.method = method;
  req.url = options_.base_url + path;
  req.headers = {{"Authorization", "Bearer " + token_->access_token}, {"Accept", "application/json"}};
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump();
  }
  auto sent = co_await client_.send(std::move(req));
  if (!sent) {
    // With no connection made, the request cannot have reached the server, and NotSent tells the
    // caller so. Any later failure is a plain RequestFailed, since a write may already have taken
    // effect.
    if (sent.error().not_established()) {
      in_flight_ = false;
      co_return Err(EaseeError::not_sent(EaseeError::Kind::RequestFailed));
    }
    exchange_done(is_write);
    co_return Err(EaseeError(EaseeError::Kind::RequestFailed));
  }
  auto answer = co_await read_response(*sent);
  // Runs after the body has been read and for error answers too, so the gap starts at the real end
  // of the exchange.
  exchange_done(is_write);
  co_return answer;
}

}  // namespace corvane::charger_adapters::easee
