/*
 * Follows one GX through an MQTT broker and stores a new site snapshot for each value it accepts.
 * run_gx_mqtt_session() repeats run_one_session(), in which a separate task polls the MQTT event
 * loop and passes its items through a bounded channel to the session loop. That loop feeds events
 * and one-second ticks to GxMqttSession, which does no I/O itself: it queues requests and
 * warnings, and the loop takes them after each step. Discovery starts anew in each session, while
 * the value slots, inverter kind and attempt count sit in GxMqttReaderState and carry over.
 */
#include "victron_gx/mqtt_reader.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "gx_broker/endpoint.hpp"
#include "runtime/task.hpp"

namespace corvane::victron_gx {

namespace {

using namespace std::chrono_literals;

enum class Service : std::uint8_t { System, VeBus, Multi };
enum class Kind : std::uint8_t { Decimal, Whole };

// One value topic and the index in reader_.slots that it fills. VeBus and Multi rows share slots
// 21, 23 and 24, so the service that published last determines those values.
struct PathRow {
  Service service;
  std::string_view path;
  std::uint8_t slot;
  Kind kind;
};

// The value topics in subscription order.
constexpr std::array<PathRow, 29> kPaths{{
    {Service::System, "Ac/PvOnOutput/L1/Power", 0, Kind::Decimal},
    {Service::System, "Ac/PvOnOutput/L2/Power", 1, Kind::Decimal},
    {Service::System, "Ac/PvOnOutput/L3/Power", 2, Kind::Decimal},
    {Service::System, "Ac/PvOnGrid/L1/Power", 3, Kind::Decimal},
    {Service::System, "Ac/PvOnGrid/L2/Power", 4, Kind::Decimal},
    {Service::System, "Ac/PvOnGrid/L3/Power", 5, Kind::Decimal},
    {Service::System, "Ac/Consumption/L1/Power", 6, Kind::Decimal},
    {Service::System, "Ac/Consumption/L2/Power", 7, Kind::Decimal},
    {Service::System, "Ac/Consumption/L3/Power", 8, Kind::Decimal},
    {Service::System, "Ac/Grid/L1/Power", 9, Kind::Decimal},
    {Service::System, "Ac/Grid/L2/Power", 10, Kind::Decimal},
    {Service::System, "Ac/Grid/L3/Power", 11, Kind::Decimal},
    {Service::System, "Ac/ActiveIn/Source", 12, Kind::Whole},
    {Service::System, "Dc/Battery/Voltage", 13, Kind::Decimal},
    {Service::System, "Dc/Battery/Current", 14, Kind::Decimal},
    {Service::System, "Dc/Battery/Power", 15, Kind::Decimal},
    {Service::System, "Dc/Battery/Soc", 16, Kind::Decimal},
    {Service::System, "Dc/Battery/State", 17, Kind::Whole},
    {Service::System, "Dc/Battery/ConsumedAmphours", 18, Kind::Decimal},
    {Service::System, "Dc/Battery/TimeToGo", 19, Kind::Whole},
    {Service::System, "Dc/Battery/Temperature", 25, Kind::Decimal},
    {Service::System, "SystemState/State", 22, Kind::Whole},
    {Service::System, "Dc/Pv/Power", 20, Kind::Decimal},
    {Service::VeBus, "Ac/ActiveIn/CurrentLimit", 21, Kind::Decimal},
    {Service::VeBus, "Alarms/HighTemperature", 23, Kind::Whole},
    {Service::VeBus, "Alarms/Overload", 24, Kind::Whole},
    {Service::Multi, "Ac/In/1/CurrentLimit", 21, Kind::Decimal},
    {Service::Multi, "Alarms/HighTemperature", 23, Kind::Whole},
    {Service::Multi, "Alarms/Overload", 24, Kind::Whole},
}};

// The wildcard stands for the portal id, which is not known until a GX publishes its serial.
constexpr std::string_view kSerialTopic = "N/+/system/0/Serial";
constexpr std::string_view kSerialSuffix = "/system/0/Serial";
constexpr std::size_t kPortalIdLength = 12;
constexpr std::size_t kMaxValuePayload = 127;
constexpr auto kKeepAliveEvery = 30s;
constexpr auto kSilenceLimit = 30s;
constexpr auto kNoGxWarningAfter = 30s;

// Used for the serial topic and the value topics alike, so both get the same delivery options.
mqtt::SubscribeFilter value_filter(std::string topic) {
  // QoS 1; no-local and retain-as-published off; retained messages sent at
  // every subscription.
  return mqtt::SubscribeFilter{std::move(topic), mqtt::QoS::AtLeastOnce, false, false, 0};
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Counterpart of service_name(): system counts only as instance 0, while vebus and multi accept
// any instance, as the + in their filters does.
std::optional<Service> service_of(std::string_view name, std::string_view instance) {
  if (name == "system") return instance == "0" ? std::optional(Service::System) : std::nullopt;
  if (name == "vebus") return Service::VeBus;
  if (name == "multi") return Service::Multi;
  return std::nullopt;
}

std::string_view service_name(Service s) {
  switch (s) {
    case Service::System:
      return "system/0";
    case Service::VeBus:
      return "vebus/+";
    case Service::Multi:
      return "multi/+";
  }
  return {};
}

}  // namespace

GxMqttSession::GxMqttSession(GxMqttReaderState& reader, GxSiteState& state, ports::MonoTime start)
    : reader_(reader), state_(state), session_start_(start), last_message_(start) {}

// Leaves an empty list behind, so each request is handed out once.
std::vector<GxMqttRequest> GxMqttSession::take_requests() {
  return std::exchange(requests_, {});
}

std::vector<std::string> GxMqttSession::take_warnings() {
  return std::exchange(warnings_, {});
}

// Returns the reason to end the session, or nothing to carry on. Requests and warnings raised on
// the way are left in their queues for the caller.
std::optional<std::string> GxMqttSession::on_event(const mqtt::Event& event, ports::MonoTime now) {
  if (std::holds_alternative<mqtt::ConnAck>(event)) {
    // Only the serial topic is subscribed at first; the value filters need the portal id and
    // follow from on_serial().
    requests_.push_back(GxMqttSubscribe{{value_filter(std::string(kSerialTopic))}});
  } else if (auto* ack = std::get_if<mqtt::SubAck>(&event)) {
    for (auto code : ack->reason_codes) {
      // Codes 0 to 2 are the granted QoS levels, higher ones refusals. One refused filter ends the
      // session, even if the others were granted.
      if (code > 2) return std::string("GX MQTT subscription denied");
    }
    // Without a portal_ this can only be the answer to the serial filter, and a broker with no GX
    // found does not count as a connected source.
    if (portal_) state_.set_source_connected(true);
  } else if (std::holds_alternative<mqtt::Disconnect>(event)) {
    return std::string("GX MQTT broker disconnected");
  } else if (auto* message = std::get_if<mqtt::Publish>(&event)) {
    on_publish(*message, now);
  }
  return std::nullopt;
}

void GxMqttSession::on_publish(const mqtt::Publish& message, ports::MonoTime now) {
  const std::string_view topic = message.topic;
  if (topic.size() < 2 || topic.size() > 255 || !topic.starts_with("N/") || !is_valid_utf8(topic)) return;
  // 18 is "N/" plus the 16 characters of the suffix. The check keeps the two from sharing a slash,
  // as they would in the 17 characters of "N/system/0/Serial".
  if (topic.size() >= 18 && topic.ends_with(kSerialSuffix)) {
    on_serial(message, now);
    return;
  }
  if (!portal_) return;
  std::string_view rest = topic.substr(2);
  // The slash must follow directly, so a longer id that merely begins with this one does not
  // match.
  if (!rest.starts_with(*portal_) || rest.size() <= portal_->size() || rest[portal_->size()] != '/') return;
  rest.remove_prefix(portal_->size() + 1);
  // Splits the rest into service, instance and path: "vebus/276/Alarms/Overload" gives "vebus",
  // "276" and "Alarms/Overload". The path keeps its own slashes.
  const auto first = rest.find('/');
  if (first == std::string_view::npos) return;
  const auto second = rest.find('/', first + 1);
  if (second == std::string_view::npos) return;
  const auto service = service_of(rest.substr(0, first), rest.substr(first + 1, second - first - 1));
  if (!service) return;
  const std::string_view path = rest.substr(second + 1);
  const PathRow* row = nullptr;
  for (const auto& r : kPaths) {
    if (r.service == *service && r.path == path) {
      row = &r;
      break;
    }
  }
  if (!row) return;

  if (message.payload.size() > kMaxValuePayload) return;
  // With exceptions turned off, malformed JSON gives a discarded value, which fails the
  // is_object() test.
  auto doc = nlohmann::json::parse(message.payload, nullptr, false);
  if (!doc.is_object()) return;
  auto it = doc.find("value");
  if (it == doc.end()) return;
  // A JSON null leaves this at zero and is stored as such, overwriting the old value; strings,
  // booleans and other types are dropped and the slot keeps what it had.
  double number = 0.0;
  if (it->is_number()) {
    number = it->get<double>();
  } else if (!it->is_null()) {
    return;
  }

  // Decimals are rounded to single precision and then widened again; whole values are cut toward
  // zero, so 2.9 becomes 2 and -2.9 becomes -2.
  reader_.slots[row->slot] =
      row->kind == Kind::Decimal ? static_cast<double>(static_cast<float>(number)) : std::trunc(number);
  if (row->service == Service::VeBus) reader_.inverter_kind = kInverterVeBus;
  if (row->service == Service::Multi) reader_.inverter_kind = kInverterMulti;
  // The snapshot is built from all slots, so a single message republishes the latest value of the
  // others too, including those from an earlier session.
  state_.store(build_site_snapshot(reader_.slots, reader_.inverter_kind));
  // Only a stored value counts as a sign of life; messages dropped above do not hold off the
  // silence check in on_tick().
  last_message_ = now;
  stored_ = true;
}

// Accepts a GX only when the topic carries a 12-digit hexadecimal id and the payload's value
// repeats that same id. The first one accepted is kept for the whole session.
void GxMqttSession::on_serial(const mqtt::Publish& message, ports::MonoTime now) {
  auto doc = nlohmann::json::parse(message.payload, nullptr, false);
  if (!doc.is_object()) return;
  const std::string_view topic = message.topic;
  // 2 + 12 + 16, so exactly 30 characters; this also ensures that the id taken below is complete.
  if (topic.size() != 2 + kPortalIdLength + kSerialSuffix.size()) return;
  const std::string_view id = topic.substr(2, kPortalIdLength);
  for (char c : id) {
    if (!is_hex(c)) return;
  }
  auto it = doc.find("value");
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>() != id) return;

