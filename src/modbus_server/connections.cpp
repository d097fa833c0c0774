#include "modbus_server/connections.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/recurring_failure.hpp"
#include "logging/structured.hpp"
#include "modbus/codec.hpp"
#include "modbus/connection.hpp"
#include "runtime/listen.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace corvane::modbus_server {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstRetry = 50ms;
constexpr auto kMaxRetry = 1000ms;

std::string socket_address(const tcp::endpoint& ep) {
  return modbus::join_host_port(ep.address().to_string(), ep.port());
}

ports::Duration idle_time(ports::MonoTime now, ports::MonoTime last) {
  return now > last ? now - last : ports::Duration::zero();
}

// The per-connection state shared by the request loop and its guard, both
// run by the connection's task (on its reactor thread, or its strand).
struct Conn {
  tcp::socket socket;
  EvcsServiceContext ctx;
  std::shared_ptr<ConnectionTracker> tracker;
  std::shared_ptr<CloseSignal> signal;
  std::uint64_t id;
  ports::MonoTime deadline;
  bool timed_out = false;
  // Bytes read from the socket and not yet taken.
  std::array<std::uint8_t, 1024> buf{};
  std::size_t begin = 0;
  std::size_t end = 0;
  // A PDU that had not arrived whole with its header.
  std::vector<std::uint8_t> pdu;
  // The last answer with what it was read from, and its frame: their storage
  // serves the next one.
  EvcsConnectionState state;
  std::vector<std::uint8_t> frame;

  std::size_t buffered() const { return end - begin; }
};

// Closes the socket's pending operation when the deadline passes or the
// close signal arrives; the request loop then finds out why. Never ends on
// its own: the request loop's end cancels it.
asio::awaitable<void> guard(Conn& c) {
  const auto& clock = c.tracker->clock();
  const auto& timer = c.tracker->timer();
  for (;;) {
    const auto now = clock->now_monotonic();
    if (c.signal->fired() || now >= c.deadline) {
      if (!c.signal->fired()) c.timed_out = true;
      boost::system::error_code ignored;
      c.socket.cancel(ignored);
      // Wait a whole time limit before acting again: the loop ends at its
      // next wait at the latest.
      c.deadline = now + c.tracker->limits().io_timeout;
    }
    auto sleep = timer->sleep(c.deadline - now);
    if (c.signal->fired()) {
      co_await std::move(sleep);
    } else {
      (void)co_await runtime::race(std::move(sleep), c.signal->wait());
    }
  }
}

enum class Fill : std::uint8_t { Ok, Eof, Error };

// Makes at least `n` bytes available in the buffer (n <= its size).
asio::awaitable<Fill> fill(Conn& c, std::size_t n) {
  if (c.end - c.begin >= n) co_return Fill::Ok;
  if (c.begin > 0) {
    std::copy(c.buf.begin() + c.begin, c.buf.begin() + c.end, c.buf.begin());
    c.end -= c.begin;
    c.begin = 0;
  }
  while (c.end < n) {
    boost::system::error_code ec;
    const std::size_t got =
        co_await c.socket.async_read_some(asio::buffer(c.buf.data() + c.end, c.buf.size() - c.end),
                                          asio::redirect_error(asio::use_awaitable, ec));
    c.end += got;
    if (ec == asio::error::eof && got == 0) co_return Fill::Eof;
    if (ec) co_return Fill::Error;
    if (got == 0) co_return Fill::Eof;
  }
  co_return Fill::Ok;
}

// Takes a PDU of `n` bytes (any size) into `out`, its first kKeptPduBytes.
asio::awaitable<Fill> take_pdu(Conn& c, std::size_t n, std::vector<std::uint8_t>& out) {
  out.clear();
  std::size_t taken = 0;
  while (taken < n) {
    if (c.end == c.begin) {
      const Fill f = co_await fill(c, 1);
      if (f != Fill::Ok) co_return f;
    }
    const std::size_t k = std::min(n - taken, c.end - c.begin);
    const std::size_t kept = std::min(k, kKeptPduBytes - std::min(kKeptPduBytes, out.size()));
    out.insert(out.end(), c.buf.begin() + c.begin, c.buf.begin() + c.begin + kept);
    c.begin += k;
    taken += k;
  }
  co_return Fill::Ok;
}

