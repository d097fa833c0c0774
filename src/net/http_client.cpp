#include "net/http_client.hpp"

#include <poll.h>
#include <strings.h>
#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/text.hpp"
#include "net/any_stream.hpp"
#include "net/connector.hpp"
#include "net/keep_alive.hpp"

namespace corvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kChunk = Response::kMaxChunkBytes;

std::string pool_key(const detail::Url& url) {
  return fmt::format("{}://{}:{}", url.tls ? "https" : "http", url.host, url.port);
}

// Whether the server closed the connection or sent something unasked: on
// the socket, or already read from it into the TLS layer (a close_notify
// that came with the end of the answer).
bool readable_now(detail::Link& link) {
  if (link.tls) {
    SSL* ssl = link.tls->native_handle();
    if (SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return true;
  }
  pollfd p{};
  p.fd = link.socket().native_handle();
  p.events = POLLIN | POLLRDHUP;
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

// The idle connections of a client that keeps them.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(KeepAlive settings, std::shared_ptr<ports::Timer> timer)
      : settings_(settings), timer_(std::move(timer)) {}

  // The idle connection to `key` used last, if one is still open.
  std::unique_ptr<detail::Link> take(const std::string& key) {
    std::vector<std::unique_ptr<detail::Link>> dead;
    std::unique_ptr<detail::Link> out;
    {
      std::lock_guard lk(mu_);
      for (std::size_t i = idle_.size(); i-- > 0 && !out;) {
        if (idle_[i].key != key) continue;
        auto link = std::move(idle_[i].link);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        if (readable_now(*link)) {
          dead.push_back(std::move(link));
        } else {
          out = std::move(link);
        }
      }
    }
    return out;
  }

  // Keeps `link` (open, nothing pending on it but what this adds) for the
  // next exchange with `key`.
  void put(std::string key, std::unique_ptr<detail::Link> link, const asio::any_io_executor& executor) {
    std::unique_ptr<detail::Link> dropped;
    // Already closed by the server (the wait below sees only what comes
    // after it starts).
    if (readable_now(*link)) return;
    std::lock_guard lk(mu_);
    if (idle_.size() >= settings_.max_idle) {
      dropped = std::move(idle_.front().link);
      idle_.erase(idle_.begin());
    }
    const std::uint64_t id = ++next_id_;
    // The server closing the connection (or a byte it should not send)
    // makes it readable: it is dropped then. Once taken, the wait ends
    // with the next answer and finds nothing to drop.
    link->socket().async_wait(asio::ip::tcp::socket::wait_read,
                              [weak = weak_from_this(), id](const boost::system::error_code&) {
                                if (auto self = weak.lock()) self->drop(id);
                              });
    idle_.push_back(Idle{std::move(key), std::move(link), id, epoch_});
    if (!sweeping_) {
      sweeping_ = true;
      asio::co_spawn(executor, sweep(weak_from_this(), timer_, settings_.idle_time), asio::detached);
    }
  }

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<detail::Link> link;
    std::uint64_t id = 0;
    std::uint64_t epoch = 0;
  };

  void drop(std::uint64_t id) {
    std::unique_ptr<detail::Link> gone;
    std::lock_guard lk(mu_);
    auto it = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.id == id; });
    if (it == idle_.end()) return;
    gone = std::move(it->link);
    idle_.erase(it);
  }

  // Closes what stayed idle for a whole period; ends when nothing is left.
  static asio::awaitable<void> sweep(std::weak_ptr<ConnectionPool> weak, std::shared_ptr<ports::Timer> timer,
                                     std::chrono::milliseconds period) {
    while (true) {
      co_await timer->sleep(period);
      auto self = weak.lock();
      if (!self) co_return;
      std::vector<std::unique_ptr<detail::Link>> gone;
      std::lock_guard lk(self->mu_);
      ++self->epoch_;
      for (auto it = self->idle_.begin(); it != self->idle_.end();) {
        if (it->epoch + 2 <= self->epoch_) {
          gone.push_back(std::move(it->link));
          it = self->idle_.erase(it);
        } else {
          ++it;
        }
      }
      if (self->idle_.empty()) {
        self->sweeping_ = false;
        co_return;
      }
    }
  }

  KeepAlive settings_;
  std::shared_ptr<ports::Timer> timer_;
  std::mutex mu_;
  std::vector<Idle> idle_;  // the longest idle first
  std::uint64_t next_id_ = 0;
  std::uint64_t epoch_ = 0;
  bool sweeping_ = false;
};

