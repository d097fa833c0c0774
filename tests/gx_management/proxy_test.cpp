// The management listener and proxy against an HTTPS upstream of the test's
// own (a certificate for "localhost", self-signed, given to the proxy as DER),
// driven through raw sockets from the test thread while the io_context runs
// on a thread of its own.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "gx_management/proxy/forwarded_client.hpp"
#include "gx_management/proxy/proxy.hpp"
#include "gx_management/task.hpp"
#include "net/any_stream.hpp"
#include "runtime/listen.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::gx_management::proxy {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

}  // namespace

struct Certificates {
  testing::TempDir dir;
  std::string cert_pem, key_pem, cert_der, other_der;
  Certificates() {
    const std::string script =
        "cd '" + dir.path().string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem "
        "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost && "
        "openssl x509 -in c.pem -outform der -out c.der && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ok.pem -out oc.pem "
        "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost && "
        "openssl x509 -in oc.pem -outform der -out oc.der";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("openssl failed");
    cert_pem = testing::TempDir::read(dir / "c.pem");
    key_pem = testing::TempDir::read(dir / "k.pem");
    cert_der = testing::TempDir::read(dir / "c.der");
    other_der = testing::TempDir::read(dir / "oc.der");
  }
};

const Certificates& certs() {
  static Certificates c;
  return c;
}

namespace {

struct Seen {
  std::string method, target;
  std::vector<std::string> header_names;
  std::map<std::string, std::string> header_values;  // the last of each name
  std::uint64_t body_bytes = 0;
};

// The HTTPS upstream: records each request, reads its body to the end and
// answers "seen <bytes>"; "/hold" answers a first chunk and then waits for
// release(); "/refuse" answers 413 before the body and closes; "/cut"
// announces a short body and closes before its end. Targets that
// begin with "/keep" keep the connection: "/keep-then-close" closes it after
// the answer (as a server whose idle time ran out), "/keep-drop-next" closes
// it when the next request on it arrives, without an answer.
class Upstream {
 public:
  explicit Upstream(asio::io_context& ctx)
      : ctx_(ctx), acceptor_(ctx, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(certs().cert_pem));
    tls_.use_private_key(asio::buffer(certs().key_pem), ssl::context::pem);
    asio::co_spawn(ctx, accept(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }
  // Request heads read so far (a body may still be coming).
  int heads() const { return heads_; }
  // Request body bytes read so far, over all exchanges.
  std::size_t body_bytes() const { return body_bytes_; }
  int closed() const { return closed_; }
  // Connections whose TLS handshake failed (the proxy gave up on them).
  int handshake_failures() const { return handshake_failures_; }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void release() { released_ = true; }
  // New connections wait before their TLS handshake while on.
  void stall_handshakes(bool on) { stalled_ = on; }
  void close() {
    asio::post(ctx_, [this] { acceptor_.close(); });
  }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ctx_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    ++connections_;
    asio::steady_timer stall(ctx_);
    while (stalled_) {
      stall.expires_after(std::chrono::milliseconds(10));
      co_await stall.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    net::AnyStream::TlsStream tls(beast::tcp_stream(std::move(sock)), tls_);
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      ++handshake_failures_;
      co_return;
    }
    // Reads and writes through the erased view, as the proxy's own side.
    net::AnyStream s(tls);
    beast::flat_buffer buf;
    bool drop_next = false;
    for (;;) {
      if (const bool served = co_await serve_one(tls, s, buf, drop_next); !served) break;
    }
    ++closed_;
  }

  // One exchange; whether the connection stays open for another.
  asio::awaitable<bool> serve_one(net::AnyStream::TlsStream& tls, net::AnyStream& s, beast::flat_buffer& buf,
                                  bool& drop_next) {
    http::request_parser<http::buffer_body> p;
    p.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(s, buf, p, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    ++heads_;
    if (drop_next) {
      boost::system::error_code ignored;
      tls.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      tls.next_layer().socket().close(ignored);
      co_return false;
    }
    Seen seen;
    seen.method = std::string(p.get().method_string());
    seen.target = std::string(p.get().target());
    for (const auto& f : p.get()) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.header_values[name] = std::string(f.value());
      seen.header_names.push_back(std::move(name));
    }
    if (seen.target == "/refuse") {
      // Refused by the head alone: answered at once and closed with the
      // body unread, as a server does with a declared length over its limit.
      std::string answer =
          "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 8\r\nconnection: close\r\n\r\ntoo long";
      co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ignored;
      tls.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      tls.next_layer().socket().close(ignored);
      co_return false;
    }
    char chunk[65536];
    while (!p.is_done()) {
      p.get().body().data = chunk;
      p.get().body().size = sizeof chunk;
      auto [rec, rn] = co_await http::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
      if (rec && rec != http::error::need_buffer) co_return false;
      seen.body_bytes += sizeof chunk - p.get().body().size;
      body_bytes_ += sizeof chunk - p.get().body().size;
    }
    {
      std::lock_guard lk(mu_);
      seen_.push_back(seen);
    }
    if (seen.target == "/hold") {
      std::string head =
          "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n5\r\nfirst\r\n";
      co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
      asio::steady_timer t(ctx_);
      while (!released_) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      std::string tail = "0\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(tail), asio::as_tuple(asio::use_awaitable));
    } else if (seen.target == "/cut") {
      // Announces ten bytes, sends three and closes.
      std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc";
      co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ignored;
      tls.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      tls.next_layer().socket().close(ignored);
      co_return false;
    } else if (seen.target.starts_with("/keep")) {
      const std::string body = "seen " + std::to_string(seen.body_bytes);
      std::string answer =
          "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto [wec, wn] =
          co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return false;
      drop_next = seen.target == "/keep-drop-next";
      if (seen.target != "/keep-then-close") co_return true;
    } else {
      const std::string body = "seen " + std::to_string(seen.body_bytes);
      std::string answer =
          "HTTP/1.1 200 OK\r\nconnection: close, x-upstream-hop\r\nx-upstream-hop: 1\r\n"
          "x-kept: 1\r\ncontent-length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    }
    co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
    co_return false;
  }

  asio::io_context& ctx_;
  tcp::acceptor acceptor_;
  ssl::context tls_{ssl::context::tls_server};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<bool> released_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> heads_{0};
  std::atomic<std::size_t> body_bytes_{0};
  std::atomic<int> closed_{0};
  std::atomic<int> handshake_failures_{0};
};

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override { start(certs().cert_der); }
  void TearDown() override {
    upstream.release();
    work.reset();
    ctx.stop();
    if (runner.joinable()) runner.join();
  }

