/*
 * Runs MQTT sessions against the GX broker and turns their messages, together with the driver's
 * snapshots, into vehicle readings for the feed. run_session passes client events to
 * VehicleSession::on_event, calls step on a tick or a new driver snapshot, publishes what step
 * returns and sends the requests that either call queued. An inventory read fills staging_ while
 * live_ keeps answering; the matching echo then puts staging_ in its place. The portal id must be
 * known and the subscription granted before a read is requested. VehicleTracking is shared by
 * successive sessions, so an arrival time survives a reconnect.
 */
#include "vehicle/observer.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/ascii_text.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "gx_broker/endpoint.hpp"
#include "logging/log.hpp"
#include "mqtt/channel.hpp"
#include "runtime/task.hpp"
#include "victron_gx/mqtt_reader.hpp"

namespace corvane::vehicle {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kTarget = "corvane::vehicle::transport";
constexpr std::size_t kPortalIdLength = 12;
constexpr auto kInventoryEvery = 30s;
constexpr auto kEchoTimeout = 10s;
// Seconds. A read starts about 30 s after the last one completed and must be echoed within 10 s,
// so a valid inventory is normally replaced after some 40 s. An age of 45 still passes, 46 does
// not.
constexpr std::int64_t kInventoryMaxAge = 46;
// Seconds by which a GX timestamp may lead the inventory time, which comes from the local clock;
// the two clocks need not agree.
constexpr std::int64_t kFutureSlack = 60;

// Drives both the subscription filters and the leaf check in apply_vehicle_message, so a leaf
// added here is subscribed and stored, but decide_vehicle must still be taught to read it.
constexpr std::array<std::string_view, 10> kVehicleLeaves{"Mgmt/Connection",
                                                          "CustomName",
                                                          "Brand",
                                                          "Model",
                                                          "Soc",
                                                          "TargetSoc",
                                                          "RangeToGo",
                                                          "BatteryCapacity",
                                                          "LastUpdated/EvContact",
                                                          "LastUpdated/Charging"};

// 1 to 10 digits, optionally after one "+", within 32 bits.
std::optional<std::uint32_t> parse_instance(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Ten digits at most keep v below 10^10, far inside 64 bits, so the range check can wait until
  // after the loop: 4294967295 passes, 4294967296 does not.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The "value" member of a JSON payload; null when unparsable or missing.
json value_of(std::string_view payload) {
  // With exceptions turned off, a parse failure comes back as a discarded value.
  auto doc = json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nullptr;
  auto it = doc.find("value");
  if (it == doc.end()) return nullptr;
  return std::move(*it);
}

bool blank(std::string_view s) {
  return trim_ascii_space(s).empty();
}

// A text that may stand for a serial or a name.
std::optional<std::string> text_value(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  // The limit counts bytes, not characters. A refused text becomes absent; it is not cut or
  // cleaned.
  if (s.size() > kMaxVehicleText || blank(s) || has_control_character(s)) return std::nullopt;
  return s;
}

std::optional<double> number_in(const json* v, double low, double high) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  // Both bounds are allowed. The test is negated so that a NaN, for which both comparisons are
  // false, is refused as well.
  if (!(d >= low && d <= high)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> integer_of(const json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The JSON library keeps parsed non-negative integers as unsigned, so the upper range is checked
  // before the cast; a larger value would otherwise turn negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

// The pointer refers into the map and holds only while that leaf stays in it.
const json* leaf(const std::map<std::string, json>& values, std::string_view name) {
  auto it = values.find(std::string(name));
  return it == values.end() ? nullptr : &it->second;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_portal_id(std::string_view s) {
  if (s.size() != kPortalIdLength) return false;
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

// Builds 13 filters: three fixed ones and one for each vehicle leaf, such as "N/+/ev/+/Soc". The
// first "+" stands for the portal id, which is not known when subscribing.
std::vector<mqtt::SubscribeFilter> vehicle_filters() {
  std::vector<mqtt::SubscribeFilter> f;
  auto add = [&](std::string topic) {
    f.push_back({std::move(topic), mqtt::QoS::AtMostOnce, false, false, 0});
  };
  add("N/+/system/0/Serial");
  add("N/+/full_publish_completed");
  add("N/+/evcharger/+/Serial");
  for (auto l : kVehicleLeaves) add("N/+/ev/+/" + std::string(l));
  return f;
}

std::int64_t unix_seconds(const ports::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.now_utc().time_since_epoch()).count();
}

// Carries no inventory time, unlike the Unavailable that decide_vehicle gives when a current
// inventory does not identify the station.
VehicleSnapshot unavailable() {
  return VehicleSnapshot{VehicleStatus::Unavailable, std::nullopt, std::nullopt};
}

}  // namespace

// Splits at the first two slashes only, so "ev/0/LastUpdated/Charging" gives service "ev",
// instance 0 and leaf "LastUpdated/Charging". on_publish applies a value to staging_ during a read
// and to live_ at all times; it uses the result for live_ alone, where true invalidates the
// inventory and asks for a new read.
bool apply_vehicle_message(VehicleInventory& inv, std::string_view rest, std::string_view payload) {
  const auto a = rest.find('/');
  if (a == std::string_view::npos) return false;
  const auto b = rest.find('/', a + 1);
  if (b == std::string_view::npos) return false;
  const auto service = rest.substr(0, a);
  const auto instance = parse_instance(rest.substr(a + 1, b - a - 1));
  const auto name = rest.substr(b + 1);
  if (!instance) return false;

  if (service == "evcharger" && name == "Serial") {
    auto serial = text_value(value_of(payload));
    auto it = inv.station_serials.find(*instance);
    if (it == inv.station_serials.end()) {
      // A known instance is still updated when the map is full. A new one sets overflow, which
      // keeps decide_vehicle from matching until a completed read replaces the inventory.
      if (inv.station_serials.size() >= kMaxInventoryInstances) {
        inv.overflow = true;
        return true;
      }
      inv.station_serials.emplace(*instance, std::move(serial));
      return true;
    }
    // An unusable serial is stored as absent, so going from a text to an unusable one is a change
    // too. The comparison has to come before the move.
    const bool changed = it->second != serial;
    it->second = std::move(serial);
    return changed;
  }
  if (service != "ev") return false;
  bool known_leaf = false;
  for (auto l : kVehicleLeaves) known_leaf = known_leaf || l == name;
  if (!known_leaf) return false;

  auto it = inv.vehicles.find(*instance);
  // An empty payload on any known leaf removes the whole vehicle with all its values, not just
  // that leaf.
  if (payload.empty()) {
    if (it == inv.vehicles.end()) return false;
    inv.vehicles.erase(it);
    return true;
  }
  if (it == inv.vehicles.end()) {
    if (inv.vehicles.size() >= kMaxInventoryInstances) {
      inv.overflow = true;
      return true;
    }
    it = inv.vehicles.emplace(*instance, std::map<std::string, json>{}).first;
  }
  json value = value_of(payload);
  auto& slot = it->second;
  auto old = slot.find(std::string(name));
  // Only the link to a station is reported as a change; a new Soc is stored and shows at the next
  // step without a new read. A first link counts even when its value is null.
  const bool changed = name == "Mgmt/Connection" && (old == slot.end() || old->second != value);
  slot[std::string(name)] = std::move(value);
  return changed;
}

// Gives a definite answer only from a current snapshot of a running, connected driver. The
// timestamp may be 0 to 15 s old: at second 100, 85 still passes, while 84 and 101 give Unknown.
VehiclePresence vehicle_presence(const driver::DriverSnapshot& s, std::int64_t now_unix_s) {
  const auto t = core::parse_rfc3339(s.timestamp);
  if (!t) return VehiclePresence::Unknown;
  const auto ts = std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
  const auto age = now_unix_s - ts;
  if (s.driver_state != "Running" || !s.modbus_connected.value_or(false) || age < 0 || age > 15)
    return VehiclePresence::Unknown;
  if (s.status == driver::EvcsStatus::Disconnected) return VehiclePresence::None;
  if (plain_status(s.status)) return VehiclePresence::Connected;
  return VehiclePresence::Unknown;
}

// Sets connected_since only when the recorded state goes from false to Connected. A vehicle
// already present at the first definite reading leaves it empty, and decide_vehicle then skips its
// charging-time check.
void track_vehicle(VehicleTracking& t, VehiclePresence presence, std::int64_t now_unix_s) {
  const bool connected = presence == VehiclePresence::Connected;
  if (connected && t.vehicle_present == false) t.connected_since = now_unix_s;
  // Before the first definite reading, Unknown is not recorded; stored as false, it would make a
  // vehicle that was there all along look like an arrival.
  if (!t.vehicle_present && presence == VehiclePresence::Unknown) return;
  t.vehicle_present = connected;
}

// Checks presence, inventory, station and vehicle in that order, and the first check to fail sets
// the status. Results drawn from a current inventory carry its time; Disconnected and a missing or
// expired inventory carry none.
VehicleSnapshot decide_vehicle(VehiclePresence presence, const VehicleInventory& inv,
                               std::optional<std::int64_t> inventory_time, std::int64_t now_unix_s,
                               const VehicleTracking& tracking, std::string_view device_id) {
  if (presence == VehiclePresence::None) return {VehicleStatus::Disconnected, std::nullopt, std::nullopt};
  if (presence == VehiclePresence::Unknown || !inventory_time ||
      now_unix_s - *inventory_time >= kInventoryMaxAge)
    return unavailable();
  const std::int64_t observed = *inventory_time;
  auto with = [&](VehicleStatus s) { return VehicleSnapshot{s, observed, std::nullopt}; };
  if (inv.overflow || inv.station_serials.empty()) return with(VehicleStatus::Unavailable);

  std::optional<std::uint32_t> station;
  // The search goes on after a hit, because a second instance with this device's serial makes the
  // station Ambiguous.
  for (const auto& [instance, serial] : inv.station_serials) {
    if (!serial || *serial != device_id) continue;
    if (station) return with(VehicleStatus::Ambiguous);
    station = instance;
  }
  if (!station) return with(VehicleStatus::Unavailable);

  const std::map<std::string, json>* found = nullptr;
  for (const auto& [instance, values] : inv.vehicles) {
    const json* link = leaf(values, "Mgmt/Connection");
    if (!link || !link->is_string()) continue;
    std::string_view text = link->get_ref<const std::string&>();
    // The link may be a bare instance or carry the prefix: "3" and "evcharger/3" both give 3.
    // station is set by now, so a text that does not parse cannot equal it.
    if (text.starts_with("evcharger/")) text.remove_prefix(10);
    if (parse_instance(text) != station) continue;
    if (found) return with(VehicleStatus::Ambiguous);
    found = &values;
  }
  if (!found) return with(VehicleStatus::Unmatched);

  if (tracking.connected_since) {
    // The last charging time must belong to this connection. With an arrival at 1000 and an
    // inventory at 1020, 1000 to 1080 passes; 999, 1081 or a missing time gives Unmatched.
    const auto charging = integer_of(leaf(*found, "LastUpdated/Charging"));
    if (!charging || *charging < *tracking.connected_since || *charging > observed + kFutureSlack)
      return with(VehicleStatus::Unmatched);
  }
  // From here on the match stands: a leaf that is missing or refused leaves only its own field
  // empty.
  VehicleData d;
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const json* v = leaf(*found, name);
    return v ? text_value(*v) : std::nullopt;
  };
  d.name = text("CustomName");
  d.brand = text("Brand");
  d.model = text("Model");
  d.soc = number_in(leaf(*found, "Soc"), 0, 100);
  d.target_soc = number_in(leaf(*found, "TargetSoc"), 0, 100);
  d.range_km = number_in(leaf(*found, "RangeToGo"), 0, 10000);
  d.battery_capacity_kwh = number_in(leaf(*found, "BatteryCapacity"), 0, 10000);
  // A contact time of 0 or less, or more than 60 s past the inventory time, is left out.
  if (auto c = integer_of(leaf(*found, "LastUpdated/EvContact"));
      c && *c >= 1 && *c <= observed + kFutureSlack)
    d.last_contact = c;
  return VehicleSnapshot{VehicleStatus::Matched, observed, std::move(d)};
}

std::string make_echo_token() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The token only pairs an echo with its request; any unpredictable
    // value serves when the generator fails.
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The 64-bit tick count fills the array twice, low byte first: i = 1 and i = 9 both take bits
    // 8 to 15.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(t >> ((i % 8) * 8));
  }
  return uuid_v4_text(b);
}

// tracking is held by reference and must outlive the session. Starting next_keepalive_ at start
// lets the first read go out at the first step after the portal id and the subscription are in
// place.
VehicleSession::VehicleSession(std::string device_id, VehicleTracking& tracking, ports::MonoTime start,
                               std::function<std::string()> make_token)
    : device_id_(std::move(device_id)),
      tracking_(tracking),
      make_token_(std::move(make_token)),
      next_keepalive_(start) {}

// Does no sending itself: the subscription is queued on ConnAck and waits in requests_ until the
// caller takes it.
std::optional<std::string> VehicleSession::on_event(const mqtt::Event& event, ports::MonoTime now,
                                                    std::int64_t now_unix_s) {
  if (std::holds_alternative<mqtt::ConnAck>(event)) {
    requests_.push_back(VehicleSubscribe{vehicle_filters()});
  } else if (const auto* ack = std::get_if<mqtt::SubAck>(&event)) {
    // A granted filter answers with its QoS, 0 to 2; one refused filter ends the session, as the
    // inventory would lack its values.
    for (auto code : ack->reason_codes)
      if (code >= 3) return std::string("GX vehicle MQTT subscription denied");
    subscribed_ = true;
  } else if (std::holds_alternative<mqtt::Disconnect>(event)) {
    return std::string("GX vehicle MQTT disconnected");
  } else if (const auto* p = std::get_if<mqtt::Publish>(&event)) {
    return on_publish(*p, now, now_unix_s);
  }
  return std::nullopt;
}

std::optional<std::string> VehicleSession::on_publish(const mqtt::Publish& m, ports::MonoTime now,
                                                      std::int64_t now_unix_s) {
  // Such messages are dropped without ending the session; sizes equal to the limits still pass.
  if (m.topic.size() > kMaxVehicleTopic || m.payload.size() > kMaxVehiclePayload || !is_valid_utf8(m.topic))
    return std::nullopt;
  std::string_view topic = m.topic;
  if (!topic.starts_with("N/")) return std::nullopt;
  topic.remove_prefix(2);
  const auto slash = topic.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto id = topic.substr(0, slash);
  const auto rest = topic.substr(slash + 1);

  // Handled before the retain check, so a retained serial can also reveal the portal id. The
  // payload must repeat the id from the topic. A second id ends the session, since the two
  // inventories could not be told apart by instance.
  if (rest == "system/0/Serial") {
    if (!is_portal_id(id)) return std::nullopt;
    auto v = value_of(m.payload);
    if (!v.is_string() || v.get_ref<const std::string&>() != id) return std::nullopt;
    if (!portal_) {
      portal_ = std::string(id);
    } else if (*portal_ != id) {
      return std::string("Multiple GX systems on vehicle MQTT broker");
    }
    return std::nullopt;
  }
  // Retained values may be out of date, so the inventory is built from live messages of the known
  // portal only.
  if (m.retain || !portal_ || *portal_ != id) return std::nullopt;

  if (rest == "full_publish_completed") {
    json doc;
    try {
      doc = json::parse(m.payload);
    } catch (const json::exception& e) {
      return std::string(e.what());
    }
    // Only the echo of the outstanding token completes the read; a completion caused by another
    // client's request, or a late one, is ignored.
    if (!token_ || !doc.is_object()) return std::nullopt;
    auto it = doc.find("full-publish-completed-echo");
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>() != *token_)
      return std::nullopt;
    // Replacing live_ as a whole also drops stations and vehicles that did not report during this
    // read. The time stored is that of completion, and the next read is due 30 s from here.
    live_ = std::move(staging_);
    staging_ = VehicleInventory{};
    token_.reset();
    inventory_valid_ = true;
    inventory_time_ = now_unix_s;
    next_keepalive_ = now + kInventoryEvery;
    return std::nullopt;
  }
  // During a read each value goes to both inventories, so staging_ does not miss a change that
  // arrives before the echo.
  if (token_) apply_vehicle_message(staging_, rest, m.payload);
  // The change makes live_ unreliable until a full read confirms it: step passes no inventory time
  // meanwhile, and asks for a read at once unless one is already under way.
  if (apply_vehicle_message(live_, rest, m.payload)) {
    inventory_valid_ = false;
    next_keepalive_ = now;
  }
  return std::nullopt;
}

