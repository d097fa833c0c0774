// The MQTT client of corvane: MQTT 5 or 3.1.1 over plain TCP, in two halves.
//
//   auto [client, loop] = mqtt::make_client(options, 16, clock, timer);
//   client.subscribe({...});            // queued, never waits
//   for (;;) {
//     auto ev = co_await loop.poll();   // connects on the first call
//     if (!ev) break;                   // connection error: the loop is done
//     ...
//   }
//
// `Client` is a cheap copyable handle that queues requests (subscribe,
// publish, disconnect) without waiting; a full queue is an error of that
// call. `EventLoop` owns the connection: the caller drives it, one poll()
// at a time, and each poll() sends what is queued, keeps the connection
// alive and returns the next packet from the broker. A caller that stops
// polling holds back the broker (TCP back-pressure). There is no
// reconnection: after a connection error every later poll() fails, and the
// caller builds a new client.
//
// Keep-alive: a PINGREQ goes out when nothing was sent for the keep-alive
// time (the broker's Server Keep Alive when it gives one); a PINGRESP still
// missing when the next one is due is a connection error. Time is read and
// waited through the Clock and Timer ports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "mqtt/codec.hpp"
#include "ports/clock.hpp"

namespace corvane::mqtt {

struct Credentials {
  std::string username;
  std::string password;
};

struct Options {
  Version version = Version::V5;
  std::string host;
  std::uint16_t port = 1883;
  std::string client_id;
  std::chrono::seconds keep_alive{15};
  bool clean_start = true;
  std::optional<Credentials> credentials;
  // Whole packets including the fixed header. In MQTT 5 the incoming limit
  // is also announced to the broker (Maximum Packet Size).
  std::uint32_t max_incoming_packet = 10240;
  std::uint32_t max_outgoing_packet = 10240;
  // For resolving, connecting and the CONNACK together.
  std::chrono::seconds connect_timeout{5};
};

// The packets a broker sends that the caller sees. PINGRESP and UNSUBACK
// stay inside the loop.
using Event = std::variant<ConnAck, SubAck, Publish, PubAck, Disconnect>;

struct ConnectionError {
  enum class Kind {
    Resolve,         // the host name did not resolve
    Io,              // connect, read or write failed
    Timeout,         // no connection and CONNACK within the connect time
    Refused,         // the CONNACK refused us
    Protocol,        // a malformed or unexpected packet
    PacketTooLarge,  // a packet over one of the limits
    PingTimeout,     // no PINGRESP in time
    Closed,          // the broker closed the connection, or the loop has ended
  };
  Kind kind;
  std::string text;
};

struct RequestError {
  enum class Kind {
    QueueFull,  // the request queue holds its maximum
    Closed,     // the event loop is gone
    TooLarge,   // the packet would be over the outgoing limit
  };
  Kind kind;
  std::string text;
};

namespace detail {
struct RequestQueue;
}

class Client {
 public:
  // One SUBSCRIBE with all `filters`, in their order.
  Result<void, RequestError> subscribe(std::vector<SubscribeFilter> filters);
  // Never retained; `correlation_data` only in MQTT 5.
  Result<void, RequestError> publish(std::string_view topic, std::string_view payload, QoS qos,
                                     const std::optional<std::string>& correlation_data = std::nullopt);
  // A DISCONNECT (normal disconnection), after which the loop closes the
  // connection and ends with a Closed error.
  Result<void, RequestError> disconnect();

 private:
  friend std::pair<Client, class EventLoop> make_client(Options, std::size_t,
                                                        std::shared_ptr<const ports::Clock>,
                                                        std::shared_ptr<ports::Timer>);
  explicit Client(std::shared_ptr<detail::RequestQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::RequestQueue> queue_;
};

class EventLoop {
 public:
  EventLoop(EventLoop&&) noexcept;
  EventLoop& operator=(EventLoop&&) noexcept;
  ~EventLoop();

  // The next event. The first call connects and returns the CONNACK. Must
  // not be called again while a call is under way.
  boost::asio::awaitable<Result<Event, ConnectionError>> poll();

 private:
  friend std::pair<Client, EventLoop> make_client(Options, std::size_t, std::shared_ptr<const ports::Clock>,
                                                  std::shared_ptr<ports::Timer>);
  struct Impl;
  explicit EventLoop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A client whose request queue holds `request_capacity` entries.
std::pair<Client, EventLoop> make_client(Options options, std::size_t request_capacity,
                                         std::shared_ptr<const ports::Clock> clock,
                                         std::shared_ptr<ports::Timer> timer);

// Whether a SUBACK reason code refuses its filter.
inline bool is_refusal(std::uint8_t reason_code) {
  return reason_code >= 0x80;
}

}  // namespace corvane::mqtt