// The reason for a failed wait: the close signal, the deadline, or `other`.
CloseReason failed_wait(const Conn& c, CloseReason deadline_reason, CloseReason other) {
  if (c.signal->fired()) return CloseReason::MakeRoom;
  if (c.timed_out) return deadline_reason;
  return other;
}

// Writes what the socket takes at once (it is non-blocking): most answers
// fit its send buffer, and only what is left waits.
std::size_t write_now(Conn& c, boost::system::error_code& ec) {
  const std::size_t sent = c.socket.write_some(asio::buffer(c.frame), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    return 0;
  }
  return sent;
}

// Requests are answered one after the other, each on the thread that read
// it. A request that arrived whole (as a client sends it) is decoded where it
// lies in the buffer, and its answer built in the storage of the one before:
// no allocation, no further wait.
asio::awaitable<CloseReason> request_loop(Conn& c) {
  const auto& clock = c.tracker->clock();
  const auto io_timeout = c.tracker->limits().io_timeout;
  for (;;) {
    // 1-2. Wait for a whole request frame.
    if (c.signal->fired()) co_return CloseReason::MakeRoom;
    c.deadline = clock->now_monotonic() + io_timeout;
    c.timed_out = false;
    if (c.buffered() == 0) {
      const Fill f = co_await fill(c, 1);
      if (f == Fill::Eof) co_return failed_wait(c, CloseReason::Idle, CloseReason::ClosedByClient);
      if (f == Fill::Error) co_return failed_wait(c, CloseReason::Idle, CloseReason::InvalidFrame);
    }
    if (c.buffered() < modbus::kHeaderSize) {
      const Fill f = co_await fill(c, modbus::kHeaderSize);
      if (f != Fill::Ok) co_return failed_wait(c, CloseReason::Idle, CloseReason::InvalidFrame);
    }
    std::span<const std::uint8_t, modbus::kHeaderSize> head(c.buf.data() + c.begin, modbus::kHeaderSize);
    auto header = modbus::decode_header(head);
    if (!header) co_return CloseReason::InvalidFrame;
    c.begin += modbus::kHeaderSize;
    const std::size_t pdu_size = header->length - 1u;
    std::span<const std::uint8_t> pdu;
    if (c.buffered() >= pdu_size) {
      pdu = std::span<const std::uint8_t>(c.buf.data() + c.begin, std::min(pdu_size, kKeptPduBytes));
      c.begin += pdu_size;
    } else {
      const Fill f = co_await take_pdu(c, pdu_size, c.pdu);
      if (f != Fill::Ok) co_return failed_wait(c, CloseReason::Idle, CloseReason::InvalidFrame);
      pdu = c.pdu;
    }

    // 3-4. Decode, answer, encode.
    auto request = modbus::decode_request(pdu);
    if (c.begin == c.end) c.begin = c.end = 0;  // the PDU's bytes are taken
    if (!request) co_return CloseReason::InvalidRequest;
    handle_modbus_request(c.ctx, *request, c.state);
    if (!modbus::encode_response_frame(c.frame, header->transaction_id, header->unit_id, c.state.answer)) {
      co_return CloseReason::AnswerTooLarge;
    }

    // 5. Write it whole.
    if (c.signal->fired()) co_return CloseReason::MakeRoom;
    c.deadline = clock->now_monotonic() + io_timeout;
    c.timed_out = false;
    boost::system::error_code ec;
    const std::size_t sent = write_now(c, ec);
    if (!ec && sent < c.frame.size()) {
      co_await asio::async_write(c.socket, asio::buffer(c.frame.data() + sent, c.frame.size() - sent),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return failed_wait(c, CloseReason::StoppedReading, CloseReason::StoppedReading);

    // 6.
    c.tracker->touch(c.id);
  }
}

}  // namespace

asio::awaitable<void> CloseSignal::wait() {
  if (fired()) co_return;
  co_await notify_.notified();
}

PeerAddress peer_address(const asio::ip::address& address) {
  PeerAddress out{address, false};
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    out.address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (out.address.is_v4()) {
    out.loopback = (out.address.to_v4().to_uint() >> 24) == 127;
  } else {
    out.loopback = out.address.to_v6().is_loopback();
  }
  return out;
}

std::string_view to_string(CloseReason reason) {
  switch (reason) {
    case CloseReason::MakeRoom:
      return "closed to make room";
    case CloseReason::Idle:
      return "idle";
    case CloseReason::ClosedByClient:
      return "closed by the client";
    case CloseReason::InvalidFrame:
      return "invalid frame";
    case CloseReason::InvalidRequest:
      return "invalid request";
    case CloseReason::AnswerTooLarge:
      return "answer too large";
    case CloseReason::StoppedReading:
      return "client stopped reading";
    case CloseReason::Stopped:
      return "server stopped";
  }
  return "closed";
}

// ------------------------------------------------------------ tracker

ConnectionTracker::ConnectionTracker(std::shared_ptr<const ports::Clock> clock,
                                     std::shared_ptr<ports::Timer> timer, ConnectionLimits limits,
                                     std::vector<asio::ip::address> gx_addresses)
    : clock_(std::move(clock)), timer_(std::move(timer)), limits_(limits) {
  for (const auto& a : gx_addresses) gx_addresses_.push_back(peer_address(a).address);
}

bool ConnectionTracker::named_gx(const asio::ip::address& address) const {
  return std::find(gx_addresses_.begin(), gx_addresses_.end(), address) != gx_addresses_.end();
}

bool ConnectionTracker::gives_standing(const Tracked& e) const {
  return e.standing || e.last_activity - e.admitted_at >= limits_.standing_after;
}

bool ConnectionTracker::has_standing(const asio::ip::address& address, ports::MonoTime now) const {
  if (named_gx(address)) return true;
  const auto recent = [&](ports::MonoTime last) { return idle_time(now, last) < limits_.standing_kept; };
  return std::any_of(list_.begin(), list_.end(),
                     [&](const Tracked& e) {
                       return e.address == address && gives_standing(e) && recent(e.last_activity);
                     }) ||
         std::any_of(remembered_.begin(), remembered_.end(),
                     [&](const Remembered& r) { return r.address == address && recent(r.last_read); });
}

ConnectionTracker::Tracked ConnectionTracker::take(std::size_t i, bool keep_order) {
  Tracked e = std::move(list_[i]);
  if (keep_order) {
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
  } else {
    if (i + 1 != list_.size()) list_[i] = std::move(list_.back());
    list_.pop_back();
  }
  if (gives_standing(e)) {
    auto r = std::find_if(remembered_.begin(), remembered_.end(),
                          [&](const Remembered& m) { return m.address == e.address; });
    if (r != remembered_.end()) {
      r->last_read = std::max(r->last_read, e.last_activity);
    } else {
      // Kept to twice the places: an address gains standing only by a
      // minute in one of them, and loses it a minute after.
      if (remembered_.size() >= 2 * (limits_.remote_limit + limits_.loopback_limit)) {
        remembered_.erase(
            std::min_element(remembered_.begin(), remembered_.end(),
                             [](const auto& a, const auto& b) { return a.last_read < b.last_read; }));
      }
      remembered_.push_back(Remembered{e.address, e.last_activity});
    }
  }
  return e;
}

template <class Pred>
bool ConnectionTracker::make_room(ports::MonoTime now, Pred in_group) {
  std::optional<std::size_t> victim;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    const auto& e = list_[i];
    if (!in_group(e) || idle_time(now, e.last_activity) < limits_.eviction_idle_minimum) continue;
    if (!victim || e.last_activity < list_[*victim].last_activity) victim = i;
  }
  if (!victim) return false;
  take(*victim, false).signal->fire();
  return true;
}

