/*
 * Runs one MQTT connection as two halves that share a bounded request queue. Client methods encode
 * packets and push them without waiting; the event loop alone owns the socket and does its work
 * inside poll(). The first poll() connects and returns the CONNACK, and later calls send queued
 * requests, decode buffered packets, keep the connection alive and return one event at a time. The
 * caller must therefore keep polling, or neither requests nor pings go out. An error ends the loop
 * for good: the queue closes, later pushes fail and further polls repeat the error.
 */
#include "mqtt/client.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/connect.hpp"
#include "runtime/notify.hpp"
#include "runtime/timeout.hpp"

namespace corvane::mqtt {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace detail {

// The flag marks the last packet of a connection: it skips the size check in push() and makes
// flush_requests() stop after it.
struct Request {
  Encoded packet;
  bool disconnect = false;
};

// Shared by the client side and the loop. The mutex guards items and closed; version and the size
// limit are const and are read without it.
struct RequestQueue {
  RequestQueue(std::size_t cap, Version v, std::uint32_t max_out)
      : capacity(cap), version(v), max_outgoing(max_out) {}

  // Never waits: a full or closed queue is reported at once. The size check comes first because it
  // needs no lock. A DISCONNECT is exempt from the size limit but not from the capacity.
  Result<void, RequestError> push(Request r) {
    if (!r.disconnect && r.packet.bytes.size() > max_outgoing) {
      return Err(RequestError{RequestError::Kind::TooLarge,
                              fmt::format("MQTT packet of {} bytes is over the limit of {} bytes",
                                          r.packet.bytes.size(), max_outgoing)});
    }
    {
      std::lock_guard lk(mu);
      if (closed) return Err(RequestError{RequestError::Kind::Closed, "the MQTT event loop has ended"});
      if (items.size() >= capacity) {
        return Err(RequestError{RequestError::Kind::QueueFull,
                                fmt::format("the MQTT request queue is full ({} requests)", capacity)});
      }
      items.push_back(std::move(r));
    }
    // Signalled after the lock is released, so a woken loop does not run straight into a held
    // mutex.
    notify.notify_one();
    return {};
  }

  std::optional<Request> pop() {
    std::lock_guard lk(mu);
    if (items.empty()) return std::nullopt;
    std::optional<Request> r(std::move(items.front()));
    items.pop_front();
    return r;
  }

  void close() {
    // Declared before the lock so that it is destroyed after it: the dropped requests are freed
    // once the mutex is released.
    std::deque<Request> dropped;
    std::lock_guard lk(mu);
    closed = true;
    dropped.swap(items);
  }

  std::mutex mu;
  std::deque<Request> items;
  std::size_t capacity;
  bool closed = false;
  runtime::Notify notify;
  const Version version;
  const std::uint32_t max_outgoing;
};

}  // namespace detail

// Success means only that the request was queued. The broker's answer comes later from poll() as a
// SubAck event.
Result<void, RequestError> Client::subscribe(std::vector<SubscribeFilter> filters) {
  return queue_->push(detail::Request{encode_subscribe(queue_->version, filters)});
}

// Correlation data is an MQTT 5 property, so for another version it is left out without an error.
Result<void, RequestError> Client::publish(std::string_view topic, std::string_view payload, QoS qos,
                                           const std::optional<std::string>& correlation_data) {
  return queue_->push(
      detail::Request{encode_publish(queue_->version, topic, payload, qos,
                                     queue_->version == Version::V5 ? correlation_data : std::nullopt)});
}

// Joins the end of the queue, so requests pushed earlier are sent first. The 0 says that the
// packet carries no packet id.
Result<void, RequestError> Client::disconnect() {
  return queue_->push(detail::Request{Encoded{encode_disconnect(queue_->version), 0}, true});
}

namespace {

// Makes asio operations return their error code as a value instead of throwing, so failures can
// become ConnectionError results.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The longest fixed header: one type byte and four length bytes.
constexpr std::size_t kMaxFixedHeader = 5;

// Only builds the error. The phase stays as it is until poll() or connect() passes the error to
// end_with().
Err<ConnectionError> fail(ConnectionError::Kind kind, std::string text) {
  return Err(ConnectionError{kind, std::move(text)});
}

// Brackets an IPv6 literal so that its colons do not run into the port: "::1" and 1883 give
// "[::1]:1883". A host already in brackets is left alone.
std::string host_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

struct EventLoop::Impl {
  Impl(Options o, std::shared_ptr<detail::RequestQueue> q, std::shared_ptr<const ports::Clock> c,
       std::shared_ptr<ports::Timer> t)
      : options(std::move(o)), queue(std::move(q)), clock(std::move(c)), timer(std::move(t)) {}
  // Destroying the loop closes the queue, so clients that outlive it get a Closed error instead of
  // filling a queue that nobody empties.
  ~Impl() { queue->close(); }

