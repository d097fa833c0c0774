// The connection layer of the EVCS Modbus TCP server: admission within fixed
// limits (closing an idle client to make room), Modbus TCP framing, one task
// per client, time limits on reading a request and writing a response.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "modbus/codec.hpp"
#include "modbus_server/register_map.hpp"
#include "ports/clock.hpp"
#include "runtime/notify.hpp"

namespace corvane::modbus_server {

// The most of a request PDU a connection keeps: one byte more than the
// protocol's largest. A longer one decodes as its first kKeptPduBytes do (a
// standard request that long is refused, any other function code is
// answered as not served), so the rest is read and dropped: a frame's 16-bit
// length makes the server hold no more.
inline constexpr std::size_t kKeptPduBytes = modbus::kMaxPduSize + 1;

struct ConnectionLimits {
  std::size_t per_address_limit = 8;  // connections from one non-loopback address
  std::size_t remote_limit = 64;      // non-loopback connections in all
  std::size_t loopback_limit = 32;    // loopback connections in all
  ports::Duration io_timeout = std::chrono::seconds(120);
  ports::Duration eviction_idle_minimum = std::chrono::seconds(10);
  // An address one of whose connections is still served this long after its
  // admission has standing, for standing_kept after its last such answer
  // (and for as long as a connection it opens meanwhile is served).
  ports::Duration standing_after = std::chrono::seconds(60);
  ports::Duration standing_kept = std::chrono::seconds(60);
};

// A one-shot close request for one connection. A signal sent while the
// connection is not waiting is kept and takes effect at its next wait.
class CloseSignal {
 public:
  void fire() {
    fired_.store(true);
    notify_.notify_one();
  }
  bool fired() const { return fired_.load(); }
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> fired_{false};
  runtime::Notify notify_;
};

// The peer address as the limits see it: IPv4-mapped IPv6 addresses count
// as IPv4; loopback is 127.0.0.0/8 and ::1.
struct PeerAddress {
  boost::asio::ip::address address;
  bool loopback = false;
};
PeerAddress peer_address(const boost::asio::ip::address& address);

// The shared list of open connections with its limits. Its lock is held only
// while scanning or changing the list.
class ConnectionTracker {
 public:
  // `gx_addresses`: the addresses that this installation names as its GX.
  // They have standing from the start, also in a tracker made anew (after a
  // restart, or for changed settings), which has seen no client read.
  ConnectionTracker(std::shared_ptr<const ports::Clock> clock, std::shared_ptr<ports::Timer> timer,
                    ConnectionLimits limits = {}, std::vector<boost::asio::ip::address> gx_addresses = {});

  struct Admission {
    std::uint64_t id = 0;
    std::shared_ptr<CloseSignal> signal;
  };
  // Admits a peer, making room by closing the longest-idle connection of its
  // group when a limit is reached (one idle for eviction_idle_minimum at
  // least); none when no room can be made. A class full of connections that
  // keep busy still takes
  // - a newcomer whose address holds fewer than another address of the
  //   class less one: that address's connection admitted last makes room (a
  //   client's short extra connection, not the one it polls on);
  // - a newcomer whose address has standing and holds none of the class:
  //   the connection admitted last of an address without standing makes
  //   room (a GX that read steadily and lost its connection comes back);
  //   for an address of the GX that this installation names, when every
  //   address has standing, the connection admitted last of another
  //   address does.
  // A client that behaves keeps its place beside others that hold more than
  // their share or have come lately, however busy they keep.
  std::optional<Admission> admit(const boost::asio::ip::address& peer);
  // Renews the activity time of a listed connection.
  void touch(std::uint64_t id);
  std::size_t size() const;

  const ConnectionLimits& limits() const { return limits_; }
  const std::shared_ptr<const ports::Clock>& clock() const { return clock_; }
  const std::shared_ptr<ports::Timer>& timer() const { return timer_; }

 private:
  friend void release_connection_slot(ConnectionTracker& tracker, std::uint64_t id);
  struct Tracked {
    ports::MonoTime last_activity;
    std::shared_ptr<CloseSignal> signal;
    std::uint64_t id;
    boost::asio::ip::address address;
    bool loopback;
    ports::MonoTime admitted_at;
    bool standing;  // its address had standing when it was admitted
  };
  // An address with standing that holds no connection now, and the time of
  // its last answer that gave it standing.
  struct Remembered {
    boost::asio::ip::address address;
    ports::MonoTime last_read;
  };
  // Whether this connection gives its address standing (until
  // standing_kept after its last answer).
  bool gives_standing(const Tracked& e) const;
  bool has_standing(const boost::asio::ip::address& address, ports::MonoTime now) const;
  bool named_gx(const boost::asio::ip::address& address) const;
  // Takes entry `i` out of the list, remembering the standing it gave; the
  // last entry takes its place unless `keep_order`.
  Tracked take(std::size_t i, bool keep_order);
  // Closes the longest-idle entry among those `in_group` selects; false when
  // none has been idle for eviction_idle_minimum.
  template <class Pred>
  bool make_room(ports::MonoTime now, Pred in_group);
  // Closes the entry admitted last among those `in_group` selects; false
  // when there is none.
  template <class Pred>
  bool close_newest(Pred in_group);
  // Closes, in the class of `peer`, the connection admitted last of the
  // address with the most connections, when that address holds two or more
  // and more than one beyond the newcomer's address.
  bool make_room_from_largest(const PeerAddress& peer);
  // For a newcomer whose address has standing and holds no connection of
  // its class: closes the connection of the class admitted last among those
  // whose address has none; for a GX address this installation names, when
  // there is none, among those of other addresses.
  bool make_room_for_returning(const PeerAddress& peer, ports::MonoTime now);

  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<ports::Timer> timer_;
  ConnectionLimits limits_;
  std::vector<boost::asio::ip::address> gx_addresses_;
  mutable std::mutex mu_;
  std::vector<Tracked> list_;
  std::vector<Remembered> remembered_;
  std::uint64_t next_id_ = 0;
};

// Removes the entry with this id (if still listed), keeping the order of the
// others.
void release_connection_slot(ConnectionTracker& tracker, std::uint64_t id);

// Why a connection ended: "closed to make room", "idle", "closed by the
// client", "invalid frame", "invalid request", "answer too large", "client
// stopped reading".
enum class CloseReason : std::uint8_t {
  MakeRoom,
  Idle,
  ClosedByClient,
  InvalidFrame,
  InvalidRequest,
  AnswerTooLarge,
  StoppedReading,
  Stopped,  // the server ended; not logged
};
std::string_view to_string(CloseReason reason);

// Serves one connection until it ends. An exception from handling a request
// ends the connection (closing it and freeing its slot) and escapes.
boost::asio::awaitable<CloseReason> serve_modbus_connection(boost::asio::ip::tcp::socket socket,
                                                            EvcsServiceContext ctx,
                                                            std::shared_ptr<ConnectionTracker> tracker,
                                                            std::shared_ptr<CloseSignal> signal, std::uint64_t id);

// Accepts clients on `listener` until the task is cancelled; returns only
// with the error of an unreadable local address. Each client is served by a
// task on one of `serve_on` in turn, its socket polled there too: executors
// of contexts that one thread runs each (ReactorThread). Without any, the
// tasks run on strands of the listener's own executor.
boost::asio::awaitable<AppError> accept_modbus_connections(
    boost::asio::ip::tcp::acceptor& listener, std::uint8_t unit_id,
    std::shared_ptr<ConnectionTracker> tracker, EvcsServiceContext ctx,
    std::vector<boost::asio::any_io_executor> serve_on = {});

}  // namespace corvane::modbus_server
