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
// next byte once it has waited `after` (the connections that wait for a
// place wait on until then). None when the places are closed.
boost::asio::awaitable<std::optional<runtime::SemaphorePermit>> place(const HandshakePlaces& p,
                                                                       ports::Duration after) {
  for (;;) {
    if (auto free = p.places->try_acquire()) co_return free;
    const auto yield = p.limits->close_longest_waiting_handshake(p.clock->now_monotonic(), after);
    // The closed one gives its place back as it ends.
    if (yield.closed || !yield.wait) co_return co_await p.places->acquire();
    auto later = co_await runtime::race(p.timer->sleep(*yield.wait), p.places->acquire());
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

bool WaitingConnections::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

boost::asio::awaitable<WaitingConnections::Entry> WaitingConnections::next() {
  for (;;) {
    if (auto e = pop()) co_return std::move(*e);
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
    auto next = co_await p.waiting->next();
    auto permit = co_await place(p, yield_after);
    if (!permit) co_return;
    if (next.closer->requested()) {
      close_socket(next.socket);  // its wait was given up meanwhile
      continue;
    }
    p.start(std::move(next), std::move(*permit));
  }
}

}  // namespace corvane::web::tls