  // Moves only forward: Fresh to Connected after an accepted CONNACK, and from either to Ended.
  // There is no reconnect; a new connection needs a new loop.
  enum class Phase { Fresh, Connected, Ended };

  Options options;
  std::shared_ptr<detail::RequestQueue> queue;
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;

  Phase phase = Phase::Fresh;
  std::optional<ConnectionError> ended;
  std::optional<tcp::socket> socket;
  // Sized once in establish(). begin <= end <= buf.size() holds throughout, and new bytes are read
  // in at end.
  Bytes buf;
  std::size_t begin = 0;  // unread bytes are buf[begin, end)
  std::size_t end = 0;
  std::uint16_t next_id = 1;
  std::vector<std::uint16_t> in_flight;  // packet ids awaiting their SUBACK, UNSUBACK or PUBACK
  std::chrono::seconds keep_alive{0};
  // Time of the last successful write of any packet, from which the next ping is counted.
  ports::MonoTime last_sent{};
  bool ping_outstanding = false;
  std::uint32_t outgoing_limit = 0;

  // The single way into Ended. The error is stored for later polls and also returned, so callers
  // can co_return the result directly.
  Err<ConnectionError> end_with(ConnectionError e) {
    phase = Phase::Ended;
    ended = e;
    queue->close();
    if (socket) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
    return Err(std::move(e));
  }

  std::string target() const { return host_port(options.host, options.port); }

  // The next whole packet in the buffer: nothing while incomplete.
  Result<std::optional<Incoming>, ConnectionError> take_packet() {
    std::span<const std::uint8_t> data(buf.data() + begin, end - begin);
    auto head = parse_fixed_header(data);
    if (!head) return fail(ConnectionError::Kind::Protocol, std::move(head).error());
    // A fixed header cut off at the end of the buffer needs the room before
    // it, as a packet does.
    const std::size_t needed = *head ? (*head)->total() : kMaxFixedHeader;
    // Checked as soon as the header is known, before waiting for a body that the buffer could not
    // hold.
    if (*head && needed > options.max_incoming_packet) {
      return fail(ConnectionError::Kind::PacketTooLarge,
                  fmt::format("the MQTT broker sent a packet of {} bytes, over the limit of {} bytes", needed,
                              options.max_incoming_packet));
    }
    if (!*head || data.size() < needed) {
      // Moves the unread bytes to the front only if the packet would not fit behind begin. With a
      // 1029-byte buffer, begin 1000, end 1020 and a packet of 100 bytes, only 29 bytes are left,
      // so the 20 unread ones move and end becomes 20. This keeps room after end for the next
      // read, which matters because a read of 0 bytes counts as a closed connection.
      if (buf.size() - begin < needed) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      return std::optional<Incoming>{};
    }
    const FixedHeader h = **head;
    auto packet = decode(options.version, h.first, data.subspan(h.size, h.remaining));
    begin += h.total();
    // An empty buffer starts over at the front, which saves a later move.
    if (begin == end) begin = end = 0;
    if (!packet) return fail(ConnectionError::Kind::Protocol, std::move(packet).error());
    return std::optional<Incoming>{std::move(*packet)};
  }

  // Takes the bytes by reference, so they must live until the write completes. A temporary in the
  // same co_await expression does.
  asio::awaitable<Result<void, ConnectionError>> write(const Bytes& bytes) {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(bytes), kAwait);
    if (ec) co_return fail(ConnectionError::Kind::Io, fmt::format("MQTT write failed: {}", ec.message()));
    last_sent = clock->now_monotonic();
    co_return Result<void, ConnectionError>{};
  }

