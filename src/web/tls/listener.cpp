#include "web/tls/listener.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/byte_source.hpp"
#include "logging/log.hpp"
#include "net/any_stream.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "web/tls/client_addr.hpp"
#include "web/tls/handshake.hpp"
#include "web/tls/server_config.hpp"

namespace corvane::web::tls {

namespace listener_detail {

// Bytes of request bodies being received, within a fixed budget.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

  // The bytes taken until the value is dropped; none when they would exceed
  // the budget.
  class Share {
   public:
    Share(BodyBudget* budget, std::size_t n) : budget_(budget), n_(n) {}
    Share(Share&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), n_(o.n_) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        give_back();
        budget_ = std::exchange(o.budget_, nullptr);
        n_ = o.n_;
      }
      return *this;
    }
    ~Share() { give_back(); }

   private:
    void give_back() {
      if (budget_) budget_->used_.fetch_sub(n_);
      budget_ = nullptr;
    }
    BodyBudget* budget_;
    std::size_t n_;
  };

  std::optional<Share> take(std::size_t n) {
    auto used = used_.load();
    do {
      if (n > capacity_ - used) return std::nullopt;
    } while (!used_.compare_exchange_weak(used, used + n));
    return Share(this, n);
  }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

// What every connection of one listener shares.
struct Shared {
  explicit Shared(const ListenerOptions& o) : limits(o.caps), body_budget(o.body_budget) {}
  std::shared_ptr<ports::Timer> timer;
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<runtime::AnswerGate> answers;
  ConnectionLimits limits;
  // One permit: the one body above the default limit that may be in flight.
  runtime::Semaphore large_bodies{1};
  // Bodies up to the default limit.
  BodyBudget body_budget;
  // Connections open now (from their accept), and whether a return of free memory
  // is due once none has been open for a moment.
  std::atomic<std::size_t> open{0};
  std::atomic<bool> trim_pending{false};
};

}  // namespace listener_detail

