/*
 * Finds the portal id of a GX device. discover_portal_id first asks D-Bus when the host is the
 * local machine, and otherwise, or when that gives no id, opens a broker endpoint and listens over
 * MQTT. There watch_gx_topics feeds each received message to discovery_step, which keeps no state
 * and decides whether to finish, fail, ignore or ask for the serial. A time limit runs against the
 * whole MQTT watch.
 */
#include "vrm/discovery.hpp"

#include <openssl/rand.h>

#include <array>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "mqtt/client.hpp"
#include "process/child_process.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timeout.hpp"

namespace corvane::vrm {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kDiscoveryPacketLimit = 65'536;
constexpr std::chrono::seconds kDiscoveryKeepAlive{5};
// Four subscriptions and the serial requests queued between two polls.
constexpr std::size_t kDiscoveryRequestQueue = 64;

constexpr std::array<std::string_view, 4> kDiscoveryFilters = {
    "N/+/system/0/Serial",
    "N/+/heartbeat",
    "N/+/full_publish_completed",
    "N/+/system/0/DeviceInstance",
};

std::string new_client_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The id only has to differ from other clients of the broker.
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Spreads the 64-bit clock value over the bytes, lowest first; bytes 8 to 15 repeat bytes 0 to
    // 7.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(t >> ((i % 8) * 8));
  }
  return std::string(kDiscoveryClientPrefix) + uuid_v4_text(bytes);
}

bool dbus_first(std::string_view host) {
  return host == "::1" || host == "localhost" || host == "127.0.0.1";
}

// Polls the client until a step ends discovery; queues the serial requests.
asio::awaitable<Result<std::string, VrmError>> watch_gx_topics(mqtt::Client client, mqtt::EventLoop& loop) {
  for (;;) {
    auto event = co_await loop.poll();
    if (!event) co_return Err(VrmError::DiscoveryFailed);
    const auto* message = std::get_if<mqtt::Publish>(&*event);
    if (message == nullptr) continue;
    auto step = discovery_step(message->topic, message->payload);
    if (auto* found = std::get_if<DiscoveryFound>(&step)) co_return std::move(found->portal_id);
    if (auto* error = std::get_if<VrmError>(&step)) co_return Err(*error);
    if (auto* ask = std::get_if<DiscoveryAsk>(&step)) {
      // A request goes out for each message that leads to DiscoveryAsk, without remembering
      // earlier ones; a publish the client does not accept ends discovery.
      if (!client.publish(ask->topic, "", mqtt::QoS::AtMostOnce)) co_return Err(VrmError::DiscoveryFailed);
    }
  }
}

}  // namespace

// --print-reply makes dbus-send wait for the answer and print it, which the parser below depends
// on. The reply timeout is in milliseconds, so the wait for a reply is bounded at two seconds.
std::vector<std::string> gx_serial_dbus_command() {
  return {"dbus-send",
          "--system",
          "--print-reply",
          "--reply-timeout=2000",
          "--dest=com.victronenergy.system",
          "/Serial",
          "com.victronenergy.BusItem.GetValue"};
}

std::optional<std::string> portal_id_from_dbus_reply(std::string_view output) {
  if (!is_valid_utf8(output)) return std::nullopt;
  constexpr std::string_view kMarker = "string \"";
  auto start = output.find(kMarker);
  if (start == std::string_view::npos) return std::nullopt;
  start += kMarker.size();
  const auto end = output.find('"', start);
  // Takes the text between the first pair of quotes after the marker: `variant string
  // "c0619ab1b2c3"` yields c0619ab1b2c3. Without a closing quote the rest of the output is taken,
  // and normalize_portal_id decides.
  auto id = normalize_portal_id(output.substr(start, end == std::string_view::npos ? end : end - start));
  if (!id) return std::nullopt;
  return std::move(*id);
}

// Blocks until the child process ends, so it must run on the blocking pool and not on an I/O
// thread.
std::optional<std::string> read_gx_serial_dbus() {
  auto outcome = process::run_child_blocking(gx_serial_dbus_command());
  if (!outcome || !outcome->success()) return std::nullopt;
  return portal_id_from_dbus_reply(outcome->stdout_text);
}

