// The HTTPS listener: accepts TCP connections, runs each connection's
// handshake (or plain-HTTP redirect) in a task of its own with at most 64 in
// flight (and a few per source address; while all 64 places are taken, a
// new connection waits for one among a few, never in the listen queue, and
// the handshake that has waited longest for its next byte gives its place
// up), and serves every established TLS connection with the application,
// HTTP/2 to a client that opens with its connection preface and HTTP/1.1 to
// any other, within the bounds of connection_limits.hpp. Each request's
// head passes the application's admission first; only an admitted
// request's body is read (within its route's limit and the shared budget of
// body bytes, at most one body above the default limit at a time) and
// handed to the application; a route that asks for it has its body written
// to an unnamed spool file as it arrives instead of gathered in memory.
// The answers being made and those made and not yet sent are bounded per
// connection, per client, per account and in all (a handler waits for
// room; an answer nobody takes may be let go for another's). Every
// answer is held in an answer gate until it is out, so that a restart of
// the process waits for it. Beast, SSL and nghttp2 stay inside the
// listener's sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ports/clock.hpp"
#include "runtime/answer_gate.hpp"
#include "web/http/message.hpp"
#include "web/tls/connection_limits.hpp"
#include "web/tls/http2_session.hpp"
#include "web/tls/identity.hpp"

