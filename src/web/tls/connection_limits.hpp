// What clients may hold open at the HTTPS port, counted per source address
// and overall:
// - handshakes: in progress per address, and new ones per address and
//   second (a burst, then a steady rate), so that a client that connects
//   again and again costs a bounded amount of handshake work; when every
//   handshake place is taken, the handshake that has waited longest for its
//   next byte gives its place up, or one that has held its place too long
//   without finishing; connections waiting for a place are few, and when
//   they are too many, the address with the most of them (of several, the
//   one that has begun the most handshakes lately) gives one up;
// - established connections per address and in all. When one needs room,
//   the connection that has waited longest for its next request is closed
//   (a new one that has not had the time to send its first request does not
//   count as waiting); else a request that was let through without sign-in
//   (a sign-in, a preflight, a public page), a request of a signed-in
//   client or a new connection, each taken only from an address that holds
//   more of the table than the new connection's would, so that one client's
//   slow requests or new connections from a few addresses leave room for
//   everyone else, and the request of an address that holds a single place
//   (someone's sign-in) is never closed while another holds more;
// - requests without sign-in being read or handled at once, per address;
// - event streams (answers without an end) per address and in all, below
//   the table's size, so that room stays for the requests of signed-in
//   clients.
// The host's own addresses (127.0.0.1, ::1) have no bound of their own on
// handshakes or connections, only the overall ones: every Control Panel user
// reaches the web server from there through the management proxy, which
// bounds its own clients. Requests without sign-in and event streams of the
// host have bounds of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "ports/clock.hpp"

namespace corvane::web::tls {

// Handshakes one address may have in progress at once (a browser opens about
// six connections to a server).
inline constexpr std::size_t kMaxPendingHandshakesPerAddress = 8;
// New handshakes of one address: this many at once, then this many a second
// (a browser keeps its few connections open).
inline constexpr std::size_t kHandshakeBurst = 32;
inline constexpr double kHandshakesPerSecond = 2;
// How long a handshake must have waited for its next byte before it gives
// its place up to a new connection (a client that is handshaking sends its
// bytes at once).
inline constexpr std::chrono::milliseconds kHandshakeYieldAfter{250};
// How long a handshake may hold its place, bytes coming or not, before it
// gives it up to a connection waiting for one. A client's hello comes in one
// piece on a LAN and the rest of a handshake is a round trip and the
// server's own work (a few hundred ms on a busy GX): 2 s leaves room for a
// lost segment sent again, while a client that sends its hello a byte at a
// time holds a place no longer than that.
inline constexpr std::chrono::seconds kHandshakeYieldAge{2};
// Accepted connections that wait for a handshake place (each holds no more
// than its socket).
inline constexpr std::size_t kMaxWaitingHandshakes = 64;
// Established connections: an idle TLS connection held about 130 KiB in the
// release build, so the overall bound keeps them near 17 MiB and well inside
// a 1024-descriptor limit; one address may hold a quarter, room for a few
// browsers with their event streams behind one address.
inline constexpr std::size_t kMaxOpenConnections = 128;
inline constexpr std::size_t kMaxOpenConnectionsPerAddress = 32;
// How long a new connection has to send its first request before it counts
// as idle (a client sends it right after its handshake; a slow link takes a
// round trip or two).
inline constexpr std::chrono::seconds kFirstRequestGrace{2};
// Requests without sign-in in progress at once: a browser loads the sign-in
// page's files on about six connections; the host carries every Control
// Panel user.
inline constexpr std::size_t kMaxOpenRequestsPerAddress = 8;
inline constexpr std::size_t kMaxOpenRequestsOfHost = 16;
// Event streams: of one address (the host included), and of all, a quarter
// of the table short of it.
inline constexpr std::size_t kMaxStreamsPerAddress = 32;
inline constexpr std::size_t kMaxStreams = 96;

struct ConnectionCaps {
  std::size_t pending_per_address = kMaxPendingHandshakesPerAddress;
  std::size_t handshake_burst = kHandshakeBurst;
  double handshakes_per_second = kHandshakesPerSecond;
  std::size_t waiting_handshakes = kMaxWaitingHandshakes;
  ports::Duration handshake_age = kHandshakeYieldAge;
  std::size_t open = kMaxOpenConnections;
  std::size_t open_per_address = kMaxOpenConnectionsPerAddress;
  ports::Duration first_request_grace = kFirstRequestGrace;
  std::size_t open_requests_per_address = kMaxOpenRequestsPerAddress;
  std::size_t open_requests_of_host = kMaxOpenRequestsOfHost;
  std::size_t streams_per_address = kMaxStreamsPerAddress;
  std::size_t streams = kMaxStreams;
};

// Thread-safe; shared by the accept loop and every connection.
class ConnectionLimits {
 public:
  explicit ConnectionLimits(ConnectionCaps caps = {});
  ~ConnectionLimits();
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  struct State;

