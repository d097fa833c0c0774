#include "gx_management/proxy/proxy.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "core/ascii_text.hpp"
#include "core/text.hpp"
#include "gx_management/proxy/forwarded_client.hpp"
#include "logging/log.hpp"
#include "net/any_stream.hpp"
#include "net/keep_alive.hpp"
#include "runtime/listen.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace corvane::gx_management::proxy {

class BodyPermit {
 public:
  // Keeps `permit` until it is taken back or given back; given back
  // already, it goes back at once.
  void hold(runtime::SemaphorePermit permit) {
    std::lock_guard lk(mu_);
    if (given_back_) return;  // `permit` goes back as it leaves
    permit_ = std::move(permit);
  }
  // The permit, unless it was given back meanwhile.
  std::optional<runtime::SemaphorePermit> take() {
    std::lock_guard lk(mu_);
    return std::exchange(permit_, std::nullopt);
  }
  void give_back() {
    {
      std::lock_guard lk(mu_);
      given_back_ = true;
      permit_.reset();
    }
    closed_.notify_one();
  }
  // Completes once the permit is given back: the listener closed the
  // request for another's room.
  boost::asio::awaitable<void> given_back() {
    bool now = false;
    {
      std::lock_guard lk(mu_);
      now = given_back_;
    }
    if (!now) co_await closed_.notified();
  }

 private:
  runtime::Notify closed_;
  std::mutex mu_;
  std::optional<runtime::SemaphorePermit> permit_;
  bool given_back_ = false;
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kTarget = "corvane::gx_management::proxy";
constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::seconds kReadIdle{30};
constexpr std::chrono::seconds kHeadWait{300};
// The whole exchange is bounded by its idle limits, not by a total.
constexpr std::chrono::hours kNoTotalLimit{24 * 365};
constexpr std::chrono::seconds kUpstreamIdle{15};
constexpr std::size_t kFrameBytes = 16 * 1024;
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kChannelFrames = 2;
// The longest body given the settle time to follow its head.
constexpr std::uint64_t kShortBody = 64 * 1024;
// How the listener's body reader says that a request body's framing is
// malformed (answered 400).
constexpr std::string_view kMalformedBody = "request body malformed";

void remove_named(net::Headers& headers, const std::function<bool(const std::string&)>& drop) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const net::Header& h) { return drop(ascii_lower(h.first)); }),
                headers.end());
}

bool loopback_peer(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

// A content-length value that is visible ASCII and an unsigned 64-bit decimal
// number (an optional "+" first); none otherwise.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

OutgoingResponse empty_answer(int status) {
  return OutgoingResponse{.status = status, .headers = {}, .body = {}, .streamed = nullptr, .permit = {}};
}

// The incoming body passed on frame by frame, with a saturating count.
struct LimitedBody {
  net::BodySource inner;
  std::shared_ptr<std::atomic<bool>> limit_hit;
  // Set when the caller did not deliver its body (gone, late or closed for
  // another's room), or delivered a malformed one.
  std::shared_ptr<std::atomic<bool>> interrupted;
  std::shared_ptr<std::atomic<bool>> malformed;
  std::uint64_t limit = kBodyLimit;
  std::uint64_t total = 0;

  asio::awaitable<Result<std::string, std::string>> next() {
    auto piece = co_await inner();
    if (!piece) {
      if (piece.error() == kMalformedBody) {
        malformed->store(true);
        co_return Err(std::string(kMalformedBody));
      }
      interrupted->store(true);
      co_return Err(std::string("request body interrupted"));
    }
    const auto n = static_cast<std::uint64_t>(piece->size());
    total = total > UINT64_MAX - n ? UINT64_MAX : total + n;
    if (total > limit) {
      limit_hit->store(true);
      co_return Err(std::string("request body limit exceeded"));
    }
    co_return std::move(*piece);
  }
};

asio::awaitable<void> pump_upstream_body(net::Response upstream,
                                         runtime::mpsc::UnboundedSender<BodyFrame> out,
                                         std::shared_ptr<runtime::Semaphore> room,
                                         runtime::SemaphorePermit permit,
                                         std::shared_ptr<ports::Timer> timer) {
  try {
    while (true) {
      auto slot = co_await room->acquire();
      if (!slot) co_return;
      auto piece = co_await runtime::timeout(timer->sleep(kReadIdle), upstream.read_chunk());
      BodyFrame frame;
      if (!piece || !*piece) {
        frame.error = "management upstream stream ended";
        out.send(std::move(frame));
        co_return;
      }
      const bool end = (*piece)->empty();
      frame.data = std::move(**piece);
      frame.slot = std::move(*slot);
      if (!out.send(std::move(frame)) || end) co_return;
    }
  } catch (...) {
    // Cancelled with its connection: the upstream response is dropped.
  }
  (void)permit;
}

}  // namespace