template <class Pred>
bool ConnectionTracker::close_newest(Pred in_group) {
  std::optional<std::size_t> victim;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (in_group(list_[i]) && (!victim || list_[i].id > list_[*victim].id)) victim = i;
  }
  if (!victim) return false;
  take(*victim, false).signal->fire();
  return true;
}

bool ConnectionTracker::make_room_from_largest(const PeerAddress& peer) {
  // The address with the most connections of the class (the first listed
  // of equals), and how many the newcomer's address has.
  std::optional<asio::ip::address> largest;
  std::size_t most = 0;
  std::size_t own = 0;
  for (const auto& e : list_) {
    if (e.loopback != peer.loopback) continue;
    if (e.address == peer.address) ++own;
    if (largest && e.address == *largest) continue;
    const auto n = static_cast<std::size_t>(std::count_if(list_.begin(), list_.end(), [&](const Tracked& o) {
      return o.loopback == peer.loopback && o.address == e.address;
    }));
    if (n > most) {
      most = n;
      largest = e.address;
    }
  }
  if (!largest || most <= own + 1) return false;
  // Its connection admitted last: a client's short extra connection gives
  // way, not the one it polls on.
  return close_newest([&](const Tracked& e) { return e.loopback == peer.loopback && e.address == *largest; });
}

