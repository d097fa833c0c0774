/*
 * Sends paced requests with a bearer token and turns each answer into JSON or an error. A request
 * first logs in if the token is missing or expired, then passes the gate, is sent, is accounted
 * for, and has its status and body read. The login takes the same gate, so a backoff holds it back
 * too and it uses up a spacing slot of its own. Token, pacing times and backoff are plain members
 * changed across suspension points, so a second request must not start before the first has
 * finished.
 */
#include "charger_adapters/zaptec_cloud/http.hpp"

#include <strings.h>
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "net/form.hpp"
#include "net/json.hpp"

namespace corvane::charger_adapters::zaptec {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kSpacing = 250ms;
constexpr auto kTokenSpacing = 1s;
constexpr std::uint64_t kFirstBackoffSecs = 30;
constexpr std::uint64_t kMaxBackoffSecs = 300;
constexpr std::size_t kMaxTokenBytes = 16384;
constexpr std::uint64_t kMaxTokenLifetimeSecs = 86400;
constexpr std::uint64_t kTokenMarginSecs = 30;
constexpr std::string_view kCommand507 = "/sendCommand/507";

AppError api_error(std::string_view text) {
  return AppError::api(std::string(text));
}

net::ClientOptions client_options(const ZaptecClientSettings& s, std::shared_ptr<ports::Timer> timer) {
  net::ClientOptions o;
  o.timer = std::move(timer);
  o.timeout = s.timeout;
  o.default_headers = {{"user-agent", s.user_agent}};
  o.trust = s.trust;
  return o;
}

// A 400/409/422 body that accepts command 507: an object whose "Code" (or,
// without any "Code", "code") is the unsigned integer 528.
bool accepts_resume(const json& body) {
  if (!body.is_object()) return false;
  // A "Code" with another value is final: "code" is looked at only when "Code" is absent.
  auto it = body.find("Code");
  if (it == body.end()) it = body.find("code");
  return it != body.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == 528;
}

}  // namespace

std::optional<std::uint32_t> parse_retry_after(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Only the range can still fail here: 4294967295 fits, 4294967296 gives none.
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ZaptecClient::ZaptecClient(ZaptecClientSettings settings, std::shared_ptr<const ports::Clock> clock,
                           std::shared_ptr<ports::Timer> timer)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      timer_(timer),
      http_(client_options(settings_, std::move(timer))) {
  // With every time set to now, the first login and request start without waiting.
  const auto now = clock_->now_monotonic();
  token_expires_at_ = now;
  next_request_at_ = now;
  token_not_before_ = now;
  backoff_until_ = now;
}

asio::awaitable<void> ZaptecClient::sleep_until(ports::MonoTime at) {
  // The clock is read again after each sleep, so a timer that returns early does not let a request
  // out too soon.
  for (auto now = clock_->now_monotonic(); now < at; now = clock_->now_monotonic()) {
    co_await timer_->sleep(at - now);
  }
}

asio::awaitable<AppResult<void>> ZaptecClient::gate(const ports::PreparedWrite* permit) {
  // A mark still set means the earlier exchange never reached account(), as when its coroutine was
  // destroyed while waiting. When it ended is unknown, so the spacing is counted from now.
  if (request_in_flight_) {
    request_in_flight_ = false;
    next_request_at_ = std::max(next_request_at_, clock_->now_monotonic() + kSpacing);
  }
  // A backoff is refused at once, not waited out, since it can last minutes and the caller would
  // be held for all of it.
  if (clock_->now_monotonic() < backoff_until_)
    co_return Err(api_error("Zaptec API is backing off after an error"));
  co_await sleep_until(next_request_at_);
  // The permit is checked after the wait because it may have lapsed meanwhile. A refused permit
  // leaves the pacing untouched, as nothing was sent.
  if (permit) {
    if (auto ok = permit->check(); !ok) co_return Err(std::move(ok).error());
  }
  // Provisional, counted from the start; account() moves it on once the exchange ends. A request
  // started at 0 ms and ended at 400 ms moves it from 250 ms to 650 ms.
  next_request_at_ = clock_->now_monotonic() + kSpacing;
  request_in_flight_ = true;
  co_return AppResult<void>{};
}

void ZaptecClient::account(bool connected, bool token_request) {
  request_in_flight_ = false;
  // Without a connection the times set at the start stand, so the next attempt is spaced from the
  // start of this one.
  if (!connected) return;
  const auto now = clock_->now_monotonic();
  next_request_at_ = std::max(next_request_at_, now + kSpacing);
  if (token_request) token_not_before_ = std::max(token_not_before_, now + kTokenSpacing);
}

asio::awaitable<AppResult<void>> ZaptecClient::obtain_token(const ports::PreparedWrite* permit) {
  // The old token goes first, so a failed login leaves none behind and the next request logs in
  // again.
  token_.reset();
  co_await sleep_until(token_not_before_);
  if (auto g = co_await gate(permit); !g) co_return g;
  // The lifetime is counted from before the send, so time spent on the exchange shortens the
  // token's use here and never extends it.
  const auto started = clock_->now_monotonic();
  token_not_before_ = started + kTokenSpacing;

  net::Request request;
  request.method = "POST";
  request.url = settings_.base_url + "/oauth/token";
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  request.body = net::form_encode({{"grant_type", "password"},
                                   {"username", settings_.username},
                                   {"password", settings_.password},
                                   {"scope", "openid"}});
  auto sent = co_await http_.send(std::move(request));
  account(sent || !sent.error().not_established(), true);
  if (!sent) co_return Err(api_error("Zaptec authentication unavailable"));
  const int status = sent->status();
  // Set only when an answer came: an unreachable cloud says nothing about the password and leaves
  // the earlier finding in place.
  credentials_refused_ = status == 400 || status == 401;
  auto answer = co_await read_response(*sent, false);
  if (!answer) co_return Err(std::move(answer).error());
  if (!*answer) co_return Err(api_error("Empty Zaptec token response"));
  const json& body = **answer;

  const json* access = nullptr;
  const json* lifetime = nullptr;
  const json* type = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("access_token"); it != body.end()) access = &*it;
    if (auto it = body.find("expires_in"); it != body.end()) lifetime = &*it;
    if (auto it = body.find("token_type"); it != body.end()) type = &*it;
  }
  if (!access || !access->is_string() || access->get_ref<const std::string&>().empty() ||
      access->get_ref<const std::string&>().size() > kMaxTokenBytes) {
    co_return Err(api_error("Missing Zaptec access token"));
  }
  // The lifetime must be a JSON unsigned integer: "3600" as a string, 3600.5 and -1 all fail.
  if (!lifetime || !lifetime->is_number_unsigned() || lifetime->get<std::uint64_t>() < 1 ||
      lifetime->get<std::uint64_t>() > kMaxTokenLifetimeSecs) {
    co_return Err(api_error("Invalid Zaptec token lifetime"));
  }
  // The length is compared too, because strncasecmp stops after six characters and would accept a
  // longer word beginning with "bearer".
  if (!type || !type->is_string() || type->get_ref<const std::string&>().size() != 6 ||
      ::strncasecmp(type->get_ref<const std::string&>().c_str(), "bearer", 6) != 0) {
    co_return Err(api_error("Unsupported Zaptec token type"));
  }
  const auto secs = lifetime->get<std::uint64_t>();
  token_ = access->get<std::string>();
  // A lifetime of 3600 s is used for 3570 s. One of 30 s or less would leave nothing after the
  // margin, so it gets 1 s.
  token_expires_at_ = started + std::chrono::seconds(secs > kTokenMarginSecs ? secs - kTokenMarginSecs : 1);
  co_return AppResult<void>{};
}

