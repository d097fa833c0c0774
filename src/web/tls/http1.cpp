#include "web/tls/http1.hpp"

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
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "core/byte_source.hpp"
#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "web/tls/exchange.hpp"
#include "web/tls/handshake.hpp"

namespace corvane::web::tls::listener_detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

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

// Sends a head and the body after it in one write (one TLS record for an
// answer of up to 16 KiB); false when the connection failed.
asio::awaitable<bool> write_out(TlsStream& s, const std::string& head, Progress progress,
                                std::string_view body = {}) {
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(s, pieces, progress, kTuple);
  (void)n;
  co_return !ec;
}

// An answer of the listener's own (own_answer): its fields and its body,
// as HTTP/1.1 whatever the request's version; the connection closes after
// it.
asio::awaitable<bool> write_own(TlsStream& s, std::string& head, const http::Response& res,
                                Progress progress) {
  write_head(head, res.status, 11, &res.headers, Framing{.keep = false, .length = res.body.size()});
  co_return co_await write_out(s, head, progress, res.body);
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
  Progress progress(deadline, idle);
  const bool sent = co_await write_out(s, head, std::move(progress));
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
      Progress piece_progress(deadline, idle);
      std::tie(wec, std::ignore) = co_await asio::async_write(s, chunk, std::move(piece_progress), kTuple);
    } else {
      Progress piece_progress(deadline, idle);
      std::tie(wec, std::ignore) =
          co_await asio::async_write(s, asio::buffer(*piece), std::move(piece_progress), kTuple);
    }
    if (wec) co_return false;
  }
  if (chunked) {
    auto last = bhttp::make_chunk_last();
    Progress last_progress(deadline, idle);
    auto [lec, ln] = co_await asio::async_write(s, last, std::move(last_progress), kTuple);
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
    framing.length = http::head_length(res);
  } else if (!http::bodiless_status(res.status)) {
    body = res.body_text();
    framing.length = body.size();
  }
  write_head(head, res.status, version, &res.headers, framing);
  return {asio::buffer(head), asio::buffer(body.data(), body.size())};
}