namespace {

using listener_detail::BodyBudget;
using listener_detail::Shared;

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

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// The request's head as the application sees it; the body follows once the
// request is admitted.
http::Request head_of(const Parser& parser) {
  const auto& in = parser.get();
  http::Request req;
  auto text = [](auto sv) { return std::string(sv.data(), sv.size()); };
  req.method = text(in.method_string());
  req.target = text(in.target());
  req.version = in.version();
  for (const auto& f : in) req.headers.add(text(f.name_string()), text(f.value()));
  return req;
}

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

void append_number(std::string& out, std::uint64_t n) {
  char digits[20];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

// How an answer's head ends: the connection's fate and the body's framing.
struct Framing {
  bool keep = false;
  std::optional<std::uint64_t> length;  // Content-Length
  bool chunked = false;
};

// Writes the status line and header block of an answer into `out` (the
// connection's head buffer, reused from answer to answer), byte for byte as
// Beast's serializer writes them: the application's fields in their order
// (without the framing fields, which are the listener's), then Connection,
// Content-Length or Transfer-Encoding.
void write_head(std::string& out, unsigned status, unsigned version, const http::Headers* fields,
                const Framing& framing) {
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  append_number(out, status);
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (fields) {
    for (const auto& [name, value] : fields->fields()) {
      if (http::iequals(name, "content-length") || http::iequals(name, "transfer-encoding") ||
          http::iequals(name, "connection")) {
        continue;
      }
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }
  if (version >= 11 && !framing.keep) out += "Connection: close\r\n";
  if (version < 11 && framing.keep) out += "Connection: keep-alive\r\n";
  if (framing.length) {
    out += "Content-Length: ";
    append_number(out, *framing.length);
    out += "\r\n";
  }
  if (framing.chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
}

// Sends a head and the body after it in one write (one TLS record for an
// answer of up to 16 KiB); false when the connection failed.
asio::awaitable<bool> send(net::AnyStream& s, const std::string& head, std::string_view body = {}) {
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(s, pieces, kTuple);
  (void)n;
  co_return !ec;
}

// An answer of the listener's own, its body text (if any) with the given
// content type; closes the connection when `close`.
asio::awaitable<bool> write_own(net::AnyStream& s, std::string& head, unsigned status, bool close,
                                std::string_view body = {}, std::string_view content_type = {},
                                std::optional<std::chrono::seconds> retry_after = std::nullopt) {
  http::Headers fields;
  if (!content_type.empty()) fields.add("Content-Type", std::string(content_type));
  if (retry_after) fields.add("Retry-After", std::to_string(retry_after->count()));
  write_head(head, status, 11, &fields, Framing{.keep = !close, .length = body.size()});
  co_return co_await send(s, head, body);
}

asio::awaitable<bool> write_plain(net::AnyStream& s, std::string& head, unsigned status, bool close) {
  co_return co_await write_own(s, head, status, close);
}

// Statuses whose answers have no body and announce no length.
bool bodiless_status(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

// Writes the application's answer; false when the connection must end. The
// head goes into `head`; a shared body is sent from where it is. A streamed
// answer has no end that a restart could wait for: its hold goes once its
// head is out.
asio::awaitable<bool> write_response(net::AnyStream& s, std::string& head, ConnectionDeadline& deadline,
                                     http::Response res, unsigned version, bool is_head, bool keep,
                                     std::chrono::seconds idle, runtime::AnswerGate::Hold& hold) {
  if (res.stream && !is_head) {
    const bool chunked = version >= 11;
    if (!chunked) keep = false;
    write_head(head, res.status, version, &res.headers, Framing{.keep = keep, .chunked = chunked});
    deadline.expires_after(idle);
    const bool sent = co_await send(s, head);
    hold.release();
    if (!sent) co_return false;
    for (;;) {
      deadline.expires_never();
      auto piece = co_await res.stream->next();
      deadline.expires_after(idle);
      if (!piece) break;
      if (piece->empty()) continue;
      boost::system::error_code wec;
      if (chunked) {
        auto chunk = bhttp::make_chunk(asio::buffer(*piece));
        std::tie(wec, std::ignore) = co_await asio::async_write(s, chunk, kTuple);
      } else {
        std::tie(wec, std::ignore) = co_await asio::async_write(s, asio::buffer(*piece), kTuple);
      }
      if (wec) co_return false;
    }
    if (chunked) {
      auto last = bhttp::make_chunk_last();
      auto [lec, ln] = co_await asio::async_write(s, last, kTuple);
      (void)ln;
      if (lec) co_return false;
    }
    co_return keep;
  }
  Framing framing{.keep = keep};
  std::string_view body;
  if (is_head) {
    framing.length = head_length(res);
  } else if (!bodiless_status(res.status)) {
    body = res.body_text();
    framing.length = body.size();
  }
  write_head(head, res.status, version, &res.headers, framing);
  deadline.expires_after(idle);
  const bool sent = co_await send(s, head, body);
  co_return sent && keep;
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

// 413 for a body beyond the limit; the connection closes after it.
asio::awaitable<void> write_body_too_large(net::AnyStream& s, std::string& head) {
  co_await write_own(s, head, 413, true, "Failed to buffer the request body: length limit exceeded",
                     kPlainText);
}

// 503 while there is no room for the request (another large body, or
// bodies filling the budget, are being received, or the address has as many
// requests without sign-in in progress as it may); the connection closes
// after it.
asio::awaitable<void> write_busy(net::AnyStream& s, std::string& head, std::chrono::seconds retry_after,
                                      std::string_view text) {
  co_await write_own(s, head, 503, true, text, kPlainText, retry_after);
}

// 503 for an event stream beyond the bounds of its address or of all; the
// stream is dropped unanswered.
http::Response too_many_streams() {
  http::Response res;
  res.status = 503;
  res.headers.add("Content-Type", std::string(kPlainText));
  res.headers.add("Retry-After", std::to_string(kStreamsRetryAfter.count()));
  res.body = "Too many event streams are open; try again later";
  return res;
}

asio::awaitable<boost::system::error_code> read_some_body(net::AnyStream& s, beast::flat_buffer& buffer,
                                                          Parser& parser) {
  auto [ec, n] = co_await bhttp::async_read_some(s, buffer, parser, kTuple);
  (void)n;
  co_return ec;
}

enum class BodyRead { Complete, TooLarge, Ended };

// Reads the rest of the body; each read may wait `idle` for data, however
// long the whole body takes.
asio::awaitable<BodyRead> read_body(net::AnyStream& s, beast::flat_buffer& buffer, Parser& parser,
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
    auto read = co_await runtime::timeout(timer.sleep(idle), read_some_body(s, buffer, parser));
    if (read && !*read) continue;
    outcome = read && *read == bhttp::error::body_limit ? BodyRead::TooLarge : BodyRead::Ended;
    break;
  }
  if (widened) buffer.shrink_to_fit();
  co_return outcome;
}

using SpoolParser = bhttp::request_parser<bhttp::buffer_body>;

asio::awaitable<boost::system::error_code> read_some_spooled(net::AnyStream& s, beast::flat_buffer& buffer,
                                                             SpoolParser& parser) {
  auto [ec, n] = co_await bhttp::async_read_some(s, buffer, parser, kTuple);
  (void)n;
  if (ec == bhttp::error::need_buffer) ec = {};  // the block is full: written out, then read on
  co_return ec;
}

// Reads the rest of the body into `file` as it arrives, a block at a time
// (written on the blocking pool), so that the connection holds one block of
// it at most; each read may wait `idle` for data, as read_body's do.
asio::awaitable<BodyRead> spool_body(net::AnyStream& s, beast::flat_buffer& buffer, Parser& head_parser,
                                     SpoolFile& file, ports::Timer& timer, std::chrono::seconds idle) {
  constexpr std::size_t kSpoolBlock = 256 * 1024;
  constexpr std::size_t kBodyReadRoom = 64 * 1024;
  // The head's parser, its body limit included, carries on with a body
  // that fills the block in place.
  SpoolParser parser(std::move(head_parser));
  std::vector<char> block(kSpoolBlock);
  std::size_t filled = 0;
  if (buffer.capacity() < kBodyReadRoom) buffer.reserve(kBodyReadRoom);
  auto outcome = BodyRead::Complete;
  while (!parser.is_done()) {
    parser.get().body().data = block.data() + filled;
    parser.get().body().size = block.size() - filled;
    auto read = co_await runtime::timeout(timer.sleep(idle), read_some_spooled(s, buffer, parser));
    filled = block.size() - parser.get().body().size;
    if (!read || *read) {
      outcome = read && *read == bhttp::error::body_limit ? BodyRead::TooLarge : BodyRead::Ended;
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

// A handler that throws answers 500; the error is logged with the method
// and the path (the query may carry secrets).
asio::awaitable<http::Response> call_app(const http::Handler& handle, http::Request req) {
  std::string request = req.method + ' ' + req.target.substr(0, req.target.find('?'));
  std::string error;
  try {
    co_return co_await handle(std::move(req));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  LOG_ERROR(kTarget, "request handler failed", logging::text("request", request),
            logging::text("error", error));
  http::Response res;
  res.status = 500;
  co_return res;
}

asio::awaitable<std::optional<http::Admission>> admit(const http::HeadCheck& check,
                                                      const http::Request& head) {
  if (!check) co_return http::Admission{};
  try {
    co_return co_await check(head);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return std::nullopt;
}

// The bytes a body up to the default limit may hold: the declared length,
// else (chunked) the route's limit.
std::size_t body_share(const Parser& parser, std::size_t limit) {
  if (parser.is_done()) return 0;
  const auto declared = parser.content_length();
  return declared ? static_cast<std::size_t>(*declared) : limit;
}

asio::awaitable<void> serve_connection(TlsStream& tls, TlsClientAddr addr, const http::Application& app,
                                       Shared& shared, const ListenerOptions& opts,
                                       ConnectionLimits::Slot& slot) {
  auto& stream = beast::get_lowest_layer(tls);
  // Requests and answers go through the erased view; the handshake and the
  // TLS close stay with the stream itself.
  net::AnyStream s(tls);
  ConnectionDeadline deadline(co_await asio::this_coro::executor, stream.socket());
  beast::flat_buffer buffer;
  // The head of each answer, written here.
  std::string head_buffer;
  // False when the connection ends with a request body still unread: it is
  // then closed at once rather than drained by a polite TLS close.
  bool polite = true;
  // The client address of every request of the connection, written once.
  http::Request client;
  attach_client_addr(&addr, client);
  // The answer in flight, from its request's head until it is out (or the
  // connection has ended).
  auto& answers = *shared.answers;
  runtime::AnswerGate::Hold hold;
  // The answer just written is out: at once, or, while a restart is
  // announced, once the client has acknowledged its bytes.
  auto delivered = [&]() -> asio::awaitable<void> {
    if (hold && answers.restart_announced()) co_await until_acknowledged(stream.socket());
    hold.release();
  };
  for (;;) {
    hold.release();
    Parser parser;
    // The route's limit is known only once the head is admitted; until then
    // the head is read whatever length it declares.
    parser.body_limit(boost::none);
    deadline.expires_after(opts.idle_timeout);
    slot.idle();
    auto [hec, hn] = co_await bhttp::async_read_header(s, buffer, parser, kTuple);
    (void)hn;
    slot.busy();
    if (hec) {
      // A malformed request head gets a bare 400; a closed, truncated or
      // idle connection just ends.
      if (hec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          hec != bhttp::error::end_of_stream && hec != bhttp::error::partial_message) {
        co_await write_plain(s, head_buffer, 400, true);
      }
      break;
    }
    hold = answers.hold();
    const bool body_to_come = !parser.is_done();
    const bool keep = parser.get().keep_alive();
    const bool head = parser.get().method() == bhttp::verb::head;
    const unsigned version = parser.get().version();
    auto req = head_of(parser);
    req.client_ip = client.client_ip;
    req.client_port = client.client_port;

    // Nothing of the body is read, and no "100 Continue" promised, before
    // the application admits the request.
    deadline.expires_never();
    auto admission = co_await admit(app.admit, req);
    if (!admission) {
      co_await write_plain(s, head_buffer, 500, true);
      polite = !body_to_come;
      break;
    }
    if (admission->refusal) {
      deadline.expires_after(opts.idle_timeout);
      const bool again = co_await write_response(s, head_buffer, deadline, std::move(*admission->refusal), version, head,
                                                 keep && !body_to_come, opts.idle_timeout, hold);
      co_await delivered();
      if (body_to_come) polite = false;
      if (!again) break;
      continue;
    }
    if (!admission->without_sign_in) {
      slot.signed_in();
    } else if (!slot.without_sign_in()) {
      deadline.expires_after(opts.idle_timeout);
      co_await write_busy(s, head_buffer, kOpenRequestsRetryAfter,
                          "Too many requests without sign-in from this address are in progress; try again later");
      polite = !body_to_come;
      break;
    }
    const auto limit = admission->body_limit;
    deadline.expires_after(opts.idle_timeout);
    if (const auto declared = parser.content_length(); declared && *declared > limit) {
      co_await write_body_too_large(s, head_buffer);
      polite = false;
      break;
    }
    parser.body_limit(limit);
    std::optional<runtime::SemaphorePermit> large;
    std::optional<BodyBudget::Share> share;
    std::shared_ptr<SpoolFile> spooled;  // goes (and its file with it) when the request is done
    if (large_body(parser, limit)) {
      large = shared.large_bodies.try_acquire();
      if (!large) {
        co_await write_busy(s, head_buffer, kLargeBodyRetryAfter,
                                 "Another large request body is being received; try again later");
        polite = false;
        break;
      }
    } else if (body_to_come) {
      share = shared.body_budget.take(body_share(parser, limit));
      if (!share) {
        co_await write_busy(s, head_buffer, kBodyBudgetRetryAfter,
                                 "Too many request bodies are being received; try again later");
        polite = false;
        break;
      }
    }
    if (body_to_come) {
      const auto expect = parser.get()[bhttp::field::expect];
      if (http::iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
        write_head(head_buffer, 100, version, nullptr, Framing{.keep = version >= 11});
        if (!co_await send(s, head_buffer)) break;
      }
      deadline.expires_never();
      if (admission->body_spool_dir) {
        auto create = [&dir = *admission->body_spool_dir] { return SpoolFile::create(dir); };
        auto created = co_await runtime::spawn_blocking(create);
        if (!created) {
          LOG_WARN(kTarget, "could not create a spool file for a request body",
                   logging::display("error", created.error().to_string()));
          co_await write_plain(s, head_buffer, 500, true);
          polite = false;
          break;
        }
        spooled = std::make_shared<SpoolFile>(std::move(*created));
      }
      auto reading = [&]() -> asio::awaitable<BodyRead> {
        if (spooled) return spool_body(s, buffer, parser, *spooled, *shared.timer, opts.idle_timeout);
        return read_body(s, buffer, parser, *shared.timer, opts.idle_timeout);
      };
      auto read = BodyRead::Ended;
      if (admission->body_deadline) {
        auto whole = co_await runtime::race(shared.timer->sleep(*admission->body_deadline), reading());
        if (whole) read = *whole;
      } else {
        read = co_await reading();
      }
      if (read == BodyRead::TooLarge) {
        deadline.expires_after(opts.idle_timeout);
        co_await write_body_too_large(s, head_buffer);
        polite = false;
      }
      if (read != BodyRead::Complete) break;
    }
    deadline.expires_never();
    if (spooled) {
      req.body_file = std::move(spooled);
    } else {
      req.body = std::move(parser.get().body());
    }
    http::Response res = co_await call_app(app.handle, std::move(req));
    large.reset();  // the body is gone with the request
    share.reset();
    if (res.stream && !head && !slot.stream()) res = too_many_streams();
    bool close = !keep;
    if (auto c = res.headers.get("connection"); c && http::iequals(*c, "close")) close = true;
    const bool again = co_await write_response(s, head_buffer, deadline, std::move(res), version, head, !close,
                                               opts.idle_timeout, hold);
    co_await delivered();
    if (!again) break;
  }
  if (!polite) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    co_return;
  }
  // A polite TLS close, bounded in time.
  deadline.expires_after(std::chrono::seconds(5));
  co_await tls.async_shutdown(kTuple);
}

// Each connection's TLS state, buffers and request work are allocated on
// whichever worker thread runs it, and the allocator keeps what they free in
// that thread's pool, so after a burst of requests every worker holds on to
// free memory of its own. Once no connection has been open for a moment,
// free memory goes back to the system in one sweep (at most one pending).
constexpr std::chrono::milliseconds kIdleTrimDelay{200};

void connection_closed(const std::shared_ptr<Shared>& shared, const asio::any_io_executor& ex) {
  if (shared->open.fetch_sub(1) != 1 || shared->trim_pending.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(ex, kIdleTrimDelay);
  timer->async_wait([timer, shared](const boost::system::error_code& ec) {
    shared->trim_pending = false;
    if (!ec && shared->open.load() == 0) ::malloc_trim(0);
  });
}

// Counts a connection, from its accept, for as long as it lasts.
class OpenConnection {
 public:
  OpenConnection(std::shared_ptr<Shared> shared, asio::any_io_executor ex)
      : shared_(std::move(shared)), ex_(std::move(ex)) {
    ++shared_->open;
  }
  ~OpenConnection() { connection_closed(shared_, ex_); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
  asio::any_io_executor ex_;
};

// Detaches the connection from its closer however its task ends; declared
// after the stream, so that it runs before the stream goes.
class CloserReset {
 public:
  explicit CloserReset(Closer& c) : c_(c) {}
  ~CloserReset() { c_.detach(); }
  CloserReset(const CloserReset&) = delete;
  CloserReset& operator=(const CloserReset&) = delete;

 private:
  Closer& c_;
};

// One accepted connection: its handshake, in its place among the
// handshakes (`permit`, `pending`), then, once established, its requests in
// its place in the connection table. `closer` ends it from elsewhere.
asio::awaitable<void> connection_task(tcp::socket socket, tcp::endpoint peer,
                                      std::shared_ptr<TlsServerConfig> tls,
                                      std::shared_ptr<const http::Application> app,
                                      runtime::SemaphorePermit permit, std::shared_ptr<Shared> shared,
                                      ListenerOptions opts, std::shared_ptr<Closer> closer,
                                      std::unique_ptr<ConnectionLimits::Handshake> pending) {
  const auto strand = co_await asio::this_coro::executor;
  // Counted from the start: free memory goes back to the system only once
  // nothing, not even a handshake, has been in progress for a moment.
  const OpenConnection counted(shared, runtime::base_executor(strand));
  std::unique_ptr<TlsStream> stream;  // made by the handshake, the socket moved into it
  const CloserReset gone(*closer);
  if (!closer->attach(strand, &socket)) co_return;
  bool established = false;
  try {
    const auto& clock = *shared->clock;
    established = co_await run_handshake(socket, stream, tls->context, peer, *shared->timer, *closer,
                                         [&] { pending->progress(clock.now_monotonic()); });
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    LOG_ERROR(kTarget, "TLS handshake task failed", logging::display("error", e.what()));
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "TLS handshake task failed", logging::display("error", e.what()));
  }
  permit.release();
  pending.reset();
  tls.reset();
  if (!established) co_return;
  auto slot = shared->limits.open(peer.address(), [closer] { closer->request(); });
  if (!slot) {
    reject(peer, "too many open connections");
    co_return;
  }
  co_await serve_connection(*stream, TlsClientAddr{peer}, *app, *shared, opts, *slot);
  closer->detach();
  slot.reset();
  stream.reset();  // its memory is free before the connection stops counting
}

// A place for the handshake of the connection just accepted (`own`): a
// free one, or the place of the handshake that has waited longest for its
// next byte, once that has waited kHandshakeYieldAfter (until then the new
// connection waits, and the listen queue behind it). None when the places
// are closed, or when the connection waited longest itself and was given
// up (its closer is then requested).
asio::awaitable<std::optional<runtime::SemaphorePermit>> handshake_place(runtime::Semaphore& places,
                                                                          Shared& shared, const Closer& own) {
  for (;;) {
    if (auto free = places.try_acquire()) co_return free;
    const auto yield =
        shared.limits.close_longest_waiting_handshake(shared.clock->now_monotonic(), kHandshakeYieldAfter);
    if (own.requested()) co_return std::nullopt;
    // The closed one gives its place back as it ends.
    if (yield.closed || !yield.wait) co_return co_await places.acquire();
    auto later = co_await runtime::race(shared.timer->sleep(*yield.wait), places.acquire());
    if (later) co_return std::move(*later);
  }
}

// Failed accepts come in bursts (a full descriptor table fails every accept
// until a descriptor is free). The first failure of a burst is logged at
// once; the others are counted, and logged as one line with their number a
// minute after the previous line or, once the burst has ended (no failure
// for 10 s), at the next accept. While descriptors or memory are short, the
// pause after each failure in a row doubles.
class AcceptFailures {
 public:
  explicit AcceptFailures(const ports::Clock& clock) : clock_(clock) {}

  // Logs as due; gives the pause before the next accept.
  std::chrono::milliseconds failed(const boost::system::error_code& ec) {
    const auto now = clock_.now_monotonic();
    auto text = io_error_text(std::error_code(ec.value(), std::system_category()));
    if (!last_failure_ || now - *last_failure_ >= kBurstGap) {
      flush();
      LOG_ERROR(kTarget, "web listener accept failed", logging::display("error", text));
      last_line_ = now;
    } else {
      ++unlogged_;
      last_error_ = std::move(text);
      if (now - last_line_ >= kRepeatLine) {
        flush();
        last_line_ = now;
      }
    }
    last_failure_ = now;
    const bool short_of_resources = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                                    ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    pause_ = short_of_resources && in_a_row_ > 0 ? std::min(pause_ * 2, kAcceptErrorPauseMax) : kAcceptErrorPause;
    ++in_a_row_;
    return pause_;
  }

  void succeeded() {
    in_a_row_ = 0;
    if (unlogged_ > 0 && clock_.now_monotonic() - *last_failure_ >= kBurstGap) flush();
  }

 private:
  static constexpr std::chrono::seconds kBurstGap{10};
  static constexpr std::chrono::minutes kRepeatLine{1};

  void flush() {
    if (unlogged_ == 0) return;
    LOG_ERROR(kTarget, "web listener accept failed", logging::display("error", last_error_),
              logging::value("repeated", unlogged_));
    unlogged_ = 0;
  }

  const ports::Clock& clock_;
  std::optional<ports::MonoTime> last_failure_;
  ports::MonoTime last_line_{};
  std::uint64_t unlogged_ = 0;
  std::uint64_t in_a_row_ = 0;
  std::string last_error_;
  std::chrono::milliseconds pause_{kAcceptErrorPause};
};

}  // namespace

std::optional<http::Request> parse_request_head(std::string_view bytes) {
  Parser parser;
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  return head_of(parser);
}

asio::awaitable<void> serve_https(tcp::acceptor listener, std::shared_ptr<TlsServerConfig> tls,
                                  http::Application app, ListenerOptions options) {
  auto shared = std::make_shared<listener_detail::Shared>(options);
  shared->timer = options.timer ? options.timer : ports::SystemClock::shared();
  shared->clock = options.clock ? options.clock : ports::SystemClock::shared();
  shared->answers = options.answers ? options.answers : runtime::process_answer_gate();
  const auto& timer = shared->timer;
  auto shared_app = std::make_shared<const http::Application>(std::move(app));
  auto ex = co_await asio::this_coro::executor;
  runtime::Semaphore places(options.max_pending_handshakes);
  AcceptFailures failures(*shared->clock);
  for (;;) {
    // Each connection is accepted at once: one that its address may not
    // start now costs no more than its accept; the others wait for a
    // handshake place.
    auto [ec, sock] = co_await listener.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors: the longest-idle connection gives its own up.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) shared->limits.close_longest_idle();
      co_await timer->sleep(failures.failed(ec));
      continue;
    }
    failures.succeeded();
    set_cloexec(sock.native_handle());
    boost::system::error_code pec;
    // Answers go out as soon as they are written (a TLS record per write).
    sock.set_option(tcp::no_delay(true), pec);
    auto peer = sock.remote_endpoint(pec);
    if (pec) {
      sock.close(pec);  // gone already
      continue;
    }
    auto closer = std::make_shared<Closer>();
    auto begun = shared->limits.begin_handshake(peer.address(), shared->clock->now_monotonic(), [closer, peer] {
      LOG_DEBUG(kTarget, "closed a stalled web handshake for a new connection",
                logging::display("address", endpoint_text(peer)));
      closer->request();
    });
    if (begun.refusal) {
      reject(peer, *begun.refusal == ConnectionLimits::Refusal::TooManyPending
                       ? "too many pending handshakes from this address"
                       : "too many new connections from this address");
      sock.close(pec);
      continue;
    }
    auto permit = co_await handshake_place(places, *shared, *closer);
    if (!permit) {
      if (!closer->requested()) co_return;
      sock.close(pec);  // waited longest itself
      continue;
    }
    runtime::spawn_detached(ex, connection_task(std::move(sock), peer, tls, shared_app, std::move(*permit), shared,
                                                options, std::move(closer), std::move(begun.handshake)));
  }
}

}  // namespace corvane::web::tls
