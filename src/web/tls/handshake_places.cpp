#include "web/tls/handshake_places.hpp"

#include <algorithm>
#include <utility>

#include "runtime/timeout.hpp"

namespace corvane::web::tls {

namespace {

void close_socket(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

// A free place, or that of the handshake that has waited longest for its
// next byte once it has waited `after`, or of one that has held its place
// too long (the connections that wait for a place wait on until then).
// None when the places are closed. A closed handshake gives its place back
// as its task ends; should it not come back within `after` (or no handshake
// with a place be left to close, their places held by closed ones still
// ending), the next is closed.
boost::asio::awaitable<std::optional<runtime::SemaphorePermit>> place(const HandshakePlaces& p,
                                                                       ports::Duration after) {
  for (;;) {
    if (auto free = p.places->try_acquire()) co_return free;
    const auto yield = p.limits->close_longest_waiting_handshake(p.clock->now_monotonic(), after);
    const auto wait = yield.closed ? after : yield.wait.value_or(after);
    auto later = co_await runtime::race(p.timer->sleep(wait), p.places->acquire());
    if (later) co_return std::move(*later);
  }
}

}  // namespace

void WaitingConnections::push(Entry e) {
  {
    std::lock_guard lock(mutex_);
    drop_given_up();
    entries_.push_back(std::move(e));
  }
  arrived_.notify_one();
}

bool WaitingConnections::empty() {
  std::lock_guard lock(mutex_);
  drop_given_up();
  return entries_.empty();
}

boost::asio::awaitable<void> WaitingConnections::someone_waits() {
  for (;;) {
    if (!empty()) co_return;
    co_await arrived_.notified();
  }
}

std::optional<WaitingConnections::Entry> WaitingConnections::pop() {
  std::lock_guard lock(mutex_);
  while (!entries_.empty()) {
    auto e = std::move(entries_.front());
    entries_.pop_front();
    if (!e.closer->requested()) return e;
    close_socket(e.socket);
  }
  return std::nullopt;
}

void WaitingConnections::drop_given_up() {
  std::erase_if(entries_, [](Entry& e) {
    if (!e.closer->requested()) return false;
    close_socket(e.socket);
    return true;
  });
}

boost::asio::awaitable<void> hand_out_places(HandshakePlaces p, ports::Duration yield_after) {
  for (;;) {
    co_await p.waiting->someone_waits();
    auto permit = co_await place(p, yield_after);
    if (!permit) co_return;
    // The oldest still waiting; none when every wait was given up meanwhile
    // (the place is free again then).
    if (auto next = p.waiting->pop()) p.start(std::move(*next), std::move(*permit));
  }
}

}  // namespace corvane::web::tls
