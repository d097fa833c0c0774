/*
 * Turns the MQTT settings into an endpoint ready for a client, and decides whether a host text
 * means this machine. resolve_broker_endpoint lets run_bridge_listener settle the address,
 * credentials and guard, then copies the first two into the MQTT options. The loopback test works
 * on the text alone, with no name lookup.
 */
#include "gx_broker/endpoint.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <string_view>

#include "core/ascii_text.hpp"
#include "core/text.hpp"

namespace corvane::gx_broker {

// The text behind `client_suffix` and the settings must outlive the await, since both are read
// again after the listener call returns.
boost::asio::awaitable<AppResult<BrokerEndpoint>> resolve_broker_endpoint(
    std::string_view client_suffix, const config::VictronMqttConfig& settings) {
  auto endpoint =
      co_await run_bridge_listener(settings.broker_host, settings.broker_port, settings.paired_broker);
  if (!endpoint) co_return Err(std::move(endpoint).error());
  mqtt::Options& o = endpoint->options;
  o.version = mqtt::Version::V5;
  o.client_id = config::station_client_id(settings);
  o.client_id += client_suffix;
  o.host = endpoint->host;
  o.port = endpoint->port;
  o.credentials = endpoint->credentials;
  o.keep_alive = std::chrono::seconds(15);
  co_return std::move(*endpoint);
}

namespace {

// Dotted-decimal IPv4: four octets 0-255, no leading zero in a multi-digit one.
std::optional<std::array<int, 4>> parse_ipv4(std::string_view s) {
  std::array<int, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    // Taking up to four digits lets 1234 be refused by its length, while the value stays at most
    // 9999 and cannot overflow. A short form such as 127.1 fails at the missing third octet.
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[static_cast<std::size_t>(i)] = v;
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  host = trim_ascii_space(host);
  if (host.empty()) return false;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (ascii_iequals(host, "localhost")) return true;
  bool digits_and_dots = !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
  if (auto v4 = parse_ipv4(host)) return (*v4)[0] == 127;
  // Only an IPv4 form that failed to parse as a whole is refused outright;
  // anything else gets one chance as IPv6.
  if (digits_and_dots) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(host);
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&a);
}

}  // namespace corvane::gx_broker
