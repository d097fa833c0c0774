/*
 * Keeps the station registered with the GX over MQTT: answers its vreg requests, notifies it of
 * changed driver values and sends heartbeats. `run_vreg_transport` runs one session after another
 * with a pause between them. In `run_session` a relay task polls the client and a heartbeat task
 * sends beats while the session is ready; events and failures reach `Session::run` through one
 * channel, which it reads along with the driver's snapshots. The `Outcome` of a session picks the
 * next pause. The producer state outlives the sessions, while the GX's hold on control belongs to
 * one session.
 */
#include "victron_mqtt/producer.hpp"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/ascii_text.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "gx_broker/endpoint.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "victron_mqtt/broker_link.hpp"
#include "victron_mqtt/station_watch.hpp"
#include "victron_mqtt/vreg_errors.hpp"
#include "victron_mqtt/vreg_notify.hpp"
#include "victron_mqtt/vreg_requests.hpp"

namespace corvane::victron_mqtt {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "corvane::victron_mqtt::transport";
constexpr const char* kBrokerTarget = "corvane::gx_broker";
constexpr auto kStartWait = 17s;
constexpr auto kReRegisterWait = 17s;
constexpr auto kRetryWait = 1s;
constexpr auto kHeartbeatEvery = 4s;
constexpr auto kControlDeadline = 15s;
constexpr auto kFreshFor = 15s;

void queue_command(const driver::CommandSender& commands, driver::DriverCommand command) {
  (void)commands.send(std::move(command));  // a closed queue drops it silently
}

// `Error` and `Reconnect` both try again after 1 s, but `Reconnect` carries no error to log.
// `ReRegister` stays away for 17 s and `Stop` ends the producer.
enum class Outcome : std::uint8_t { Error, Reconnect, ReRegister, Stop };

struct SessionEnd {
  Outcome outcome;
  std::optional<Failure> error;
};

SessionEnd ended(Outcome outcome) {
  return SessionEnd{outcome, std::nullopt};
}
SessionEnd failed(Failure error) {
  return SessionEnd{Outcome::Error, std::move(error)};
}

// What the producer keeps from one session to the next.
struct ProducerState {
  VregNotifyState notify;
  // The driver's Auto entry count this producer has registered for; another value in a snapshot
  // calls for a new registration.
  std::uint64_t auto_entries = 0;
  BrokerLink link;
};

// One broker session, from the client's creation to its end.
class Session {
 public:
  // Keeps references to the config, the snapshot receiver and the producer state, so they must
  // outlive the session. `commands` and `clock` are copied into their own members before `vreg_`
  // takes them by move; that relies on the members' declaration order.
  Session(const config::Config& config, driver::CommandSender commands,
          runtime::watch::Receiver<driver::DriverSnapshot>& snapshots, ProducerState& state,
          mqtt::Client client, std::shared_ptr<const ports::Clock> clock, std::shared_ptr<ports::Timer> timer)
      : settings_(config.victron_mqtt),
        commands_(commands),
        snapshots_(snapshots),
        state_(state),
        client_(std::move(client)),
        clock_(clock),
        timer_(std::move(timer)),
        vreg_(std::move(commands), config, std::move(clock)),
        publisher_(client_publisher(client_)),
        get_topic_(vreg_request_topic(settings_.device_id, "vregget")),
        notify_topic_(vreg_request_topic(settings_.device_id, "vregnotify")),
        set_topic_(vreg_request_topic(settings_.device_id, "vregset")),
        answers_prefix_(vreg_reply_topic(settings_.device_id, "")) {}

  runtime::watch::Receiver<bool> ready_receiver() const { return ready_.subscribe(); }

