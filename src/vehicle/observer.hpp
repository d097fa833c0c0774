// The GX vehicle observer: works out which vehicle the GX knows at this
// charging station. It follows the GX's "evcharger" station serials and
// "ev" vehicle values on the GX broker, refreshes an inventory of both every
// 30 s with an echoed keep-alive request, combines it with the driver's view
// of the charger and publishes the result through the VehicleFeed.
//
// VehicleSession is one broker session without I/O: it is fed the client's
// events and the 1-s steps and collects the requests to send.
// run_vehicle_observer drives it over the MQTT client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "driver/snapshot.hpp"
#include "mqtt/client.hpp"
#include "ports/clock.hpp"
#include "runtime/watch.hpp"
#include "vehicle/feed.hpp"

namespace corvane::vehicle {

inline constexpr std::string_view kVehicleClientSuffix = "-vehicles";
inline constexpr std::size_t kVehicleRequestQueue = 16;
inline constexpr std::size_t kVehicleEventChannel = 8;
inline constexpr std::size_t kMaxInventoryInstances = 64;
inline constexpr std::size_t kMaxVehicleTopic = 256;
inline constexpr std::size_t kMaxVehiclePayload = 4096;
inline constexpr std::size_t kMaxVehicleText = 128;

// What the GX announced of its stations and vehicles.
struct VehicleInventory {
  std::map<std::uint32_t, std::optional<std::string>> station_serials;      // evcharger instance → serial
  std::map<std::uint32_t, std::map<std::string, nlohmann::json>> vehicles;  // ev instance → leaf → value
  bool overflow = false;  // a 65th instance of either kind was refused
};

// Applies one value below the portal id ("evcharger/3/Serial",
// "ev/0/Soc"); true when it changed what the inventory read depends on.
bool apply_vehicle_message(VehicleInventory& inventory, std::string_view rest, std::string_view payload);

enum class VehiclePresence : std::uint8_t { None = 0, Connected = 1, Unknown = 2 };

// The driver's view: none, connected or unknown, judged at `now_unix_s`.
VehiclePresence vehicle_presence(const driver::DriverSnapshot& snapshot, std::int64_t now_unix_s);

// What the observer keeps across sessions.
struct VehicleTracking {
  std::optional<bool> vehicle_present;
  std::optional<std::int64_t> connected_since;  // Unix seconds, only when seen arriving
};

// Records `presence` at `now_unix_s` in `tracking`.
void track_vehicle(VehicleTracking& tracking, VehiclePresence presence, std::int64_t now_unix_s);

// The decision of one step.
VehicleSnapshot decide_vehicle(VehiclePresence presence, const VehicleInventory& inventory,
                               std::optional<std::int64_t> inventory_time, std::int64_t now_unix_s,
                               const VehicleTracking& tracking, std::string_view device_id);

struct VehicleSubscribe {
  std::vector<mqtt::SubscribeFilter> filters;
};
struct VehiclePublish {
  std::string topic;
  std::string payload;  // at QoS 0, not retained
};
using VehicleRequest = std::variant<VehicleSubscribe, VehiclePublish>;

// A fresh echo token: a random version-4 UUID in lower case.
std::string make_echo_token();

class VehicleSession {
 public:
  VehicleSession(std::string device_id, VehicleTracking& tracking, ports::MonoTime start,
                 std::function<std::string()> make_token = make_echo_token);

  // Handles one event of the client; gives the reason when it ends the
  // session.
  std::optional<std::string> on_event(const mqtt::Event& event, ports::MonoTime now, std::int64_t now_unix_s);
  // One step (each second and at each driver snapshot): the snapshot to
  // publish, or the reason that ends the session.
  std::variant<VehicleSnapshot, std::string> step(VehiclePresence presence, ports::MonoTime now,
                                                  std::int64_t now_unix_s);

  // What the last calls produced, in order; taking them clears them.
  std::vector<VehicleRequest> take_requests();

  const std::optional<std::string>& portal_id() const { return portal_; }
  bool inventory_valid() const { return inventory_valid_; }

 private:
  std::optional<std::string> on_publish(const mqtt::Publish& message, ports::MonoTime now,
                                        std::int64_t now_unix_s);

  std::string device_id_;
  VehicleTracking& tracking_;
  std::function<std::string()> make_token_;
  std::optional<std::string> portal_;
  bool subscribed_ = false;
  std::optional<std::string> token_;
  ports::MonoTime token_sent_{};
  ports::MonoTime next_keepalive_;
  VehicleInventory live_;
  VehicleInventory staging_;
  bool inventory_valid_ = false;
  std::int64_t inventory_time_ = 0;
  std::vector<VehicleRequest> requests_;
};

// The observer task: runs sessions until the driver's snapshot channel
// closes; publishes Disabled when it ends, however it ends.
boost::asio::awaitable<void> run_vehicle_observer(config::VictronMqttConfig settings,
                                                  runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                                  std::shared_ptr<VehicleFeed> feed,
                                                  std::shared_ptr<const ports::Clock> clock,
                                                  std::shared_ptr<ports::Timer> timer);

}  // namespace corvane::vehicle