void keep_connections(Client& client, KeepAlive settings) {
  auto& impl = client.impl();
  impl.pool =
      settings.max_idle > 0 ? std::make_shared<ConnectionPool>(settings, impl.options.timer) : nullptr;
}

// One request and its response on its connection.
class Exchange {
 public:
  Exchange(const asio::any_io_executor& ex, std::string what, std::size_t cap)
      : link(std::make_unique<detail::Link>(ex)),
        executor(ex),
        what(std::move(what)),
        cap(cap),
        buffer(kMaxUnparsedBytes) {
    // The parser reads from the connection only as much as this buffer has
    // room for (512 bytes when left to grow on its own), then passes the
    // body on: room for a whole piece keeps a large body to a few reads per
    // piece instead of dozens.
    buffer.reserve(kChunk);
  }
  ~Exchange() {
    stop_floor();
    overall.disarm();
  }

  std::unique_ptr<detail::Link> link;  // null once handed back to the pool
  asio::any_io_executor executor;
  detail::Watchdog overall;
  bool overall_fired = false;
  // The stall limit of the body's reads (the overall watchdog is re-armed
  // for each read) and whether it ended the body.
  std::optional<std::chrono::milliseconds> stall;
  std::shared_ptr<ports::Timer> timer;
  bool stalled = false;
  std::string what;
  std::size_t cap;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  Headers headers;
  std::string reason;
  std::size_t received = 0;
  bool finished = false;
  bool failed = false;
  // Set when the connection may serve another exchange once the answer is
  // read to its end.
  std::shared_ptr<ConnectionPool> pool;
  std::string key;

  HttpError error(Stage stage, std::string_view detail) {
    using Limit = HttpError::Limit;
    if (stalled) {
      return HttpError(Stage::TimedOut,
                       fmt::format("{}: nothing arrived for {} seconds", what,
                                   std::chrono::duration_cast<std::chrono::seconds>(*stall).count()))
          .with_limit(Limit::Stall);
    }
    if (floor_watch && floor_watch->slow) {
      return HttpError(Stage::TimedOut,
                       fmt::format("{}: less than {} bytes arrived in {} seconds", what, floor->bytes,
                                   std::chrono::duration_cast<std::chrono::seconds>(floor->window).count()))
          .with_limit(Limit::Rate);
    }
    if (overall_fired) {
      return HttpError(Stage::TimedOut, fmt::format("{}: request timed out", what))
          .with_limit(Limit::Overall);
    }
    const char* name = stage == Stage::Send   ? "sending the request failed"
                       : stage == Stage::Head ? "reading the response head failed"
                                              : "reading the response body failed";
    return HttpError(stage, fmt::format("{}: {}: {}", what, name, detail));
  }

  // The rate floor of the body: a watch that wakes at the end of every
  // window and ends the body when the window brought too little.
  struct FloorWatch {
    std::uint64_t received = 0;  // in the current window
    bool done = false;
    bool slow = false;
    asio::cancellation_signal signal;
    std::function<void()> on_slow;
  };
  std::optional<Request::RateFloor> floor;
  std::shared_ptr<FloorWatch> floor_watch;

  static asio::awaitable<void> watch_floor(std::shared_ptr<FloorWatch> st,
                                           std::shared_ptr<ports::Timer> timer, Request::RateFloor f) {
    while (!st->done) {
      co_await timer->sleep(f.window);
      if (st->done) co_return;
      if (st->received < f.bytes) {
        st->slow = true;
        st->done = true;
        auto slow = std::move(st->on_slow);
        st->on_slow = nullptr;
        if (slow) slow();
        co_return;
      }
      st->received = 0;
    }
  }

