#include "web/tls/connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/byte_source.hpp"
#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace corvane::web::tls::listener_detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = kListenerTarget;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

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

  ConnectionDeadline(const asio::any_io_executor& strand, tcp::socket& socket)
      : st_(std::make_shared<State>(strand, socket)) {}
  ~ConnectionDeadline() {
    st_->socket = nullptr;
    st_->timer.cancel();
  }
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  void expires_after(Clock::duration d) {
    st_->deadline = Clock::now() + d;
    if (!st_->armed || st_->deadline < st_->timer.expiry()) arm(st_);
  }
  void expires_never() { st_->deadline = Clock::time_point::max(); }

 private:
  struct State {
    State(const asio::any_io_executor& strand, tcp::socket& s) : timer(strand), socket(&s) {}
    asio::steady_timer timer;
    tcp::socket* socket;  // null once the connection is gone
    Clock::time_point deadline = Clock::time_point::max();
    std::uint64_t generation = 0;  // of the wait in progress
    bool armed = false;
  };

  static void arm(const std::shared_ptr<State>& st) {
    st->armed = true;
    st->timer.expires_at(st->deadline);  // ends an earlier wait, which then finds itself outdated
    st->timer.async_wait([st, generation = ++st->generation](const boost::system::error_code&) {
      if (generation != st->generation || !st->socket) return;
      st->armed = false;
      if (st->deadline == Clock::time_point::max()) return;  // armed again when next set
      if (st->deadline > Clock::now()) {
        arm(st);
        return;
      }
      boost::system::error_code ec;
      st->socket->close(ec);
    });
  }

  std::shared_ptr<State> st_;
};

