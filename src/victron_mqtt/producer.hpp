// The MQTT/VREG producer: presents the emulated charging station to the GX
// on the GX's MQTT broker. Each broker session answers the GX's vregget,
// vregnotify and vregset requests, sends the value notifications and a
// heartbeat every 4 s, holds the GX's Auto control for at most 15 s until
// the driver confirms it, and re-registers 17 s after the driver entered
// Auto under GX control. A session runs three tasks: the producer itself,
// the relay of the client's events (into a channel of 8) and the heartbeat.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "core/failure.hpp"
#include "core/result.hpp"
#include "driver/commands.hpp"
#include "driver/snapshot.hpp"
#include "mqtt/channel.hpp"
#include "mqtt/client.hpp"
#include "ports/clock.hpp"
#include "runtime/watch.hpp"
#include "victron_mqtt/vreg_codec.hpp"

namespace corvane::victron_mqtt {

inline constexpr std::size_t kVregRequestQueue = 128;
inline constexpr std::size_t kVregEventChannel = 8;
// What the heartbeat publishes: the notification of id 0x0082 with its empty value.
inline constexpr std::string_view kVregHeartbeat{"\x00\x82\x00\x00", 4};
// A vregnotify payload of this size or more is refused before it is read.
inline constexpr std::size_t kMaxNotifyRequestPayload = 130;

// The time left until the snapshot's "Running" status is 15 s old at `now`;
// none when it does not count as fresh.
std::optional<ports::Duration> running_status_fresh_for(const driver::DriverSnapshot& snapshot,
                                                        ports::UtcTime now);

// Queues one heartbeat when the heartbeat rule allows it (always when the
// Control Panel manages the station, else only while the status is fresh or
// the GX is answered from the view kept across a restart).
Result<void, Failure> send_vreg_heartbeat(const config::VictronMqttConfig& settings, mqtt::Client& client,
                                          const driver::DriverSnapshot& snapshot, ports::UtcTime now);

// What the relay hands the producer: a client event, or the error that
// ended the connection or the heartbeat.
using VregItem = Result<mqtt::Event, Failure>;

// The relay of one session: polls the client's loop and sends every event
// into the channel; ends after a connection error or once the channel is
// closed.
boost::asio::awaitable<void> vreg_event_loop_task(mqtt::EventLoop loop, mqtt::BoundedSender<VregItem> events);

// The heartbeat of one session: every 4 s while ready; a failure goes into
// the channel and ends the task.
boost::asio::awaitable<void> vreg_notify_task(config::VictronMqttConfig settings, mqtt::Client client,
                                              runtime::watch::Receiver<bool> ready,
                                              runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                              mqtt::BoundedSender<VregItem> events,
                                              std::shared_ptr<const ports::Clock> clock,
                                              std::shared_ptr<ports::Timer> timer);

// The producer task. Ends when the driver's snapshot channel closes.
boost::asio::awaitable<void> run_vreg_transport(config::Config config, driver::CommandSender commands,
                                                runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                                std::shared_ptr<const ports::Clock> clock,
                                                std::shared_ptr<ports::Timer> timer);

}  // namespace corvane::victron_mqtt