  // Each pass settles what is due by time, then handles at most one event or snapshot, and waits
  // only when neither was there. So the deadlines are worked out anew after each step.
  boost::asio::awaitable<SessionEnd> run(mqtt::BoundedReceiver<VregItem>& events) {
    using namespace boost::asio::experimental::awaitable_operators;
    bool events_first = true;
    for (;;) {
      const auto watch_due = watch_step();
      // The GX's hold on Auto ends 15 s after it was taken unless the driver
      // confirmed it.
      std::optional<ports::Duration> deadline;
      // A hold taken at 100 s and not confirmed has 3 s left at 112 s and is released at 115 s.
      if (vreg_.control_acquired && !vreg_.control_confirmed && vreg_.control_since) {
        const auto left = kControlDeadline - (clock_->now_monotonic() - *vreg_.control_since);
        if (left <= ports::Duration::zero()) {
          release_gx_control(vreg_);
          if (auto end = snapshot_step()) co_return std::move(*end);
          continue;
        }
        deadline = left;
      }
      // At exactly 15 s the status is fresh for no time left: the step at
      // that moment has run already.
      auto fresh = running_status_fresh_for(*snapshots_.borrow(), clock_->now_utc());
      if (fresh && *fresh <= ports::Duration::zero()) fresh.reset();

      // Events and snapshots take turns at going first.
      events_first = !events_first;
      std::optional<SessionEnd> end;
      bool handled = false;
      for (int i = 0; i < 2 && !handled; ++i) {
        if ((i == 0) == events_first) {
          // Queued items are taken before a closed channel counts, so a last error or DISCONNECT
          // is still handled.
          if (auto item = events.try_recv()) {
            end = on_item(std::move(*item));
            handled = true;
          } else if (events.closed_and_empty()) {
            co_return ended(Outcome::Reconnect);
          }
        } else if (snapshots_.has_changed()) {
          end = snapshot_step();
          handled = true;
        }
      }
      if (end) co_return std::move(*end);
      if (handled) continue;

      // The wait ends at the earliest of these times: with 3 s of hold, 10 s of fresh status and
      // 25 s until the session stands, it is 3 s.
      auto wait = ports::Duration(ports::kMaxWait);
      if (deadline) wait = std::min(wait, *deadline);
      if (fresh) wait = std::min(wait, *fresh);
      if (watch_due) wait = std::min(wait, *watch_due);
      // The first of the three to finish wins and the others are cancelled; the index follows
      // their order. Index 0 needs no branch, since the next pass takes the event from the
      // channel.
      auto woke = co_await (events.ready() || snapshots_.wait_changed() || timer_->sleep(wait));
      if (woke.index() == 1) {
        if (!std::get<1>(woke)) co_return ended(Outcome::Stop);
        end = snapshot_step();
      } else if (woke.index() == 2) {
        // True when no other wait was shorter than the hold's deadline; a timer due for another
        // reason must not release the hold.
        if (deadline && *deadline <= wait) release_gx_control(vreg_);
        end = snapshot_step();
      }
      if (end) co_return std::move(*end);
    }
  }

  void end_session() { ready_.send(false); }

  // Tells the link how the broker ended the session, when it did: by the
  // DISCONNECT or the closed connection the session handled, or one still
  // queued when the session ended first (a session taken over just after
  // its CONNACK closes the request queue under its preparation).
  void tell_broker_end(mqtt::BoundedReceiver<VregItem>& events) {
    // Goes on until a reason is known. A DISCONNECT replaces an end noted without a reason, while
    // an error item replaces nothing: a closed connection with 0x8E still queued ends up as 0x8E.
    while (!broker_end_ || !broker_end_->reason) {
      auto item = events.try_recv();
      if (!item) break;
      if (!*item) {
        if (!broker_end_) broker_end_ = BrokerEnd{};
      } else if (const auto* disconnect = std::get_if<mqtt::Disconnect>(&**item)) {
        broker_end_ = BrokerEnd{disconnect->reason_code};
      }
    }
    // With no end by the broker on record the link is told nothing, and its count of short
    // sessions stays as it is.
    if (broker_end_) state_.link.ended_by_broker(broker_end_->reason, clock_->now_monotonic());
  }

 private:
  // Whether the link has stood and whether the other station on this device
  // id fell silent; the time until the next of these is due.
  std::optional<ports::Duration> watch_step() {
    const auto now = clock_->now_monotonic();
    // Judging comes before `stands_at` is asked: a session that stands has no due time any more,
    // and otherwise each pass would ask for a wait of zero.
    state_.link.check_stands(now);
    if (station_watch().forget_if_silent(now)) {
      LOG_INFO(kTarget, "No other station answers on this device id's Victron MQTT topics any more",
               logging::text("device_id", settings_.device_id));
    }
    std::optional<ports::MonoTime> due = state_.link.stands_at();
    if (auto silent = station_watch().silent_at(); silent && (!due || *silent < *due)) due = silent;
    if (!due) return std::nullopt;
    return std::max(ports::Duration::zero(), std::chrono::duration_cast<ports::Duration>(*due - now));
  }