std::variant<VehicleSnapshot, std::string> VehicleSession::step(VehiclePresence presence, ports::MonoTime now,
                                                                std::int64_t now_unix_s) {
  // Runs before decide_vehicle so that an arrival seen in this step already counts in its
  // charging-time check.
  track_vehicle(tracking_, presence, now_unix_s);
  if (token_ && now - token_sent_ >= kEchoTimeout) return std::string("GX vehicle inventory read timed out");
  // One read at a time: token_ stays set until its echo arrives or the timeout above ends the
  // session. staging_ starts empty so that nothing from before the request gets into the new
  // inventory.
  if (portal_ && subscribed_ && !token_ && now >= next_keepalive_) {
    token_ = make_token_();
    token_sent_ = now;
    staging_ = VehicleInventory{};
    next_keepalive_ = now + kInventoryEvery;
    // The nested braces yield an object whose "keepalive-options" is an array holding one object
    // with the token.
    json request = {{"keepalive-options", json::array({{{"full-publish-completed-echo", *token_}}})}};
    VehiclePublish keepalive{"R/" + *portal_ + "/keepalive", request.dump()};
    requests_.emplace_back(std::in_place_type<VehiclePublish>, std::move(keepalive));
  }
  return decide_vehicle(presence, live_, inventory_valid_ ? std::optional(inventory_time_) : std::nullopt,
                        now_unix_s, tracking_, device_id_);
}