  void start(const std::string& trusted_der) {
    state = std::make_shared<ProxyState>();
    state->client = *make_upstream_client(trusted_der, ports::SystemClock::shared());
    state->upstream_base = fmt::format("https://localhost:{}/", upstream.port());
    state->marker_path = dir / "gx-management.disabled";
    state->identity = [this]() -> std::optional<ProducerIdentity> {
      std::lock_guard lk(mu);
      return identity;
    };
    state->timer = ports::SystemClock::shared();
    state->mark = management_proxy_mark("test key");
    listener.emplace(*runtime::bind_listener(ctx.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}));
    port = listener->local_endpoint().port();
    asio::co_spawn(ctx, serve_management(*listener, state), asio::detached);
    runner = std::thread([this] { ctx.run(); });
  }

  // One exchange on its own connection; the answer read to the close.
  Answer exchange(const std::string& request) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(request));
    std::string raw;
    boost::system::error_code ec;
    char buf[4096];
    while (true) {
      auto n = s.read_some(asio::buffer(buf), ec);
      raw.append(buf, n);
      if (ec) break;
    }
    Answer a;
    auto end = raw.find("\r\n\r\n");
    a.head = raw.substr(0, end);
    if (end != std::string::npos) a.body = raw.substr(end + 4);
    if (raw.size() > 12) a.status = std::stoi(raw.substr(9, 3));
    return a;
  }
  Answer get(const std::string& method, const std::string& target, const std::string& headers = "") {
    return exchange(method + " " + target + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + headers +
                    "\r\n");
  }

  // Another management listener on the same proxy state, with `limits`.
  std::uint16_t limited_listener(ManagementListenerLimits limits) {
    auto& l = extra_listeners.emplace_back(
        *runtime::bind_listener(ctx.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}));
    asio::co_spawn(ctx, serve_management(l, state, limits), asio::detached);
    return l.local_endpoint().port();
  }

  testing::TempDir dir;
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::list<tcp::acceptor> extra_listeners;
  Upstream upstream{ctx};
  std::shared_ptr<ProxyState> state;
  std::optional<tcp::acceptor> listener;
  std::uint16_t port = 0;
  std::thread runner;
  std::mutex mu;
  std::optional<ProducerIdentity> identity;
};

bool has(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST_F(Proxy, PassesRequestsOnWithoutHopByHopOrForwardingHeaders) {
  auto a =
      get("GET", "/api/history?window=3600",
          "x-forwarded-for: 1.2.3.4\r\nx-forwarded-proto: https\r\nx-forwarded: kept\r\nforwarded: for=x\r\n"
          "connection: keep-alive, x-debug\r\nkeep-alive: timeout=5\r\nx-debug: 1\r\ncookie: a=b\r\n"
          "authorization: Basic YTpi\r\nx-real-ip: 192.0.2.7\r\nx-corvane-management-proxy: forged\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "seen 0");
  // The upstream's own hop-by-hop headers do not come back either.
  EXPECT_NE(a.head.find("x-kept: 1"), std::string::npos);
  EXPECT_EQ(a.head.find("x-upstream-hop"), std::string::npos);
  auto seen = upstream.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/history?window=3600");
  const auto& names = seen[0].header_names;
  for (const char* gone : {"x-forwarded-for", "x-forwarded-proto", "forwarded", "keep-alive", "x-debug"})
    EXPECT_FALSE(has(names, gone)) << gone;
  for (const char* kept : {"x-forwarded", "cookie", "authorization", "host", "x-real-ip"})
    EXPECT_TRUE(has(names, kept)) << kept;
  // The client's address as nginx saw it passes with the proxy's own mark;
  // a mark sent by the client does not.
  EXPECT_EQ(seen[0].header_values.at("x-real-ip"), "192.0.2.7");
  EXPECT_EQ(std::count(names.begin(), names.end(), "x-corvane-management-proxy"), 1);
  EXPECT_EQ(seen[0].header_values.at("x-corvane-management-proxy"), state->mark);
}

// Exchanges with the service share one kept connection, a streamed request
// body included.
TEST_F(Proxy, ReusesAKeptUpstreamConnection) {
  for (int i = 0; i < 3; ++i) {
    auto a = get("GET", "/keep?n=" + std::to_string(i));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "seen 0");
  }
  auto b = exchange("POST /keep HTTP/1.1\r\nhost: x\r\nconnection: close\r\ncontent-length: 5\r\n\r\nhello");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "seen 5");
  EXPECT_EQ(upstream.seen().size(), 4u);
  EXPECT_EQ(upstream.connections(), 1);
  EXPECT_EQ(upstream.closed(), 0);
}