  std::uint16_t allocate_id() {
    for (;;) {
      std::uint16_t id = next_id++;
      // Packet id 0 is not allowed in MQTT, so the counter wraps from 65535 to 1. Ids still
      // awaiting an answer are skipped.
      if (next_id == 0) next_id = 1;
      if (std::find(in_flight.begin(), in_flight.end(), id) == in_flight.end()) {
        in_flight.push_back(id);
        return id;
      }
    }
  }

  // An id that is not in flight is ignored, so an unexpected acknowledgement leaves the list
  // unchanged.
  void release_id(std::uint16_t id) { std::erase(in_flight, id); }

  // Resolves, connects, sends CONNECT and reads until the CONNACK is whole. It does not judge the
  // CONNACK's code or change the phase; connect() does both.
  asio::awaitable<Result<ConnAck, ConnectionError>> establish() {
    auto ex = co_await asio::this_coro::executor;
    std::string_view host = options.host;
    // The resolver wants a bare address, so "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(ex);
    const std::string host_name(host);
    auto [rec, results] = co_await resolver.async_resolve(host_name, std::to_string(options.port), kAwait);
    if (rec) {
      co_return fail(ConnectionError::Kind::Resolve,
                     fmt::format("cannot resolve MQTT broker {}: {}", options.host, rec.message()));
    }
    // Starts as an error so that an empty result list is reported as a failure rather than taken
    // for a connected socket.
    boost::system::error_code last{asio::error::host_not_found};
    for (const auto& entry : results) {
      const auto endpoint = entry.endpoint();
      // Each address gets a fresh socket; replacing the old one closes the failed attempt.
      socket.emplace(ex);
      last = co_await runtime::connect_cloexec(*socket, endpoint);
      if (!last) break;
    }
    if (last) {
      co_return fail(ConnectionError::Kind::Io,
                     fmt::format("cannot connect to MQTT broker {}: {}", target(), last.message()));
    }
    // Turning off Nagle's delay only speeds up small packets, so a failure here does not stop the
    // connection.
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);

    ConnectFields fields;
    fields.client_id = options.client_id;
    // The CONNECT field has 16 bits, so 100000 s is sent as 65535.
    fields.keep_alive_s =
        static_cast<std::uint16_t>(std::min<std::int64_t>(options.keep_alive.count(), 65535));
    fields.clean_start = options.clean_start;
    if (options.credentials) {
      fields.username = options.credentials->username;
      fields.password = options.credentials->password;
    }
    if (options.version == Version::V5) fields.maximum_packet_size = options.max_incoming_packet;
    if (auto w = co_await write(encode_connect(options.version, fields)); !w)
      co_return Err(std::move(w).error());

    // Holds the largest accepted packet, and at least a full fixed header, with 5 bytes to spare:
    // a limit of 1024 gives 1029 bytes.
    buf.assign(std::max<std::size_t>(options.max_incoming_packet, kMaxFixedHeader) + kMaxFixedHeader, 0);
    for (;;) {
      auto packet = take_packet();
      if (!packet) co_return Err(std::move(packet).error());
      if (*packet) {
        // The broker's first packet must be the CONNACK. Bytes that arrive behind it stay in the
        // buffer for the next poll().
        auto* ack = std::get_if<ConnAck>(&**packet);
        if (!ack)
          co_return fail(ConnectionError::Kind::Protocol, "the MQTT broker did not answer with a CONNACK");
        co_return std::move(*ack);
      }
      auto [ec, n] =
          co_await socket->async_read_some(asio::buffer(buf.data() + end, buf.size() - end), kAwait);
      end += n;
      if (ec == asio::error::eof || (!ec && n == 0)) {
        co_return fail(ConnectionError::Kind::Closed,
                       "the MQTT broker closed the connection before its CONNACK");
      }
      if (ec) co_return fail(ConnectionError::Kind::Io, fmt::format("MQTT read failed: {}", ec.message()));
    }
  }