  if (!portal_) {
    portal_ = std::string(id);
    std::vector<mqtt::SubscribeFilter> filters;
    filters.reserve(kPaths.size());
    for (const auto& row : kPaths) {
      // For a VeBus row this gives, after the portal id, "vebus/+/Alarms/Overload", which covers
      // every instance of the service.
      filters.push_back(
          value_filter(fmt::format("N/{}/{}/{}", *portal_, service_name(row.service), row.path)));
    }
    next_keepalive_ = now + kKeepAliveEvery;
    // Starts the silence period at discovery, so time spent waiting for the GX does not count
    // toward it.
    last_message_ = now;
    // Queued ahead of the keepalive so that the filters are already sent when the GX answers it.
    // This first keepalive is empty; the later ones from on_tick() carry kGxKeepAlivePayload.
    requests_.push_back(GxMqttSubscribe{std::move(filters)});
    requests_.push_back(GxMqttPublish{fmt::format("R/{}/keepalive", *portal_), ""});
  } else if (*portal_ != id) {
    warnings_.push_back(
        fmt::format("Ignoring a second GX ({}) on the MQTT broker; reading GX {}", id, *portal_));
  }
}

// Before discovery it only watches for a GX that never shows up, warning once per session;
// afterwards it handles keepalives and silence.
void GxMqttSession::on_tick(ports::MonoTime now) {
  if (!portal_) {
    if (!no_gx_warned_ && now - session_start_ >= kNoGxWarningAfter) {
      no_gx_warned_ = true;
      warnings_.emplace_back("No GX found on the MQTT broker: no N/+/system/0/Serial received");
    }
    return;
  }
  if (next_keepalive_ && now >= *next_keepalive_) {
    requests_.push_back(
        GxMqttPublish{fmt::format("R/{}/keepalive", *portal_), std::string(kGxKeepAlivePayload)});
    // Counted from now rather than from the missed time, so a late tick sends one keepalive and
    // not a burst.
    next_keepalive_ = now + kKeepAliveEvery;
  }
  // Asks the GX for data instead of ending the session. Resetting last_message_ spaces these
  // requests more than 30 s apart while the silence lasts.
  if (now - last_message_ > kSilenceLimit) {
    requests_.push_back(GxMqttPublish{fmt::format("R/{}/system/0/Ac", *portal_), ""});
    last_message_ = now;
  }
}

boost::asio::awaitable<void> drive_gx_event_loop(mqtt::EventLoop loop,
                                                 mqtt::BoundedSender<GxMqttItem> events) {
  for (;;) {
    auto item = co_await loop.poll();
    // Noted before the item is moved away. A failure is still sent on, so that the session can
    // report its text, and only then does the loop end.
    const bool failed = !item;
    const bool delivered = co_await events.send(std::move(item));
    if (!delivered) co_return;
    if (failed) co_return;
  }
}

namespace detail {
// How a session ended (outside the anonymous namespace: it lives in the
// reader coroutine's frame).
struct SessionEnd {
  std::string reason;
  bool stored = false;
};
}  // namespace detail

namespace {

using detail::SessionEnd;

// Sends what the session asked for; the text of a request that cannot be
// queued.
std::optional<std::string> send_requests(mqtt::Client& client, std::vector<GxMqttRequest> requests) {
  // Stops at the first request that cannot be queued; the rest are dropped, as the caller ends the
  // session on this text.
  for (auto& request : requests) {
    Result<void, mqtt::RequestError> queued = std::visit(
        [&](auto& r) -> Result<void, mqtt::RequestError> {
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, GxMqttSubscribe>) {
            return client.subscribe(std::move(r.filters));
          } else {
            // QoS 0 is enough here: keepalives and read requests are repeated by on_tick(), so a
            // lost one is replaced.
            return client.publish(r.topic, r.payload, mqtt::QoS::AtMostOnce);
          }
        },
        request);
    if (!queued) return std::move(queued).error().text;
  }
  return std::nullopt;
}

boost::asio::awaitable<SessionEnd> run_one_session(const config::VictronMqttConfig& settings,
                                                   GxMqttReaderState& reader, GxSiteState& state,
                                                   const std::shared_ptr<const ports::Clock>& clock,
                                                   const std::shared_ptr<ports::Timer>& timer,
                                                   const logging::LogContext& context) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Resolved for each session, so a retry works with a fresh endpoint. A failure here ends the
  // session with nothing stored.
  auto endpoint = co_await gx_broker::resolve_broker_endpoint(kGxDataClientSuffix, settings);
  if (!endpoint) co_return SessionEnd{endpoint.error().to_string()};