Result<std::shared_ptr<net::Client>, std::string> make_upstream_client(std::string_view certificate_der,
                                                                       std::shared_ptr<ports::Timer> timer) {
  const auto* p = reinterpret_cast<const unsigned char*>(certificate_der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size()));
  if (!cert) return Err(std::string("invalid TLS certificate"));
  BIO* bio = BIO_new(BIO_s_mem());
  const bool written = bio && PEM_write_bio_X509(bio, cert) == 1;
  X509_free(cert);
  std::string pem;
  if (written) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(len));
  }
  BIO_free(bio);
  if (pem.empty()) return Err(std::string("invalid TLS certificate"));
  net::ClientOptions options;
  options.timer = std::move(timer);
  options.connect_timeout = kConnectTimeout;
  options.timeout = kNoTotalLimit;
  options.pinned["localhost"] = {asio::ip::make_address("127.0.0.1")};
  options.body_cap = SIZE_MAX;
  options.trust.system_store = false;
  options.trust.pem.push_back(std::move(pem));
  // Each exchange on a new TLS connection costs the service a handshake: as
  // many kept connections as exchanges may run at once, closed well before
  // the web server's own idle limit.
  auto client = std::make_shared<net::Client>(std::move(options));
  net::keep_connections(*client, {.max_idle = kPermits, .idle_time = kUpstreamIdle});
  return client;
}