// Writes the application's answer; false when the connection must end.
asio::awaitable<bool> write_response(TlsStream& s, std::string& head, ConnectionDeadline& deadline,
                                     http::Response& res, unsigned version, bool is_head, bool keep,
                                     std::chrono::seconds idle, runtime::AnswerGate::Hold& hold) {
  if (res.stream && !is_head)
    co_return co_await write_stream(s, head, deadline, res, version, keep, idle, hold);
  const auto pieces = whole_answer(head, res, version, is_head, keep);
  Progress progress(deadline, idle);
  auto [ec, n] = co_await asio::async_write(s, pieces, std::move(progress), kTuple);
  (void)n;
  co_return !ec && keep;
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

// One request of the connection: its exchange, and how its head was read.
struct Http1Exchange : Exchange {
  Parser parser{req};  // reads into req
  bool keep = false;
  unsigned version = 11;
};

// An established connection's requests, served one after the other: each
// head read here, then the request through the one request path.
class Http1Connection final : public Carrier {
 public:
  Http1Connection(const ConnectionContext& c, ConnectionDeadline& deadline, beast::flat_buffer& buffer)
      : c_(c), s_(c.tls), deadline_(deadline), buffer_(buffer) {}

  asio::awaitable<void> run() {
    auto step = Step::Next;
    while (step == Step::Next) {
      Http1Exchange x;
      const auto ended = co_await read_head(x);
      if (ended) {
        step = *ended;
        break;
      }
      step = co_await serve_request(*this, x, c_);
    }
    co_await end(step);
  }

 private:
  static Http1Exchange& of(Exchange& x) { return static_cast<Http1Exchange&>(x); }

  // Reads the next request's head (waiting at most the idle timeout for
  // it); from then on its answer is held in the answer gate. Set when the
  // connection ends instead.
  asio::awaitable<std::optional<Step>> read_head(Http1Exchange& x) {
    // The route's limit is known only once the head is admitted; until then
    // the head is read whatever length it declares.
    x.parser.body_limit(boost::none);
    deadline_.expires_after(c_.opts.idle_timeout);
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
    if (ec) {
      // A malformed request head gets a 400 (with what every answer
      // carries); a closed, truncated or idle connection just ends.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        auto bad = own_answer(400);
        stamp_unread(c_.app, bad);
        Progress progress(deadline_, c_.opts.idle_timeout);
        co_await write_own(s_, head_, bad, std::move(progress));
      }
      co_return Step::Close;
    }
    // Nothing waits on the client while the application decides.
    deadline_.expires_never();
    x.place = c_.slot.request();
    x.hold = c_.shared.answers->hold();
    x.body_to_come = !x.parser.is_done();
    if (x.body_to_come) {
      if (const auto declared = x.parser.content_length()) x.declared = *declared;
    }
    x.keep = x.parser.keep_alive();
    x.head = x.parser.method() == bhttp::verb::head;
    x.version = x.req.version;
    x.req.client_ip = c_.client.client_ip;
    x.req.client_port = c_.client.client_port;
    co_return std::nullopt;
  }

  asio::awaitable<Step> answer_instead(Exchange& e, http::Response& res, bool own) override {
    auto& x = of(e);
    if (own) {
      // The connection ends after the listener's own answers.
      Progress progress(deadline_, c_.opts.idle_timeout);
      co_await write_own(s_, head_, res, std::move(progress));
      co_return x.body_to_come ? Step::Drop : Step::Close;
    }
    // The application's refusal; a body still to come is never read.
    const bool again = co_await write_response(s_, head_, deadline_, res, x.version, x.head,
                                               x.keep && !x.body_to_come, c_.opts.idle_timeout, x.hold);
    if (acknowledgement_due(x.hold, *c_.shared.answers)) co_await until_acknowledged(s_.socket());
    x.hold.release();
    if (x.body_to_come) co_return Step::Drop;
    co_return again ? Step::Next : Step::Close;
  }

  // Reads the admitted request's body: after "100 Continue" when the client
  // waits for it, into the spool file when there is one, within the route's
  // whole-body deadline if it has one.
  asio::awaitable<BodyRead> receive_body(Exchange& e, const http::Admission& admission) override {
    auto& x = of(e);
    x.parser.body_limit(admission.body_limit);
    if (const auto expect = x.req.headers.get("expect"); expect && http::iequals(*expect, "100-continue")) {
      write_head(head_, 100, x.version, nullptr, Framing{.keep = x.version >= 11});
      Progress progress(deadline_, c_.opts.idle_timeout);
      const bool sent = co_await write_out(s_, head_, std::move(progress));
      if (!sent) co_return BodyRead::Ended;
    }
    deadline_.expires_never();
    auto& timer = *c_.shared.timer;
    const auto idle = c_.opts.idle_timeout;
    auto reading = [&]() -> asio::awaitable<BodyRead> {
      if (x.spooled) return spool_body(s_, buffer_, x.parser, *x.spooled, timer, idle);
      return read_body(s_, buffer_, x.parser, timer, idle);
    };
    if (!admission.body_deadline) co_return co_await reading();
    auto whole = co_await runtime::race(timer.sleep(*admission.body_deadline), reading());
    co_return whole ? *whole : BodyRead::Ended;
  }

  // Writes the application's answer.
  asio::awaitable<Step> send(Exchange& e, http::Response& res) override {
    auto& x = of(e);
    deadline_.expires_never();
    bool close = !x.keep;
    if (auto c = res.headers.get("connection"); c && http::iequals(*c, "close")) close = true;
    bool again = false;
    if (res.stream && !x.head) {
      again =
          co_await write_stream(s_, head_, deadline_, res, x.version, !close, c_.opts.idle_timeout, x.hold);
    } else {
      // As write_response does, without a coroutine of its own.
      const auto pieces = whole_answer(head_, res, x.version, x.head, !close);
      Progress progress(deadline_, c_.opts.idle_timeout, x.out);
      auto [ec, n] = co_await asio::async_write(s_, pieces, std::move(progress), kTuple);
      (void)n;
      again = !ec && !close;
    }
    if (acknowledgement_due(x.hold, *c_.shared.answers)) co_await until_acknowledged(s_.socket());
    x.hold.release();
    co_return again ? Step::Next : Step::Close;
  }

  // The connection ends under the answer: its write fails.
  void give_up(Exchange&) override {
    boost::system::error_code ec;
    s_.socket().close(ec);
  }

  asio::awaitable<void> end(Step step) {
    if (step == Step::Drop) {
      // A request body is left unread.
      co_await linger(s_.socket(), deadline_);
      co_return;
    }
    // A polite TLS close, bounded in time.
    deadline_.expires_after(std::chrono::seconds(5));
    co_await s_.async_shutdown(kTuple);
  }

  const ConnectionContext& c_;
  TlsStream& s_;
  ConnectionDeadline& deadline_;
  beast::flat_buffer& buffer_;
  // The head of each answer, written here.
  std::string head_;
};

}  // namespace

asio::awaitable<void> serve_http1(const ConnectionContext& c, ConnectionDeadline& deadline,
                                  beast::flat_buffer& buffer) {
  Http1Connection connection(c, deadline, buffer);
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