  auto [client, loop] = mqtt::make_client(endpoint->options, kGxMqttRequestQueue, clock, timer);
  auto [tx, rx] = mqtt::bounded_channel<GxMqttItem>(kGxMqttEventChannel);
  auto ex = co_await boost::asio::this_coro::executor;
  // Declared after the channel: leaving the session cancels the event task
  // first, which closes the connection.
  auto events = runtime::spawn(ex, drive_gx_event_loop(std::move(loop), std::move(tx)));

  GxMqttSession session(reader, state, clock->now_monotonic());
  auto ticks = timer->interval(1s);
  for (;;) {
    std::optional<std::string> end;
    // Waiting events go before ticks, so values already in the channel refresh last_message_
    // before on_tick() judges the silence.
    if (auto item = rx.try_recv()) {
      if (*item) {
        end = session.on_event(**item, clock->now_monotonic());
      } else {
        end = std::move(*item).error().text;
      }
    } else if (rx.closed_and_empty()) {
      end = "GX MQTT event loop stopped";
    } else {
      auto woke = co_await (rx.ready() || ticks->tick());
      // Index 0 means only that the channel is worth looking at again; the item itself is taken by
      // try_recv() on the next pass.
      if (woke.index() == 0) continue;
      session.on_tick(clock->now_monotonic());
    }
    // Logged before the end check, so warnings from the session's last event are not lost.
    for (const auto& warning : session.take_warnings()) logging::log_warn(context, warning);
    if (end) co_return SessionEnd{std::move(*end), session.stored_a_value()};
    if (auto failed = send_requests(client, session.take_requests())) {
      co_return SessionEnd{std::move(*failed), session.stored_a_value()};
    }
  }
}

}  // namespace

boost::asio::awaitable<void> run_gx_mqtt_session(config::VictronMqttConfig settings,
                                                 std::shared_ptr<GxSiteState> state,
                                                 std::shared_ptr<const ports::Clock> clock,
                                                 std::shared_ptr<ports::Timer> timer,
                                                 logging::LogContext context) {
  // Lives outside the loop, which is what lets the values and the attempt count outlast a session.
  GxMqttReaderState reader;
  for (;;) {
    SessionEnd end = co_await run_one_session(settings, reader, *state, clock, timer, context);
    state->set_source_connected(false);
    // A session that stored values ends a run of failed ones.
    if (end.stored) reader.attempts = {};
    // Runs after the reset above, so losing a session that had stored values is counted as the
    // start of a new run of failures.
    const auto note = reader.attempts.failed(*clock);
    logging::log_with(
        note.level, context,
        fmt::format("GX data over MQTT unavailable: {} (attempt {}); retrying", end.reason, note.failures));
    // Every ended session passes through this pause, so an endpoint that fails at once does not
    // make the loop spin.
    co_await timer->sleep(1s);
  }
}

}  // namespace corvane::victron_gx