  // A new snapshot or an elapsed timer: re-register when the driver entered
  // Auto under GX control, else notify what changed.
  std::optional<SessionEnd> snapshot_step() {
    // Marks the snapshot as seen, so `has_changed` stays false until the driver sends another.
    auto snapshot = snapshots_.borrow_and_update();
    if (snapshot->gx_auto_entry_count != state_.auto_entries) {
      LOG_INFO(kTarget, "Re-registering Victron GX after entering Auto mode");
      // The notify state starts empty at the next registration. `state_.auto_entries` is left as
      // it is here; `run_vreg_transport` renews it after the pause.
      state_.notify.clear();
      return ended(Outcome::ReRegister);
    }
    return notify_step(*snapshot);
  }

  std::optional<SessionEnd> notify_step(const driver::DriverSnapshot& snapshot) {
    auto done = queue_live_state_notifications(vreg_, snapshot, *ready_.borrow(), state_.notify, publisher_);
    if (!done) return failed(std::move(done).error());
    return std::nullopt;
  }

  std::optional<SessionEnd> on_item(VregItem item) {
    if (!item) {
      ready_.send(false);
      release_gx_control(vreg_);
      // Recorded as an end without a reason; `tell_broker_end` may still find a DISCONNECT behind
      // it in the channel.
      broker_end_ = BrokerEnd{};
      // Logged here, so the session ends without an error; with one, `run_vreg_transport` would
      // count the same failure twice.
      state_.link.failed("Victron MQTT transport failed", item.error().message(), clock_->now_monotonic());
      return ended(Outcome::Reconnect);
    }
    auto& event = *item;
    if (const auto* disconnect = std::get_if<mqtt::Disconnect>(&event)) {
      ready_.send(false);
      release_gx_control(vreg_);
      broker_end_ = BrokerEnd{disconnect->reason_code};
      return failed(Failure(kBrokerDisconnected));
    }
    if (std::holds_alternative<mqtt::ConnAck>(event)) {
      // Set before `prepare`, so a broker that closes the session during the preparation is
      // counted as ending it just after the CONNACK.
      state_.link.connected(clock_->now_monotonic());
      if (auto error = prepare()) return failed(std::move(*error).context(kPrepareSession));
      return std::nullopt;
    }
    if (auto* publish = std::get_if<mqtt::Publish>(&event)) {
      if (auto end = on_request(*publish)) return end;
      // A request can change what the GX has to be told, so the current values are checked at
      // once. Plain `borrow` leaves a new snapshot unseen, and the loop still runs `snapshot_step`
      // with its Auto check for it.
      return notify_step(*snapshots_.borrow());
    }
    return std::nullopt;
  }

  // The steps at each CONNACK; the error of the step that failed.
  std::optional<Failure> prepare() {
    state_.notify.prepare_for_connection();
    // Not ready while the subscriptions are being queued, so the heartbeat task waits meanwhile. A
    // hold from before this CONNACK is dropped too.
    ready_.send(false);
    release_gx_control(vreg_);
    for (const auto* topic : {&get_topic_, &notify_topic_, &set_topic_}) {
      auto queued =
          client_.subscribe({mqtt::SubscribeFilter{*topic, mqtt::QoS::AtMostOnce, false, false, 0}});
      if (!queued) {
        // A closed request queue counts as an end by the broker, whose reason `tell_broker_end`
        // can still take from the channel.
        if (queued.error().kind == mqtt::RequestError::Kind::Closed) broker_end_ = BrokerEnd{};
        return Failure(queued.error().text).context(kQueueSubscription).context(kQueueSubscriptions);
      }
    }
    // The answers on this device id's topics, without this client's own
    // (no-local) and without retained ones: any that comes is another
    // station's.
    auto answers = client_.subscribe(
        {mqtt::SubscribeFilter{answers_prefix_ + "#", mqtt::QoS::AtMostOnce, true, false, 2}});
    if (!answers) {
      return Failure(answers.error().text).context(kQueueSubscription).context(kQueueSubscriptions);
    }
    // The first heartbeat is queued here, because the heartbeat task sends its own first one 4 s
    // after ready turns true.
    auto beat = send_vreg_heartbeat(settings_, client_, *snapshots_.borrow(), clock_->now_utc());
    if (!beat) return std::move(beat).error().context(kQueueBootstrapHeartbeat);
    // Turned on last, once the subscriptions are queued, since from here on the heartbeat task
    // sends.
    ready_.send(true);
    queue_command(commands_, driver::command::gx_session_active(true));
    return std::nullopt;
  }