// Reads a request straight into an http::Request with Beast's tokenizer
// and limits: the request line and the fields as they come (no field list
// of Beast's own to copy from), then the body into the request's body, or,
// while spooling, into a block of the caller's.
class Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(http::Request& req) : req_(req) { header_limit(kHttpsHeadLimit); }

  bhttp::verb method() const { return method_; }
  // Whether the connection may carry another request after this one, as
  // the request's (first) Connection field and its version say.
  bool keep_alive() const {
    const auto connection = req_.headers.get("connection");
    const auto has = [&](std::string_view token) {
      return connection &&
             bhttp::token_list(beast::string_view(connection->data(), connection->size())).exists(token);
    };
    return req_.version >= 11 ? !has("close") : has("keep-alive");
  }

  // From now on, body bytes fill `room` (as far as it goes: the read then
  // ends with need_buffer) instead of the request's body.
  void fill(std::span<char> room) {
    spooling_ = true;
    room_ = room;
  }
  // The room still free in the block given to fill.
  std::size_t room_left() const { return room_.size(); }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view method_text, beast::string_view target,
                       int version, boost::system::error_code& ec) override {
    method_ = method;
    req_.method.assign(method_text.data(), method_text.size());
    req_.target.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    req_.headers.add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
    ec = {};
  }
  void on_header_impl(boost::system::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code& ec) override {
    ec = {};
    if (spooling_ || !length) return;
    if (*length > req_.body.max_size()) {
      ec = bhttp::error::buffer_overflow;
      return;
    }
    req_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
    return take(std::string_view(body.data(), body.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 boost::system::error_code& ec) override {
    return take(std::string_view(body.data(), body.size()), ec);
  }
  void on_finish_impl(boost::system::error_code& ec) override { ec = {}; }

  std::size_t take(std::string_view bytes, boost::system::error_code& ec) {
    ec = {};
    if (!spooling_) {
      if (bytes.size() > req_.body.max_size() - req_.body.size()) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      req_.body.append(bytes);
      return bytes.size();
    }
    const auto n = std::min(bytes.size(), room_.size());
    if (n > 0) std::memcpy(room_.data(), bytes.data(), n);
    room_ = room_.subspan(n);
    if (n < bytes.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  http::Request& req_;
  bhttp::verb method_ = bhttp::verb::unknown;
  bool spooling_ = false;
  std::span<char> room_;
};

// The length a HEAD answer announces: the one the application states (the
// length of the GET answer's body), else the length of the body it gave.
std::optional<std::uint64_t> head_length(const http::Response& res) {
  if (auto stated = res.headers.get("content-length")) {
    std::uint64_t n = 0;
    const auto* end = stated->data() + stated->size();
    if (auto [p, ec] = std::from_chars(stated->data(), end, n); ec == std::errc{} && p == end) return n;
  }
  if (res.stream) return std::nullopt;
  return res.body_text().size();
}

// How an answer's head ends: the connection's fate and the body's framing.
struct Framing {
  bool keep = false;
  std::optional<std::uint64_t> length;  // Content-Length
  bool chunked = false;
};

// The fields the listener writes itself, whatever the application gave.
bool framing_field(std::string_view name) {
  switch (name.size()) {
    case 10:
      return http::iequals(name, "connection");
    case 14:
      return http::iequals(name, "content-length");
    case 17:
      return http::iequals(name, "transfer-encoding");
    default:
      return false;
  }
}

// Appends pieces to a head whose whole length was worked out first, so
// that the head costs one resize and copies, not a call per piece.
class HeadText {
 public:
  explicit HeadText(char* at) : at_(at) {}
  void put(std::string_view piece) {
    if (piece.empty()) return;  // an empty view may have no address to copy from
    std::memcpy(at_, piece.data(), piece.size());
    at_ += piece.size();
  }
  void put(char c) { *at_++ = c; }
  char* at() const { return at_; }

 private:
  char* at_;
};

// Writes the status line and header block of an answer into `out` (the
// connection's head buffer, reused from answer to answer), byte for byte as
// Beast's serializer writes them: the application's fields in their order
// (without the framing fields, which are the listener's), then Connection,
// Content-Length or Transfer-Encoding.
void write_head(std::string& out, unsigned status, unsigned version, const http::Headers* fields,
                const Framing& framing) {
  char status_digits[20];
  const auto status_end = std::to_chars(status_digits, status_digits + sizeof status_digits, status).ptr;
  const std::string_view status_text(status_digits, static_cast<std::size_t>(status_end - status_digits));
  const auto reason_sv = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  const std::string_view reason(reason_sv.data(), reason_sv.size());
  char length_digits[20];
  std::string_view length_text;
  if (framing.length) {
    const auto end = std::to_chars(length_digits, length_digits + sizeof length_digits, *framing.length).ptr;
    length_text = std::string_view(length_digits, static_cast<std::size_t>(end - length_digits));
  }
  std::string_view connection;
  if (version >= 11 && !framing.keep) connection = "Connection: close\r\n";
  if (version < 11 && framing.keep) connection = "Connection: keep-alive\r\n";
  constexpr std::string_view kLength = "Content-Length: ";
  constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";

  // "HTTP/1.1 " status ' ' reason CRLF, the fields, the framing, CRLF.
  std::size_t size = 9 + status_text.size() + 1 + reason.size() + 2;
  if (fields) {
    for (const auto& [name, value] : fields->fields()) {
      if (!framing_field(name)) size += name.size() + 2 + value.size() + 2;
    }
  }
  size += connection.size();
  if (framing.length) size += kLength.size() + length_text.size() + 2;
  if (framing.chunked) size += kChunked.size();
  size += 2;

  out.resize(size);
  HeadText h(out.data());
  h.put("HTTP/");
  h.put(static_cast<char>('0' + version / 10));
  h.put('.');
  h.put(static_cast<char>('0' + version % 10));
  h.put(' ');
  h.put(status_text);
  h.put(' ');
  h.put(reason);
  h.put("\r\n");
  if (fields) {
    for (const auto& [name, value] : fields->fields()) {
      if (framing_field(name)) continue;
      h.put(name);
      h.put(": ");
      h.put(value);
      h.put("\r\n");
    }
  }
  h.put(connection);
  if (framing.length) {
    h.put(kLength);
    h.put(length_text);
    h.put("\r\n");
  }
  if (framing.chunked) h.put(kChunked);
  h.put("\r\n");
}

// How a write is bounded: by progress, not by its total time. Each part
// the client takes (asio's writes go in parts of at most 64 KiB) moves the
// connection's deadline on by the idle time-out, so that a slow but steady
// reader gets an answer of any length, while one that takes nothing for
// that long is closed. The completion condition of asio::async_write.
class Progress {
 public:
  Progress(ConnectionDeadline& deadline, std::chrono::seconds idle) : deadline_(&deadline), idle_(idle) {
    deadline.expires_after(idle);
  }
  std::size_t operator()(const boost::system::error_code& ec, std::size_t written) {
    if (ec) return 0;
    if (written > written_) {
      written_ = written;
      deadline_->expires_after(idle_);
    }
    return kMostPerWrite;
  }

 private:
  static constexpr std::size_t kMostPerWrite = 65536;
  ConnectionDeadline* deadline_;
  std::chrono::seconds idle_;
  std::size_t written_ = 0;
};

// Sends a head and the body after it in one write (one TLS record for an
// answer of up to 16 KiB); false when the connection failed.
asio::awaitable<bool> send(TlsStream& s, const std::string& head, Progress progress,
                           std::string_view body = {}) {
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(s, pieces, progress, kTuple);
  (void)n;
  co_return !ec;
}

// An answer of the listener's own, its body text (if any) in plain text.
http::Response own_answer(unsigned status, std::string_view body = {},
                          std::optional<std::chrono::seconds> retry_after = std::nullopt) {
  http::Response res;
  res.status = status;
  if (!body.empty()) res.headers.add("Content-Type", std::string(kPlainText));
  if (retry_after) res.headers.add("Retry-After", std::to_string(retry_after->count()));
  res.body = body;
  return res;
}

// Statuses whose answers have no body and announce no length.
bool bodiless_status(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

// Writes a streamed answer: its head, then each piece as the stream yields
// it; false when the connection must end. A streamed answer has no end that
// a restart could wait for: its hold goes once its head is out.
asio::awaitable<bool> write_stream(TlsStream& s, std::string& head, ConnectionDeadline& deadline,
                                   http::Response& res, unsigned version, bool keep,
                                   std::chrono::seconds idle, runtime::AnswerGate::Hold& hold) {
  const bool chunked = version >= 11;
  if (!chunked) keep = false;
  write_head(head, res.status, version, &res.headers, Framing{.keep = keep, .chunked = chunked});
  const bool sent = co_await send(s, head, Progress(deadline, idle));
  hold.release();
  if (!sent) co_return false;
  for (;;) {
    deadline.expires_never();
    auto piece = co_await res.stream->next();
    if (!piece) break;
    if (piece->empty()) continue;
    boost::system::error_code wec;
    if (chunked) {
      auto chunk = bhttp::make_chunk(asio::buffer(*piece));
      std::tie(wec, std::ignore) = co_await asio::async_write(s, chunk, Progress(deadline, idle), kTuple);
    } else {
      std::tie(wec, std::ignore) =
          co_await asio::async_write(s, asio::buffer(*piece), Progress(deadline, idle), kTuple);
    }
    if (wec) co_return false;
  }
  if (chunked) {
    auto last = bhttp::make_chunk_last();
    auto [lec, ln] = co_await asio::async_write(s, last, Progress(deadline, idle), kTuple);
    (void)ln;
    if (lec) co_return false;
  }
  co_return keep;
}

// An answer that is not streamed, as it goes out: its head (written into
// `head`) and the body sent after it from where it is (a shared body too).
std::array<asio::const_buffer, 2> whole_answer(std::string& head, const http::Response& res, unsigned version,
                                               bool is_head, bool keep) {
  Framing framing{.keep = keep};
  std::string_view body;
  if (is_head) {
    framing.length = head_length(res);
  } else if (!bodiless_status(res.status)) {
    body = res.body_text();
    framing.length = body.size();
  }
  write_head(head, res.status, version, &res.headers, framing);
  return {asio::buffer(head), asio::buffer(body.data(), body.size())};
}

// Writes the application's answer; false when the connection must end.
asio::awaitable<bool> write_response(TlsStream& s, std::string& head, ConnectionDeadline& deadline,
                                     http::Response res, unsigned version, bool is_head, bool keep,
                                     std::chrono::seconds idle, runtime::AnswerGate::Hold& hold) {
  if (res.stream && !is_head)
    co_return co_await write_stream(s, head, deadline, res, version, keep, idle, hold);
  const auto pieces = whole_answer(head, res, version, is_head, keep);
  auto [ec, n] = co_await asio::async_write(s, pieces, Progress(deadline, idle), kTuple);
  (void)n;
  co_return !ec && keep;
}

// Waits until the client has acknowledged every byte written to `sock`, or
// the connection is gone, looking again every few milliseconds for at most
// runtime::kAnswerWaitLimit. A written answer may still sit in the send
// queue; the process that replaces this one would otherwise close the
// socket under it.
asio::awaitable<void> until_acknowledged(tcp::socket& sock) {
  constexpr std::chrono::milliseconds kLookAgain{5};
  const auto give_up = std::chrono::steady_clock::now() + runtime::kAnswerWaitLimit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    int queued = 0;
    if (!sock.is_open() || ::ioctl(sock.native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) co_return;
    if (std::chrono::steady_clock::now() >= give_up) co_return;
    pause.expires_after(kLookAgain);
    auto [ec] = co_await pause.async_wait(kTuple);
    if (ec) co_return;
  }
}

constexpr std::string_view kBodyTooLargeText = "Failed to buffer the request body: length limit exceeded";

// 503 for an event stream beyond the bounds of its address or of all; the
// stream is dropped unanswered.
http::Response too_many_streams() {
  return own_answer(503, "Too many event streams are open; try again later", kStreamsRetryAfter);
}

// Reading a request as Beast's http::async_read_some does, without its
// composed operations: the buffered bytes go to the parser, and while it
// needs more, one read from the connection at a time (the buffer grown as
// Beast grows it). These are its steps; read_some puts them together.

// Gives the buffered bytes to the parser: false when it needs more of them,
// true when this step of reading ends (`ec` says how).
bool put_buffered(beast::flat_buffer& buffer, Parser& parser, boost::system::error_code& ec) {
  if (buffer.size() == 0) return false;
  ec = {};
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec != bhttp::error::need_more) return true;
  ec = {};
  return false;
}

// Where the next read from the connection goes; none, with `ec` set, when
// the buffer cannot grow.
std::optional<beast::flat_buffer::mutable_buffers_type> read_room(beast::flat_buffer& buffer,
                                                                  boost::system::error_code& ec) {
  const auto room = beast::read_size(buffer, kMostPerRead);
  try {
    if (room > 0) return buffer.prepare(room);
  } catch (const std::length_error&) {
  }
  ec = bhttp::error::buffer_overflow;
  return std::nullopt;
}

// Takes in what a read from the connection brought: true when this step of
// reading ends (`ec` says how). A clean end of the stream after part of a
// message lets the parser decide; before any of it, end_of_stream.
bool took_read(beast::flat_buffer& buffer, Parser& parser, boost::system::error_code read, std::size_t n,
               boost::system::error_code& ec) {
  buffer.commit(n);
  if (read == asio::error::eof) {
    ec = {};
    if (parser.got_some()) {
      parser.put_eof(ec);
    } else {
      ec = bhttp::error::end_of_stream;
    }
    return true;
  }
  ec = read;
  return static_cast<bool>(read);
}

// One step of reading a request, as http::async_read_some takes it.
asio::awaitable<boost::system::error_code> read_some(TlsStream& s, beast::flat_buffer& buffer,
                                                     Parser& parser) {
  boost::system::error_code ec;
  for (;;) {
    if (put_buffered(buffer, parser, ec)) co_return ec;
    const auto room = read_room(buffer, ec);
    if (!room) co_return ec;
    auto [read, n] = co_await s.async_read_some(*room, kTuple);
    if (took_read(buffer, parser, read, n, ec)) co_return ec;
  }
}

enum class BodyRead {
  Complete,
  TooLarge,   // beyond the route's limit
  Malformed,  // a bad chunk, or framing beyond what the read buffer holds
  Ended,      // the connection ended, failed or went quiet
};

// How a read of a body that failed with `ec` ends it.
BodyRead body_failure(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return BodyRead::TooLarge;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return BodyRead::Malformed;
  }
  return BodyRead::Ended;
}

// Reads the rest of the body; each read may wait `idle` for data, however
// long the whole body takes.
asio::awaitable<BodyRead> read_body(TlsStream& s, beast::flat_buffer& buffer, Parser& parser,
                                    ports::Timer& timer, std::chrono::seconds idle) {
  // The parser reads from the connection only as much as the buffer has room
  // for (a few hundred bytes after the head): room for a TLS record keeps a
  // large body to one read per record. The room is given back afterwards, so
  // an idle connection holds no more than its head needed.
  constexpr std::size_t kBodyReadRoom = 16 * 1024;
  const bool widened = !parser.is_done() && buffer.capacity() < kBodyReadRoom;
  if (widened) buffer.reserve(kBodyReadRoom);
  auto outcome = BodyRead::Complete;
  while (!parser.is_done()) {
    auto read = co_await runtime::timeout(timer.sleep(idle), read_some(s, buffer, parser));
    if (read && !*read) continue;
    outcome = read ? body_failure(*read) : BodyRead::Ended;  // none: quiet for the idle time-out
    break;
  }
  if (widened) buffer.shrink_to_fit();
  co_return outcome;
}

asio::awaitable<boost::system::error_code> read_some_spooled(TlsStream& s, beast::flat_buffer& buffer,
                                                             Parser& parser) {
  auto ec = co_await read_some(s, buffer, parser);
  if (ec == bhttp::error::need_buffer) ec = {};  // the block is full: written out, then read on
  co_return ec;
}

// Reads the rest of the body into `file` as it arrives, a block at a time
// (written on the blocking pool), so that the connection holds one block of
// it at most; each read may wait `idle` for data, as read_body's do.
asio::awaitable<BodyRead> spool_body(TlsStream& s, beast::flat_buffer& buffer, Parser& parser,
                                     SpoolFile& file, ports::Timer& timer, std::chrono::seconds idle) {
  constexpr std::size_t kSpoolBlock = 256 * 1024;
  constexpr std::size_t kBodyReadRoom = 64 * 1024;
  std::vector<char> block(kSpoolBlock);
  std::size_t filled = 0;
  if (buffer.capacity() < kBodyReadRoom) buffer.reserve(kBodyReadRoom);
  auto outcome = BodyRead::Complete;
  while (!parser.is_done()) {
    parser.fill(std::span<char>(block).subspan(filled));
    auto read = co_await runtime::timeout(timer.sleep(idle), read_some_spooled(s, buffer, parser));
    filled = block.size() - parser.room_left();
    if (!read || *read) {
      outcome = read ? body_failure(*read) : BodyRead::Ended;
      break;
    }
    if (filled < block.size() && !parser.is_done()) continue;
    auto write = [&file, &block, filled] { return file.append(std::string_view(block.data(), filled)); };
    auto written = co_await runtime::spawn_blocking(write);
    filled = 0;
    if (!written) {
      LOG_WARN(kTarget, "could not spool a request body",
               logging::display("error", written.error().to_string()));
      outcome = BodyRead::Ended;
      break;
    }
  }
  buffer.shrink_to_fit();
  co_return outcome;
}

// Whether reading the body of an admitted request may hold more than the
// default limit: a declared length above it, or a chunked body on a route
// that takes more.
bool large_body(const Parser& parser, std::size_t limit) {
  if (parser.is_done() || limit <= http::kDefaultBodyLimit) return false;
  const auto declared = parser.content_length();
  return !declared || *declared > http::kDefaultBodyLimit;
}

// Logs a handler's failure with the method and the path (the query may
// carry secrets); the request is answered 500.
void log_failure(const http::Request& req, std::string_view error) {
  std::string request = req.method + ' ' + req.target.substr(0, req.target.find('?'));
  LOG_ERROR(kTarget, "request handler failed", logging::text("request", request), logging::text("error", error));
}

// Logs the failure of the application's decision on a head as
// log_failure does; the request is answered 500.
void log_admission_failure(const http::Request& head, std::string_view error) {
  std::string request = head.method + ' ' + head.target.substr(0, head.target.find('?'));
  LOG_ERROR(kTarget, "request admission failed", logging::text("request", request),
            logging::text("error", error));
}

// The text of the exception in flight.
std::string current_error() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<std::optional<http::Admission>> admit(const http::HeadCheck& check,
                                                      const http::Request& head) {
  try {
    co_return co_await check(head);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    log_admission_failure(head, e.what());
  } catch (...) {
    log_admission_failure(head, current_error());
  }
  co_return std::nullopt;
}

// The application's decision on a head when it is known with a plain call
// (no check at all, or one the application makes at once); `failed` when
// that call threw. Otherwise `admit` waits for it.
std::optional<http::Admission> admit_at_once(const http::Application& app, const http::Request& head,
                                             bool& failed) {
  if (!app.admit) return http::Admission{};
  if (!app.admit_at_once) return std::nullopt;
  try {
    return app.admit_at_once(head);
  } catch (...) {
    log_admission_failure(head, current_error());
    failed = true;
  }
  return std::nullopt;
}

// The bytes a body up to the default limit may hold: the declared length,
// else (chunked) the route's limit.
std::size_t body_share(const Parser& parser, std::size_t limit) {
  if (parser.is_done()) return 0;
  const auto declared = parser.content_length();
  return declared ? static_cast<std::size_t>(*declared) : limit;
}

// How a step of serving one request leaves the connection.
enum class Step {
  Go,     // the request carries on with its next step
  Next,   // the answer is out: the next request may come
  Close,  // the connection ends with a polite TLS close
  Drop,   // the connection ends at once (a request body is left unread,
          // which a polite close would have to drain)
};

// The listener's own answer when there is no room for a request: 413 for a
// body beyond its limit, 503 (with when to come back) while others hold the
// room; the connection ends after it.
struct NoRoom {
  unsigned status;
  std::string_view text;
  std::optional<std::chrono::seconds> retry_after;
  Step then;
};

// One request on its way through the connection, with what its body holds
// while it is received.
struct Exchange {
  http::Request req;
  Parser parser{req};  // reads into req
  bool body_to_come = false;
  bool keep = false;
  bool head = false;  // a HEAD request
  unsigned version = 11;
  std::optional<runtime::SemaphorePermit> large;  // the one body above the default limit
  std::optional<BodyBudget::Share> share;         // a body up to the default limit
  std::shared_ptr<SpoolFile> spooled;             // goes (and its file with it) with the request
};

// An established connection's requests, served one after the other as
// steps (read the head, admit it, make room for its body, read the body,
// answer), each of which says how the connection goes on.
class Connection {
 public:
  Connection(TlsStream& tls, const TlsClientAddr& addr, const http::Application& app, Shared& shared,
             const ListenerOptions& opts, ConnectionLimits::Slot& slot, const asio::any_io_executor& strand)
      : s_(tls),
        app_(app),
        shared_(shared),
        opts_(opts),
        slot_(slot),
        deadline_(strand, s_.socket()) {
    attach_client_addr(&addr, client_);
  }

  asio::awaitable<void> run() {
    auto step = Step::Next;
    while (step == Step::Next) step = co_await serve_one();
    co_await end(step);
  }

 private:
  asio::awaitable<Step> serve_one() {
    hold_.release();
    Exchange x;
    if (auto step = co_await read_head(x); step != Step::Go) co_return step;
    // Nothing of the body is read, and no "100 Continue" promised, before
    // the application admits the request.
    deadline_.expires_never();
    // A check that fails answers 500.
    bool failed = false;
    auto admission = admit_at_once(app_, x.req, failed);
    if (!admission && !failed) admission = co_await admit(app_.admit, x.req);
    if (!admission) {
      auto failed_answer = own_answer(500);
      co_await answer_own(&x.req, failed_answer);
      co_return x.body_to_come ? Step::Drop : Step::Close;
    }
    if (admission->refusal) co_return co_await refuse(x, std::move(*admission->refusal));
    if (const auto no_room = make_room(x, *admission)) {
      auto refusal = own_answer(no_room->status, no_room->text, no_room->retry_after);
      co_await answer_own(&x.req, refusal);
      co_return no_room->then;
    }
    if (x.body_to_come) {
      if (auto step = co_await receive_body(x, *admission); step != Step::Go) co_return step;
    }
    co_return co_await respond(x);
  }

  // Reads the next request's head (waiting at most the idle timeout for it);
  // from then on its answer is held in the answer gate.
  asio::awaitable<Step> read_head(Exchange& x) {
    // The route's limit is known only once the head is admitted; until then
    // the head is read whatever length it declares.
    x.parser.body_limit(boost::none);
    deadline_.expires_after(opts_.idle_timeout);
    slot_.idle();
    // read_some's steps until the head is whole, in this coroutine.
    x.parser.eager(false);
    boost::system::error_code ec;
    while (!x.parser.is_header_done()) {
      if (put_buffered(buffer_, x.parser, ec)) {
        if (ec) break;
        continue;
      }
      const auto room = read_room(buffer_, ec);
      if (!room) break;
      auto [read, n] = co_await s_.async_read_some(*room, kTuple);
      if (took_read(buffer_, x.parser, read, n, ec) && ec) break;
    }
    slot_.busy();
    if (ec) {
      // A malformed request head gets a bare 400; a closed, truncated or
      // idle connection just ends.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        auto bad = own_answer(400);
        co_await answer_own(nullptr, bad);
      }
      co_return Step::Close;
    }
    hold_ = shared_.answers->hold();
    x.body_to_come = !x.parser.is_done();
    x.keep = x.parser.keep_alive();
    x.head = x.parser.method() == bhttp::verb::head;
    x.version = x.req.version;
    x.req.client_ip = client_.client_ip;
    x.req.client_port = client_.client_port;
    co_return Step::Go;
  }

  // The application's answer in place of the request; a body still to come
  // is never read.
  asio::awaitable<Step> refuse(Exchange& x, http::Response answer) {
    deadline_.expires_after(opts_.idle_timeout);
    const bool again = co_await write_response(s_, head_, deadline_, std::move(answer), x.version, x.head,
                                               x.keep && !x.body_to_come, opts_.idle_timeout, hold_);
    if (acknowledgement_due()) co_await until_acknowledged(s_.socket());
    hold_.release();
    if (x.body_to_come) co_return Step::Drop;
    co_return again ? Step::Next : Step::Close;
  }

  // The request's place among its address's requests without sign-in, and
  // room for its body within its route's limit: the large-body permit, or a
  // share of the budget. The 413 or 503 to answer when there is none.
  std::optional<NoRoom> make_room(Exchange& x, const http::Admission& admission) {
    deadline_.expires_after(opts_.idle_timeout);
    if (!admission.without_sign_in) {
      slot_.signed_in();
    } else if (!slot_.without_sign_in()) {
      return NoRoom{503, "Too many requests without sign-in from this address are in progress; try again later",
                    kOpenRequestsRetryAfter, x.body_to_come ? Step::Drop : Step::Close};
    }
    const auto limit = admission.body_limit;
    if (const auto declared = x.parser.content_length(); declared && *declared > limit) {
      return NoRoom{413, kBodyTooLargeText, std::nullopt, Step::Drop};
    }
    x.parser.body_limit(limit);
    if (large_body(x.parser, limit)) {
      x.large = shared_.large_bodies.try_acquire();
      if (!x.large) {
        return NoRoom{503, "Another large request body is being received; try again later", kLargeBodyRetryAfter,
                      Step::Drop};
      }
    } else if (const auto share = body_share(x.parser, limit); x.body_to_come && share > opts_.small_body) {
      x.share = shared_.body_budget.take(share);
      if (!x.share) {
        return NoRoom{503, "Too many request bodies are being received; try again later", kBodyBudgetRetryAfter,
                      Step::Drop};
      }
    }
    return std::nullopt;
  }

  // Reads the admitted request's body: after "100 Continue" when the client
  // waits for it, into a spool file when the route asks for one, within the
  // route's whole-body deadline if it has one.
  asio::awaitable<Step> receive_body(Exchange& x, const http::Admission& admission) {
    if (const auto expect = x.req.headers.get("expect"); expect && http::iequals(*expect, "100-continue")) {
      write_head(head_, 100, x.version, nullptr, Framing{.keep = x.version >= 11});
      if (!co_await send(s_, head_, Progress(deadline_, opts_.idle_timeout))) co_return Step::Close;
    }
    deadline_.expires_never();
    if (admission.body_spool_dir) {
      auto create = [&dir = *admission.body_spool_dir] { return SpoolFile::create(dir); };
      auto created = co_await runtime::spawn_blocking(create);
      if (!created) {
        LOG_WARN(kTarget, "could not create a spool file for a request body",
                 logging::display("error", created.error().to_string()));
        auto failed_answer = own_answer(500);
        co_await answer_own(&x.req, failed_answer);
        co_return Step::Drop;
      }
      x.spooled = std::make_shared<SpoolFile>(std::move(*created));
    }
    auto reading = [&]() -> asio::awaitable<BodyRead> {
      if (x.spooled) return spool_body(s_, buffer_, x.parser, *x.spooled, *shared_.timer, opts_.idle_timeout);
      return read_body(s_, buffer_, x.parser, *shared_.timer, opts_.idle_timeout);
    };
    auto read = BodyRead::Ended;
    if (admission.body_deadline) {
      auto whole = co_await runtime::race(shared_.timer->sleep(*admission.body_deadline), reading());
      if (whole) read = *whole;
    } else {
      read = co_await reading();
    }
    if (read == BodyRead::TooLarge || read == BodyRead::Malformed) {
      const bool too_large = read == BodyRead::TooLarge;
      auto refusal = too_large ? own_answer(413, kBodyTooLargeText) : own_answer(400);
      co_await answer_own(&x.req, refusal);
      co_return Step::Drop;
    }
    co_return read == BodyRead::Complete ? Step::Go : Step::Close;
  }

  // Hands the whole request to the application and writes its answer.
  asio::awaitable<Step> respond(Exchange& x) {
    deadline_.expires_never();
    if (x.spooled) x.req.body_file = std::move(x.spooled);
    std::optional<http::Response> answered;
    std::string error;
    try {
      if (app_.answer) {
        auto answer = app_.answer(x.req);
        if (auto* now = std::get_if<http::Response>(&answer)) {
          answered = std::move(*now);
        } else {
          answered = co_await std::move(std::get<asio::awaitable<http::Response>>(answer));
        }
      } else {
        answered = co_await app_.handle(x.req);
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      error = e.what();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown exception";
    }
    if (!answered) {
      log_failure(x.req, error);
      answered.emplace().status = 500;
    }
    http::Response& res = *answered;
    // The body goes before its room is given back.
    std::string().swap(x.req.body);
    x.req.body_file.reset();
    x.large.reset();
    x.share.reset();
    if (res.stream && !x.head && !slot_.stream()) {
      res = too_many_streams();
      if (app_.stamp_own) app_.stamp_own(x.req, res);
    }
    bool close = !x.keep;
    if (auto c = res.headers.get("connection"); c && http::iequals(*c, "close")) close = true;
    bool again = false;
    if (res.stream && !x.head) {
      again = co_await write_stream(s_, head_, deadline_, res, x.version, !close, opts_.idle_timeout, hold_);
    } else {
      // As write_response does, without a coroutine of its own.
      const auto pieces = whole_answer(head_, res, x.version, x.head, !close);
      auto [ec, n] = co_await asio::async_write(s_, pieces, Progress(deadline_, opts_.idle_timeout), kTuple);
      (void)n;
      again = !ec && !close;
    }
    if (acknowledgement_due()) co_await until_acknowledged(s_.socket());
    hold_.release();
    co_return again ? Step::Next : Step::Close;
  }

  // Writes an answer of the listener's own to `request` (none: the head
  // could not be read), with the headers that every answer of the
  // application carries; the connection ends after it.
  // `res` is the caller's: g++ 12 destroys a temporary passed by value to
  // a coroutine twice when it comes from a conditional expression.
  asio::awaitable<bool> answer_own(const http::Request* request, http::Response& res) {
    if (request && app_.stamp_own) app_.stamp_own(*request, res);
    write_head(head_, res.status, 11, &res.headers, Framing{.length = res.body.size()});
    co_return co_await send(s_, head_, Progress(deadline_, opts_.idle_timeout), res.body);
  }

  // The answer just written is out at once, or, while a restart is
  // announced, once the client has acknowledged its bytes.
  bool acknowledgement_due() const { return hold_ && shared_.answers->restart_announced(); }

  asio::awaitable<void> end(Step step) {
    if (step == Step::Drop) {
      co_await linger();
      boost::system::error_code ec;
      s_.socket().close(ec);
      co_return;
    }
    // A polite TLS close, bounded in time.
    deadline_.expires_after(std::chrono::seconds(5));
    co_await s_.async_shutdown(kTuple);
  }

  // Ends a connection whose request body is left unread. Closing at once
  // would reset it while the client is still sending that body, and a
  // client (or a proxy streaming the body on) that gets the reset in the
  // middle of sending loses the answer it has not read yet. So our side
  // ends first (the answer is followed by the end of the stream), and what
  // the client still sends is read and thrown away until it stops, or for
  // kLingerTime at most.
  asio::awaitable<void> linger() {
    boost::system::error_code ec;
    s_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    deadline_.expires_after(kLingerTime);  // closes the socket, which ends the read below
    for (;;) {
      buffer_.clear();
      auto [rec, n] = co_await s_.socket().async_read_some(buffer_.prepare(kLingerRead), kTuple);
      if (rec || n == 0) co_return;
    }
  }
  static constexpr std::chrono::seconds kLingerTime{2};
  static constexpr std::size_t kLingerRead = 16 * 1024;

  TlsStream& s_;
  const http::Application& app_;
  Shared& shared_;
  const ListenerOptions& opts_;
  ConnectionLimits::Slot& slot_;
  ConnectionDeadline deadline_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  // The head of each answer, written here.
  std::string head_;
  // The client address of every request of the connection, written once.
  http::Request client_;
  // The answer in flight, from its request's head until it is out (or the
  // connection has ended).
  runtime::AnswerGate::Hold hold_;
};

}  // namespace

asio::awaitable<void> serve_connection(TlsStream& tls, TlsClientAddr addr, const http::Application& app,
                                       Shared& shared, const ListenerOptions& opts,
                                       ConnectionLimits::Slot& slot) {
  Connection connection(tls, addr, app, shared, opts, slot, co_await asio::this_coro::executor);
  co_await connection.run();
}

}  // namespace corvane::web::tls::listener_detail

