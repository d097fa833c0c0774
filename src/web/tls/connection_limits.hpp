// What clients may hold open at the HTTPS port, counted per source address
// and overall: handshakes in progress per address, and established
// connections per address and in all. When an established connection needs
// room, the one that has waited longest for its next request is closed; a
// connection in the middle of a request is never taken. The host's own
// addresses (127.0.0.1, ::1) count only towards the overall bounds: every
// Control Panel user reaches the web server from there through the
// management proxy, which bounds its own clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/address.hpp>

namespace corvane::web::tls {

// Handshakes one address may have in progress at once (a browser opens about
// six connections to a server).
inline constexpr std::size_t kMaxPendingHandshakesPerAddress = 8;
// Established connections: an idle TLS connection held about 130 KiB in the
// release build, so the overall bound keeps them near 17 MiB and well inside
// a 1024-descriptor limit; one address may hold a quarter, room for a few
// browsers with their event streams behind one address.
inline constexpr std::size_t kMaxOpenConnections = 128;
inline constexpr std::size_t kMaxOpenConnectionsPerAddress = 32;

struct ConnectionCaps {
  std::size_t pending_per_address = kMaxPendingHandshakesPerAddress;
  std::size_t open = kMaxOpenConnections;
  std::size_t open_per_address = kMaxOpenConnectionsPerAddress;
};

// Thread-safe; shared by the accept loop and every connection.
class ConnectionLimits {
 public:
  explicit ConnectionLimits(ConnectionCaps caps = {});
  ~ConnectionLimits();
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // Whether `peer` may start one more handshake; when it may, the handshake
  // counts until `end_handshake` with the same address.
  bool begin_handshake(const boost::asio::ip::address& peer);
  void end_handshake(const boost::asio::ip::address& peer);

  struct State;
  // An established connection's place in the table, for as long as it
  // lives. A new one waits for its first request.
  class Slot {
   public:
    Slot(std::shared_ptr<State> st, std::uint64_t id) : st_(std::move(st)), id_(id) {}
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Waiting for the next request: the connection may be closed for a new
    // one.
    void idle();
    // A request is being read, handled or answered.
    void busy();

   private:
    std::shared_ptr<State> st_;
    std::uint64_t id_;
  };

  // Takes an established connection of `peer`, making room where needed by
  // closing the longest-idle connection of the same address (when the
  // address is at its bound) or of all (when the table is full): that
  // connection's `close` is called once, on this thread, after it has left
  // the table. None when no connection can make room: the new one is to be
  // closed.
  std::unique_ptr<Slot> open(const boost::asio::ip::address& peer, std::function<void()> close);

  // Closes the connection that has waited longest for its next request, of
  // any address (to free a descriptor when none is left); false when every
  // connection is busy.
  bool close_longest_idle();

  std::size_t open_count() const;
  std::size_t pending_count(const boost::asio::ip::address& peer) const;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace corvane::web::tls