TEST_F(Proxy, ANewConnectionWhenTheServiceClosedTheKeptOne) {
  // Closed while idle: dropped, the next exchange opens another.
  EXPECT_EQ(get("GET", "/keep-then-close").status, 200);
  ASSERT_TRUE(testing::eventually([&] { return upstream.closed() == 1; }));
  EXPECT_EQ(get("GET", "/keep").status, 200);
  EXPECT_EQ(upstream.connections(), 2);

  // Closed just as the next request arrives: a GET goes again on a new
  // connection; a streamed body cannot be sent twice, so a POST fails.
  EXPECT_EQ(get("GET", "/keep-drop-next").status, 200);
  EXPECT_EQ(get("GET", "/keep").status, 200);
  EXPECT_EQ(upstream.connections(), 3);
  EXPECT_EQ(get("GET", "/keep-drop-next").status, 200);
  testing::LogRecorder log;
  auto post =
      exchange("POST /keep HTTP/1.1\r\nhost: x\r\nconnection: close\r\ncontent-length: 5\r\n\r\nhello");
  EXPECT_EQ(post.status, 502);
  EXPECT_EQ(get("GET", "/keep").status, 200);
  EXPECT_EQ(upstream.connections(), 4);
  const auto targets = upstream.seen();
  EXPECT_EQ(std::count_if(targets.begin(), targets.end(), [](const Seen& x) { return x.method == "POST"; }),
            0);
}

// The address a request names is taken only with this process's mark, and
// only in its plain form.
TEST(ProxyHeaders, ForwardedClientAddressNeedsTheMark) {
  const std::string mark = management_proxy_mark("a private key");
  EXPECT_EQ(mark.size(), 64u);
  EXPECT_EQ(mark, management_proxy_mark("a private key")) << "the key's, every time";
  EXPECT_NE(mark, management_proxy_mark("another key"));
  EXPECT_EQ(management_proxy_mark(""), "");
  // Without a key of its own the server trusts no mark, not even an empty one.
  EXPECT_EQ(forwarded_client_address("", "", "192.0.2.7"), std::nullopt);
  std::string wrong = mark;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    std::optional<std::string> mark;
    std::optional<std::string> real_ip;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {mark, "192.0.2.7", "192.0.2.7"},
      {mark, "2001:db8::1", "2001:db8::1"},
      {mark, "::ffff:192.0.2.7", "192.0.2.7"},
      {mark, "127.0.0.1", "127.0.0.1"},
      {std::nullopt, "192.0.2.7", std::nullopt},
      {wrong, "192.0.2.7", std::nullopt},
      {mark.substr(0, 63), "192.0.2.7", std::nullopt},
      {"", "192.0.2.7", std::nullopt},
      {mark, std::nullopt, std::nullopt},
      {mark, "", std::nullopt},
      {mark, "192.0.2.7:443", std::nullopt},
      {mark, "192.0.2.7, 10.0.0.1", std::nullopt},
      {mark, " 192.0.2.7", std::nullopt},
      {mark, "fe80::1%eth0", std::nullopt},
      {mark, "gx.local", std::nullopt},
      {mark, "300.1.1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got =
        forwarded_client_address(mark, c.mark ? std::optional<std::string_view>(*c.mark) : std::nullopt,
                                 c.real_ip ? std::optional<std::string_view>(*c.real_ip) : std::nullopt);
    EXPECT_EQ(got, c.want) << c.mark.value_or("<none>") << " / " << c.real_ip.value_or("<none>");
  }
}

TEST_F(Proxy, AnswersItsOwnAddressesAndRefusals) {
  auto login = get("HEAD", "/login.htm?next=1");
  EXPECT_EQ(login.status, 303);
  EXPECT_NE(login.head.find("location: /\r\n"), std::string::npos);
  EXPECT_EQ(get("POST", "/login.htm", "content-length: 0\r\n").status, 200);
  EXPECT_EQ(get("GET", "/id").status, 503);
  {
    std::lock_guard lk(mu);
    identity = ProducerIdentity{.serial = "CV1", .name = "Garage", .firmware = 0x129FF, .product_id = 0xC024};
  }
  auto id = get("GET", "/id");
  EXPECT_EQ(id.status, 200);
  EXPECT_EQ(id.body, R"({"id":49188,"serial":"CV1","version":76287,"customname":"Garage"})");
  EXPECT_NE(id.head.find("content-type: application/json"), std::string::npos);
  EXPECT_EQ(get("HEAD", "/id").status, 200);
  EXPECT_EQ(get("TRACE", "/").status, 405);
  EXPECT_EQ(get("GET", "http://example.test/").status, 400);
  EXPECT_EQ(get("POST", "/api/config", "content-length: 104857601\r\n").status, 413);
  auto seen = upstream.seen();
  ASSERT_EQ(seen.size(), 2u);  // POST /login.htm and HEAD /id
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[1].method, "HEAD");

  std::ofstream(dir / "gx-management.disabled") << "disabled\n";
  EXPECT_EQ(get("GET", "/api/health").status, 503);
  std::filesystem::remove(dir / "gx-management.disabled");
  state->serving->store(false);
  EXPECT_EQ(get("GET", "/api/health").status, 503);
  EXPECT_EQ(upstream.seen().size(), 2u);
}

TEST_F(Proxy, StreamsBodiesBothWays) {
  std::string request =
      "POST /upload HTTP/1.1\r\nhost: x\r\nconnection: close\r\ntransfer-encoding: chunked\r\n\r\n";
  const std::string piece(300'000, 'y');
  for (int i = 0; i < 7; ++i) request += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  request += "0\r\n\r\n";
  auto chunked = exchange(request);
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "seen 2100000");
  auto sized =
      exchange("PUT /upload HTTP/1.1\r\nhost: x\r\nconnection: close\r\ncontent-length: 5\r\n\r\nhello");
  EXPECT_EQ(sized.body, "seen 5");
}

// A short answer is passed on whole or not at all: cut by the service, its
// head goes out and the connection closes before the announced length.
TEST_F(Proxy, AShortAnswerCutByTheServiceEndsWithTheConnection) {
  auto a = get("GET", "/cut");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.head.find("content-length: 10"), std::string::npos) << a.head;
  EXPECT_LT(a.body.size(), 10u);
  // The next exchange is answered whole.
  EXPECT_EQ(get("GET", "/api/x").body, "seen 0");
}

