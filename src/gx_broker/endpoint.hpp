// Where the GX-facing MQTT clients (the VREG producer, the GX site reader,
// the vehicle observer) reach the GX broker. Without a pairing that is the
// configured broker itself over plain MQTT. A paired broker is reached only
// through a local TLS bridge to its encrypted port; until that bridge exists
// a pairing is refused here, so that a paired GX never gets its access token
// over a plain connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "core/error.hpp"
#include "mqtt/client.hpp"

namespace corvane::gx_broker {

struct BrokerEndpoint {
  std::string host;  // what the MQTT client connects to
  std::uint16_t port = 0;
  std::optional<mqtt::Credentials> credentials;
  // MQTT 5, the caller's client id, host, port and credentials above,
  // keep-alive 15 s; the client's defaults for the rest (clean start,
  // 10,240-byte packets, 5 s to connect).
  mqtt::Options options;
};

// The endpoint fields (not `options`) for the broker host and port and the
// optional pairing: without a pairing the host with blanks trimmed and the
// port as they are, no credentials, nothing started.
boost::asio::awaitable<AppResult<BrokerEndpoint>> run_bridge_listener(
    std::string host, std::uint16_t port, std::optional<config::PairedBroker> pairing);

// The endpoint and MQTT options for `client_id` from the MQTT settings.
boost::asio::awaitable<AppResult<BrokerEndpoint>> resolve_broker_endpoint(
    std::string client_id, const config::VictronMqttConfig& settings);

// localhost (any case), 127.x.y.z or ::1, with blanks and brackets around.
bool is_loopback_host(std::string_view host);

}  // namespace corvane::gx_broker
