// One established HTTPS connection's life (the listener's own: included by
// the listener's sources only, as it brings the TLS stream): the client's
// first bytes choose the protocol, HTTP/2 when they are its connection
// preface, else HTTP/1.1, and the connection is served until it ends. What
// every connection of one listener shares lives here too, with what both
// protocols use to keep time and to let an answer go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ports/clock.hpp"
#include "runtime/answer_gate.hpp"
#include "runtime/budget.hpp"
#include "runtime/notify.hpp"
#include "runtime/semaphore.hpp"
#include "web/http/message.hpp"
#include "web/tls/body_budget.hpp"
#include "web/tls/client_answers.hpp"
#include "web/tls/client_addr.hpp"
#include "web/tls/connection_limits.hpp"
#include "web/tls/handshake.hpp"
#include "web/tls/listener.hpp"
#include "web/tls/tls_stream.hpp"

namespace corvane::web::tls::listener_detail {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr std::string_view kTarget = kListenerTarget;

// A cancellation filter that lets nothing through, for a task that ends in
// its own order whatever is asked of it meanwhile
// (asio::this_coro::reset_cancellation_state).
struct NoCancellation {
  boost::asio::cancellation_type_t operator()(boost::asio::cancellation_type_t) const noexcept {
    return boost::asio::cancellation_type::none;
  }
};

// What every connection of one listener shares.
struct Shared {
  explicit Shared(const ListenerOptions& o)
      : limits(o.caps),
        body_budget(o.body_budget),
        small_body(o.small_body),
        unsent(o.unsent_answers),
        clients(o.unsent_per_client, o.unsent_per_account) {}
  std::shared_ptr<ports::Timer> timer;
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<runtime::AnswerGate> answers;
  ConnectionLimits limits;
  // One permit: the one body above the default limit that may be in flight.
  runtime::Semaphore large_bodies{1};
  // Bodies up to the default limit; those that declare at most
  // `small_body` bytes take nothing from it.
  BodyBudget body_budget;
  std::size_t small_body;
  // Answers being made and made and not yet sent, of every connection, and
  // of each client and account.
  runtime::Budget unsent;
  ClientAnswers clients;
  // Connections open now (from their accept), and whether a return of free memory
  // is due once none has been open for a moment.
  std::atomic<std::size_t> open{0};
  std::atomic<bool> trim_pending{false};
  // The listener is stopping: its connections are asked to close.
  std::atomic<bool> stopping{false};
  // Where that return of free memory is timed: the listener's executor, which
  // outlives every connection (a connection thread may be stopping).
  boost::asio::any_io_executor trim_on;
};

// A connection's answers made and not yet sent, and those being made (see
// kUnsentPerConnection).
struct ConnectionAnswers {
  explicit ConnectionAnswers(std::size_t bound) : unsent(bound) {}
  runtime::Budget unsent;
  // Its answers that have the service's room (being made, or on their way
  // out); its handlers that wait for that room, and what wakes one of them
  // when the connection comes to have none (it then goes at once).
  std::size_t served = 0;
  std::size_t waiting = 0;
  runtime::Notify none_served;
  // The room of the client (and account) of its latest request, kept while
  // the connection lives, so that the next one of the same client finds it.
  std::string client;
  std::string account;
  ClientRoom client_room;
};

// What one connection is served with.
struct ConnectionContext {
  TlsStream& tls;
  const http::Application& app;
  Shared& shared;
  const ListenerOptions& opts;
  ConnectionLimits::Slot& slot;
  // The client address of every request of the connection, written once.
  const http::Request& client;
  // Its answers made and not yet sent.
  ConnectionAnswers& answers;
};

// The deadline of an established connection's reads and writes: like the
// stream's own expiry (one point in time for every operation started after
// it is set, the socket closed when it passes), but kept with one timer per
// connection that wakes at most once per deadline, instead of a timer
// started and cancelled for every read and write. Setting the deadline is a
// plain store; the timer, when it fires early, sleeps again until the
// deadline then in force. Runs on the connection task's strand, as does
// everything that touches it.
class ConnectionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionDeadline(const boost::asio::any_io_executor& strand, boost::asio::ip::tcp::socket& socket)
      : st_(std::make_shared<State>(strand, socket)) {}
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  void expires_after(Clock::duration d) {
    st_->deadline = Clock::now() + d;
    if (!st_->armed || st_->deadline < st_->timer.expiry()) arm(st_);
  }
  void expires_never() { st_->deadline = Clock::time_point::max(); }