void strip_hop_by_hop_headers(net::Headers& headers) {
  std::vector<std::string> named;
  for (const auto& [k, v] : headers) {
    if (!ascii_iequals(k, "connection")) continue;
    std::size_t pos = 0;
    while (pos <= v.size()) {
      auto comma = v.find(',', pos);
      auto token = trim_http_blanks(
          std::string_view(v).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      if (!token.empty()) named.push_back(ascii_lower(token));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  static const std::vector<std::string> fixed = {"connection",          "keep-alive", "proxy-authenticate",
                                                 "proxy-authorization", "te",         "trailer",
                                                 "transfer-encoding",   "upgrade"};
  remove_named(headers, [&](const std::string& name) {
    return std::find(named.begin(), named.end(), name) != named.end() ||
           std::find(fixed.begin(), fixed.end(), name) != fixed.end();
  });
}

void strip_forwarding_headers(net::Headers& headers) {
  strip_hop_by_hop_headers(headers);
  remove_named(headers, [](const std::string& name) {
    return name.starts_with("x-forwarded-") || name == "forwarded";
  });
}

std::variant<int, std::string> screen_management_target(std::string_view upstream_base,
                                                        std::string_view method, std::string_view target,
                                                        std::optional<asio::ip::address> peer) {
  if (peer && !loopback_peer(*peer)) return 403;
  static const std::vector<std::string_view> methods = {"GET",    "HEAD",    "POST", "PUT",
                                                        "DELETE", "OPTIONS", "PATCH"};
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) return 405;
  if (target.empty() || target.front() != '/') return 400;
  auto base = upstream_base;
  if (base.ends_with('/')) base.remove_suffix(1);
  std::string url = std::string(base) + std::string(target);
  if (!net::url_host(url)) return 400;
  const auto path = target.substr(0, target.find('?'));
  if ((method == "GET" || method == "HEAD") && path == "/login.htm") return 303;
  return url;
}

std::optional<UpstreamHeaders> prepare_upstream_headers(const net::Headers& headers, std::string_view mark,
                                                        std::uint64_t body_limit) {
  UpstreamHeaders out;
  for (const auto& [k, v] : headers) {
    if (!ascii_iequals(k, "content-length")) continue;
    out.length = parse_length(v);
    if (out.length && *out.length > body_limit) return std::nullopt;
  }
  out.headers = headers;
  strip_forwarding_headers(out.headers);
  remove_named(out.headers, [](const std::string& name) {
    return name == "host" || name == "content-length" || name == kProxyMarkHeader;
  });
  // "x-real-ip" (nginx's view of the client) passes; the mark tells the web
  // server that it came this way.
  if (!mark.empty()) out.headers.emplace_back(std::string(kProxyMarkHeader), std::string(mark));
  return out;
}

std::optional<IncomingRequest> parse_management_head(std::string_view bytes) {
  http::request_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(kHeadLimit);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  const auto& head = parser.get();
  IncomingRequest request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  for (const auto& f : head)
    request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return request;
}

asio::awaitable<OutgoingResponse> proxy_to_management_upstream(std::shared_ptr<ProxyState> state,
                                                               IncomingRequest request,
                                                               std::optional<asio::ip::address> peer) {
  if (!state->serving->load()) co_return empty_answer(503);
  {
    struct stat st {};
    if (::lstat(state->marker_path.c_str(), &st) == 0) co_return empty_answer(503);
  }
  auto screened = screen_management_target(state->upstream_base, request.method, request.target, peer);
  if (auto* own = std::get_if<int>(&screened)) {
    auto r = empty_answer(*own);
    if (*own == 303) r.headers.emplace_back("location", "/");
    co_return r;
  }
  const std::string url = std::move(std::get<std::string>(screened));
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (request.method == "GET" && path == "/id") {
    auto id = state->identity ? state->identity() : std::nullopt;
    if (!id) co_return empty_answer(503);
    nlohmann::ordered_json doc;
    doc["id"] = id->product_id;
    doc["serial"] = id->serial;
    doc["version"] = id->firmware;
    doc["customname"] = id->name;
    auto r = empty_answer(200);
    r.headers.emplace_back("content-type", "application/json");
    r.body = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    co_return r;
  }

  auto permit = state->permits->try_acquire();
  if (!permit) co_return empty_answer(503);
  auto prepared = prepare_upstream_headers(request.headers, state->mark, state->body_limit);
  if (!prepared) co_return empty_answer(413);

  net::Request upstream;
  upstream.method = request.method;
  upstream.url = url;
  upstream.headers = std::move(prepared->headers);
  const std::optional<std::uint64_t> length = prepared->length;
  auto limit_hit = std::make_shared<std::atomic<bool>>(false);
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  auto malformed = std::make_shared<std::atomic<bool>>(false);
  if (request.body) {
    auto limited = std::make_shared<LimitedBody>(
        LimitedBody{std::move(request.body), limit_hit, interrupted, malformed, state->body_limit});
    upstream.body_source = [limited] { return limited->next(); };
    upstream.body_length = length;
  }
  // The client's own limit (on the Timer port) ends with the head: the
  // body then streams for as long as it lasts.
  upstream.head_timeout = kHeadWait;

  // While the body comes, the listener may give the permit back early (it
  // closed this request to make room for another's body): the exchange with
  // the service ends with it, wherever it is (connecting, or waiting for
  // the body), so that the service is not left holding more exchanges than
  // the permits allow.
  std::optional<Result<net::Response, net::HttpError>> outcome;
  if (request.body_permit) {
    request.body_permit->hold(std::move(*permit));
    auto raced = co_await runtime::timeout(request.body_permit->given_back(),
                                           state->client->send(std::move(upstream)));
    if (!raced) co_return empty_answer(408);
    outcome.emplace(std::move(*raced));
    permit = request.body_permit->take();
  } else {
    outcome.emplace(co_await state->client->send(std::move(upstream)));
  }
  auto& sent = *outcome;
  if (!sent && sent.error().timed_out()) co_return empty_answer(408);
  if (limit_hit->load()) co_return empty_answer(413);
  // The caller's own failure, not the service's: nothing to log, and the
  // caller that is still there learns that its body came too slowly.
  if (!sent && interrupted->load()) co_return empty_answer(408);
  if (!sent && malformed->load()) co_return empty_answer(400);
  if (!sent) {
    LOG_WARN(kTarget, "Management upstream unavailable or TLS verification failed");
    co_return empty_answer(502);
  }
  net::Response response = std::move(*sent);
  OutgoingResponse out;
  out.status = response.status();
  out.headers = response.headers();
  strip_hop_by_hop_headers(out.headers);
  // A body of one frame at most (an API answer) is read here and goes out
  // with the head in one write: no task, no channel, no second write. The
  // proxy holds no more of it than one frame of the channel would.
  const bool bodiless =
      request.method == "HEAD" || out.status / 100 == 1 || out.status == 204 || out.status == 304;
  if (const auto length = response.content_length(); !bodiless && length && *length <= kFrameBytes) {
    auto whole = co_await runtime::timeout(state->timer->sleep(kReadIdle), response.read_all());
    if (whole && *whole) {
      out.body = std::move(**whole);
      out.permit = std::move(permit);
      co_return out;
    }
    // The head goes out; the body ends with the error, as a streamed one would.
    auto [tx, rx] = runtime::mpsc::unbounded_channel<BodyFrame>();
    tx.send(BodyFrame{.data = {}, .error = std::string("management upstream stream ended"), .slot = {}});
    out.streamed = std::make_shared<StreamedBody>(StreamedBody{std::move(rx)});
    co_return out;
  }
  auto [tx, rx] = runtime::mpsc::unbounded_channel<BodyFrame>();
  out.streamed = std::make_shared<StreamedBody>(StreamedBody{std::move(rx)});
  runtime::SemaphorePermit body_permit;
  if (permit) body_permit = std::move(*permit);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 pump_upstream_body(std::move(response), std::move(tx),
                                    std::make_shared<runtime::Semaphore>(kChannelFrames),
                                    std::move(body_permit), state->timer),
                 asio::detached);
  co_return out;
}

namespace {

// The client a request's body counts for: the one address nginx passed on,
// else the connection's peer.
std::string body_client(const net::Headers& headers, const std::optional<asio::ip::address>& peer) {
  std::optional<std::string_view> real_ip;
  std::size_t seen = 0;
  for (const auto& [name, value] : headers) {
    if (!ascii_iequals(name, kRealIpHeader)) continue;
    real_ip = value;
    ++seen;
  }
  if (seen == 1) {
    if (auto address = plain_client_address(*real_ip)) return std::move(*address);
  }
  return peer ? peer->to_string() : std::string();
}

class Connection;

// The open connections of one management listener, for its caps: what each
// is doing and since when, and which are receiving a request body, for which
// client and by when its next bytes are due.
struct ConnectionTable {
  // What a connection is doing: its answer given, only draining what its
  // client still sends; waiting for a request; reading a head; waiting for a
  // request body; in an exchange with the service (never closed for room:
  // the permits bound them).
  enum class Phase : std::uint8_t { Closing, Idle, Head, Body, Exchange };
  struct Entry {
    std::weak_ptr<Connection> connection;
    asio::any_io_executor executor;  // the connection's strand
    Phase phase = Phase::Idle;
    std::chrono::steady_clock::time_point since;  // of the phase
    bool served = false;                          // a request has come on it
    bool sending = false;                         // counted among the bodies coming in
    std::string client;
    std::chrono::steady_clock::time_point body_due;
    std::shared_ptr<BodyPermit> permit;  // the exchange's, while its body comes
  };
  std::mutex mu;
  std::map<const Connection*, Entry> open;
  // Told when a connection changes phase or leaves: a newcomer waiting for
  // room looks again.
  runtime::Notify changed;

  // Counts `c` as receiving the body of `client`'s request, its next bytes
  // due by `due`: false when the client already has its share. When all
  // places are taken, the request nearest its deadline is closed to make
  // room (never a body that keeps well ahead of its minimum rate for one
  // that has only begun).
  bool start_body(const Connection* c, const std::string& client, std::chrono::steady_clock::time_point due,
                  std::shared_ptr<BodyPermit> permit, const ManagementListenerLimits& limits);
  void set_body_due(const Connection* c, std::chrono::steady_clock::time_point due) {
    std::lock_guard lk(mu);
    if (auto it = open.find(c); it != open.end()) it->second.body_due = due;
  }
  // The body has come (or failed): the exchange goes on.
  void end_body(const Connection* c) {
    std::lock_guard lk(mu);
    if (auto it = open.find(c); it != open.end()) {
      it->second.sending = false;
      it->second.permit.reset();
      if (it->second.phase == Phase::Body) it->second.phase = Phase::Exchange;
    }
  }

  void set_phase(
      const Connection* c, Phase phase,
      std::chrono::steady_clock::time_point body_due = std::chrono::steady_clock::time_point::max()) {
    {
      std::lock_guard lk(mu);
      auto it = open.find(c);
      if (it == open.end()) return;
      it->second.phase = phase;
      it->second.since = std::chrono::steady_clock::now();
      if (phase == Phase::Body || phase == Phase::Exchange) it->second.served = true;
      if (phase == Phase::Body) it->second.body_due = body_due;
    }
    changed.notify_one();
  }
  void remove(const Connection* c) {
    {
      std::lock_guard lk(mu);
      open.erase(c);
    }
    changed.notify_one();
  }
};

// One connection of the management listener.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ProxyState> state, std::shared_ptr<ConnectionTable> table,
             const ManagementListenerLimits& limits)
      : stream_(std::move(socket)), state_(std::move(state)), table_(std::move(table)), limits_(limits) {}

  // Closes the connection from outside (its strand runs the close).
  static void evict(const ConnectionTable::Entry& e) {
    auto conn = e.connection.lock();
    if (!conn) return;
    asio::post(e.executor, [conn] {
      boost::system::error_code ignored;
      conn->stream_.socket().cancel(ignored);
      conn->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  asio::awaitable<void> run(asio::any_io_executor executor) {
    {
      std::lock_guard lk(table_->mu);
      ConnectionTable::Entry entry;
      entry.connection = weak_from_this();
      entry.executor = std::move(executor);
      entry.since = std::chrono::steady_clock::now();
      table_->open[this] = std::move(entry);
    }
    struct Leave {
      ConnectionTable& table;
      const Connection* c;
      ~Leave() { table.remove(c); }
    } leave{*table_, this};
    boost::system::error_code pec;
    const auto remote = stream_.socket().remote_endpoint(pec);
    std::optional<asio::ip::address> peer;
    if (!pec) peer = remote.address();
    while (true) {
      // Idle until the first byte of a request, then the head in time.
      table_->set_phase(this, ConnectionTable::Phase::Idle);
      if (buffer_.size() == 0) {
        stream_.expires_after(limits_.idle_deadline);
        auto [rec, got] =
            co_await io_.async_read_some(buffer_.prepare(kFrameBytes), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        buffer_.commit(got);
      }
      table_->set_phase(this, ConnectionTable::Phase::Head);
      parser_.emplace();
      parser_->body_limit(boost::none);
      parser_->header_limit(kHeadLimit);
      stream_.expires_after(limits_.head_deadline);
      auto [ec, n] =
          co_await http::async_read_header(io_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
          co_await write_small(empty_answer(400), false, false);
        }
        break;
      }
      auto& head = parser_->get();
      IncomingRequest request;
      request.method = std::string(head.method_string());
      request.target = std::string(head.target());
      for (const auto& f : head)
        request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      const bool keep_alive = head.keep_alive();
      const bool is_head = head.method() == http::verb::head;
      body_done_ = parser_->is_done();
      body_failed_ = false;
      waited_ = {};
      received_ = 0;
      if (body_done_) {
        table_->set_phase(this, ConnectionTable::Phase::Exchange);
      } else {
        table_->set_phase(this, ConnectionTable::Phase::Body,
                          std::chrono::steady_clock::now() + body_time_left());
      }
      // A short body that follows its head at once (as nginx passes one on,
      // maybe in a packet of its own) keeps no place: with all of it here the
      // request is in its exchange, however long the service takes to read
      // it. Any other counts for its client until it has come.
      if (!body_done_) {
        const bool arrived = co_await short_body_arrived();
        if (arrived) {
          table_->set_phase(this, ConnectionTable::Phase::Exchange);
        } else {
          const auto due = std::chrono::steady_clock::now() + body_time_left();
          request.body_permit = std::make_shared<BodyPermit>();
          if (!table_->start_body(this, body_client(request.headers, peer), due, request.body_permit,
                                  limits_)) {
            co_await write_small(empty_answer(503), false, false);
            break;
          }
        }
      }
      if (!body_done_) {
        auto self = shared_from_this();
        request.body = [self]() { return self->read_frame(); };
      }
      auto response = co_await proxy_to_management_upstream(state_, std::move(request), peer);
      table_->end_body(this);
      // A body the proxy did not read to its end leaves the connection unusable.
      const bool reuse = keep_alive && body_done_ && !body_failed_;
      bool ok = false;
      if (response.streamed) {
        ok = co_await write_streamed(std::move(response), reuse, is_head);
      } else {
        ok = co_await write_small(std::move(response), reuse, is_head);
      }
      if (!ok || !reuse) break;
    }
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!body_done_) {
      // Its place goes to a new connection first.
      table_->set_phase(this, ConnectionTable::Phase::Closing);
      co_await drain_unread_body();
    }
    stream_.close();
  }

 private:
  // A request body left unread: what the client still sends of it is read
  // and thrown away until it stops, or for kLingerTime at most. Closing at
  // once would reset the connection under a client still sending, which
  // then loses the answer it has not read yet (nginx in front answers 502).
  asio::awaitable<void> drain_unread_body() {
    stream_.expires_after(kLingerTime);
    for (;;) {
      buffer_.clear();
      auto [ec, n] =
          co_await io_.async_read_some(buffer_.prepare(kFrameBytes), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) co_return;
    }
  }

  // How long the body may still keep its next bytes waiting: it keeps up
  // with the minimum rate after its grace, counting only the time spent
  // waiting for it (not the time the service took to take it).
  std::chrono::steady_clock::duration body_time_left() const {
    const auto rate = std::max<std::uint64_t>(limits_.body_min_rate, 1);
    const auto earned = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(received_, UINT64_MAX / 1000) * 1000 / rate));
    const std::chrono::steady_clock::duration budget = limits_.body_grace + earned;
    if (budget <= waited_) return std::chrono::steady_clock::duration::zero();
    return budget - waited_;
  }

  // How long the next read of the body may wait: its time left, and no
  // longer than the idle limit.
  std::chrono::steady_clock::duration body_wait_left() const {
    return std::min<std::chrono::steady_clock::duration>(body_time_left(), limits_.idle_deadline);
  }

  // Whether the whole body of the request just parsed is in the buffer, as
  // it may be read within the settle time when it is short (the time spent
  // counts as waiting for the body).
  asio::awaitable<bool> short_body_arrived() {
    const auto declared = parser_->content_length();
    if (!declared || *declared > kShortBody) co_return false;
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + limits_.body_settle;
    while (buffer_.size() < *declared) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      auto got = co_await runtime::timeout(
          state_->timer->sleep(until - now),
          stream_.socket().async_read_some(buffer_.prepare(*declared - buffer_.size()),
                                           asio::as_tuple(asio::use_awaitable)));
      if (!got) break;
      auto [ec, n] = *got;
      if (ec) break;  // the body reader meets it
      buffer_.commit(n);
    }
    waited_ += std::chrono::steady_clock::now() - started;
    co_return buffer_.size() >= *declared;
  }

  asio::awaitable<Result<std::string, std::string>> read_frame() {
    if (body_done_) co_return std::string();
    std::string out(kFrameBytes, '\0');
    parser_->get().body().data = out.data();
    parser_->get().body().size = out.size();
    const auto started = std::chrono::steady_clock::now();
    stream_.expires_at(started + body_wait_left());
    auto [ec, n] =
        co_await http::async_read_some(io_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    const auto now = std::chrono::steady_clock::now();
    waited_ += now - started;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      body_failed_ = true;
      table_->end_body(this);
      // A chunk line or trailer beyond the buffer's room (one that never
      // ends), or framing the parser refuses: the request is malformed.
      if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
          ec != http::error::partial_message && ec != http::error::end_of_stream) {
        co_return Err(std::string(kMalformedBody));
      }
      co_return Err(ec.message());
    }
    out.resize(out.size() - parser_->get().body().size);
    received_ += out.size();
    table_->set_body_due(this, now + body_time_left());
    if (parser_->is_done()) {
      body_done_ = true;
      table_->end_body(this);
    }
    if (out.empty() && !body_done_) co_return co_await read_frame();
    co_return out;
  }

  template <class Message>
  static void fill_head(Message& h, const OutgoingResponse& r, bool reuse) {
    h.version(11);
    h.result(static_cast<unsigned>(r.status));
    for (const auto& [k, v] : r.headers) h.insert(k, v);
    h.keep_alive(reuse);
  }

  asio::awaitable<bool> write_small(OutgoingResponse r, bool reuse, bool is_head) {
    http::response<http::string_body> res;
    fill_head(res, r, reuse);
    res.body() = std::move(r.body);
    res.prepare_payload();
    if (is_head) res.body().clear();
    http::response_serializer<http::string_body> sr(res);
    boost::system::error_code ec;
    std::size_t n = 0;
    stream_.expires_after(limits_.idle_deadline);
    if (is_head) {
      std::tie(ec, n) = co_await http::async_write_header(io_, sr, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, n) = co_await http::async_write(io_, sr, asio::as_tuple(asio::use_awaitable));
    }
    co_return !ec;
  }

  asio::awaitable<bool> write_streamed(OutgoingResponse r, bool reuse, bool is_head) {
    http::response<http::empty_body> res;
    fill_head(res, r, reuse);
    const bool bodiless = is_head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    const bool sized = res.has_content_length();
    if (!bodiless && !sized) res.chunked(true);
    http::response_serializer<http::empty_body> sr(res);
    stream_.expires_after(limits_.idle_deadline);
    auto [ec, n] = co_await http::async_write_header(io_, sr, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
    auto streamed = std::move(r.streamed);
    while (true) {
      auto frame = co_await streamed->frames.recv();
      if (!frame || frame->error) co_return false;
      if (frame->data.empty()) break;
      if (bodiless) continue;
      boost::system::error_code wec;
      stream_.expires_after(limits_.idle_deadline);
      if (sized) {
        std::tie(wec, n) =
            co_await asio::async_write(io_, asio::buffer(frame->data), asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(wec, n) = co_await asio::async_write(io_, http::make_chunk(asio::buffer(frame->data)),
                                                      asio::as_tuple(asio::use_awaitable));
      }
      if (wec) co_return false;
    }
    if (!bodiless && !sized) {
      stream_.expires_after(limits_.idle_deadline);
      auto [lec, ln] =
          co_await asio::async_write(io_, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
      (void)ln;
      if (lec) co_return false;
    }
    co_return true;
  }

  beast::tcp_stream stream_;
  // Reads and writes go through the erased view; deadlines and closing stay
  // with the stream.
  net::AnyStream io_{stream_};
  std::shared_ptr<ProxyState> state_;
  std::shared_ptr<ConnectionTable> table_;
  ManagementListenerLimits limits_;
  // Holds a head, or a chunk line or trailer within the head limit, and one
  // read beyond it: never more, whatever a client sends.
  beast::flat_buffer buffer_{kHeadLimit + kFrameBytes};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool body_done_ = true;
  bool body_failed_ = false;
  std::chrono::steady_clock::duration waited_{};  // waiting for the body so far
  std::uint64_t received_ = 0;
};

bool ConnectionTable::start_body(const Connection* c, const std::string& client,
                                 std::chrono::steady_clock::time_point due,
                                 std::shared_ptr<BodyPermit> permit, const ManagementListenerLimits& limits) {
  std::lock_guard lk(mu);
  auto self = open.find(c);
  if (self == open.end()) return false;
  std::size_t all = 0;
  std::size_t own = 0;
  auto nearest = open.end();
  for (auto it = open.begin(); it != open.end(); ++it) {
    if (!it->second.sending) continue;
    ++all;
    if (it->second.client == client) ++own;
    if (nearest == open.end() || it->second.body_due < nearest->second.body_due) nearest = it;
  }
  if (own >= limits.bodies_per_client) return false;
  if (all >= limits.bodies_at_once && nearest != open.end()) {
    Connection::evict(nearest->second);
    // Its place and its exchange are free now; it ends as soon as its
    // strand runs the close.
    nearest->second.sending = false;
    if (nearest->second.permit) nearest->second.permit->give_back();
    nearest->second.permit.reset();
  }
  self->second.sending = true;
  self->second.client = client;
  self->second.body_due = due;
  self->second.permit = std::move(permit);
  return true;
}

// What a new connection finds at the cap.
struct Room {
  bool made = false;
  // Not yet: the connections that could go are all within their newcomer
  // grace. The new one waits until then, or until the table changes.
  std::optional<std::chrono::steady_clock::time_point> retry_at;
};

// Room for one more connection: at the cap one is closed, the first of, in
// this order: one draining after its answer; the longest idle after a
// request; the oldest connection without a request (or with a head still
// coming) for the newcomer grace or longer; the request body whose next bytes
// are due soonest among those not ahead of their minimum rate; a body ahead
// of its rate. A connection within its newcomer grace is never closed for
// room: how soon its head is read is the listener's doing, not its client's,
// so while one is there the new connection waits instead. Not made when
// every open connection is in an exchange.
Room make_room(ConnectionTable& table, const ManagementListenerLimits& limits) {
  using Phase = ConnectionTable::Phase;
  std::lock_guard lk(table.mu);
  if (table.open.size() < limits.max_connections) return Room{.made = true, .retry_at = {}};
  const auto now = std::chrono::steady_clock::now();
  // How readily a connection goes (lower first); none: never.
  const auto rank = [&](const ConnectionTable::Entry& e) -> std::optional<int> {
    switch (e.phase) {
      case Phase::Closing:
        return 0;
      case Phase::Idle:
        if (e.served) return 1;
        [[fallthrough]];
      case Phase::Head:
        return now - e.since >= limits.newcomer_grace ? 2 : 4;
      case Phase::Body:
        return e.body_due <= now + limits.body_grace ? 3 : 5;
      case Phase::Exchange:
        break;
    }
    return std::nullopt;
  };
  const auto key = [](const ConnectionTable::Entry& e) {
    return e.phase == Phase::Body ? e.body_due : e.since;
  };
  auto victim = table.open.end();
  std::optional<int> victim_rank;
  for (auto it = table.open.begin(); it != table.open.end(); ++it) {
    const auto r = rank(it->second);
    if (!r) continue;
    if (!victim_rank || *r < *victim_rank || (*r == *victim_rank && key(it->second) < key(victim->second))) {
      victim = it;
      victim_rank = r;
    }
  }
  if (victim == table.open.end()) return Room{};
  if (*victim_rank == 4) return Room{.made = false, .retry_at = victim->second.since + limits.newcomer_grace};
  Connection::evict(victim->second);
  // Its exchange, if its body was being passed on, is free at once.
  if (victim->second.permit) victim->second.permit->give_back();
  // Counted out now: its task ends as soon as its strand runs the close.
  table.open.erase(victim);
  return Room{.made = true, .retry_at = {}};
}

}  // namespace

asio::awaitable<std::string> serve_management(tcp::acceptor& listener, std::shared_ptr<ProxyState> state,
                                              ManagementListenerLimits limits) {
  const auto base = runtime::base_executor(co_await asio::this_coro::executor);
  auto table = std::make_shared<ConnectionTable>();
  while (true) {
    auto [ec, socket, peer] = co_await runtime::accept_cloexec(listener, listener.get_executor());
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      co_return ec.message();
    }
    // A response goes out as a head and then its body frames: without this
    // each exchange would wait out the peer's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Until there is room the new connection waits here, and those after it
    // in the listener's backlog.
    auto room = make_room(*table, limits);
    while (room.retry_at) {
      const auto left = std::max<std::chrono::steady_clock::duration>(
          *room.retry_at - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      (void)co_await runtime::race(state->timer->sleep(left), table->changed.notified());
      room = make_room(*table, limits);
    }
    if (!room.made) {
      socket.close(ignored);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket), state, table, limits);
    runtime::spawn_detached(
        base, [conn]() -> asio::awaitable<void> { co_await conn->run(co_await asio::this_coro::executor); });
  }
}

}  // namespace corvane::gx_management::proxy
