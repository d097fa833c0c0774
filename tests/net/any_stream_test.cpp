// The type-erased stream over real loopback connections, plain and TLS: one
// write of a sequence of many buffers, and kept HTTP connections whose
// answers have large heads and bodies larger than a socket takes at once.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/any_stream.hpp"
#include "pki.hpp"
#include "support/async.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using test::pki;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A connected loopback pair: the serving end is the concrete stream the view
// is made from (TLS or not), the other end a plain Asio client.
struct Pair {
  explicit Pair(asio::io_context& ctx, bool tls)
      : server_tls_ctx(ssl::context::tls_server), client_tls_ctx(ssl::context::tls_client), client(ctx) {
    tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    tcp_.emplace(acceptor.accept());
    if (!tls) {
      view.emplace(*tcp_);
      return;
    }
    server_tls_ctx.use_certificate_chain(asio::buffer(pki().cert));
    server_tls_ctx.use_private_key(asio::buffer(pki().key), ssl::context::pem);
    tls_.emplace(std::move(*tcp_), server_tls_ctx);
    tcp_.reset();
    client_stream.emplace(client, client_tls_ctx);
    bool served = false;
    asio::co_spawn(
        ctx,
        [this]() -> asio::awaitable<void> {
          auto [ec] = co_await tls_->async_handshake(ssl::stream_base::server, kTuple);
          EXPECT_FALSE(ec) << ec.message();
        },
        [&](std::exception_ptr) { served = true; });
    testing::run_sync(ctx, [this]() -> asio::awaitable<void> {
      auto [ec] = co_await client_stream->async_handshake(ssl::stream_base::client, kTuple);
      EXPECT_FALSE(ec) << ec.message();
    }());
    EXPECT_TRUE(testing::run_until(ctx, [&] { return served; }));
    view.emplace(*tls_);
  }

  // Runs `aw` with the client's stream, TLS or plain.
  template <class F>
  asio::awaitable<void> with_client(F f) {
    if (client_stream) {
      co_await f(*client_stream);
    } else {
      co_await f(client);
    }
  }

  ssl::context server_tls_ctx;
  ssl::context client_tls_ctx;
  std::optional<AnyStream::TcpStream> tcp_;
  std::optional<AnyStream::TlsStream> tls_;
  std::optional<AnyStream> view;
  // The client's socket, and its TLS stream when the pair speaks TLS.
  tcp::socket client;
  std::optional<ssl::stream<tcp::socket&>> client_stream;
};

class AnyStreamTest : public ::testing::TestWithParam<bool> {
 protected:
  asio::io_context ctx;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, AnyStreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// An HTTP head reaches the view as a buffer per header field: one write of
// such a sequence sends all of it while the socket has room, as the concrete
// stream does, so that a head never leaves in pieces.
TEST_P(AnyStreamTest, OneWriteSendsEveryBufferOfALongSequence) {
  Pair pair(ctx, GetParam());
  std::vector<std::string> fields;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    fields.push_back("x-field-" + std::to_string(i) + ": some value\r\n");
    expected += fields.back();
  }
  std::vector<asio::const_buffer> sequence;
  for (const auto& f : fields) {
    sequence.push_back(asio::buffer(f));
    sequence.emplace_back();  // empty buffers in between are skipped
  }

  std::size_t written = 0;
  testing::run_sync(ctx, [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await pair.view->async_write_some(sequence, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    written = n;
  }());
  EXPECT_EQ(written, expected.size());

  std::string received(written, '\0');
  testing::run_sync(ctx, pair.with_client([&](auto& client) -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_read(client, asio::buffer(received), kTuple);
    EXPECT_FALSE(ec) << ec.message();
  }));
  EXPECT_EQ(received, expected.substr(0, written));
}

// Requests with large heads, answered over the view with large heads and
// bodies from empty to several times what the socket buffers hold (writes
// and reads that move only part of what they were given), on one connection.
TEST_P(AnyStreamTest, KeptConnectionCarriesLargeHeadsAndBodies) {
  Pair pair(ctx, GetParam());
  const std::vector<std::size_t> body_sizes = {0, 1, 1000, 16 * 1024, 70'000, 3'000'000, 5};
  auto body_of = [](std::size_t size, std::size_t round) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + round) % 26);
    return body;
  };

  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        for (std::size_t round = 0; round < body_sizes.size(); ++round) {
          bhttp::request<bhttp::string_body> req;
          auto [rec, rn] = co_await bhttp::async_read(*pair.view, buffer, req, kTuple);
          if (rec) co_return;
          bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
          for (int i = 0; i < 60; ++i) res.set("x-answer-" + std::to_string(i), std::string(30, 'v'));
          res.set("x-echo", req["x-request-60"]);
          res.body() = body_of(body_sizes[round], round);
          res.keep_alive(true);
          res.prepare_payload();
          auto [wec, wn] = co_await bhttp::async_write(*pair.view, res, kTuple);
          if (wec) co_return;
        }
      },
      asio::detached);

  testing::run_sync(ctx, pair.with_client([&](auto& client) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    for (std::size_t round = 0; round < body_sizes.size(); ++round) {
      bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/api/status", 11};
      for (int i = 0; i <= 60; ++i) req.set("x-request-" + std::to_string(i), std::to_string(round));
      auto [wec, wn] = co_await bhttp::async_write(client, req, kTuple);
      EXPECT_FALSE(wec) << wec.message();
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      auto [rec, rn] = co_await bhttp::async_read(client, buffer, parser, kTuple);
      EXPECT_FALSE(rec) << round << ": " << rec.message();
      if (rec) co_return;
      const auto& res = parser.get();
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_EQ(res["x-answer-59"], std::string(30, 'v')) << round;
      EXPECT_EQ(res["x-echo"], std::to_string(round));
      EXPECT_EQ(res[bhttp::field::content_length], std::to_string(body_sizes[round]));
      EXPECT_TRUE(res.body() == body_of(body_sizes[round], round)) << round;
    }
  }));
}

}  // namespace
}  // namespace corvane::net