namespace corvane::web::tls {

std::optional<http::Request> parse_request_head(std::string_view bytes) {
  http::Request req;
  listener_detail::Parser parser(req);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  req.body.clear();
  return req;
}

RequestRead read_request(std::string_view bytes, std::size_t body_limit) {
  namespace bhttp = boost::beast::http;
  using listener_detail::BodyRead;
  RequestRead out;
  http::Request req;
  listener_detail::Parser parser(req);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::flat_buffer buffer(kReadBufferLimit);
  boost::system::error_code ec;
  // One read step at a time, as the connection takes them: from the bytes
  // instead of a socket, as much as the buffer has room for.
  const auto step = [&] {
    boost::system::error_code read;
    for (;;) {
      if (listener_detail::put_buffered(buffer, parser, read)) return read;
      const auto room = listener_detail::read_room(buffer, read);
      if (!room) return read;
      const auto n = std::min(room->size(), bytes.size());
      if (n > 0) std::memcpy(room->data(), bytes.data(), n);
      bytes.remove_prefix(n);
      const boost::system::error_code end = n == 0 ? boost::asio::error::eof : boost::system::error_code();
      const bool ended = listener_detail::took_read(buffer, parser, end, n, read);
      out.most_buffered = std::max(out.most_buffered, buffer.size());
      if (ended) return read;
    }
  };
  while (!parser.is_header_done()) {
    ec = step();
    if (ec) {
      const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      out.refusal = malformed ? 400 : 0;
      return out;
    }
  }
  if (const auto declared = parser.content_length(); declared && *declared > body_limit) {
    out.refusal = 413;
    return out;
  }
  parser.body_limit(body_limit);
  while (!parser.is_done()) {
    ec = step();
    if (!ec) continue;
    switch (listener_detail::body_failure(ec)) {
      case BodyRead::TooLarge:
        out.refusal = 413;
        break;
      case BodyRead::Malformed:
        out.refusal = 400;
        break;
      default:
        break;
    }
    return out;
  }
  out.request = std::move(req);
  return out;
}

}  // namespace corvane::web::tls