bool ConnectionTracker::make_room_for_returning(const PeerAddress& peer, ports::MonoTime now) {
  const bool holds_one = std::any_of(list_.begin(), list_.end(), [&](const Tracked& e) {
    return e.loopback == peer.loopback && e.address == peer.address;
  });
  if (holds_one || !has_standing(peer.address, now)) return false;
  if (close_newest(
          [&](const Tracked& e) { return e.loopback == peer.loopback && !has_standing(e.address, now); })) {
    return true;
  }
  // Busy clients earn standing by holding their places for a minute; the
  // GX that the settings name comes before them.
  return named_gx(peer.address) &&
         close_newest([&](const Tracked& e) { return e.loopback == peer.loopback && !named_gx(e.address); });
}

std::optional<ConnectionTracker::Admission> ConnectionTracker::admit(const asio::ip::address& peer) {
  const PeerAddress p = peer_address(peer);
  const auto now = clock_->now_monotonic();
  std::lock_guard lk(mu_);
  std::erase_if(remembered_,
                [&](const Remembered& r) { return idle_time(now, r.last_read) >= limits_.standing_kept; });
  if (!p.loopback) {
    const auto same = static_cast<std::size_t>(
        std::count_if(list_.begin(), list_.end(), [&](const Tracked& e) { return e.address == p.address; }));
    if (same >= limits_.per_address_limit &&
        !make_room(now, [&](const Tracked& e) { return e.address == p.address; })) {
      return std::nullopt;
    }
  }
  const std::size_t limit = p.loopback ? limits_.loopback_limit : limits_.remote_limit;
  const auto in_class = static_cast<std::size_t>(
      std::count_if(list_.begin(), list_.end(), [&](const Tracked& e) { return e.loopback == p.loopback; }));
  const bool standing = has_standing(p.address, now);
  if (in_class >= limit && !make_room(now, [&](const Tracked& e) { return e.loopback == p.loopback; }) &&
      !make_room_from_largest(p) && !make_room_for_returning(p, now)) {
    return std::nullopt;
  }
  Admission a{next_id_++, std::make_shared<CloseSignal>()};
  list_.push_back(Tracked{now, a.signal, a.id, p.address, p.loopback, now, standing});
  return a;
}

void ConnectionTracker::touch(std::uint64_t id) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lk(mu_);
  for (auto& e : list_) {
    if (e.id == id) e.last_activity = now;
  }
}

std::size_t ConnectionTracker::size() const {
  std::lock_guard lk(mu_);
  return list_.size();
}

void release_connection_slot(ConnectionTracker& tracker, std::uint64_t id) {
  std::lock_guard lk(tracker.mu_);
  for (std::size_t i = 0; i < tracker.list_.size(); ++i) {
    if (tracker.list_[i].id == id) {
      tracker.take(i, true);
      return;
    }
  }
}

// ------------------------------------------------------------ one connection