DiscoveryStep discovery_step(std::string_view topic, std::string_view payload) {
  const auto first = topic.find('/');
  if (first == std::string_view::npos) return VrmError::DiscoveryFailed;
  auto segment = topic.substr(first + 1);
  // For "N/c0619ab1b2c3/heartbeat" this leaves c0619ab1b2c3; with no second slash find returns
  // npos and the whole rest is kept.
  segment = segment.substr(0, segment.find('/'));
  auto id = normalize_portal_id(segment);
  if (!id) return VrmError::InvalidPortalId;
  // Compared with the normalized id, so a serial topic spelled differently falls through to the
  // request at the end.
  if (topic == "N/" + *id + "/system/0/Serial") {
    auto value = nlohmann::json::parse(payload, nullptr, false);
    // Text that is not JSON ends discovery, whereas valid JSON without a string value, such as
    // {"value": null}, is ignored so that a later message can still answer.
    if (value.is_discarded()) return VrmError::DiscoveryFailed;
    if (!value.is_object()) return DiscoveryIgnore{};
    auto member = value.find("value");
    if (member == value.end() || !member->is_string()) return DiscoveryIgnore{};
    auto named = normalize_portal_id(member->get_ref<const std::string&>());
    // The id in the payload must agree with the one in the topic before it is accepted.
    if (!named || *named != *id) return DiscoveryIgnore{};
    return DiscoveryFound{std::move(*id)};
  }
  return DiscoveryAsk{"R/" + *id + "/system/0/Serial"};
}

asio::awaitable<Result<std::string, VrmError>> discover_portal_id_mqtt(
    const gx_broker::BrokerEndpoint& endpoint, std::shared_ptr<const ports::Clock> clock,
    std::shared_ptr<ports::Timer> timer) {
  mqtt::Options options;
  options.version = mqtt::Version::V311;
  options.host = endpoint.host;
  options.port = endpoint.port;
  options.client_id = new_client_id();
  options.credentials = endpoint.credentials;
  options.keep_alive = kDiscoveryKeepAlive;
  options.clean_start = true;
  options.max_incoming_packet = kDiscoveryPacketLimit;
  options.max_outgoing_packet = kDiscoveryPacketLimit;
  auto [client, loop] =
      mqtt::make_client(std::move(options), kDiscoveryRequestQueue, std::move(clock), timer);
  // The subscriptions are queued here and the event loop is first polled in watch_gx_topics, so
  // the queue must have room for all the filters.
  for (auto filter : kDiscoveryFilters) {
    if (!client.subscribe({mqtt::SubscribeFilter{std::string(filter), mqtt::QoS::AtMostOnce}})) {
      co_return Err(VrmError::DiscoveryFailed);
    }
  }
  auto result = co_await runtime::race(timer->sleep(kDiscoveryLimit), watch_gx_topics(client, loop));
  if (!result) co_return Err(VrmError::DiscoveryFailed);
  // The race's value is itself a Result, so an error from the watch is passed on unchanged,
  // including InvalidPortalId.
  co_return std::move(*result);
}

asio::awaitable<Result<std::string, VrmError>> discover_portal_id(GxBrokerSettings settings,
                                                                  std::shared_ptr<const ports::Clock> clock,
                                                                  std::shared_ptr<ports::Timer> timer) {
  if (dbus_first(settings.host)) {
    std::optional<std::string> id;
    try {
      id = co_await runtime::spawn_blocking(read_gx_serial_dbus);
    } catch (const boost::system::system_error& e) {
      // Cancellation must leave the coroutine; swallowing it would carry on to the broker after
      // the caller had given up. Other exceptions leave `id` empty and fall back to MQTT.
      if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
      // A failed blocking task is the same as no answer.
    }
    if (id) co_return std::move(*id);
  }
  auto endpoint = co_await gx_broker::run_bridge_listener(settings.host, settings.port, settings.pairing);
  if (!endpoint) co_return Err(VrmError::DiscoveryFailed);
  // The client lives inside the call and is gone before the endpoint (and
  // a bridge guard) goes at the end of this scope.
  co_return co_await discover_portal_id_mqtt(*endpoint, std::move(clock), std::move(timer));
}

}  // namespace corvane::vrm