  asio::awaitable<Result<Event, ConnectionError>> connect() {
    // One timer covers name lookup, connecting and the wait for the CONNACK together.
    auto r = co_await runtime::timeout(timer->sleep(options.connect_timeout), establish());
    if (!r) {
      co_return end_with(ConnectionError{
          ConnectionError::Kind::Timeout,
          fmt::format("no MQTT connection to {} within {} s", target(), options.connect_timeout.count())});
    }
    if (!*r) co_return end_with(std::move(*r).error());
    ConnAck ack = std::move(**r);
    if (ack.code != 0) {
      co_return end_with(
          ConnectionError{ConnectionError::Kind::Refused, connack_refusal_text(options.version, ack.code)});
    }
    // push() can check only the local limit, since requests may be queued before the broker states
    // its own. With 65536 here and 2048 from the broker, the limit becomes 2048.
    outgoing_limit = options.max_outgoing_packet;
    if (ack.maximum_packet_size) outgoing_limit = std::min(outgoing_limit, *ack.maximum_packet_size);
    // A keep-alive time sent by the broker replaces the configured one; 0 turns pings off.
    keep_alive = ack.server_keep_alive ? std::chrono::seconds(*ack.server_keep_alive) : options.keep_alive;
    boost::system::error_code ignored;
    // poll() reads synchronously after a readiness wait. In blocking mode a false wake-up would
    // hold up the whole thread there.
    socket->non_blocking(true, ignored);
    phase = Phase::Connected;
    co_return Event{std::move(ack)};
  }

  // Sends every queued request. Gives false once a DISCONNECT went out.
  asio::awaitable<Result<bool, ConnectionError>> flush_requests() {
    while (auto request = queue->pop()) {
      Bytes& bytes = request->packet.bytes;
      // The write result is dropped because the loop ends either way. Requests queued behind the
      // DISCONNECT are not sent.
      if (request->disconnect) {
        (void)co_await write(bytes);
        co_return false;
      }
      if (bytes.size() > outgoing_limit) {
        co_return fail(ConnectionError::Kind::PacketTooLarge,
                       fmt::format("MQTT packet of {} bytes is over the broker's limit of {} bytes",
                                   bytes.size(), outgoing_limit));
      }
      // Offset 0 is the type byte, so it can stand for "no packet id". Ids are given out at
      // sending time, when the ids in flight are known.
      if (request->packet.packet_id_at != 0)
        set_packet_id(bytes, request->packet.packet_id_at, allocate_id());
      if (auto w = co_await write(bytes); !w) co_return Err(std::move(w).error());
    }
    co_return true;
  }

  // What to do with a packet from the broker: an event for the caller, or
  // nothing when the loop handles it alone.
  asio::awaitable<Result<std::optional<Event>, ConnectionError>> handle(Incoming packet) {
    using R = Result<std::optional<Event>, ConnectionError>;
    if (std::holds_alternative<PingResp>(packet)) {
      ping_outstanding = false;
      co_return R(std::optional<Event>{});
    }
    // An UNSUBACK only frees its id and is not reported to the caller.
    if (auto* u = std::get_if<UnsubAck>(&packet)) {
      release_id(u->packet_id);
      co_return R(std::optional<Event>{});
    }
    if (auto* s = std::get_if<SubAck>(&packet)) {
      release_id(s->packet_id);
      co_return R(std::optional<Event>{Event{std::move(*s)}});
    }
    if (auto* a = std::get_if<PubAck>(&packet)) {
      release_id(a->packet_id);
      co_return R(std::optional<Event>{Event{*a}});
    }
    if (auto* p = std::get_if<Publish>(&packet)) {
      // The PUBACK goes out before the caller sees the message. If that write fails, the message
      // is not delivered and the loop ends with the error.
      if (p->qos == QoS::AtLeastOnce) {
        if (auto w = co_await write(encode_puback(options.version, p->packet_id)); !w) {
          co_return Err(std::move(w).error());
        }
      }
      co_return R(std::optional<Event>{Event{std::move(*p)}});
    }
    if (auto* d = std::get_if<Disconnect>(&packet)) {
      const Disconnect copy = *d;
      // Called for its effects only: the caller still gets the Disconnect event now, and the next
      // poll() returns the stored Closed error.
      end_with(
          ConnectionError{ConnectionError::Kind::Closed,
                          fmt::format("the MQTT broker disconnected (reason 0x{:02x})", copy.reason_code)});
      co_return R(std::optional<Event>{Event{copy}});
    }
    co_return fail(ConnectionError::Kind::Protocol, "the MQTT broker sent a second CONNACK");
  }