 private:
  struct State {
    State(const boost::asio::any_io_executor& strand, boost::asio::ip::tcp::socket& s)
        : timer(strand), socket(&s) {}
    boost::asio::steady_timer timer;
    boost::asio::ip::tcp::socket* socket;  // null once the connection is gone
    Clock::time_point deadline = Clock::time_point::max();
    std::uint64_t generation = 0;  // of the wait in progress
    bool armed = false;
  };

  static void arm(const std::shared_ptr<State>& st);

  std::shared_ptr<State> st_;
};

// How a write is bounded: by progress, not by its total time. Each part
// the client takes (asio's writes go in parts of at most 64 KiB) moves the
// connection's deadline on by the idle time-out, so that a slow but steady
// reader gets an answer of any length, while one that takes nothing for
// that long is closed. The completion condition of asio::async_write.
// Each part taken is told to the answer's place among its account's
// answers on their way out, when it has one (`out`).
class Progress {
 public:
  Progress(ConnectionDeadline& deadline, std::chrono::seconds idle, AccountRoom::Out* out = nullptr)
      : deadline_(&deadline), idle_(idle), out_(out) {
    deadline.expires_after(idle);
  }
  std::size_t operator()(const boost::system::error_code& ec, std::size_t written) {
    if (ec) return 0;
    if (written > written_) {
      written_ = written;
      deadline_->expires_after(idle_);
      if (out_) out_->taken();
    }
    return kMostPerWrite;
  }

 private:
  static constexpr std::size_t kMostPerWrite = 65536;
  ConnectionDeadline* deadline_;
  std::chrono::seconds idle_;
  AccountRoom::Out* out_;
  std::size_t written_ = 0;
};

// Waits until the client has acknowledged every byte written to `sock`, or
// the connection is gone, looking again every few milliseconds for at most
// runtime::kAnswerWaitLimit. A written answer may still sit in the send
// queue; the process that replaces this one would otherwise close the
// socket under it.
boost::asio::awaitable<void> until_acknowledged(boost::asio::ip::tcp::socket& sock);

// Whether the answer just written must wait for the client's
// acknowledgement before its hold goes: while a restart is announced.
inline bool acknowledgement_due(const runtime::AnswerGate::Hold& hold, const runtime::AnswerGate& gate) {
  return hold && gate.restart_announced();
}

// Ends a connection whose client may still be sending. Closing at once
// would reset it, and a client (or a proxy streaming a body on) that gets
// the reset in the middle of sending loses what it has not read yet (the
// answer, a GOAWAY). So our side ends first (what was written is followed
// by the end of the stream), and what the client still sends is read and
// thrown away until it stops, or for kLingerTime at most; then the socket
// is closed.
inline constexpr std::chrono::seconds kLingerTime{2};
boost::asio::awaitable<void> linger(boost::asio::ip::tcp::socket& sock, ConnectionDeadline& deadline);

// Serves the requests of the established connection `tls` until it ends,
// then closes it (with a TLS close unless a request body was left unread).
boost::asio::awaitable<void> serve_connection(TlsStream& tls, TlsClientAddr addr,
                                              const http::Application& app, Shared& shared,
                                              const ListenerOptions& opts, ConnectionLimits::Slot& slot);

}  // namespace corvane::web::tls::listener_detail
