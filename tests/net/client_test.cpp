// The outbound client against loopback peers: plain HTTP and TLS in process
// with a CA made for the test, and a WebSocket over TLS against
// tools/wss_echo (a peer of its own, not Beast's server side in this unit).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "net/form.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "pki.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using test::pki;

// Accepts connections on a free loopback port; each one is answered by `serve`
// with the raw request head it read.
class Peer {
 public:
  using Serve = std::function<std::string(const std::string& request)>;  // raw answer; empty: hang

  // Port 0 lets the system choose a free port. The acceptor listens once it is constructed, so a
  // client may connect before accept() has first run. The TLS context is set up before the
  // coroutine is spawned, since handle() decides by tls_ whether to do a handshake.
  Peer(asio::io_context& ctx, bool tls, Serve serve)
      : ctx_(ctx), acceptor_(ctx, {asio::ip::make_address("127.0.0.1"), 0}), serve_(std::move(serve)) {
    if (tls) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(pki().cert));
      tls_->use_private_key(asio::buffer(pki().key), ssl::context::pem);
    }
    asio::co_spawn(ctx, accept(), asio::detached);
  }
  // Closing the acceptor and the held sockets makes the operations waiting on them complete with
  // an error: accept() leaves its loop and an answer() that hangs returns. The error_code
  // overloads keep the destructor from throwing.
  ~Peer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : held_) s->close(ec);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requests;
  std::function<void()> on_request;

 private:
  // Every connection gets a coroutine of its own, so one that is left hanging doesn't keep the
  // next from being accepted. An accept error, such as the one from closing the acceptor, ends the
  // loop.
  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Shared between held_, through which the destructor closes the socket, and handle(), which
      // needs it alive until its coroutine ends.
      auto held = std::make_shared<tcp::socket>(std::move(sock));
      held_.push_back(held);
      asio::co_spawn(ctx_, handle(held), asio::detached);
    }
  }
  // Works on the plain socket and the TLS stream alike, and serves one request per connection. The
  // request is recorded and on_request called before anything is written, so a test can act, for
  // instance move the clock, while the client is still waiting for its answer.
  template <class Stream>
  asio::awaitable<void> answer(Stream& s) {
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // n ends just past the blank line. The buffer may hold more than that, so only the first n
    // bytes are the head.
    std::string req(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    requests.push_back(req);
    if (on_request) on_request();
    const std::string out = serve_(req);
    // Nothing is sent and the connection stays open: this read completes when the client sends
    // another byte or closes, or when the destructor closes the socket.
    if (out.empty()) {
      char c;
      co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> handle(std::shared_ptr<tcp::socket> sock) {
    if (!tls_) {
      co_await answer(*sock);
    } else {
      // The TLS stream only refers to the socket, which `sock` keeps alive for the whole
      // coroutine. When the handshake fails, no request is recorded and the socket is just shut
      // down.
      ssl::stream<tcp::socket&> s(*sock, *tls_);
      auto [ec] = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (!ec) co_await answer(s);
    }
    boost::system::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context& ctx_;
  tcp::acceptor acceptor_;
  Serve serve_;
  std::optional<ssl::context> tls_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
};

// Answers the first request on a free loopback port with `prefix`, then
// with pieces of 'a' for as long as the client takes them (up to `cap`
// bytes in all), then closes.
class Flood {
 public:
  Flood(asio::io_context& ctx, std::string prefix, std::size_t cap = 64 << 20)
      : acceptor_(ctx, {asio::ip::make_address("127.0.0.1"), 0}), prefix_(std::move(prefix)), cap_(cap) {
    asio::co_spawn(ctx, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The bytes the client took before it closed (or the cap).
  std::size_t sent() const { return sent_; }

 private:
  // Takes a single connection. Nothing is written before the request's blank line has been read,
  // so the client has sent its head by the time the flood starts.
  asio::awaitable<void> serve() {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::streambuf head;
    auto [rec, rn] =
        co_await asio::async_read_until(sock, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    // "{accept}" stands for the answer to the request's WebSocket key.
    if (const auto at = prefix_.find("{accept}"); at != std::string::npos) {
      const std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      // 19 is the length of "Sec-WebSocket-Key: ", so key_at is where the value starts; it runs to
      // the end of that line.
      const auto key_at = request.find("Sec-WebSocket-Key: ") + 19;
      const std::string key = request.substr(key_at, request.find("\r\n", key_at) - key_at);
      // The handshake of RFC 6455: SHA-1 over the key followed by this fixed GUID, then Base64.
      // The 20 digest bytes become 28 characters, and EVP_EncodeBlock returns that count without
      // the NUL it appends, so the buffer of 64 is ample.
      const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
      unsigned char encoded[64];
      const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
      // 8 is the length of "{accept}". The prefix must be complete before the write below, as a
      // client checks this value before it accepts the upgrade.
      prefix_.replace(at, 8, std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)));
    }
    auto [wec, wn] =
        co_await asio::async_write(sock, asio::buffer(prefix_), asio::as_tuple(asio::use_awaitable));
    // Counted even if the write failed, since part of it may have gone out. What the socket takes
    // counts as sent, including bytes that the client has not read yet.
    sent_ += wn;
    const std::string piece(64 * 1024, 'a');
    // The cap is checked before each piece, so the total can pass it by less than one piece (64
    // KiB). A write error, as when the client closes, ends the loop earlier.
    while (!wec && sent_ < cap_) {
      std::tie(wec, wn) =
          co_await asio::async_write(sock, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      sent_ += wn;
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
  }

  tcp::acceptor acceptor_;
  std::string prefix_;
  std::size_t cap_;
  std::size_t sent_ = 0;
};

// Content-Length is taken from the body itself, so a client can tell where the answer ends without
// waiting for the connection to close.
std::string ok(std::string body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: application/json\r\n\r\n{}",
                     body.size(), body);
}

struct ClientTest : ::testing::Test {
  asio::io_context ctx;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();

  // The limits run on the fake clock, so a test reaches them by advancing it rather than by
  // waiting. Tests change the returned copy before they build their Client.
  ClientOptions opts() {
    ClientOptions o;
    o.timer = clock;
    o.timeout = 5s;
    o.connect_timeout = 2s;
    return o;
  }
  Result<std::pair<int, std::string>, HttpError> fetch(Client& c, Request r) {
    return testing::run_sync(ctx, c.fetch(std::move(r)));
  }
  // Reads the next piece of `r` into `piece` as the context runs.
  void spawn_read(Response& r, std::optional<Result<std::string, HttpError>>& piece) {
    // Both references are used after this function has returned, so the caller must keep `r` and
    // `piece` alive until the piece is set. Setting it, with data or an error, is also the sign
    // that the read is over, which callers loop on.
    asio::co_spawn(
        ctx,
        [&r, &piece]() -> asio::awaitable<void> {
          auto p = co_await r.read_chunk();
          piece.emplace(std::move(p));
        },
        asio::detached);
  }
  // A peer that takes one connection on `acceptor`, reads the request and
  // answers only a head announcing `length` bytes; the test writes the
  // body through `peer`.
  void answer_head_only(tcp::acceptor& acceptor, std::shared_ptr<tcp::socket>& peer, std::size_t length) {
    // `acceptor` and `peer` are held by reference and must outlive the coroutine. The socket is
    // handed to the test and not shut down here, so the body stays unfinished until the test
    // writes it. Once client.send() has returned a response, `peer` is set, because the head came
    // through it.
    asio::co_spawn(
        ctx,
        [&acceptor, &peer, length]() -> asio::awaitable<void> {
          auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          peer = std::make_shared<tcp::socket>(std::move(sock));
          asio::streambuf head;
          co_await asio::async_read_until(*peer, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
          const std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", length);
          co_await asio::async_write(*peer, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  }
};

TEST_F(ClientTest, SendsOnlyTheGivenHeadersAndReadsTheBody) {
  Peer peer(ctx, false, [](const std::string&) { return ok(R"({"amp":16})"); });
  auto o = opts();
  o.default_headers = {{"user-agent", "Corvane/test"}};
  Client client(o);
  auto r = fetch(client, {.url = fmt::format("http://127.0.0.1:{}/api/status?filter=car%2Camp", peer.port()),
                          .headers = {{"authorization", "secret"}}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, 200);
  EXPECT_EQ(r->second, R"({"amp":16})");
  ASSERT_EQ(peer.requests.size(), 1u);
  // Comparing the whole head also catches a header the client might add by itself. It fixes the
  // order too: Host, then the defaults, then the request's own, with the escaped comma (%2C) in
  // the query left as given.
  EXPECT_EQ(peer.requests[0],
            fmt::format("GET /api/status?filter=car%2Camp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                        "user-agent: Corvane/test\r\nauthorization: secret\r\n\r\n",
                        peer.port()));
}

TEST_F(ClientTest, RefusedConnectionIsNotEstablished) {
  std::uint16_t port;
  {
    // Bound only to learn a free port. The acceptor closes at the end of the block, so nothing
    // listens there when the client connects.
    tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  Client client(opts());
  auto r = fetch(client, {.url = fmt::format("http://127.0.0.1:{}/api/status?token=abc", port)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage(), Stage::Connect);
  EXPECT_TRUE(r.error().not_established());
  EXPECT_NE(r.error().text().find(fmt::format("GET http://127.0.0.1:{}/api/status", port)),
            std::string::npos);
  // The method and path belong in the error text, but the query doesn't, as it may carry
  // credentials.
  EXPECT_EQ(r.error().text().find("token"), std::string::npos);
}

TEST_F(ClientTest, PeerThatNeverAnswersTimesOutOnTheTimer) {
  Peer peer(ctx, false, [](const std::string&) { return std::string(); });
  // Runs once the peer has read the request, so the whole 5 s pass while the client waits for the
  // head. That is why the error is a timeout and yet not not_established(): the connection was
  // made and used.
  peer.on_request = [this] { clock->advance(5s); };
  Client client(opts());
  auto r = fetch(client, {.url = fmt::format("http://127.0.0.1:{}/", peer.port())});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage(), Stage::TimedOut);
  EXPECT_FALSE(r.error().not_established());
}

// A body read with a stall limit (after a head limit) takes as long as it
// comes, each piece within the limit of the one before, and ends when
// nothing arrives for the limit.
TEST_F(ClientTest, BodyWithAStallLimitEndsOnSilenceNotOnItsTotalTime) {
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  std::shared_ptr<tcp::socket> peer;
  // Five bytes are announced and the loop below sends four, so the last read still has a byte to
  // wait for when the silence begins.
  answer_head_only(acceptor, peer, 5);
  Client client(opts());  // 5 s in all
  Request request{.url = fmt::format("http://127.0.0.1:{}/package", acceptor.local_endpoint().port()),
                  .head_timeout = 5s,
                  .stall_timeout = 2s};
  auto r = testing::run_sync(ctx, client.send(std::move(request)));
  ASSERT_TRUE(r) << r.error().text();
  const auto read = [&](auto before_answer) {
    std::optional<Result<std::string, HttpError>> piece;
    spawn_read(*r, piece);
    while (clock->sleepers() == 0) ctx.run_one();
    // Called only after the read has put a timer to sleep on the clock. Time advanced before that
    // would not count towards this read's stall limit.
    before_answer();
    while (!piece) ctx.run_one();
    return std::move(*piece);
  };
  // Four pieces, 1.5 s apart: 6 s in all.
  for (int i = 0; i < 4; ++i) {
    auto piece = read([&] {
      clock->advance(1500ms);
      // Lets a timer that is due fire before the byte is written. Without it, a limit that had
      // wrongly expired could lose the race against the data and go unnoticed. 1.5 s is under the
      // stall limit of 2 s, while the four rounds together exceed the client's 5 s.
      ctx.poll();
      asio::write(*peer, asio::buffer("x", 1));
    });
    ASSERT_TRUE(piece) << i << ": " << piece.error().text();
    EXPECT_EQ(*piece, "x");
  }
  auto silent = read([&] { clock->advance(2s); });
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().stage(), Stage::TimedOut);
  EXPECT_NE(silent.error().text().find("/package: nothing arrived for 2 seconds"), std::string::npos)
      << silent.error().text();
  EXPECT_EQ(silent.error().limit(), HttpError::Limit::Stall);
}

// With a rate floor too, a body that comes steadily reads to its end, and
// one that trickles (never silent for the stall limit) ends on the floor,
// saying which limit ended it.
TEST_F(ClientTest, BodyWithARateFloorEndsOnATrickle) {
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  std::shared_ptr<tcp::socket> peer;
  // Far more than both loops can send (10 * 10 + 10 * 1 = 110 bytes), so the body can't simply
  // come to its end before the floor is tested.
  answer_head_only(acceptor, peer, 1000);
  Client client(opts());
  Request request{.url = fmt::format("http://127.0.0.1:{}/package", acceptor.local_endpoint().port()),
                  .head_timeout = 5s,
                  .stall_timeout = 2s,
                  .min_rate = Request::RateFloor{.bytes = 5, .window = 4s}};
  auto r = testing::run_sync(ctx, client.send(std::move(request)));
  ASSERT_TRUE(r) << r.error().text();
  // One piece of `n` bytes `after` the read began waiting (the floor's and
  // the stall's timers both asleep).
  const auto read = [&](std::chrono::milliseconds after, std::size_t n) {
    std::optional<Result<std::string, HttpError>> piece;
    spawn_read(*r, piece);
    while (clock->sleepers() < 2 && !piece) ctx.run_one();
    // Time moves first and the bytes follow, so each piece arrives `after` the read began. The
    // poll then gives an expired limit the chance to end the read before there is data.
    clock->advance(after);
    ctx.poll();
    boost::system::error_code ignored;
    // Skipped when a limit has already ended the read. A write error is ignored because the client
    // may have closed the connection by then, and the outcome is in `piece` anyway.
    if (!piece) asio::write(*peer, asio::buffer(std::string(n, 'x')), ignored);
    while (!piece) ctx.run_one();
    return std::move(*piece);
  };
  // Ten bytes a second for 10 s: more than the floor in every window.
  for (int i = 0; i < 10; ++i) {
    // One second is within the stall limit, and 10 bytes a second make about 40 in a window of 4
    // s, where the floor asks for 5.
    auto piece = read(1s, 10);
    ASSERT_TRUE(piece) << i << ": " << piece.error().text();
    EXPECT_EQ(piece->size(), 10u);
  }
  // A byte every 1.5 s: never a stall, but under the floor in any window.
  std::optional<HttpError> ended;
  // At one byte per 1.5 s, at most three fall into a window of 4 s, under the floor of 5. Ten
  // rounds bound the test at 15 s of fake time if the floor should never act.
  for (int i = 0; i < 10 && !ended; ++i) {
    auto piece = read(1500ms, 1);
    if (!piece) ended = piece.error();
  }
  ASSERT_TRUE(ended) << "the trickle never ended";
  EXPECT_EQ(ended->stage(), Stage::TimedOut);
  EXPECT_EQ(ended->limit(), HttpError::Limit::Rate);
  EXPECT_NE(ended->text().find("/package: less than 5 bytes arrived in 4 seconds"), std::string::npos)
      << ended->text();
}

TEST_F(ClientTest, RedirectsComeBackAsTheyAre) {
  Peer peer(ctx, false, [](const std::string&) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: http://192.0.2.1/\r\nContent-Length: 0\r\n\r\n");
  });
  Client client(opts());
  Request request{.url = fmt::format("http://127.0.0.1:{}/", peer.port())};
  auto r = testing::run_sync(ctx, client.send(std::move(request)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(r->header("location").value_or(""), "http://192.0.2.1/");
  // With the status and Location checked above, a single recorded request shows that the redirect
  // was handed back and not followed.
  EXPECT_EQ(peer.requests.size(), 1u);
}

TEST_F(ClientTest, StatusErrorsAndBodyCap) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t cap;
    std::optional<Stage> stage;
    std::string body;
  };
  const std::string big(300, 'x');
  // Neither chunk (200 and 100 bytes, sizes written in hex) exceeds the cap of 256, but their sum
  // of 300 does. The cap therefore has to hold for the running total, as no length is announced up
  // front.
  const std::string chunked_big = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  fmt::format("{:x}\r\n{}\r\n", 200, big.substr(0, 200)) +
                                  fmt::format("{:x}\r\n{}\r\n", 100, big.substr(0, 100)) + "0\r\n\r\n";
  const std::string chunked_ok =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  // An empty stage means that the fetch succeeds with `body`. The cap is inclusive: 256 bytes pass
  // and 300 fail. A 503 comes back from fetch() as an error, not as a status with a body.
  const Case cases[] = {
      {"exactly the cap", ok(big.substr(0, 256)), 256, std::nullopt, big.substr(0, 256)},
      {"length over the cap", ok(big), 256, Stage::TooLarge, ""},
      {"chunked over the cap", chunked_big, 256, Stage::TooLarge, ""},
      {"chunked within the cap", chunked_ok, 256, std::nullopt, "abcde"},
      {"server error", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\nno", 256, Stage::Status,
       ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 256, Stage::Head, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(ctx, false, [&](const std::string&) { return c.answer; });
    auto o = opts();
    o.body_cap = c.cap;
    Client client(o);
    auto r = fetch(client, {.url = fmt::format("http://127.0.0.1:{}/x", peer.port())});
    if (c.stage) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().stage(), *c.stage) << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->second, c.body);
    }
  }
}

// A charger or cloud whose answer never ends a line: the exchange fails
// once the client holds its limit of unparsed bytes, long before the peer
// has sent everything it would (64 MiB).
TEST_F(ClientTest, AnswerLinesThatNeverEndFailTheExchange) {
  struct Case {
    const char* name;
    std::string prefix;
    Stage stage;
    bool websocket = false;
    // Beast fails a WebSocket on an oversized frame by its header, then
    // reads and drops what still comes until the peer stops.
    bool drained = false;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each prefix stops where the parser still needs an end of line, and the flood of 'a' never
  // supplies one. The frame case differs: its header declares a text message with a 64-bit length
  // of 2^40 bytes, far beyond what the client accepts. That string is built with an explicit
  // length because it contains zero bytes.
  const Case cases[] = {
      {"header line", "HTTP/1.1 200 OK\r\nx-long: ", Stage::Head},
      {"chunk extension", chunked + "1;", Stage::Body},
      {"chunk size", chunked + "1", Stage::Body},  // 'a' is a hex digit too
      {"trailer", chunked + "3\r\nabc\r\n0\r\nx-trailer: ", Stage::Body},
      {"websocket refusal's chunk extension", chunked + "1;", Stage::TooLarge, true},
      {"websocket header line", "HTTP/1.1 101 Switching Protocols\r\nx-long: ", Stage::Head, true},
      // Bounded by the message cap, checked on the frame's header.
      {"websocket frame",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\n\r\n" +
           std::string("\x81\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10),
       Stage::TooLarge, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flood peer(ctx, c.prefix);
    Client client(opts());
    std::optional<HttpError> error;
    // A WebSocket case may fail while connecting, when the answer to the upgrade is bad, or on the
    // first read, when the upgrade went through and the frame is at fault. Both errors are judged
    // by the same stage check.
    if (c.websocket) {
      auto ws =
          testing::run_sync(ctx, connect_websocket(client, fmt::format("ws://127.0.0.1:{}/ws", peer.port())));
      if (ws) {
        auto m = testing::run_sync(ctx, ws->read());
        ASSERT_FALSE(m);
        error = m.error();
      } else {
        error = ws.error();
      }
    } else {
      auto r = fetch(client, {.url = fmt::format("http://127.0.0.1:{}/", peer.port())});
      ASSERT_FALSE(r);
      error = r.error();
    }
    EXPECT_EQ(error->stage(), c.stage) << error->text();
    // Done before sent() is read, so that bytes the peer still got out after the error are counted
    // as well.
    testing::drain(ctx);
    if (!c.drained) {
      // A quarter of the peer's 64 MiB cap: room for what the sockets buffer, yet a client that
      // kept reading to the end would fail here.
      EXPECT_LT(peer.sent(), std::size_t{16} << 20) << error->text();
    }
  }
}

TEST_F(ClientTest, TlsTrustAndNames) {
  struct Case {
    const char* name;
    std::string host;  // in the URL
    std::vector<std::string> anchors;
    bool hook_accepts;
    bool use_hook;
    bool ok;
  };
  // Without a hook, both the CA and the name must match. With one, its answer decides alone: it
  // lets through an unknown CA with a wrong name, and turns down a certificate that would have
  // passed.
  const Case cases[] = {
      {"test CA, pinned name", "charger.test", {pki().ca}, false, false, true},
      {"test CA, IP literal", "127.0.0.1", {pki().ca}, false, false, true},
      {"unknown CA", "charger.test", {pki().other_ca}, false, false, false},
      {"wrong name", "other.test", {pki().ca}, false, false, false},
      {"hook accepts an unknown CA", "other.test", {pki().other_ca}, true, true, true},
      {"hook refuses the right CA", "charger.test", {pki().ca}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(ctx, true, [](const std::string&) { return ok("{}"); });
    auto o = opts();
    o.trust = {.system_store = false, .pem = c.anchors};
    // Maps the URL's host to loopback, so the test names need no DNS while the certificate is
    // still checked against the name in the URL.
    o.pinned[c.host] = {asio::ip::make_address("127.0.0.1")};
    std::size_t chain_seen = 0;
    if (c.use_hook) {
      o.certificate_check = [&](const std::vector<std::string>& chain, std::string_view) {
        chain_seen = chain.size();
        return c.hook_accepts;
      };
    }
    Client client(o);
    auto r = fetch(client, {.url = fmt::format("https://{}:{}/", c.host, peer.port())});
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->second, "{}");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().stage(), Stage::Tls) << r.error().text();
      // The request goes out only after the handshake, so a TLS failure counts as never
      // established, unlike the timeout after a delivered request.
      EXPECT_TRUE(r.error().not_established());
    }
    if (c.use_hook) {
      // It starts at 0, so this proves that the hook was called, and with the one certificate the
      // peer presents.
      EXPECT_EQ(chain_seen, 1u);
    }
  }
}

struct WsRun {
  std::string connect_error;
  std::vector<WsMessage> messages;
  bool writes_ok = true;
  std::uint64_t pongs = 0;
  std::string last_pong;
};

// `client` is a reference and must outlive the coroutine, while `url` is copied into it. Nothing
// is asserted here: the outcome is gathered in WsRun and checked by the test. When connecting
// fails, only connect_error is set.
asio::awaitable<WsRun> ws_session(Client& client, std::string url) {
  WsRun run;
  WsOptions options;
  options.headers.emplace_back(std::string("x-client"), std::string("corvane"));
  auto ws = co_await connect_websocket(client, url, std::move(options));
  if (!ws) {
    run.connect_error = ws.error().text();
    co_return run;
  }
  const std::string binary("\x01\x02", 2);
  // A failed read is stored as a Closed message with the error as its text, so a connected run
  // ends with exactly three entries. The kind alone can't tell that from a real close, which is
  // why the test also looks at close_frame.
  auto keep = [&](Result<WsMessage, HttpError> m) {
    run.messages.push_back(m ? *m : WsMessage{WsKind::Closed, std::string("error: ") + m.error().text()});
  };
  if (run.writes_ok) run.writes_ok = (co_await ws->write_text(std::string_view("hello"))).has_value();
  keep(co_await ws->read());
  // Sent before the binary message, so that its pong can come in ahead of the echo and be handled
  // by the read that returns it. The pong counters are taken after that read.
  if (run.writes_ok) run.writes_ok = (co_await ws->ping(std::string_view("p1"))).has_value();
  if (run.writes_ok) run.writes_ok = (co_await ws->write_binary(binary)).has_value();
  keep(co_await ws->read());
  run.pongs = ws->pongs();
  run.last_pong = ws->last_pong();
  // After a failed write the later ones are skipped, but the reads still run and their errors are
  // kept.
  if (run.writes_ok) run.writes_ok = (co_await ws->write_text(std::string_view("bye"))).has_value();
  keep(co_await ws->read());
  co_return run;
}

TEST_F(ClientTest, WssRoundTrip) {
  // Echoes each message as it came, answers pings, closes on "bye".
  testing::SimProcess peer({CORVANE_PYTHON, CORVANE_WSS_ECHO, "--cert", (pki().dir / "srv.pem").string(),
                            "--key", (pki().dir / "srv.key").string()});
  auto o = opts();
  // Only the test's CA is trusted, so the result doesn't depend on the certificates installed on
  // the machine.
  o.trust = {.system_store = false, .pem = {pki().ca}};
  o.pinned["charger.test"] = {asio::ip::make_address("127.0.0.1")};
  Client client(o);
  const auto url = fmt::format("wss://charger.test:{}/ws", peer.port());
  auto run = testing::run_sync(ctx, ws_session(client, url));
  ASSERT_EQ(run.connect_error, "");
  EXPECT_TRUE(run.writes_ok);
  ASSERT_EQ(run.messages.size(), 3u);
  EXPECT_EQ(run.messages[0].kind, WsKind::Text);
  EXPECT_EQ(run.messages[0].data, "hello");
  EXPECT_EQ(run.messages[1].kind, WsKind::Binary);
  EXPECT_EQ(run.messages[1].data, std::string("\x01\x02", 2));
  EXPECT_EQ(run.messages[2].kind, WsKind::Closed) << run.messages[2].data;
  EXPECT_TRUE(run.messages[2].close_frame) << run.messages[2].data;
  EXPECT_EQ(run.pongs, 1u);
  EXPECT_EQ(run.last_pong, "p1");
  // Asks the peer what it received, which shows that the header from WsOptions went out with the
  // upgrade request.
  EXPECT_EQ(peer.command("header x-client"), std::vector<std::string>{"corvane"});
}

TEST(Form, EncodesCommasAndSpaces) {
  EXPECT_EQ(form_encode({{"filter", "car,err,amp"}}), "filter=car%2Cerr%2Camp");
  // A space becomes '+', reserved characters are escaped, and the last letter is escaped byte by
  // byte from its UTF-8 form (C3 A9).
  EXPECT_EQ(form_encode("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(with_query("http://h/api/set", {{"amp", "16"}}), "http://h/api/set?amp=16");
  // The query and the fragment are dropped; the port and the brackets around the IPv6 host stay.
  EXPECT_EQ(describe_request("POST", "https://[::1]:8443/p/q?x=1#f"), "POST https://[::1]:8443/p/q");
}

}  // namespace
}  // namespace corvane::net