  // A handshake's place, for as long as it runs: at first waiting for a
  // place among the handshakes, then in one.
  class Handshake {
   public:
    Handshake(std::shared_ptr<State> st, std::uint64_t id, boost::asio::ip::address peer)
        : st_(std::move(st)), id_(id), peer_(std::move(peer)) {}
    ~Handshake();
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;
    // Has a place from `now`: from now on it may be closed to give its
    // place up.
    void placed(ports::MonoTime now);
    // The client sent bytes at `now`.
    void progress(ports::MonoTime now);

   private:
    std::shared_ptr<State> st_;
    std::uint64_t id_;
    boost::asio::ip::address peer_;
  };

  // Why a new connection may not start its handshake.
  enum class Refusal { TooManyPending, TooManyNew, TooManyWaiting };
  // Why a handshake is closed for a new connection: it had a place and
  // waited longest for its next byte, or it waited for a place.
  enum class GivenUp { Stalled, Waiting };

  // Takes a new connection of `peer` into the handshake count at `now`,
  // within its address's bounds (in progress, and new ones per second),
  // waiting for a place; `close` ends it should its place, or its wait, be
  // given up. When as many connections wait as may, the address with the
  // most of them gives its newest up (of several with as many, the one
  // that has begun the most handshakes lately; its `close` is called,
  // here), unless `peer` has as many waiting itself. A refusal when it may
  // not: the connection is to be closed.
  struct Begun {
    std::unique_ptr<Handshake> handshake;
    std::optional<Refusal> refusal;
  };
  Begun begin_handshake(const boost::asio::ip::address& peer, ports::MonoTime now,
                        std::function<void(GivenUp)> close);

  // Closes the handshake with a place that has waited longest for its next
  // byte, when it has waited at least `after` at `now`, else the one that
  // has held its place longest, when it has held it for the handshake age
  // bound: its `close` is called once, here.
  // Otherwise none is closed, and the result is how long until one will be
  // due (none: no handshake has a place).
  struct Yield {
    bool closed = false;
    std::optional<ports::Duration> wait;
  };
  Yield close_longest_waiting_handshake(ports::MonoTime now, ports::Duration after);

  // An established connection's place in the table, for as long as it
  // lives. A connection without a request in progress waits for its next
  // one; a new one has the first request grace to send its first before it
  // counts as idle.
  class Slot {
   public:
    Slot(std::shared_ptr<State> st, std::uint64_t id) : st_(std::move(st)), id_(id) {}
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // One request's place among its connection's, from its head until its
    // answer is out (or refused): until it is known to be a signed-in
    // client's, its connection may be closed for a new one. An HTTP/1.1
    // connection has one at a time, an HTTP/2 connection one per stream;
    // the bounds count requests either way.
    class Request {
     public:
      Request() = default;
      Request(Request&& o) noexcept;
      Request& operator=(Request&& o) noexcept;
      Request(const Request&) = delete;
      Request& operator=(const Request&) = delete;
      ~Request() { end(); }

      // The request was let through without sign-in; false when its address
      // has as many such requests in progress as it may (the request is to
      // be refused, and stays as it was).
      bool without_sign_in();
      // The request is a signed-in client's: its connection is never closed
      // for another.
      void signed_in();
      // The answer is an event stream; false when its address, or all, have
      // as many as they may (the stream is to be refused, and the request
      // stays as it was).
      bool stream();
      // The request is over (as when the value goes).
      void end();

      enum class Kind : std::uint8_t { Unproven, WithoutSignIn, SignedIn, Stream };

     private:
      friend class Slot;
      Request(State* st, std::uint64_t connection) : st_(st), id_(connection) {}
      State* st_ = nullptr;  // the Slot outlives its requests
      std::uint64_t id_ = 0;
      Kind kind_ = Kind::Unproven;
    };
    // A request's head has come.
    Request request();

   private:
    std::shared_ptr<State> st_;
    std::uint64_t id_;
  };

  // Takes an established connection of `peer` at `now`, making room where
  // needed by closing, of the same address (when the address is at its
  // bound): its longest-idle connection (a new one only once its first
  // request grace is over), else its oldest request without sign-in, else
  // its oldest new connection; of all (when the table is full): the
  // longest-idle connection, else of the addresses that hold more places
  // than `peer` would, the oldest request without sign-in of the one that
  // holds the most, else the longest-running signed-in request of the one
  // that holds the most, else their oldest new connection; else, when the
  // addresses holding the most hold as many as `peer` would, the oldest
  // request without sign-in of those. That connection's `close` is called once, on this thread,
  // after it has left the table. None when no connection can make room:
  // the new one is to be closed.
  std::unique_ptr<Slot> open(const boost::asio::ip::address& peer, ports::MonoTime now,
                             std::function<void()> close);

  // Closes a connection as `open` would to make room in a full table for an
  // address that holds no place, but never a signed-in request, and else
  // the oldest new connection (to free a descriptor when none is left);
  // false when none can go.
  bool close_longest_idle(ports::MonoTime now);

  // Asks every established connection to close (its `close`), as the
  // listener stops; each stays in the table until its slot goes.
  void close_all();

  std::size_t open_count() const;
  std::size_t pending_count(const boost::asio::ip::address& peer) const;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace corvane::web::tls