  void start_floor(Request::RateFloor f) {
    floor = f;
    floor_watch = std::make_shared<FloorWatch>();
    floor_watch->on_slow = [this] {
      if (link) link->abort();
    };
    auto st = floor_watch;
    asio::co_spawn(executor, watch_floor(st, timer, f),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
  }

  void stop_floor() {
    if (!floor_watch || floor_watch->done) return;
    floor_watch->done = true;
    floor_watch->on_slow = nullptr;
    floor_watch->signal.emit(asio::cancellation_type::terminal);
  }

  void close() {
    stop_floor();
    overall.disarm();
    if (link) link->abort();
    finished = true;
  }

  // The answer is complete: the connection goes back to the pool when both
  // sides want to keep it and nothing is left over, else it is closed.
  void finish() {
    if (pool && !failed && !overall_fired && parser.keep_alive() && buffer.size() == 0 && link) {
      stop_floor();
      overall.disarm();
      finished = true;
      pool->put(std::move(key), std::move(link), executor);
      return;
    }
    close();
  }

  asio::awaitable<boost::system::error_code> read_some(AnyStream& s, char* out, std::size_t room,
                                                       std::size_t& got) {
    parser.get().body().data = out;
    parser.get().body().size = room;
    // Whatever has arrived, so that a streamed body passes on as it comes.
    auto [ec, n] = co_await http::async_read_some(s, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    got = room - parser.get().body().size;
    co_return ec;
  }

  asio::awaitable<Result<std::string, HttpError>> chunk() {
    if (finished) co_return std::string();
    if (failed)
      co_return Err(HttpError(Stage::Body, fmt::format("{}: the response was already abandoned", what)));
    if (auto len = parser.content_length(); len && *len > cap) {
      failed = true;
      close();
      co_return Err(too_large());
    }
    // No more room than the rest of a body of known length needs.
    std::size_t room = kChunk;
    if (auto len = parser.content_length(); len && *len > received) {
      room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *len - received));
    }
    std::string out(room, '\0');
    std::size_t got = 0;
    boost::system::error_code ec;
    AnyStream s = link->stream();
    if (stall) {
      overall.arm(executor, timer, *stall, [this] {
        stalled = true;
        if (link) link->abort();
      });
    }
    while (got == 0 && !parser.is_done()) {
      std::size_t n = 0;
      ec = co_await read_some(s, out.data(), out.size(), n);
      got += n;
      if (ec) break;
    }
    if (stall) overall.disarm();
    if (ec) {
      failed = true;
      close();
      if (ec == http::error::buffer_overflow) {
        co_return Err(error(
            Stage::Body, fmt::format("a chunk line or trailer is longer than {} bytes", kMaxUnparsedBytes)));
      }
      co_return Err(error(Stage::Body, ec.message()));
    }
    received += got;
    if (floor_watch) floor_watch->received += got;
    if (received > cap) {
      failed = true;
      close();
      co_return Err(too_large());
    }
    out.resize(got);
    if (parser.is_done()) finish();
    co_return out;
  }

  HttpError too_large() const {
    return HttpError(Stage::TooLarge, fmt::format("{}: response body is larger than {} bytes", what, cap));
  }
};