  asio::awaitable<Result<Event, ConnectionError>> poll() {
    using namespace asio::experimental::awaitable_operators;
    if (phase == Phase::Ended) {
      co_return Err(
          ended.value_or(ConnectionError{ConnectionError::Kind::Closed, "the MQTT connection has ended"}));
    }
    // The first call returns with the CONNACK or an error; requests queued before it go out on the
    // second call.
    if (phase == Phase::Fresh) co_return co_await connect();
    for (;;) {
      // Runs again after each handled packet, so steady incoming traffic does not hold back queued
      // requests.
      auto flushed = co_await flush_requests();
      if (!flushed) co_return end_with(std::move(flushed).error());
      if (!*flushed)
        co_return end_with(ConnectionError{ConnectionError::Kind::Closed, "the MQTT client disconnected"});

      // Must come before the wait: one read can bring in several packets, and bytes already in the
      // buffer do not make the socket readable again.
      auto packet = take_packet();
      if (!packet) co_return end_with(std::move(packet).error());
      if (*packet) {
        auto handled = co_await handle(std::move(**packet));
        if (!handled) co_return end_with(std::move(handled).error());
        if (*handled) co_return std::move(**handled);
        continue;
      }

      const auto now = clock->now_monotonic();
      ports::Duration wait = ports::kMaxWait;
      if (keep_alive.count() > 0) {
        const auto due = last_sent + keep_alive;
        if (now >= due) {
          // A ping also sets last_sent. With 60 s and a last write at 100, the ping goes out at
          // 160; if nothing else is sent and no PINGRESP arrives, the loop ends at 220.
          if (ping_outstanding) {
            co_return end_with(
                ConnectionError{ConnectionError::Kind::PingTimeout,
                                "no PINGRESP from the MQTT broker within the keep-alive time"});
          }
          if (auto w = co_await write(encode_pingreq()); !w) co_return end_with(std::move(w).error());
          ping_outstanding = true;
          continue;
        }
        wait = due - now;
      }

      // Waits for readability instead of reading, so a wait cancelled by a request or the timer
      // cannot lose bytes.
      auto woke = co_await (socket->async_wait(tcp::socket::wait_read, kAwait) || queue->notify.notified() ||
                            timer->sleep(wait));
      // Index 0 is the socket. A request or the timer just starts another pass, which flushes the
      // queue and checks the ping time.
      if (woke.index() != 0) continue;
      if (auto [ec] = std::get<0>(woke); ec) {
        co_return end_with(
            ConnectionError{ConnectionError::Kind::Io, fmt::format("MQTT read failed: {}", ec.message())});
      }
      boost::system::error_code ec;
      const std::size_t n = socket->read_some(asio::buffer(buf.data() + end, buf.size() - end), ec);
      // Readiness can be reported with nothing to read; the loop then waits again.
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec == asio::error::eof || (!ec && n == 0)) {
        co_return end_with(
            ConnectionError{ConnectionError::Kind::Closed, "the MQTT broker closed the connection"});
      }
      if (ec) {
        co_return end_with(
            ConnectionError{ConnectionError::Kind::Io, fmt::format("MQTT read failed: {}", ec.message())});
      }
      end += n;
    }
  }
};

EventLoop::EventLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;
// Assigning over a loop destroys its old Impl, which closes that connection's queue.
EventLoop& EventLoop::operator=(EventLoop&&) noexcept = default;
EventLoop::~EventLoop() = default;

// The returned awaitable works on the Impl, so this object must not be destroyed while a poll is
// pending, nor polled after being moved from.
asio::awaitable<Result<Event, ConnectionError>> EventLoop::poll() {
  return impl_->poll();
}

std::pair<Client, EventLoop> make_client(Options options, std::size_t request_capacity,
                                         std::shared_ptr<const ports::Clock> clock,
                                         std::shared_ptr<ports::Timer> timer) {
  // Built before options is moved into the Impl, because it reads two of its fields. Both halves
  // then share ownership, so the queue lives until the last of them is gone.
  auto queue =
      std::make_shared<detail::RequestQueue>(request_capacity, options.version, options.max_outgoing_packet);
  auto impl =
      std::make_unique<EventLoop::Impl>(std::move(options), queue, std::move(clock), std::move(timer));
  return {Client(std::move(queue)), EventLoop(std::move(impl))};
}

}  // namespace corvane::mqtt
