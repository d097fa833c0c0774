#include "gx_broker/endpoint.hpp"

#include <string_view>

namespace corvane::gx_broker {

namespace {

std::string trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

boost::asio::awaitable<AppResult<BrokerEndpoint>> run_bridge_listener(
    std::string host, std::uint16_t port, std::optional<config::PairedBroker> pairing) {
  if (pairing) {
    co_return Err(
        AppError::io("the GX broker is paired, but this build has no TLS bridge to its encrypted port"));
  }
  BrokerEndpoint endpoint;
  endpoint.host = trim_blanks(host);
  endpoint.port = port;
  co_return endpoint;
}

boost::asio::awaitable<AppResult<BrokerEndpoint>> resolve_broker_endpoint(
    std::string client_id, const config::VictronMqttConfig& settings) {
  auto endpoint =
      co_await run_bridge_listener(settings.broker_host, settings.broker_port, settings.paired_broker);
  if (!endpoint) co_return Err(std::move(endpoint).error());
  mqtt::Options& o = endpoint->options;
  o.version = mqtt::Version::V5;
  o.client_id = std::move(client_id);
  o.host = endpoint->host;
  o.port = endpoint->port;
  o.credentials = endpoint->credentials;
  o.keep_alive = std::chrono::seconds(15);
  co_return std::move(*endpoint);
}

}  // namespace corvane::gx_broker
