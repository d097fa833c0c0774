// The GX local-MQTT site reader: finds the GX on its MQTT broker by its
// serial (the portal id), subscribes to the GX's 29 site value topics, keeps
// the GX publishing with keep-alive requests and stores every value into the
// reader's GxSiteState. On any failure the session is rebuilt after 1 s.
//
// GxMqttSession is one session's logic without I/O: it is fed the client's
// events and 1-s ticks and collects the requests to send and the warnings to
// log. run_gx_mqtt_session drives it over the MQTT client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "core/result.hpp"
#include "logging/recurring_failure.hpp"
#include "logging/structured.hpp"
#include "mqtt/channel.hpp"
#include "mqtt/client.hpp"
#include "ports/clock.hpp"
#include "victron_gx/site_state.hpp"

namespace corvane::victron_gx {

// Appended to the station's client id for the reader's own client.
inline constexpr std::string_view kGxDataClientSuffix = "-gxdata";
inline constexpr std::size_t kGxMqttRequestQueue = 16;
inline constexpr std::size_t kGxMqttEventChannel = 32;
// The keep-alive request that keeps the GX publishing without a full
// republish of every value.
inline constexpr std::string_view kGxKeepAlivePayload = R"({"keepalive-options":["suppress-republish"]})";

// What the reader keeps from one session to the next.
struct GxMqttReaderState {
  GxSiteSlots slots{};
  std::uint8_t inverter_kind = kInverterUnknown;
  logging::RecurringFailure attempts;  // sessions ended since one last stored a value
};

struct GxMqttSubscribe {
  std::vector<mqtt::SubscribeFilter> filters;
};
struct GxMqttPublish {
  std::string topic;
  std::string payload;  // at QoS 0, not retained
};
using GxMqttRequest = std::variant<GxMqttSubscribe, GxMqttPublish>;

class GxMqttSession {
 public:
  GxMqttSession(GxMqttReaderState& reader, GxSiteState& state, ports::MonoTime start);

  // Handles one event of the client; gives the reason when it ends the
  // session.
  std::optional<std::string> on_event(const mqtt::Event& event, ports::MonoTime now);
  void on_tick(ports::MonoTime now);

  // What the last event or tick produced, in order; taking them clears them.
  std::vector<GxMqttRequest> take_requests();
  std::vector<std::string> take_warnings();

  const std::optional<std::string>& portal_id() const { return portal_; }
  bool stored_a_value() const { return stored_; }

 private:
  void on_publish(const mqtt::Publish& message, ports::MonoTime now);
  void on_serial(const mqtt::Publish& message, ports::MonoTime now);

  GxMqttReaderState& reader_;
  GxSiteState& state_;
  std::optional<std::string> portal_;
  ports::MonoTime session_start_;
  ports::MonoTime last_message_;
  std::optional<ports::MonoTime> next_keepalive_;
  bool no_gx_warned_ = false;
  bool stored_ = false;
  std::vector<GxMqttRequest> requests_;
  std::vector<std::string> warnings_;
};

// What the event task hands the session: an event, or the connection error
// that ended the client.
using GxMqttItem = Result<mqtt::Event, mqtt::ConnectionError>;

// The event task of one session: polls the client's loop and sends every
// result into the channel; ends after a connection error or once the
// channel is closed.
boost::asio::awaitable<void> drive_gx_event_loop(mqtt::EventLoop loop,
                                                 mqtt::BoundedSender<GxMqttItem> events);

// The reader task. Never returns on its own; it ends when cancelled.
boost::asio::awaitable<void> run_gx_mqtt_session(config::VictronMqttConfig settings,
                                                 std::shared_ptr<GxSiteState> state,
                                                 std::shared_ptr<const ports::Clock> clock,
                                                 std::shared_ptr<ports::Timer> timer,
                                                 logging::LogContext context);

}  // namespace corvane::victron_gx