namespace corvane::web::tls {

inline constexpr std::size_t kMaxPendingHandshakes = 64;
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// While accepting keeps failing for want of descriptors or memory, the pause
// doubles up to this.
inline constexpr std::chrono::milliseconds kAcceptErrorPauseMax{3200};
inline constexpr std::chrono::seconds kHandshakeDeadline{10};
// How long a new connection may stay silent before its first byte, within
// the handshake deadline.
inline constexpr std::chrono::seconds kFirstByteDeadline{3};
// How long a client that wants to send a large body while another one is
// being received is told to wait.
inline constexpr std::chrono::seconds kLargeBodyRetryAfter{30};
// Request bodies up to the default limit being received at once hold at
// most this many bytes in all; a request whose body would go beyond it is
// told to come back after a moment.
inline constexpr std::size_t kBodyBudget = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kBodyBudgetRetryAfter{5};
// A body that declares at most this many bytes (a sign-in, a command) takes
// nothing from the budget: every connection of the table may hold one (at
// most 512 KiB in all), so that the large bodies that fill the budget never
// keep the small ones out.
inline constexpr std::size_t kSmallBody = 4096;
// Answers being made and answers made and not yet sent, counted by what
// each holds of its own (http::held_bytes: files and documents that answers
// share cost nothing each). A connection with no answer being made or on
// its way out always has room for one answer's estimate (kAnswerEstimate),
// whatever the others hold, as an HTTP/1.1 connection has. Any further
// answer's handler waits while its connection holds the first bound, and
// for room for as much as that among the second bound, which every
// connection's answers share; room taken for an answer before it is made
// is held for its size once it is. A handler that will hold more than the
// estimate while it makes its answer (http::AnswerRoom::claim) waits for
// room for that among both bounds, whether or not its answer is its
// connection's first: beyond their estimates, the answers of every
// connection count against the second bound, and one larger than a bound
// is made once nothing else holds room there. An answer that turns out to
// hold more than the room it had claims room for what it holds the same
// way before it goes out, whoever made it (a connection's first too); the
// answer to a GET or HEAD that must wait for that is let go meanwhile and
// made again once there is room. So an HTTP/2 client that opens many
// streams and takes nothing of their answers makes its own handlers wait,
// not the service's memory grow; answers of unknown size being made at
// once beyond each connection's first are at most 32; and many connections
// that ask for large answers and take nothing of them hold no more than
// the second bound, while every connection is still answered what it asks
// that is small.
// Between the two, the answers of one client (client_answers.hpp: a
// signed-in session, or an address), on however many connections, hold at
// most the third bound beyond each connection's first estimate: room beyond
// the estimates is taken there before it is taken among the second bound,
// and a client's claim larger than its bound is had once nothing else of
// the client holds room. So a client that asks for much and reads nothing
// leaves three quarters of the room to the others: room for another
// client's largest answer (a log tail's window and its text) beside what
// one client's many connections hold as their first estimates. The
// sessions of the web account hold at most the fourth bound together, so
// that however many of them ask, a quarter of the room stays with those
// not signed in (whose addresses have a client's share each, as before);
// within it, a session that holds less than the others is served first,
// and a session's request that waits for room the account's other
// sessions hold has their answers that nobody takes (kStalledAnswer) let
// go for it. So the owner's page is answered beside any number of the
// account's sessions whose answers stay unread.
inline constexpr std::size_t kUnsentPerConnection = 512 * 1024;
inline constexpr std::size_t kUnsentAnswers = 16 * 1024 * 1024;
inline constexpr std::size_t kUnsentPerClient = kUnsentAnswers / 4;
inline constexpr std::size_t kUnsentPerAccount = kUnsentAnswers * 3 / 4;
inline constexpr std::size_t kAnswerEstimate = 16 * 1024;
// How long a client whose address has as many requests without sign-in in
// progress as it may (ConnectionCaps) is told to wait; and one whose event
// stream is one too many.
inline constexpr std::chrono::seconds kOpenRequestsRetryAfter{5};
inline constexpr std::chrono::seconds kStreamsRetryAfter{30};

struct ListenerOptions {
  std::shared_ptr<ports::Timer> timer;        // null: the system timers
  std::shared_ptr<const ports::Clock> clock;  // null: the system clock
  std::size_t max_pending_handshakes = kMaxPendingHandshakes;
  ConnectionCaps caps;
  std::size_t body_budget = kBodyBudget;
  std::size_t small_body = kSmallBody;
  std::size_t unsent_per_connection = kUnsentPerConnection;
  std::size_t unsent_answers = kUnsentAnswers;
  std::size_t unsent_per_client = kUnsentPerClient;
  std::size_t unsent_per_account = kUnsentPerAccount;
  // How long an established connection may take to send a request head
  // (and, between requests, stay idle) before it is closed; also how long
  // each read of a request body may wait for data, so that a slow but
  // steady upload is never cut off (routes open without sign-in give the
  // whole body a deadline of its own when they admit it), and how long the
  // client may take to accept the next part of an answer, so that a slow
  // but steady download is never cut off either.
  std::chrono::seconds idle_timeout{60};
  // Where each answer is held from its request's head until it is out, so
  // that a restart does not cut it (null: the process's gate). While a
  // restart is announced, an answer counts as out once the client has
  // acknowledged its last byte (or the connection ended), within
  // runtime::kAnswerWaitLimit.
  std::shared_ptr<runtime::AnswerGate> answers;
  // Threads of their own that serve the connections, each connection on one
  // of them (taken in turn) from its handshake to its end: its reads,
  // answers and timers then run where its socket is polled, without a
  // hand-off between the worker threads for every step. 0: every
  // connection runs on a strand of the listener's executor.
  std::size_t connection_threads = 0;
  // The bounds of an HTTP/2 connection (a client that opens with its
  // connection preface): streams at once, header list, windows, floods.
  http2::Settings http2;
};

// Serves until cancelled. Every request, with the client address attached
// (the client-address layer is applied per connection), passes
// `app.admit` on its head; an admitted one is read to its end and given to
// `app.answer`.
boost::asio::awaitable<void> serve_https(boost::asio::ip::tcp::acceptor listener,
                                         std::shared_ptr<TlsServerConfig> tls, http::Application app,
                                         ListenerOptions options = {});

// What a connection buffers of the bytes it has read and the parser has not
// taken yet: a request head (up to its limit), an unfinished chunk-size line
// or trailer, and one read beyond it. A request whose framing does not fit
// (an endless chunk extension or trailer) is refused with 400.
inline constexpr std::size_t kHttpsHeadLimit = 8192;
inline constexpr std::size_t kMostPerRead = 65536;
inline constexpr std::size_t kReadBufferLimit = kHttpsHeadLimit + kMostPerRead;

// The request head at the start of `bytes` as a connection reads it (the
// same parser and header limit, any body length declared), in the form the
// application takes; none when the head is malformed or not complete.
std::optional<http::Request> parse_request_head(std::string_view bytes);

// What a connection makes of `bytes`, all that a client sends, read as it
// reads them: the request with its body (within `body_limit`), when it is
// whole; else the status of the listener's own refusal (400 for a malformed
// request or one whose framing outgrows the read buffer, 413 for a body
// beyond the limit), or 0 when the bytes end before the request does. With
// the most that the read buffer held meanwhile.
struct RequestRead {
  std::optional<http::Request> request;
  unsigned refusal = 0;
  std::size_t most_buffered = 0;
};
RequestRead read_request(std::string_view bytes, std::size_t body_limit);

}  // namespace corvane::web::tls
