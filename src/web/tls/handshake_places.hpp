// The places of the handshakes in progress, and the accepted connections
// that wait for one, oldest first: the accept loop starts a connection's
// handshake when a place is free and nobody waits, else adds it to the
// waiting ones without ever waiting itself, and one task hands the places
// out to them in turn. How many may wait, and which gives its wait up when
// there are too many, is the connection limits' to say (a connection whose
// wait was given up has its closer requested); here their sockets are kept,
// and closed once given up.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ports/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/semaphore.hpp"
#include "web/tls/connection_limits.hpp"
#include "web/tls/handshake.hpp"

namespace corvane::web::tls {

class WaitingConnections {
 public:
  struct Entry {
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint peer;
    std::shared_ptr<Closer> closer;
    std::unique_ptr<ConnectionLimits::Handshake> handshake;
  };

  WaitingConnections() = default;
  WaitingConnections(const WaitingConnections&) = delete;
  WaitingConnections& operator=(const WaitingConnections&) = delete;

  // From any thread; closes those whose wait was given up meanwhile.
  void push(Entry e);
  // Whether no connection waits (one waits on until it has its place);
  // closes those whose wait was given up.
  bool empty();
  // Once some connection waits (its wait may yet be given up).
  boost::asio::awaitable<void> someone_waits();
  // Takes the oldest connection still waiting out, if any.
  std::optional<Entry> pop();

 private:
  // Closes the connections whose wait was given up. Under mutex_.
  void drop_given_up();

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  runtime::Notify arrived_;
};

// What hands the places out needs.
struct HandshakePlaces {
  std::shared_ptr<runtime::Semaphore> places;
  std::shared_ptr<WaitingConnections> waiting;
  std::shared_ptr<ConnectionLimits> limits;
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;
  // Starts the handshake of a connection that has its place.
  std::function<void(WaitingConnections::Entry, runtime::SemaphorePermit)> start;
};

// Hands the places out to the waiting connections in the order they came,
// until the places are closed: a free place, or that of the handshake that
// has waited longest for its next byte, once that has waited `yield_after`,
// or of one that has held its place for the limits' age bound.
// A connection stays among the waiting ones until it has its place, so the
// accept loop never takes a place that comes free for it. No wait for a
// place lasts longer than `yield_after` without another look at who holds
// the places.
boost::asio::awaitable<void> hand_out_places(HandshakePlaces p, ports::Duration yield_after);

}  // namespace corvane::web::tls