  std::optional<SessionEnd> on_request(const mqtt::Publish& message) {
    // Checked first, so another station's answer is not taken for a request and answered in turn.
    if (message.topic.starts_with(answers_prefix_)) {
      if (station_watch().seen(settings_.device_id, clock_->now_monotonic())) {
        LOG_WARN(kTarget,
                 "Another station answers on this device id's Victron MQTT topics; it answers and obeys the "
                 "GX's commands too: give each installation its own device id (victron_mqtt.device_id)",
                 logging::text("device_id", settings_.device_id));
      }
      return std::nullopt;
    }
    // A retained message is one the broker stored earlier; obeying it would repeat an old command
    // at a new connection.
    if (message.retain) return std::nullopt;
    if (!is_valid_utf8(message.topic)) {
      return failed(Failure("invalid utf-8 sequence in topic").context(kDecodeTopic));
    }
    const bool is_set = message.topic == set_topic_;
    const bool is_notify = message.topic == notify_topic_;
    // A vregnotify request of 130 bytes or more is refused unread.
    Result<std::vector<VregMessage>, VregRequestError> answer =
        is_notify && message.payload.size() >= kMaxNotifyRequestPayload
            ? Result<std::vector<VregMessage>, VregRequestError>(Err(VregRequestError::malformed_notify()))
            : handle_vreg_request(vreg_, *snapshots_.borrow(),
                                  VregRequest{message.topic, message.payload,
                                              message.correlation_data
                                                  ? std::optional<std::string_view>(*message.correlation_data)
                                                  : std::nullopt});
    if (!answer) return refused(answer.error(), is_set, message.correlation_data);

    // Answers to vregset go at QoS 1, which the broker acknowledges; the others go at QoS 0.
    const auto qos = is_set ? mqtt::QoS::AtLeastOnce : mqtt::QoS::AtMostOnce;
    for (const auto& reply : *answer) {
      // The GX would be left without an answer to a request that may have been obeyed, so its hold
      // is given up and the session rebuilt.
      if (!client_.publish(reply.topic, reply.payload, qos, reply.correlation_data)) {
        release_gx_control(vreg_);
        return failed(Failure(kPublishReply));
      }
    }
    if (is_notify) {
      // Recorded after the replies are queued, so an id is followed only once its answer is on the
      // way. The result counts the ids that found no room.
      auto recorded = state_.notify.record_notify_request(message.payload, *answer);
      if (!recorded) {
        LOG_WARN(kTarget, "Ignoring unsafe or malformed Victron MQTT/VREG request",
                 logging::text("error", recorded.error().to_string()));
      } else if (*recorded > 0) {
        LOG_WARN(kTarget, "Victron MQTT/VREG notification set is full; ids answered but not followed",
                 logging::value("ids", *recorded), logging::value("followed", state_.notify.notify_ids.size()));
      }
    }
    return std::nullopt;
  }

  std::optional<SessionEnd> refused(const VregRequestError& error, bool is_set,
                                    const std::optional<std::string>& correlation) {
    // An error status needs a vregset request with correlation data, by which the GX can match it
    // to its request. Without that, or when the error has no status, the refusal is just logged
    // and the session goes on.
    auto status = is_set && correlation ? vreg_error_status_reply(error) : std::nullopt;
    if (!status) {
      LOG_WARN(kTarget, "Ignoring unsafe or malformed Victron MQTT/VREG request",
               logging::text("error", error.to_string()));
      return std::nullopt;
    }
    LOG_WARN(kTarget, "Rejecting Victron MQTT/VREG control request",
             logging::text("error", error.to_string()));
    if (!client_.publish(vreg_reply_topic(settings_.device_id, "vregset"), *status, mqtt::QoS::AtLeastOnce,
                         correlation)) {
      release_gx_control(vreg_);
      return failed(Failure(kPublishReply));
    }
    return std::nullopt;
  }

