// The VRM portal API client: the user lookup, the site lookup by VRM Portal
// ID and the Dynamic ESS import prices of one site around the current UTC
// day. Every failure is one of the VrmError kinds; the client logs nothing,
// keeps no state beyond its HTTP settings and never retries.
//
//   auto client = VrmClient::create(timer);               // production API
//   auto user = co_await (*client)->fetch_user_id(token);
//   auto site = co_await (*client)->fetch_site_id(token, *user, "c0619ab1b2c3");
//   auto rates = co_await (*client)->fetch_rates(token, *site, now_unix);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "ports/clock.hpp"
#include "vrm/errors.hpp"

namespace corvane::vrm {

// The production VRM portal API; request paths are appended to it.
inline constexpr std::string_view kVrmApiBase = "https://vrmapi.victronenergy.com/v2";
// The largest answer body, checked while it is read; a body of exactly this
// size is accepted.
inline constexpr std::size_t kMaxVrmBodyBytes = 2'097'152;
inline constexpr std::chrono::seconds kVrmConnectTimeout{5};
inline constexpr std::chrono::seconds kVrmRequestTimeout{15};

// Quarter-hour slot start (Unix seconds, UTC, a multiple of 900) to the import
// price per kWh as VRM reports it.
using RateMap = std::map<std::int64_t, double>;

// The largest multiple of `step` (> 0) at or below `value`, also below zero.
std::int64_t floor_multiple(std::int64_t value, std::int64_t step);

// The requested window around `now`: from the start of the previous UTC day
// to the last second of the day after tomorrow, both included.
struct RatesWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
RatesWindow rates_window(std::int64_t now);

// An identifier value of a VRM answer: an integer 1..u64 max written without
// fraction or exponent, or a string of decimal digits with one optional "+"
// (leading zeros allowed) whose value fits and is not 0.
std::optional<std::uint64_t> parse_vrm_id(const nlohmann::json& value);

// The rate map of a Dynamic ESS statistics answer for the window; any
// refused element refuses the whole answer (UnsupportedResponse).
VrmResult<RateMap> parse_vrm_rates(const nlohmann::json& answer, RatesWindow window);

class VrmClient {
 public:
  // `base_url` has no trailing "/"; `trust` are the TLS trust anchors.
  // Fails with Unavailable when the base address cannot be used.
  static VrmResult<std::shared_ptr<VrmClient>> create(std::shared_ptr<ports::Timer> timer,
                                                      std::string base_url = std::string(kVrmApiBase),
                                                      net::TrustAnchors trust = {});

  VrmClient(std::shared_ptr<ports::Timer> timer, std::string base_url, net::TrustAnchors trust);
  ~VrmClient();
  VrmClient(const VrmClient&) = delete;
  VrmClient& operator=(const VrmClient&) = delete;

  // One request; the answer object with "success": true (kept in it).
  // `method` is "GET" or "POST"; `path` starts with "/".
  boost::asio::awaitable<VrmResult<nlohmann::json>> request_json(std::string method, std::string path,
                                                                 std::string token,
                                                                 std::optional<nlohmann::json> body);
  boost::asio::awaitable<VrmResult<std::uint64_t>> fetch_user_id(std::string token);
  // `portal_id` is already normalized.
  boost::asio::awaitable<VrmResult<std::uint64_t>> fetch_site_id(std::string token, std::uint64_t user_id,
                                                                 std::string portal_id);
  boost::asio::awaitable<VrmResult<RateMap>> fetch_rates(std::string token, std::uint64_t site_id,
                                                         std::int64_t now);

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  net::Client http_;
};

}  // namespace corvane::vrm