Response::Response(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() {
  if (ex_) ex_->close();
}

int Response::status() const {
  return static_cast<int>(ex_->parser.get().result_int());
}
std::string_view Response::reason() const {
  return ex_->reason;
}
std::optional<std::uint64_t> Response::content_length() const {
  if (auto n = ex_->parser.content_length()) return *n;
  return std::nullopt;
}
const Headers& Response::headers() const {
  return ex_->headers;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : ex_->headers) {
    if (ascii_iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

asio::awaitable<Result<std::string, HttpError>> Response::read_chunk() {
  co_return co_await ex_->chunk();
}

asio::awaitable<Result<std::string, HttpError>> Response::read_all() {
  std::string all;
  while (true) {
    auto piece = co_await ex_->chunk();
    if (!piece) co_return Err(std::move(piece).error());
    if (piece->empty()) break;
    if (all.empty()) {
      all = std::move(*piece);
    } else {
      all += *piece;
    }
  }
  co_return all;
}

void Response::drop() {
  if (ex_) ex_->close();
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const ClientOptions& Client::options() const {
  return impl_->options;
}

namespace {

asio::awaitable<boost::system::error_code> write_request(AnyStream& s,
                                                         http::request<http::string_body>& req) {
  auto [ec, n] = co_await http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

asio::awaitable<boost::system::error_code> write_head(AnyStream& s, http::request<http::empty_body>& req) {
  http::request_serializer<http::empty_body> sr(req);
  auto [ec, n] = co_await http::async_write_header(s, sr, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

template <class Buffers>
asio::awaitable<boost::system::error_code> write_raw(AnyStream& s, const Buffers& buffers) {
  auto [ec, n] = co_await asio::async_write(s, buffers, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

// How writing a streamed request ended: `error` is empty on success;
// `on_connection` tells a failed write from a failure of the body's source
// or length.
struct StreamedWrite {
  std::string error;
  bool on_connection = false;
};

StreamedWrite connection_failure(const boost::system::error_code& ec) {
  return StreamedWrite{.error = ec.message(), .on_connection = true};
}

// Writes the head, then each piece of the source: raw with a content-length,
// else as chunks.
asio::awaitable<StreamedWrite> write_streamed(AnyStream& s, http::request<http::empty_body>& req,
                                              BodySource& source, std::optional<std::uint64_t> length) {
  const auto head_ec = co_await write_head(s, req);
  if (head_ec) co_return connection_failure(head_ec);
  std::uint64_t sent = 0;
  while (true) {
    auto piece = co_await source();
    if (!piece) co_return StreamedWrite{.error = piece.error()};
    if (piece->empty()) break;
    sent += piece->size();
    if (length && sent > *length)
      co_return StreamedWrite{.error = "request body longer than its content-length"};
    boost::system::error_code ec;
    if (length) {
      ec = co_await write_raw(s, asio::buffer(*piece));
    } else {
      ec = co_await write_raw(s, http::make_chunk(asio::buffer(*piece)));
    }
    if (ec) co_return connection_failure(ec);
  }
  if (length) {
    if (sent != *length) co_return StreamedWrite{.error = "request body shorter than its content-length"};
    co_return StreamedWrite{};
  }
  const auto last_ec = co_await write_raw(s, http::make_chunk_last());
  if (last_ec) co_return connection_failure(last_ec);
  co_return StreamedWrite{};
}

asio::awaitable<boost::system::error_code> read_head(AnyStream& s, Exchange& ex) {
  auto [ec, n] =
      co_await http::async_read_header(s, ex.buffer, ex.parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

bool idempotent(http::verb verb) {
  return verb == http::verb::get || verb == http::verb::head || verb == http::verb::options ||
         verb == http::verb::put || verb == http::verb::delete_;
}

}  // namespace

asio::awaitable<Result<Response, HttpError>> Client::send(Request request) {
  auto exec = co_await asio::this_coro::executor;
  const auto& o = impl_->options;
  const std::string what = describe_request(request.method, request.url);
  auto url = detail::parse_url(request.url, false);
  if (!url) co_return Err(HttpError(Stage::Url, fmt::format("{}: invalid URL: {}", what, url.error())));
  http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    co_return Err(HttpError(Stage::Url, fmt::format("{}: unsupported method", what)));
  }
  // The trust store is read (once) before the request's time limit starts.
  if (auto ready = co_await impl_->prepare(*url, what); !ready) co_return Err(std::move(ready).error());
  const std::string key = impl_->pool ? pool_key(*url) : std::string();
  // A kept connection the server closed meanwhile fails before any answer;
  // a request that can be sent again then goes on a new connection.
  const bool replayable = !request.body_source && idempotent(verb);

  for (int attempt = 0;; ++attempt) {
    auto ex = std::make_shared<Exchange>(exec, what, request.body_cap.value_or(o.body_cap));
    ex->parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    ex->parser.body_limit(boost::none);
    Exchange* raw = ex.get();
    const auto limit = request.head_timeout ? *request.head_timeout : request.timeout.value_or(o.timeout);
    ex->overall.arm(exec, o.timer, limit, [raw] {
      raw->overall_fired = true;
      if (raw->link) raw->link->abort();
    });

    std::unique_ptr<detail::Link> kept = impl_->pool && attempt == 0 ? impl_->pool->take(key) : nullptr;
    const bool reused = kept != nullptr;
    if (reused) {
      ex->link = std::move(kept);
    } else {
      auto est = co_await impl_->establish(
          *ex->link, *url, what, request.connect_timeout.value_or(o.connect_timeout), ex->overall_fired);
      if (!est) co_return Err(std::move(est).error());
    }
    const bool may_retry = reused && replayable;

    boost::system::error_code ec;
    // A server may answer before it has read the whole request (a 413 or 401
    // by the head alone) and close the connection, which fails the rest of
    // the write; its answer, when one arrived, is the outcome of the request.
    std::optional<std::string> write_failed;
    if (request.body_source) {
      http::request<http::empty_body> req{verb, url->target, 11};
      req.set(http::field::host, url->host_header);
      for (const auto& [k, v] : o.default_headers) req.insert(k, v);
      for (const auto& [k, v] : request.headers) req.insert(k, v);
      if (request.body_length) {
        req.content_length(*request.body_length);
      } else {
        req.chunked(true);
      }
      AnyStream s = ex->link->stream();
      StreamedWrite written = co_await write_streamed(s, req, request.body_source, request.body_length);
      if (!written.error.empty()) {
        if (!written.on_connection) {
          ex->close();
          co_return Err(ex->error(Stage::Send, written.error));
        }
        write_failed = std::move(written.error);
      }
    } else {
      http::request<http::string_body> req{verb, url->target, 11};
      req.set(http::field::host, url->host_header);
      for (const auto& [k, v] : o.default_headers) req.insert(k, v);
      for (const auto& [k, v] : request.headers) req.insert(k, v);
      // Kept for a second attempt only when one may follow.
      if (may_retry) {
        req.body() = request.body;
      } else {
        req.body() = std::move(request.body);
      }
      const bool body_method =
          verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch;
      if (!req.body().empty() || body_method) req.content_length(req.body().size());

      AnyStream s = ex->link->stream();
      ec = co_await write_request(s, req);
      if (ec) write_failed = ec.message();
    }
    AnyStream s = ex->link->stream();
    ec = co_await read_head(s, *ex);
    if (ec && may_retry && !ex->overall_fired && !ex->parser.got_some()) {
      ex->close();
      continue;
    }
    if (ec && write_failed) {
      ex->close();
      co_return Err(ex->error(Stage::Send, *write_failed));
    }
    if (ec) {
      ex->close();
      co_return Err(ex->error(Stage::Head, ec.message()));
    }

    if (request.head_timeout) {
      ex->overall.disarm();
      ex->stall = request.stall_timeout;
      ex->timer = o.timer;
      if (request.min_rate) ex->start_floor(*request.min_rate);
    }
    const auto& head = ex->parser.get();
    ex->reason = std::string(head.reason());
    for (const auto& f : head) ex->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (impl_->pool && !write_failed) {
      ex->pool = impl_->pool;
      ex->key = key;
    }
    if (head.result_int() / 100 == 1) {
      ex->close();
    } else if (verb == http::verb::head || head.result_int() == 204 || head.result_int() == 304 ||
               ex->parser.is_done()) {
      ex->finish();
    }
    co_return Response(std::move(ex));
  }
}

asio::awaitable<Result<std::pair<int, std::string>, HttpError>> Client::fetch(Request request) {
  const std::string what = describe_request(request.method, request.url);
  auto r = co_await send(std::move(request));
  if (!r) co_return Err(std::move(r).error());
  const int status = r->status();
  if (status >= 400 && status <= 599) {
    r->drop();
    HttpError e(Stage::Status, fmt::format("{}: HTTP status {} {}", what, status, r->reason()));
    e.with_status(status);
    co_return Err(std::move(e));
  }
  auto body = co_await r->read_all();
  if (!body) co_return Err(std::move(body).error());
  co_return std::pair<int, std::string>{status, std::move(*body)};
}

}  // namespace corvane::net