TEST_F(Proxy, ChunkedBodyBeyondTheLimitIsRefused) {
  // The upload may take longer than the head wait on a slow machine: time
  // stands still for the proxy here. A limit of 4 MiB instead of 100 MiB:
  // the same rule, a 25th of the bytes through the sanitized build.
  state->timer = std::make_shared<testing::FakeClock>();
  constexpr int kPieces = 4;
  state->body_limit = kPieces << 20;
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(
      s, asio::buffer(std::string("POST /upload HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n")));
  const std::string piece(1 << 20, 'x');
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  boost::system::error_code ec;
  // Exactly the limit, then one byte more.
  for (int i = 0; i < kPieces && !ec; ++i) asio::write(s, asio::buffer(chunk), ec);
  if (!ec) asio::write(s, asio::buffer(std::string("1\r\nx\r\n0\r\n\r\n")), ec);
  std::string raw;
  char buf[4096];
  while (raw.find("\r\n\r\n") == std::string::npos) {
    auto n = s.read_some(asio::buffer(buf), ec);
    raw.append(buf, n);
    if (ec) break;
  }
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << raw.substr(0, 100);
}

// A request body whose chunk line or trailer never ends is answered 400
// once the listener holds its limit of unparsed bytes, long before the
// client has sent all it would (64 MiB).
TEST_F(Proxy, ChunkLinesAndTrailersThatNeverEndAreRefused) {
  for (const std::string start : {"1;", "1", "3\r\nabc\r\n0\r\nx-trailer: "}) {
    SCOPED_TRACE(start);
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(
        s, asio::buffer("POST /upload HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n" + start));
    s.non_blocking(true);
    // 'a' is a hex digit: after "1" it makes a chunk size that never ends.
    const std::string piece(64 * 1024, 'a');
    std::size_t sent = 0;
    std::size_t sent_at_answer = 0;
    std::string raw;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (raw.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      boost::system::error_code ec;
      if (sent < (std::size_t{64} << 20)) sent += s.write_some(asio::buffer(piece), ec);
      char buf[4096];
      const auto n = s.read_some(asio::buffer(buf), ec);
      if (n > 0 && raw.empty()) sent_at_answer = sent;
      raw.append(buf, n);
      if (ec && ec != asio::error::would_block) break;
      if (n == 0) {
        pollfd p{s.native_handle(),
                 static_cast<short>(POLLIN | (sent < (std::size_t{64} << 20) ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 1000);
      }
    }
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw.substr(0, 100);
    EXPECT_LT(sent_at_answer, std::size_t{16} << 20);
  }
}

TEST_F(Proxy, UpstreamAnswerBeforeTheWholeBodyIsPassedOn) {
  // More than the sockets between proxy and upstream hold: the upstream's
  // close fails the proxy's write while the body is still being sent.
  constexpr std::size_t kBody = 32 << 20;
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(
      s, asio::buffer(fmt::format("POST /refuse HTTP/1.1\r\nhost: x\r\ncontent-length: {}\r\n\r\n", kBody)));
  const std::string piece(1 << 20, 'x');
  boost::system::error_code ec;
  for (std::size_t sent = 0; sent < kBody && !ec; sent += piece.size())
    asio::write(s, asio::buffer(piece), ec);
  // Nor is the client reset while it sends (nginx in front would answer 502).
  EXPECT_FALSE(ec) << "the body could not be sent whole: " << ec.message();
  std::string raw;
  char buf[4096];
  while (true) {
    auto n = s.read_some(asio::buffer(buf), ec);
    raw.append(buf, n);
    if (ec) break;
  }
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << raw.substr(0, 100);
  EXPECT_TRUE(raw.ends_with("\r\n\r\ntoo long")) << raw;
}

TEST_F(Proxy, NinthExchangeWhileEightStreamIsRefused) {
  std::vector<std::unique_ptr<tcp::socket>> held;
  asio::io_context io;
  for (int i = 0; i < 8; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(*s, asio::buffer(std::string("GET /hold HTTP/1.1\r\nhost: x\r\n\r\n")));
    std::string raw;
    char buf[1024];
    while (raw.find("first") == std::string::npos) raw.append(buf, s->read_some(asio::buffer(buf)));
    held.push_back(std::move(s));
  }
  EXPECT_EQ(get("GET", "/api/health").status, 503);
  upstream.release();
  held.clear();
  Answer a;
  for (int i = 0; i < 200 && a.status != 200; ++i) {
    a = get("GET", "/api/health");
    if (a.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(a.status, 200);
}

// Connected to `port`, with reads that give up after 20 s (so that a
// connection the listener never closes fails the test instead of hanging it).
std::unique_ptr<tcp::socket> connect_to(asio::io_context& io, std::uint16_t port) {
  auto s = std::make_unique<tcp::socket>(io);
  s->connect({asio::ip::make_address("127.0.0.1"), port});
  struct timeval tv {
    20, 0
  };
  ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// What arrives until the listener closes; "<open>" when it does not.
std::string read_to_close(tcp::socket& s) {
  std::string raw;
  char buf[4096];
  boost::system::error_code ec;
  while (true) {
    auto n = s.read_some(asio::buffer(buf), ec);
    raw.append(buf, n);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return raw;
    if (ec) return raw + "<open>";
  }
}

// One keep-alive exchange; the answer's status line.
std::string keep_alive_exchange(tcp::socket& s) {
  asio::write(s, asio::buffer(std::string("GET /api/health HTTP/1.1\r\nhost: x\r\n\r\n")));
  std::string raw;
  char buf[1024];
  boost::system::error_code ec;
  while (raw.find("seen 0") == std::string::npos && !ec) raw.append(buf, s.read_some(asio::buffer(buf), ec));
  return raw.substr(0, raw.find("\r\n"));
}

// A connection that sends nothing, or a head that never ends, is closed
// without an answer.
TEST_F(Proxy, ManagementListenerClosesSilentConnectionsAndEndlessHeads) {
  using std::chrono::milliseconds;
  const auto idle_port = limited_listener(
      {.head_deadline = std::chrono::seconds(60), .idle_deadline = milliseconds(300), .max_connections = 8});
  const auto head_port = limited_listener(
      {.head_deadline = milliseconds(300), .idle_deadline = std::chrono::seconds(60), .max_connections = 8});
  asio::io_context io;
  auto silent = connect_to(io, idle_port);
  EXPECT_EQ(read_to_close(*silent), "");
  auto slow = connect_to(io, head_port);
  asio::write(*slow, asio::buffer(std::string("GET /api/health HTTP/1.1\r\nhost: x\r\n")));
  EXPECT_EQ(read_to_close(*slow), "");
  // Idle again after an answer: closed the same way.
  auto kept = connect_to(io, idle_port);
  EXPECT_EQ(keep_alive_exchange(*kept), "HTTP/1.1 200 OK");
  EXPECT_EQ(read_to_close(*kept), "");
}

// At the cap a new connection closes the longest idle one; when every
// connection is busy, the new one is closed instead.
TEST_F(Proxy, ManagementListenerCapsItsConnections) {
  const auto port2 = limited_listener({.head_deadline = std::chrono::seconds(60),
                                       .idle_deadline = std::chrono::seconds(60),
                                       .max_connections = 2});
  asio::io_context io;
  auto first = connect_to(io, port2);
  EXPECT_EQ(keep_alive_exchange(*first), "HTTP/1.1 200 OK");
  auto second = connect_to(io, port2);
  EXPECT_EQ(keep_alive_exchange(*second), "HTTP/1.1 200 OK");
  auto third = connect_to(io, port2);
  EXPECT_EQ(keep_alive_exchange(*third), "HTTP/1.1 200 OK");
  EXPECT_EQ(read_to_close(*first), "") << "the longest idle goes";
  EXPECT_EQ(keep_alive_exchange(*second), "HTTP/1.1 200 OK");

  // Both busy with answers that do not end: a newcomer is closed at once.
  for (auto* s : {second.get(), third.get()}) {
    asio::write(*s, asio::buffer(std::string("GET /hold HTTP/1.1\r\nhost: x\r\n\r\n")));
    std::string raw;
    char buf[1024];
    while (raw.find("first") == std::string::npos) raw.append(buf, s->read_some(asio::buffer(buf)));
  }
  auto fourth = connect_to(io, port2);
  EXPECT_EQ(read_to_close(*fourth), "");
  upstream.release();
}

// A POST of `length` bytes with `first` of them sent, from the client that
// `real_ip` names; the rest is sent by the test or never.
std::unique_ptr<tcp::socket> start_post(asio::io_context& io, std::uint16_t port, std::size_t length,
                                        const std::string& first, const std::string& real_ip = "") {
  auto s = connect_to(io, port);
  std::string head = "POST /api/login HTTP/1.1\r\nhost: x\r\nconnection: close\r\ncontent-length: " +
                     std::to_string(length) + "\r\n";
  if (!real_ip.empty()) head += "x-real-ip: " + real_ip + "\r\n";
  asio::write(*s, asio::buffer(head + "\r\n" + first));
  return s;
}

// Until `what` holds, for 20 s at most.
bool eventually(const std::function<bool()>& what) {
  for (int i = 0; i < 2000; ++i) {
    if (what()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return what();
}

// A full listener makes room for a newcomer among connections that are not
// in an exchange with the service: a head still coming (past the newcomer
// grace) before a body still coming (the one whose next bytes are due
// soonest) before a new connection, and a connection draining after its
// refusal before an idle one.
TEST_F(Proxy, AFullListenerMakesRoomForANewcomer) {
  ManagementListenerLimits limits{.head_deadline = std::chrono::seconds(60),
                                  .idle_deadline = std::chrono::seconds(60),
                                  .max_connections = 2,
                                  .newcomer_grace = std::chrono::milliseconds(0)};
  const auto port2 = limited_listener(limits);
  asio::io_context io;
  const std::string get = "GET /api/health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
  const std::string post = "POST /upload HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\n{";
  const auto status_line = [](const std::string& raw) { return raw.substr(0, raw.find("\r\n")); };
  const auto answered = [&](std::uint16_t p) {
    auto s = connect_to(io, p);
    asio::write(*s, asio::buffer(get));
    return status_line(read_to_close(*s));
  };
  auto first_body = connect_to(io, port2);
  asio::write(*first_body, asio::buffer(post));
  ASSERT_TRUE(testing::eventually([&] { return upstream.heads() == 1; }));
  auto head = connect_to(io, port2);
  asio::write(*head, asio::buffer(std::string("GET /api/health HTTP/1.1\r\n")));
  EXPECT_EQ(answered(port2), "HTTP/1.1 200 OK");
  EXPECT_EQ(read_to_close(*head), "") << "the head goes first";
  auto second_body = connect_to(io, port2);
  asio::write(*second_body, asio::buffer(post));
  ASSERT_TRUE(testing::eventually([&] { return upstream.heads() == 3; }));
  EXPECT_EQ(answered(port2), "HTTP/1.1 200 OK");
  EXPECT_EQ(read_to_close(*first_body), "") << "then the body due first";

  // Within the newcomer grace, a connection that has sent nothing yet stays
  // while a body falls behind.
  limits.newcomer_grace = std::chrono::seconds(60);
  const auto port4 = limited_listener(limits);
  auto slow = connect_to(io, port4);
  asio::write(*slow, asio::buffer(post));
  ASSERT_TRUE(testing::eventually([&] { return upstream.heads() == 5; }));
  auto quiet = connect_to(io, port4);
  EXPECT_EQ(answered(port4), "HTTP/1.1 200 OK");
  EXPECT_EQ(read_to_close(*slow), "");
  asio::write(*quiet, asio::buffer(get));
  EXPECT_EQ(status_line(read_to_close(*quiet)), "HTTP/1.1 200 OK");

  const auto port3 = limited_listener(limits);
  auto idle = connect_to(io, port3);
  EXPECT_EQ(keep_alive_exchange(*idle), "HTTP/1.1 200 OK");
  auto refused = connect_to(io, port3);
  asio::write(
      *refused,
      asio::buffer(std::string("POST /upload HTTP/1.1\r\nhost: x\r\ncontent-length: 104857601\r\n\r\n")));
  // Answered, then the end of the answer (it drains what still comes).
  EXPECT_EQ(status_line(read_to_close(*refused)), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(answered(port3), "HTTP/1.1 200 OK");
  EXPECT_EQ(keep_alive_exchange(*idle), "HTTP/1.1 200 OK")
      << "the refused one draining went, not the idle one";
}

// A full listener never closes a connection for a request whose body has all
// come, however long the service takes to read it: a slow body goes.
TEST_F(Proxy, AWholeBodyWaitingForTheServiceKeepsItsPlace) {
  const auto full = limited_listener({.max_connections = 2, .body_grace = std::chrono::seconds(60)});
  asio::io_context io;
  upstream.stall_handshakes(true);
  auto whole = start_post(io, full, 100, std::string(100, 'w'), "192.0.2.1");
  ASSERT_TRUE(eventually([&] { return upstream.connections() == 1; })) << "its exchange on the way";
  auto slow = start_post(io, full, 100, "x", "192.0.2.2");
  ASSERT_TRUE(eventually([&] { return upstream.connections() == 2; })) << "past its settle time";
  auto newcomer = connect_to(io, full);
  EXPECT_EQ(read_to_close(*slow), "") << "the slow body made room";
  upstream.stall_handshakes(false);
  EXPECT_TRUE(read_to_close(*whole).ends_with("seen 100"));
  asio::write(*newcomer,
              asio::buffer(std::string("GET /api/health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")));
  EXPECT_TRUE(read_to_close(*newcomer).starts_with("HTTP/1.1 200"));
}

// Connections that have not sent a request yet keep their newcomer grace at
// the cap, however many come after them: a new connection waits for room
// instead of closing one, and is served once another ends.
TEST_F(Proxy, ANewcomerWaitsForRoomRatherThanClosingAnother) {
  const auto full = limited_listener({.max_connections = 2, .newcomer_grace = std::chrono::seconds(60)});
  asio::io_context io;
  const std::string get = "GET /api/health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
  auto first = connect_to(io, full);
  auto second = connect_to(io, full);
  auto third = connect_to(io, full);
  asio::write(*third, asio::buffer(get));
  asio::write(*first, asio::buffer(get));
  EXPECT_TRUE(read_to_close(*first).starts_with("HTTP/1.1 200")) << "not closed for the third";
  EXPECT_TRUE(read_to_close(*third).starts_with("HTTP/1.1 200")) << "accepted when the first ended";
  asio::write(*second, asio::buffer(get));
  EXPECT_TRUE(read_to_close(*second).starts_with("HTTP/1.1 200"));
}

// A body that falls behind its minimum rate is closed after its grace and
// gives its exchange back, without a word about the upstream in the log.
TEST_F(Proxy, ABodyThatFallsBehindIsClosed) {
  testing::LogRecorder log;
  const auto idle = std::chrono::seconds(120);
  const auto slow_port = limited_listener(
      {.idle_deadline = idle, .body_grace = std::chrono::milliseconds(300), .body_min_rate = 1000});
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto slow = start_post(io, slow_port, 100, std::string(10, 'a'));
  const auto raw = read_to_close(*slow);
  EXPECT_TRUE(raw.empty() || raw.starts_with("HTTP/1.1 408")) << raw;
  EXPECT_LT(std::chrono::steady_clock::now() - start, idle / 2) << "closed for its rate, not for being idle";
  EXPECT_TRUE(eventually([&] { return state->permits->available_permits() == kPermits; }));
  EXPECT_EQ(log.count({"Management upstream unavailable"}), 0u);

  // A body that comes at once passes the same listener.
  auto whole = start_post(io, slow_port, 100, std::string(100, 'b'));
  EXPECT_TRUE(read_to_close(*whole).ends_with("seen 100"));
}

// Requests still sending their body: a client has two places at most, and
// all of them three; a fourth client's request closes the one that has been
// sending longest.
TEST_F(Proxy, RequestsSendingTheirBodyAreCappedPerClientAndInAll) {
  const auto capped =
      limited_listener({.body_grace = std::chrono::seconds(60), .bodies_per_client = 2, .bodies_at_once = 3});
  asio::io_context io;
  auto a1 = start_post(io, capped, 100, "x", "192.0.2.1");
  ASSERT_TRUE(eventually([&] { return upstream.heads() == 1; }));
  auto a2 = start_post(io, capped, 100, "x", "192.0.2.1");
  ASSERT_TRUE(eventually([&] { return upstream.heads() == 2; }));
  auto a3 = start_post(io, capped, 100, "x", "192.0.2.1");
  EXPECT_TRUE(read_to_close(*a3).starts_with("HTTP/1.1 503")) << "the client's third";
  EXPECT_EQ(upstream.heads(), 2);

  auto b1 = start_post(io, capped, 100, "x", "192.0.2.2");
  ASSERT_TRUE(eventually([&] { return upstream.heads() == 3; }));
  auto c1 = start_post(io, capped, 100, "x", "192.0.2.3");
  const auto first = read_to_close(*a1);
  EXPECT_FALSE(first.ends_with("<open>")) << "the one due soonest made room";

  // The others go on; a body that comes with its head takes no place.
  auto a4 = start_post(io, capped, 100, std::string(100, 'z'), "192.0.2.1");
  EXPECT_TRUE(read_to_close(*a4).ends_with("seen 100"));
  for (auto* s : {a2.get(), b1.get(), c1.get()}) {
    asio::write(*s, asio::buffer(std::string(99, 'y')));
    EXPECT_TRUE(read_to_close(*s).ends_with("seen 100"));
  }

  // A short body that follows its head within the settle time (as nginx may
  // pass it on) takes no place; a long one takes its place at once.
  const auto settling = limited_listener({.body_grace = std::chrono::seconds(60),
                                          .body_settle = std::chrono::seconds(5),
                                          .bodies_per_client = 1});
  const int heads = upstream.heads();
  auto long_body = start_post(io, settling, 100000, "x", "192.0.2.9");
  ASSERT_TRUE(eventually([&] { return upstream.heads() == heads + 1; }));
  auto split = start_post(io, settling, 100, "", "192.0.2.9");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the body in a packet of its own
  asio::write(*split, asio::buffer(std::string(100, 's')));
  EXPECT_TRUE(read_to_close(*split).ends_with("seen 100"));
  auto another = start_post(io, settling, 100000, "x", "192.0.2.9");
  EXPECT_TRUE(read_to_close(*another).starts_with("HTTP/1.1 503"));
  asio::write(*long_body, asio::buffer(std::string(99999, 'l')));
  EXPECT_TRUE(read_to_close(*long_body).ends_with("seen 100000"));
}

// A body that keeps well ahead of its minimum rate (an upload) keeps its
// place when slow bodies come for it: the one closed to make room is the
// one whose next bytes are due soonest, not the one sending longest.
TEST_F(Proxy, ABodyThatKeepsAheadIsNotClosedForRoom) {
  const auto capped = limited_listener({.body_grace = std::chrono::seconds(60), .bodies_at_once = 2});
  asio::io_context io;
  const std::size_t length = 1000000;
  const std::size_t ahead = 6 * 65536;  // some 100 s ahead of the minimum rate
  auto upload = start_post(io, capped, length, std::string(ahead, 'u'), "192.0.2.1");
  // Most of it through the listener (the last frames may wait in buffers on
  // the way): its next bytes are due a minute after the slow ones' at least.
  ASSERT_TRUE(eventually([&] { return upstream.body_bytes() >= 4 * 65536; }));
  auto slow1 = start_post(io, capped, 100, "x", "192.0.2.2");
  ASSERT_TRUE(eventually([&] { return upstream.heads() == 2; }));
  auto slow2 = start_post(io, capped, 100, "x", "192.0.2.3");
  EXPECT_FALSE(read_to_close(*slow1).ends_with("<open>")) << "the slow body made room";
  ASSERT_TRUE(eventually([&] { return upstream.heads() == 3; }));
  asio::write(*upload, asio::buffer(std::string(length - ahead, 'u')));
  EXPECT_TRUE(read_to_close(*upload).ends_with("seen 1000000"));
  asio::write(*slow2, asio::buffer(std::string(99, 'y')));
  EXPECT_TRUE(read_to_close(*slow2).ends_with("seen 100"));
}

// A request closed to make room for another's body gives its exchange back
// at once, not when it has wound down: the request that took its place (and
// the other users) never find the exchanges held by requests already closed.
TEST_F(Proxy, ABodyClosedForRoomGivesItsExchangeBackAtOnce) {
  state->permits = std::make_shared<runtime::Semaphore>(2);
  const auto capped = limited_listener({.body_grace = std::chrono::seconds(60), .bodies_at_once = 2});
  asio::io_context io;
  auto a = start_post(io, capped, 100, "x", "192.0.2.1");
  ASSERT_TRUE(eventually([&] { return upstream.heads() == 1; }));
  auto b = start_post(io, capped, 100, "x", "192.0.2.2");
  ASSERT_TRUE(eventually([&] { return upstream.heads() == 2; }));
  auto c = start_post(io, capped, 100, "x", "192.0.2.3");
  EXPECT_FALSE(read_to_close(*a).ends_with("<open>")) << "the one due soonest made room";
  ASSERT_TRUE(eventually([&] { return upstream.heads() == 3; })) << "the newcomer's exchange went upstream";
  for (auto* s : {b.get(), c.get()}) {
    asio::write(*s, asio::buffer(std::string(99, 'y')));
    EXPECT_TRUE(read_to_close(*s).ends_with("seen 100"));
  }
  EXPECT_TRUE(eventually([&] { return state->permits->available_permits() == 2; }));
}

// A request closed for another's room ends its exchange with the service
// then and there, even one still connecting: the service never sees it, and
// so never holds more exchanges than the permits allow.
TEST_F(Proxy, ABodyClosedForRoomEndsItsExchangeWithTheService) {
  const auto capped = limited_listener({.body_grace = std::chrono::seconds(60), .bodies_at_once = 1});
  asio::io_context io;
  upstream.stall_handshakes(true);
  auto a = start_post(io, capped, 100, "x", "192.0.2.1");
  ASSERT_TRUE(eventually([&] { return upstream.connections() == 1; }));
  auto b = start_post(io, capped, 100, "x", "192.0.2.2");
  EXPECT_FALSE(read_to_close(*a).ends_with("<open>")) << "closed for the other's room";
  ASSERT_TRUE(eventually([&] { return upstream.connections() == 2; }));
  upstream.stall_handshakes(false);
  EXPECT_TRUE(eventually([&] { return upstream.handshake_failures() == 1; })) << "its connection given up";
  asio::write(*b, asio::buffer(std::string(99, 'y')));
  EXPECT_TRUE(read_to_close(*b).ends_with("seen 100"));
  EXPECT_EQ(upstream.heads(), 1);
}

TEST(ProxyUpstream, ForeignCertificateIsBadGatewayWithOneWarning) {
  testing::LogRecorder log;
  asio::io_context ctx;
  Upstream upstream(ctx);
  auto work = asio::make_work_guard(ctx);
  auto state = std::make_shared<ProxyState>();
  state->client = *make_upstream_client(certs().other_der, ports::SystemClock::shared());
  state->upstream_base = fmt::format("https://localhost:{}/", upstream.port());
  state->timer = ports::SystemClock::shared();
  auto listener = *runtime::bind_listener(ctx.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  asio::co_spawn(ctx, serve_management(listener, state), asio::detached);
  std::thread runner([&] { ctx.run(); });
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")));
  std::string raw;
  boost::system::error_code ec;
  char buf[1024];
  while (!ec) raw.append(buf, s.read_some(asio::buffer(buf), ec));
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 502")) << raw;
  EXPECT_EQ(log.count({"Management upstream unavailable or TLS verification failed"}), 1u);
  EXPECT_TRUE(upstream.seen().empty());
  work.reset();
  ctx.stop();
  runner.join();
}

TEST(ProxyHeaders, ConnectionTokensAndForwardingNames) {
  net::Headers h = {
      {"Connection", "close, X-A"}, {"x-a", "1"},       {"TE", "trailers"}, {"X-Forwarded-Host", "h"},
      {"x-forwarded", "k"},         {"Forwarded", "f"}, {"x-b", "2"}};
  auto hop = h;
  strip_hop_by_hop_headers(hop);
  EXPECT_EQ(
      hop, (net::Headers{{"X-Forwarded-Host", "h"}, {"x-forwarded", "k"}, {"Forwarded", "f"}, {"x-b", "2"}}));
  strip_forwarding_headers(h);
  EXPECT_EQ(h, (net::Headers{{"x-forwarded", "k"}, {"x-b", "2"}}));
}

}  // namespace
}  // namespace corvane::gx_management::proxy

// The Control Panel task on the fake timer, with a route manager that counts.
namespace corvane::gx_management {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::eventually;

class CountingRoutes final : public nginx::GxRouteManager {
 public:
  asio::awaitable<GxResult<>> install(const ControlPanelPlan& plan) override {
    ++installs;
    listener_port = plan.listener_port;
    co_return GxResult<>{};
  }
  asio::awaitable<GxResult<>> remove(const ControlPanelPlan&) override {
    ++removes;
    co_return GxResult<>{};
  }
  std::atomic<int> installs{0}, removes{0};
  std::atomic<std::uint16_t> listener_port{0};
};

class Task : public ::testing::Test {
 protected:
  void SetUp() override {
    plan.digest = std::string(64, 'c');
    plan.data_dir = dir.path();
    plan.address = {127, 77, 201, 7};
    plan.web_port = 8088;
    plan.enabled = true;
  }
  void TearDown() override {
    if (!runner.joinable()) return;
    asio::post(ctx, [this] { handle.reset(); });
    work.reset();
    runner.join();
  }
  void start() {
    asio::post(ctx, [this] {
      handle.emplace(runtime::spawn(ctx.get_executor(), run_control_panel(plan, routes, clock, clock)));
    });
    runner = std::thread([this] { ctx.run(); });
  }
  std::string status() const { return testing::TempDir::read(dir / "gx-management-status.json"); }
  // Moves time on once the task waits for it.
  void advance(std::chrono::seconds d) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
    clock->advance(d);
  }

  testing::TempDir dir;
  ControlPanelPlan plan;
  std::shared_ptr<CountingRoutes> routes = std::make_shared<CountingRoutes>();
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::optional<runtime::JoinHandle<void>> handle;
  std::thread runner;
};

TEST_F(Task, OptedOutAtStartRemovesAndReportsDisabled) {
  dir.write("gx-management.disabled", "disabled\n");
  start();
  ASSERT_TRUE(eventually([&] { return status().find("\"disabled\"") != std::string::npos; }));
  EXPECT_EQ(routes->removes, 1);
  advance(30s);
  ASSERT_TRUE(eventually([&] { return routes->removes == 2; }));
  EXPECT_EQ(routes->installs, 0);
}

TEST_F(Task, MissingCertificateOrPortIsUnavailable) {
  start();
  ASSERT_TRUE(eventually([&] { return status().find("\"unavailable\"") != std::string::npos; }));
  EXPECT_NE(status().find("No such file"), std::string::npos) << status();
  EXPECT_EQ(routes->installs + routes->removes, 0);
}

TEST_F(Task, ServesThenRemovesTheRouteWhenOptedOut) {
  std::filesystem::create_directories(dir / "tls");
  std::ofstream(dir / "tls" / "certificate.der", std::ios::binary) << proxy::certs().cert_der;
  start();
  ASSERT_TRUE(eventually([&] { return status().find("\"ready\"") != std::string::npos; }));
  const auto first = status();
  advance(30s);
  ASSERT_TRUE(eventually([&] { return routes->installs == 2; }));
  EXPECT_EQ(status(), first);  // not rewritten while it stays ready

  dir.write("gx-management.disabled", "disabled\n");
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.77.201.7"), routes->listener_port});
  asio::write(s,
              asio::buffer(std::string("GET /api/health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")));
  std::string raw;
  boost::system::error_code ec;
  char buf[512];
  while (!ec) raw.append(buf, s.read_some(asio::buffer(buf), ec));
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 503")) << raw;

  advance(30s);
  ASSERT_TRUE(eventually([&] { return status().find("\"disabled\"") != std::string::npos; }));
  EXPECT_EQ(routes->removes, 1);
}

}  // namespace
}  // namespace corvane::gx_management
