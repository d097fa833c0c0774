/*
 * Turns VRM portal calls into typed results. The three fetch methods go through request_json,
 * which sends one HTTP request, maps transport and status failures to a VrmError and hands back a
 * JSON object whose success flag is true; each fetch then picks its own member out of that object.
 * Identifiers pass through parse_vrm_id and prices through parse_vrm_rates. The calls build on
 * each other: the user id is needed for the site lookup, and the site id for the rates.
 */
#include "vrm/client.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "net/json.hpp"

namespace corvane::vrm {

namespace {

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kSlotMillis = 900'000;

// The value of the header "x-authorization" may hold tabs and visible or
// 8-bit bytes, no other control byte.
bool header_value_allowed(std::string_view v) {
  // Iterating as unsigned char matters: where char is signed, bytes from 0x80 up would be
  // negative, compare below 0x20 and be refused.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Accepts "+0042" as 42 and refuses "", "+", "-5", "0" and numbers above the u64 range. The sign
// is stripped by hand because from_chars does not take a leading plus.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

std::int64_t floor_multiple(std::int64_t value, std::int64_t step) {
  std::int64_t q = value / step;
  // Integer division cuts toward zero, so a negative value with a remainder needs one step more:
  // for -1 and step 900 the quotient 0 becomes -1 and the result is -900, while -900 itself stays
  // -900.
  if (value % step != 0 && value < 0) --q;
  return q * step;
}

RatesWindow rates_window(std::int64_t now) {
  const std::int64_t day_start = floor_multiple(now, kDay);
  // The end is three days minus one second after today's midnight, so the window spans four UTC
  // days. For now = 1700000000 the day starts at 1699920000, which gives 1699833600 to 1700179199.
  return RatesWindow{day_start - kDay, day_start + 259'199};
}

std::optional<std::uint64_t> parse_vrm_id(const nlohmann::json& value) {
  // The JSON library stores a parsed non-negative integer as unsigned, while -5, 5.0 and integers
  // too large for u64 get another number type and are refused here.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v == 0) return std::nullopt;
    return v;
  }
  if (value.is_string()) return parse_digits(value.get_ref<const std::string&>());
  return std::nullopt;
}

VrmResult<RateMap> parse_vrm_rates(const nlohmann::json& answer, RatesWindow window) {
  const auto records = answer.find("records");
  if (records == answer.end()) return Err(VrmError::UnsupportedResponse);
  if (records->is_array()) {
    // An empty array instead of an object counts as "no prices", as does a missing deGb member
    // below; both give an empty map rather than an error.
    if (records->empty()) return RateMap{};
    return Err(VrmError::UnsupportedResponse);
  }
  if (!records->is_object()) return Err(VrmError::UnsupportedResponse);
  const auto de_gb = records->find("deGb");
  if (de_gb == records->end()) return RateMap{};
  if (!de_gb->is_array()) return Err(VrmError::UnsupportedResponse);

  RateMap rates;
  for (const auto& element : *de_gb) {
    if (!element.is_array() || element.empty()) return Err(VrmError::UnsupportedResponse);
    const auto& first = element[0];
    std::int64_t millis = 0;
    if (first.is_number_unsigned()) {
      const auto u = first.get<std::uint64_t>();
      // Checked before the cast, since a larger value would turn negative as int64.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Err(VrmError::UnsupportedResponse);
      }
      millis = static_cast<std::int64_t>(u);
    } else if (first.is_number_integer()) {
      millis = first.get<std::int64_t>();
    } else {
      return Err(VrmError::UnsupportedResponse);
    }
    // Alignment is checked before the window test, so a misaligned timestamp refuses the answer
    // even outside the window. A multiple of 900000 ms also divides by 1000 without rest:
    // 1700000100000 becomes slot 1700000100.
    if (millis % kSlotMillis != 0) return Err(VrmError::UnsupportedResponse);
    const std::int64_t slot = millis / 1000;
    // Elements outside the window are skipped before their price is looked at, so a bad or absent
    // price there does no harm.
    if (slot < window.start || slot > window.end) continue;
    if (element.size() < 2) return Err(VrmError::UnsupportedResponse);
    const auto& price = element[1];
    // A null price leaves the slot out of the map; callers must expect gaps and not read them as a
    // price of zero.
    if (price.is_null()) continue;
    if (!price.is_number()) return Err(VrmError::UnsupportedResponse);
    const double value = price.get<double>();
    if (!std::isfinite(value)) return Err(VrmError::UnsupportedResponse);
    // emplace keeps the first entry and reports the second, so two prices for one slot refuse the
    // answer instead of one silently winning.
    if (!rates.emplace(slot, value).second) return Err(VrmError::UnsupportedResponse);
  }
  return rates;
}

VrmResult<std::shared_ptr<VrmClient>> VrmClient::create(std::shared_ptr<ports::Timer> timer,
                                                        std::string base_url, net::TrustAnchors trust) {
  if (!timer || !net::url_host(base_url)) return Err(VrmError::Unavailable);
  return std::make_shared<VrmClient>(std::move(timer), std::move(base_url), std::move(trust));
}

namespace {

net::ClientOptions vrm_http_options(std::shared_ptr<ports::Timer> timer, net::TrustAnchors trust) {
  net::ClientOptions o;
  o.timer = std::move(timer);
  o.connect_timeout = kVrmConnectTimeout;
  o.timeout = kVrmRequestTimeout;
  o.body_cap = kMaxVrmBodyBytes;
  o.trust = std::move(trust);
  return o;
}

}  // namespace

VrmClient::VrmClient(std::shared_ptr<ports::Timer> timer, std::string base_url, net::TrustAnchors trust)
    : base_url_(std::move(base_url)), http_(vrm_http_options(std::move(timer), std::move(trust))) {}

VrmClient::~VrmClient() = default;

// The strings are taken by value so that they live in the coroutine frame across the suspensions.
// The client itself is reached through `this` and must outlive the awaited call.
boost::asio::awaitable<VrmResult<nlohmann::json>> VrmClient::request_json(
    std::string method, std::string path, std::string token, std::optional<nlohmann::json> body) {
  std::string authorization = "Token " + token;
  // Checked before anything is sent: a line break in the token would otherwise end the header
  // early and start another.
  if (!header_value_allowed(authorization)) co_return Err(VrmError::InvalidToken);

  net::Request request;
  request.method = std::move(method);
  request.url = base_url_ + path;
  request.headers.emplace_back("x-authorization", std::move(authorization));
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = body->dump();
  }
  auto sent = co_await http_.send(std::move(request));
  if (!sent) co_return Err(VrmError::Unavailable);
  const int status = sent->status();
  // The status is judged before the body is read, so the body of an error answer is not parsed.
  // Only 401 and 403 speak about the token; other statuses outside 200-299 count as the service
  // being unavailable.
  if (status == 401 || status == 403) co_return Err(VrmError::Rejected);
  if (status < 200 || status > 299) co_return Err(VrmError::Unavailable);
  auto text = co_await sent->read_all();
  if (!text) {
    // A body over the cap is a property of the answer, unlike a broken transfer, hence the
    // different error.
    co_return Err(text.error().stage() == net::Stage::TooLarge ? VrmError::UnsupportedResponse
                                                               : VrmError::Unavailable);
  }
  auto doc = net::parse_json(*text);
  if (!doc || !doc->is_object()) co_return Err(VrmError::UnsupportedResponse);
  const auto success = doc->find("success");
  if (success == doc->end() || !success->is_boolean() || !success->get<bool>()) {
    co_return Err(VrmError::UnsupportedResponse);
  }
  co_return std::move(*doc);
}

boost::asio::awaitable<VrmResult<std::uint64_t>> VrmClient::fetch_user_id(std::string token) {
  auto answer = co_await request_json("GET", "/users/me", std::move(token), std::nullopt);
  if (!answer) co_return Err(answer.error());
  const auto user = answer->find("user");
  if (user == answer->end() || !user->is_object()) co_return Err(VrmError::UnsupportedResponse);
  const auto id = user->find("id");
  if (id == user->end()) co_return Err(VrmError::UnsupportedResponse);
  auto parsed = parse_vrm_id(*id);
  if (!parsed) co_return Err(VrmError::UnsupportedResponse);
  co_return *parsed;
}

boost::asio::awaitable<VrmResult<std::uint64_t>> VrmClient::fetch_site_id(std::string token,
                                                                          std::uint64_t user_id,
                                                                          std::string portal_id) {
  // The double braces build an object with one member, {"installation_identifier": "..."}, not an
  // array.
  nlohmann::json body = {{"installation_identifier", std::move(portal_id)}};
  auto answer = co_await request_json("POST", fmt::format("/users/{}/get-site-id", user_id), std::move(token),
                                      std::move(body));
  if (!answer) co_return Err(answer.error());
  const auto records = answer->find("records");
  if (records == answer->end() || !records->is_object()) co_return Err(VrmError::UnsupportedResponse);
  const auto id = records->find("site_id");
  if (id == records->end()) co_return Err(VrmError::UnsupportedResponse);
  auto parsed = parse_vrm_id(*id);
  if (!parsed) co_return Err(VrmError::UnsupportedResponse);
  co_return *parsed;
}

boost::asio::awaitable<VrmResult<RateMap>> VrmClient::fetch_rates(std::string token, std::uint64_t site_id,
                                                                  std::int64_t now) {
  // The same window goes into the query and into the parser, so slots the server returns beyond
  // the request are dropped. The query uses seconds, whereas the answer's timestamps are
  // milliseconds.
  const auto window = rates_window(now);
  auto answer = co_await request_json(
      "GET",
      fmt::format("/installations/{}/stats?type=dynamic_ess&interval=15mins&start={}&end={}", site_id,
                  window.start, window.end),
      std::move(token), std::nullopt);
  if (!answer) co_return Err(answer.error());
  co_return parse_vrm_rates(*answer, window);
}

}  // namespace corvane::vrm