std::vector<VehicleRequest> VehicleSession::take_requests() {
  return std::exchange(requests_, {});
}

namespace {

// Publishes Disabled when the task's frame goes, however it ends.
struct DisableOnExit {
  // Shares ownership, so the feed still exists when the destructor publishes.
  std::shared_ptr<VehicleFeed> feed;
  ~DisableOnExit() { feed->publish(VehicleSnapshot{}); }
};

struct SessionEnd {
  std::string reason;
  bool stop = false;  // the driver's snapshot channel closed
};

// Stops at the first request the client does not accept and returns its error text, which ends the
// session; the requests after it are dropped.
std::optional<std::string> send_requests(mqtt::Client& client, std::vector<VehicleRequest> requests) {
  for (auto& r : requests) {
    Result<void, mqtt::RequestError> queued =
        std::holds_alternative<VehicleSubscribe>(r)
            ? client.subscribe(std::move(std::get<VehicleSubscribe>(r).filters))
            : client.publish(std::get<VehiclePublish>(r).topic, std::get<VehiclePublish>(r).payload,
                             mqtt::QoS::AtMostOnce);
    if (!queued) return std::move(queued).error().text;
  }
  return std::nullopt;
}

boost::asio::awaitable<SessionEnd> run_session(const config::VictronMqttConfig& settings,
                                               runtime::watch::Receiver<driver::DriverSnapshot>& snapshots,
                                               VehicleFeed& feed, VehicleTracking& tracking,
                                               const std::shared_ptr<const ports::Clock>& clock,
                                               const std::shared_ptr<ports::Timer>& timer) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto endpoint = co_await gx_broker::resolve_broker_endpoint(kVehicleClientSuffix, settings);
  if (!endpoint) co_return SessionEnd{endpoint.error().to_string()};
  auto [client, loop] = mqtt::make_client(endpoint->options, kVehicleRequestQueue, clock, timer);
  auto [tx, rx] = mqtt::bounded_channel<victron_gx::GxMqttItem>(kVehicleEventChannel);
  auto ex = co_await boost::asio::this_coro::executor;
  // The handle is kept, though not read, for as long as the session runs; the event loop's task is
  // tied to it.
  auto events = runtime::spawn(ex, victron_gx::drive_gx_event_loop(std::move(loop), std::move(tx)));