  const config::VictronMqttConfig& settings_;
  driver::CommandSender commands_;
  runtime::watch::Receiver<driver::DriverSnapshot>& snapshots_;
  ProducerState& state_;
  mqtt::Client client_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<ports::Timer> timer_;
  // Made anew with each session, so no hold carries over.
  VregSession vreg_;
  runtime::watch::Sender<bool> ready_{false};
  NotifyPublisher publisher_;
  std::string get_topic_;
  std::string notify_topic_;
  std::string set_topic_;
  std::string answers_prefix_;  // "I/local/in/evcharger/{device id}/"
  struct BrokerEnd {
    std::optional<std::uint8_t> reason;  // of its DISCONNECT; none: the connection closed
  };
  // Empty until the broker is known to have ended the session.
  std::optional<BrokerEnd> broker_end_;
};

boost::asio::awaitable<SessionEnd> run_session(const config::Config& config,
                                               const driver::CommandSender& commands,
                                               runtime::watch::Receiver<driver::DriverSnapshot>& snapshots,
                                               ProducerState& state,
                                               const std::shared_ptr<const ports::Clock>& clock,
                                               const std::shared_ptr<ports::Timer>& timer) {
  // The driver may have entered Auto during the pause before this session; without this check a
  // connection would be made only to be given up at the next snapshot step.
  if (snapshots.borrow()->gx_auto_entry_count != state.auto_entries) {
    state.notify.clear();
    co_return ended(Outcome::ReRegister);
  }
  const auto& settings = config.victron_mqtt;
  auto endpoint = co_await gx_broker::resolve_broker_endpoint("", settings);
  if (!endpoint) co_return failed(Failure(endpoint.error()));

  auto [client, loop] = mqtt::make_client(endpoint->options, kVregRequestQueue, clock, timer);
  auto [tx, rx] = mqtt::bounded_channel<VregItem>(kVregEventChannel);
  Session session(config, commands, snapshots, state, client, clock, timer);
  auto ex = co_await boost::asio::this_coro::executor;
  // Aborted, not awaited, when the session ends (the handles go first).
  auto heartbeat = runtime::spawn(
      ex, vreg_notify_task(settings, client, session.ready_receiver(), snapshots, tx.clone(), clock, timer));
  auto relay = runtime::spawn(ex, vreg_event_loop_task(std::move(loop), std::move(tx)));
  auto end = co_await session.run(rx);
  relay.abort();
  heartbeat.abort();
  session.end_session();
  // The items still queued are searched first. `session_ended` has to come after that, because
  // `ended_by_broker` measures from the CONNACK time it clears.
  session.tell_broker_end(rx);
  state.link.session_ended();
  co_return end;
}

}  // namespace

// A status 12 s old is fresh for 3 s more, one of exactly 15 s for zero, and one of 16 s gives
// none. A timestamp ahead of `now` or one that cannot be parsed gives none too, and an unknown
// Modbus state counts as not connected.
std::optional<ports::Duration> running_status_fresh_for(const driver::DriverSnapshot& s, ports::UtcTime now) {
  if (s.driver_state != "Running" || !s.modbus_connected.value_or(false)) return std::nullopt;
  const auto at = core::parse_rfc3339(s.timestamp);
  if (!at) return std::nullopt;
  const auto age = std::chrono::duration_cast<ports::Duration>(now - *at);
  if (age < ports::Duration::zero() || age > kFreshFor) return std::nullopt;
  return kFreshFor - age;
}

Result<void, Failure> send_vreg_heartbeat(const config::VictronMqttConfig& settings, mqtt::Client& client,
                                          const driver::DriverSnapshot& snapshot, ports::UtcTime now) {
  // The view kept across an orderly restart answers the GX until the
  // charger's first reading, the heartbeat with it.
  if (!settings.control_panel_managed && !snapshot.evcs.held_view &&
      !running_status_fresh_for(snapshot, now)) {
    // Sending nothing counts as success, so the session stays up and a later beat tries again.
    return {};
  }
  auto queued = client.publish(vreg_reply_topic(settings.device_id, "vregnotify"), kVregHeartbeat,
                               mqtt::QoS::AtMostOnce);
  if (!queued) return Err(Failure(queued.error().text).context(kQueueHeartbeat));
  return {};
}