asio::awaitable<CloseReason> serve_modbus_connection(tcp::socket socket, EvcsServiceContext ctx,
                                                     std::shared_ptr<ConnectionTracker> tracker,
                                                     std::shared_ptr<CloseSignal> signal, std::uint64_t id) {
  Conn c{
      std::move(socket), std::move(ctx), tracker, std::move(signal), id, tracker->clock()->now_monotonic()};
  boost::system::error_code nb;
  c.socket.non_blocking(true, nb);
  c.socket.set_option(tcp::no_delay(true), nb);
  struct Release {
    Conn& c;
    ~Release() {
      release_connection_slot(*c.tracker, c.id);
      boost::system::error_code ignored;
      c.socket.shutdown(tcp::socket::shutdown_both, ignored);
      c.socket.close(ignored);
    }
  } release{c};
  CloseReason reason = CloseReason::Stopped;
  {
    // The loop's end, an exception included, cancels the guard; the slot is
    // released when this frame unwinds.
    auto r = co_await runtime::race(guard(c), request_loop(c));
    if (r) reason = *r;
  }
  if (reason != CloseReason::Stopped) {
    log_debug(log_context(), fmt::format("Modbus connection ended: {}", to_string(reason)));
  }
  co_return reason;
}

// ------------------------------------------------------------ accept loop

asio::awaitable<AppError> accept_modbus_connections(tcp::acceptor& listener, std::uint8_t unit_id,
                                                    std::shared_ptr<ConnectionTracker> tracker,
                                                    EvcsServiceContext ctx,
                                                    std::vector<asio::any_io_executor> serve_on) {
  boost::system::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) co_return AppError::io(ec.message());
  log_info(log_context(),
           fmt::format("Modbus TCP server listening on {} (unit ID: {})", socket_address(local), unit_id));
  log_info(log_context(), "Exposing Victron EVCS register semantics for GX integration");

  const auto& clock = tracker->clock();
  // The connections' tasks and sockets live on `serve_on`, taken in turn:
  // the accepted socket is opened there, so its completions run where its
  // task runs.
  const bool own_threads = !serve_on.empty();
  if (!own_threads) serve_on.push_back(listener.get_executor());
  std::size_t next_executor = 0;
  std::vector<runtime::JoinHandle<CloseReason>> tasks;
  logging::RecurringFailure accept_failures;
  ports::Duration retry_delay = kFirstRetry;
  logging::RecurringFailure refused;  // connections refused, never reset

  for (;;) {
    std::erase_if(tasks, [](const auto& t) { return t.is_finished(); });

    const asio::any_io_executor& executor = serve_on[next_executor];
    auto accepted = co_await runtime::accept_cloexec(listener, executor);
    ec = accepted.ec;
    tcp::socket& socket = accepted.socket;
    if (ec) {
      if (!listener.is_open()) co_return AppError::io(ec.message());
      // The task is being cancelled: unwind.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      const auto note = accept_failures.failed(*clock);
      logging::log_with(note.level, log_context(),
                        fmt::format("Modbus server cannot accept connections, retrying ({} failures): {}",
                                    note.failures, ec.message()));
      co_await tracker->timer()->sleep(retry_delay);
      retry_delay = std::min<ports::Duration>(retry_delay * 2, kMaxRetry);
      continue;
    }
    retry_delay = kFirstRetry;
    if (const auto failures = accept_failures.succeeded()) {
      log_info(log_context(),
               fmt::format("Modbus server accepts connections again after {} failures", failures));
    }
    const tcp::endpoint peer = accepted.peer;

    auto admitted = tracker->admit(peer.address());
    if (!admitted) {
      boost::system::error_code ignored;
      socket.close(ignored);
      const auto note = refused.failed(*clock);
      logging::log_with(
          note.level, log_context(),
          fmt::format("Refusing Modbus connections: too many open connections ({} refused, last from {})",
                      note.failures, socket_address(peer)));
      continue;
    }
    log_debug(log_context(), fmt::format("Modbus connection from {}", socket_address(peer)));
    next_executor = (next_executor + 1) % serve_on.size();
    auto task =
        serve_modbus_connection(std::move(socket), ctx, tracker, std::move(admitted->signal), admitted->id);
    tasks.push_back(own_threads ? runtime::spawn_serial(executor, std::move(task))
                                : runtime::spawn(executor, std::move(task)));
  }
}

}  // namespace corvane::modbus_server