asio::awaitable<AppResult<std::optional<json>>> ZaptecClient::request(Method method, std::string path,
                                                                      std::optional<json> body,
                                                                      const ports::PreparedWrite* permit) {
  // Cleared first, so a request that gets no answer does not show the 404 of an earlier one.
  answered_not_found_ = false;
  if (!token_ || !(clock_->now_monotonic() < token_expires_at_)) {
    if (auto t = co_await obtain_token(permit); !t) co_return Err(std::move(t).error());
  }
  if (auto g = co_await gate(permit); !g) co_return Err(std::move(g).error());
  if (!token_) co_return Err(api_error("Zaptec authentication unavailable"));

  net::Request request;
  request.method = method == Method::Get ? "GET" : "POST";
  request.url = settings_.base_url + path;
  request.headers = {{"authorization", "Bearer " + *token_}};
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = body->dump();
  }
  auto sent = co_await http_.send(std::move(request));
  // A failure after the connection was made counts as an exchange, since the cloud may have
  // received the request.
  account(sent || !sent.error().not_established(), false);
  if (!sent) co_return Err(api_error("Zaptec API request failed or timed out"));
  co_return co_await read_response(*sent, path.ends_with(kCommand507));
}

asio::awaitable<AppResult<std::optional<json>>> ZaptecClient::read_response(net::Response& response,
                                                                            bool command_507) {
  const int status = response.status();
  answered_not_found_ = status == 404;
  // Dropping the token makes the next request log in again; this one is not repeated and returns
  // its error.
  if (status == 401) token_.reset();
  if (status == 429 || (status >= 500 && status <= 599)) {
    // Repeated failures wait 30, 60, 120, 240 and then 300 s. A Retry-After of 600 lengthens this
    // wait only: the next step still doubles the stored value.
    std::uint64_t wait = backoff_secs_;
    if (auto header = response.header("retry-after")) {
      if (auto retry = parse_retry_after(*header)) wait = std::max<std::uint64_t>(wait, *retry);
    }
    backoff_until_ = clock_->now_monotonic() + std::chrono::seconds(wait);
    backoff_secs_ = std::min(2 * backoff_secs_, kMaxBackoffSecs);
  }
  if (status >= 200 && status <= 299) {
    // Any 2xx resets the step before the body is read, so an unreadable or malformed body does not
    // keep it raised.
    backoff_secs_ = kFirstBackoffSecs;
    auto text = co_await response.read_all();
    if (!text) co_return Err(api_error("Unable to read Zaptec response"));
    if (text->empty()) co_return std::optional<json>{};
    auto value = net::parse_json(*text);
    if (!value) co_return Err(api_error("Malformed Zaptec JSON response"));
    co_return std::optional<json>{std::move(*value)};
  }
  if (command_507 && (status == 400 || status == 409 || status == 422)) {
    auto text = co_await response.read_all();
    // If the body cannot be read, is no JSON or carries another code, the answer falls through to
    // the plain HTTP error below.
    if (text) {
      if (auto value = net::parse_json(*text); value && accepts_resume(*value)) {
        co_return std::optional<json>{std::move(*value)};
      }
    }
  }
  // A 4xx is the cloud's refusal of the request; a 5xx, a 408 or a 429 says
  // it did not serve it.
  auto error = AppError::api(fmt::format("Zaptec API returned HTTP {}", status));
  if (refusing_status(status)) error = std::move(error).refusal();
  co_return Err(std::move(error));
}

}  // namespace corvane::charger_adapters::zaptec
