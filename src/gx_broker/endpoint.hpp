// Where the GX-facing MQTT clients (the VREG producer, the GX site reader,
// the vehicle observer) reach the GX broker. Without a pairing that is the
// configured broker itself over plain MQTT. A paired broker is reached only
// through a bridge listener on 127.0.0.1 that relays to its encrypted port
// with the pinned certificate (bridge.hpp), so that the access token never
// crosses the network in clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "core/error.hpp"
#include "gx_broker/bridge.hpp"
#include "mqtt/client.hpp"

namespace corvane::gx_broker {

struct BrokerEndpoint {
  std::string host;  // what the MQTT client connects to
  std::uint16_t port = 0;
  std::optional<mqtt::Credentials> credentials;
  // The bridge listener of a paired broker; the caller keeps the endpoint
  // for as long as its MQTT client lives, and dropping it closes the
  // listener and every bridged connection.
  std::optional<BridgeGuard> guard;
  // MQTT 5, the client id, host, port and credentials above,
  // keep-alive 15 s; the client's defaults for the rest (clean start,
  // 10,240-byte packets, 5 s to connect).
  mqtt::Options options;
};

// The endpoint fields (not `options`) for the broker host and port and the
// optional pairing: without a pairing the host with blanks trimmed and the
// port as they are, no credentials, nothing started; with one a bridge
// listener on 127.0.0.1 with a system-chosen port, the pairing's token name
// and password as credentials, and its guard. Fails only when the listener
// cannot be opened.
boost::asio::awaitable<AppResult<BrokerEndpoint>> run_bridge_listener(
    std::string host, std::uint16_t port, std::optional<config::PairedBroker> pairing);

// The endpoint and MQTT options from the MQTT settings for the client whose
// id is the station's (config::station_client_id) and `client_suffix`.
boost::asio::awaitable<AppResult<BrokerEndpoint>> resolve_broker_endpoint(
    std::string_view client_suffix, const config::VictronMqttConfig& settings);

// localhost (any case), 127.x.y.z or ::1, with blanks and brackets around.
bool is_loopback_host(std::string_view host);

}  // namespace corvane::gx_broker