boost::asio::awaitable<void> vreg_event_loop_task(mqtt::EventLoop loop,
                                                  mqtt::BoundedSender<VregItem> events) {
  for (;;) {
    auto polled = co_await loop.poll();
    const bool failed = !polled;
    VregItem item = failed ? VregItem(Err(Failure(polled.error().text))) : VregItem(std::move(*polled));
    const bool sent = co_await events.send(std::move(item));
    // The error item is sent before the task ends, so the session learns why no more events come.
    if (!sent || failed) co_return;
  }
}

boost::asio::awaitable<void> vreg_notify_task(config::VictronMqttConfig settings, mqtt::Client client,
                                              runtime::watch::Receiver<bool> ready,
                                              runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                              mqtt::BoundedSender<VregItem> events,
                                              std::shared_ptr<const ports::Clock> clock,
                                              std::shared_ptr<ports::Timer> timer) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    // Taking the value marks it as seen, so `changed` waits for a later one and a change in
    // between is not missed.
    while (!*ready.borrow_and_update()) {
      const bool changed = co_await ready.changed();
      if (!changed) co_return;
    }
    // A change of ready cuts the wait short and the 4 s start over, so a beat follows ready by the
    // full interval.
    auto woke = co_await (timer->sleep(kHeartbeatEvery) || ready.changed());
    if (woke.index() == 1) {
      if (!std::get<1>(woke)) co_return;
      continue;
    }
    // Ready may have turned off just as the timer fired.
    if (!*ready.borrow()) continue;
    auto beat = send_vreg_heartbeat(settings, client, *snapshots.borrow(), clock->now_utc());
    if (!beat) {
      // The failure reaches the session as an item of the event channel and ends it there with a
      // reconnect, as a failed poll does.
      VregItem item = Err(std::move(beat).error());
      (void)co_await events.send(std::move(item));
      co_return;
    }
  }
}

boost::asio::awaitable<void> run_vreg_transport(config::Config config, driver::CommandSender commands,
                                                runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                                std::shared_ptr<const ports::Clock> clock,
                                                std::shared_ptr<ports::Timer> timer) {
  const auto& settings = config.victron_mqtt;
  // What this producer saw of other stations goes with it: a save of a new
  // device id or client id starts another.
  struct ForgetOtherStations {
    // Runs however the coroutine ends, by `Stop` or by cancellation, since `forget` lives in its
    // frame.
    ~ForgetOtherStations() { station_watch().clear(); }
  } forget;
  co_await timer->sleep(kStartWait);
  // Warned once the producer goes to connect: a producer replaced within its
  // start wait (a save that restarts the service) says nothing, and the
  // next one says it once.
  if (!settings.paired_broker && !gx_broker::is_loopback_host(settings.broker_host)) {
    LOG_WARN(
        kBrokerTarget,
        fmt::format("The GX MQTT broker at {} is not on this device and the connection is not encrypted; "
                    "pair Corvane with the GX in Settings to use TLS",
                    std::string(trim_ascii_space(settings.broker_host))));
  }
  ProducerState state{.link = BrokerLink(config::station_client_id(settings))};
  // Read after the start wait, so an Auto entry during it does not cause a re-registration.
  state.auto_entries = snapshots.borrow()->gx_auto_entry_count;
  for (;;) {
    auto end = co_await run_session(config, commands, snapshots, state, clock, timer);
    // The driver is told before the pause, and also on `Stop`, so it does not take the GX session
    // for active meanwhile.
    queue_command(commands, end.outcome == Outcome::ReRegister ? driver::command::gx_registering()
                                                               : driver::command::gx_session_active(false));
    if (end.error) {
      state.link.failed("Victron MQTT session failed; reconnecting", end.error->message(),
                        clock->now_monotonic());
    }
    switch (end.outcome) {
      case Outcome::Stop:
        co_return;
      case Outcome::ReRegister:
        co_await timer->sleep(kReRegisterWait);
        // Read after the pause, so entries made during it do not start another re-registration.
        state.auto_entries = snapshots.borrow()->gx_auto_entry_count;
        break;
      case Outcome::Error:
      case Outcome::Reconnect:
        // The pause stays the same however many sessions have failed in a row.
        co_await timer->sleep(kRetryWait);
        break;
    }
  }
}

}  // namespace corvane::victron_mqtt
