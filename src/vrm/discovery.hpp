// The GX's VRM Portal ID: the normal form every Portal ID passes (typed,
// read from D-Bus or taken from an MQTT topic), and its discovery from the
// GX itself when the operator did not type one.
//
//   auto id = co_await vrm::discover_portal_id(settings, clock, timer);
//
// Discovery asks the GX's D-Bus system service first (through `dbus-send`,
// on the blocking pool) when the broker host is this machine, then the GX's
// MQTT broker: it subscribes to the GX's notifications, asks every GX it
// hears from for its serial and takes the first serial that matches its
// topic. It keeps nothing between calls and logs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "core/result.hpp"
#include "gx_broker/endpoint.hpp"
#include "ports/clock.hpp"
#include "vrm/errors.hpp"
#include "vrm/portal_id.hpp"

namespace corvane::vrm {

// The GX broker through which discovery may reach the GX.
struct GxBrokerSettings {
  std::string host;
  std::uint16_t port = 1883;
  std::optional<config::PairedBroker> pairing;
};

inline constexpr std::chrono::seconds kDiscoveryLimit{8};
inline constexpr std::string_view kDiscoveryClientPrefix = "corvane-pricing-";

// The `dbus-send` command that reads the GX's serial.
std::vector<std::string> gx_serial_dbus_command();

// The Portal ID in a `dbus-send --print-reply` answer: the text after the
// first `string "` up to the next double quote (or the end), normalized.
// None for output that is not UTF-8, has no such text or no valid ID.
std::optional<std::string> portal_id_from_dbus_reply(std::string_view output);

// Runs `dbus-send` and reads its answer; none when it cannot be started,
// fails or answers nothing usable. Blocks (up to the 2 s reply timeout):
// run it on the blocking pool.
std::optional<std::string> read_gx_serial_dbus();

// What one message on a subscribed topic means for discovery.
struct DiscoveryFound {
  std::string portal_id;
};
struct DiscoveryAsk {
  std::string topic;  // "R/{id}/system/0/Serial", to be published empty
};
struct DiscoveryIgnore {};
using DiscoveryStep = std::variant<DiscoveryFound, DiscoveryAsk, DiscoveryIgnore, VrmError>;
DiscoveryStep discovery_step(std::string_view topic, std::string_view payload);

// Discovery over MQTT 3.1.1 on `endpoint` (its host, port and credentials),
// bounded by kDiscoveryLimit on `timer`.
boost::asio::awaitable<Result<std::string, VrmError>> discover_portal_id_mqtt(
    const gx_broker::BrokerEndpoint& endpoint, std::shared_ptr<const ports::Clock> clock,
    std::shared_ptr<ports::Timer> timer);

// D-Bus first for the hosts "::1", "localhost" and "127.0.0.1" (exactly),
// then MQTT through the broker endpoint of `settings` (the bridge to a
// paired broker included). DiscoveryFailed or InvalidPortalId on failure.
boost::asio::awaitable<Result<std::string, VrmError>> discover_portal_id(
    GxBrokerSettings settings, std::shared_ptr<const ports::Clock> clock,
    std::shared_ptr<ports::Timer> timer);

}  // namespace corvane::vrm