  VehicleSession session(settings.device_id, tracking, clock->now_monotonic());
  auto ticks = timer->interval(1s);
  for (;;) {
    std::optional<std::string> end;
    bool step = false;
    // Queued events are taken one by one before the loop waits, so a step runs only once the
    // channel is found empty and judges an inventory that includes them.
    if (auto item = rx.try_recv()) {
      if (*item) {
        end = session.on_event(**item, clock->now_monotonic(), unix_seconds(*clock));
      } else {
        end = std::move(*item).error().text;
      }
    } else if (rx.closed_and_empty()) {
      end = "GX vehicle MQTT event loop stopped";
    } else {
      // Index 0 means an event is ready and is fetched at the top of the loop. Index 1 with false
      // means the driver's channel closed, which stops the observer. A new snapshot or a tick
      // leads to a step.
      auto woke = co_await (rx.ready() || snapshots.wait_changed() || ticks->tick());
      if (woke.index() == 0) continue;
      if (woke.index() == 1 && !std::get<1>(woke)) co_return SessionEnd{{}, true};
      step = true;
    }
    if (step) {
      const auto now_unix = unix_seconds(*clock);
      const auto presence = vehicle_presence(*snapshots.borrow_and_update(), now_unix);
      auto result = session.step(presence, clock->now_monotonic(), now_unix);
      if (auto* reason = std::get_if<std::string>(&result)) {
        end = std::move(*reason);
      } else {
        feed.publish(std::move(std::get<VehicleSnapshot>(result)));
      }
    }
    // Checked before sending, so requests queued by a session that has ended are not sent.
    if (end) co_return SessionEnd{std::move(*end)};
    if (auto failed = send_requests(client, session.take_requests()))
      co_return SessionEnd{std::move(*failed)};
  }
}

}  // namespace

boost::asio::awaitable<void> run_vehicle_observer(config::VictronMqttConfig settings,
                                                  runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                                  std::shared_ptr<VehicleFeed> feed,
                                                  std::shared_ptr<const ports::Clock> clock,
                                                  std::shared_ptr<ports::Timer> timer) {
  // Declared before the first publish, so that Disabled is the last reading on every way out,
  // including cancellation and exceptions.
  DisableOnExit disable{feed};
  feed->publish(unavailable());
  // Lives outside the loop so that a reconnect does not forget when the vehicle arrived.
  VehicleTracking tracking;
  for (;;) {
    SessionEnd end = co_await run_session(settings, snapshots, *feed, tracking, clock, timer);
    if (end.stop) co_return;
    LOG_DEBUG(kTarget, "GX vehicle observer reconnecting", logging::text("error", end.reason));
    // Withdraws the last match before the pause, so readers do not see an old vehicle while no
    // session runs.
    feed->publish(unavailable());
    co_await timer->sleep(2s);
  }
}

}  // namespace corvane::vehicle
