#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/async.hpp"
#include "web/tls/identity.hpp"
#include "web/tls/server_config.hpp"
#include "web/tls/tls_stream.hpp"

namespace corvane::web::tls {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using corvane::testing::run_sync;
using corvane::testing::run_until;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string pattern(std::size_t n, std::size_t seed = 0) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 1000 + seed) % 26);
  return out;
}

using Client = asio::ssl::stream<tcp::socket>;

// A server stream on this thread's io_context, its peer a blocking OpenSSL
// client (Asio's) on a thread of its own.
class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() {
    auto id = generate_tls_identity("");
    auto cfg = build_tls_server_config(*id);
    config = *cfg;
    SSL_CTX_set_msg_callback(client_tls.native_handle(), &count_record);
  }
  ~TlsStreamTest() override { reset(); }

  // Ends the connection of a case, for the next.
  void reset() {
    server.reset();
    if (client_thread.joinable()) client_thread.join();
    client.reset();
  }

  // Reads the client's socket until the server has closed it (a close
  // while bytes are unread would reset the connection).
  static void until_closed(Client& cl) {
    std::array<char, 4096> buf;
    error_code ec;
    while (!ec) cl.next_layer().read_some(asio::buffer(buf), ec);
  }

  // Starts the client (`max_version`; connect and handshake, then `body`)
  // and accepts its connection; with `first_record` the ClientHello is taken
  // from the socket first and handed to the handshake, as the listener does.
  error_code start(int max_version, bool first_record, std::function<void(Client&)> body) {
    SSL_CTX_set_max_proto_version(client_tls.native_handle(), max_version);
    client = std::make_unique<Client>(client_io, client_tls);
    client_thread = std::thread([this, body = std::move(body)] {
      client->lowest_layer().connect(acceptor.local_endpoint());
      error_code ec;
      client->handshake(asio::ssl::stream_base::client, ec);
      if (!ec) body(*client);
    });
    auto sock = acceptor.accept();
    std::string hello;
    if (first_record) {
      hello.resize(5);
      asio::read(sock, asio::buffer(hello));
      const auto length = (static_cast<unsigned char>(hello[3]) << 8) | static_cast<unsigned char>(hello[4]);
      hello.resize(5 + length);
      asio::read(sock, asio::buffer(hello.data() + 5, length));
    }
    server = std::make_unique<TlsStream>(std::move(sock), config->context.native_handle());
    return run_sync(io, [&]() -> asio::awaitable<error_code> {
      auto [ec] = co_await server->async_handshake(asio::buffer(hello), kTuple);
      co_return ec;
    }());
  }

  // Reads exactly `n` bytes (in small pieces) or up to an error.
  std::pair<error_code, std::string> read(std::size_t n, std::size_t piece = 1000) {
    return run_sync(io, [&]() -> asio::awaitable<std::pair<error_code, std::string>> {
      std::string got;
      std::string buf(piece, '\0');
      while (got.size() < n) {
        auto [ec, k] = co_await server->async_read_some(asio::buffer(buf.data(), std::min(piece, n - got.size())),
                                                        kTuple);
        got.append(buf.data(), k);
        if (ec) co_return std::pair{ec, got};
      }
      co_return std::pair{error_code(), got};
    }());
  }

  error_code write(const std::vector<asio::const_buffer>& pieces) {
    return run_sync(io, [&]() -> asio::awaitable<error_code> {
      auto [ec, n] = co_await asio::async_write(*server, pieces, kTuple);
      (void)n;
      co_return ec;
    }());
  }

  error_code shutdown() {
    return run_sync(io, [&]() -> asio::awaitable<error_code> {
      auto [ec] = co_await server->async_shutdown(kTuple);
      co_return ec;
    }());
  }

  // Counts the records the client receives.
  static void count_record(int write_p, int, int content_type, const void*, std::size_t, SSL*, void* arg) {
    (void)arg;
    if (!write_p && content_type == SSL3_RT_HEADER) ++records_received;
  }

  static inline std::atomic<int> records_received{0};
  std::shared_ptr<TlsServerConfig> config;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  asio::io_context client_io;
  asio::ssl::context client_tls{asio::ssl::context::tls_client};
  std::unique_ptr<Client> client;
  std::thread client_thread;
  std::unique_ptr<TlsStream> server;
};

// A megabyte each way, read in small pieces, then close_notify from the
// client answered by the server's.
TEST_F(TlsStreamTest, CarriesLargeBodiesBothWaysAndClosesPolitely) {
  constexpr std::size_t kBig = 1 << 20;
  struct Case {
    int version;
    bool first_record;
  };
  for (const auto c : {Case{TLS1_2_VERSION, false}, Case{TLS1_3_VERSION, false}, Case{TLS1_2_VERSION, true},
                       Case{TLS1_3_VERSION, true}}) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " first record " << c.first_record);
    reset();
    std::string echoed;
    error_code client_end;
    ASSERT_FALSE(start(c.version, c.first_record, [&](Client& cl) {
      asio::write(cl, asio::buffer(pattern(kBig)));
      echoed.resize(kBig);
      asio::read(cl, asio::buffer(echoed));
      cl.shutdown(client_end);  // close_notify, then the server's
    }));
    EXPECT_EQ(SSL_version(server->native_handle()), c.version);
    auto [ec, got] = read(kBig, 1000);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(got == pattern(kBig));
    const auto back = pattern(kBig, 3);
    EXPECT_FALSE(write({asio::buffer(back)}));
    auto [end, rest] = read(1);
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_FALSE(shutdown());
    client_thread.join();
    EXPECT_TRUE(echoed == back);
    EXPECT_FALSE(client_end) << client_end.message();
  }
}

// The pieces of one write below a record's size go out as one record; a
// write completes after its call, never inside it.
TEST_F(TlsStreamTest, GathersTheWritesPiecesIntoOneRecord) {
  std::string got;
  std::array<int, 3> records{};
  ASSERT_FALSE(start(TLS1_3_VERSION, false, [&](Client& cl) {
    std::string buf(1, '\0');
    asio::read(cl, asio::buffer(buf));  // the session tickets come before it
    records[0] = records_received;
    buf.resize(300 + 5000 + 2);
    asio::read(cl, asio::buffer(buf));
    records[1] = records_received;
    got += buf;
    buf.resize(300 + 20000);
    asio::read(cl, asio::buffer(buf));
    records[2] = records_received;
    got += buf;
  }));
  bool in_call = true;
  bool done = false;
  server->async_write_some(asio::buffer("x", 1), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(in_call);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 1u);
    done = true;
  });
  in_call = false;
  ASSERT_TRUE(run_until(io, [&] { return done; }));
  const auto head = pattern(300);
  const auto body = pattern(5000, 1);
  const auto large = pattern(20000, 2);
  EXPECT_FALSE(write({asio::buffer(head), asio::buffer(body), asio::buffer("\r\n", 2)}));
  EXPECT_FALSE(write({asio::buffer(head), asio::buffer(large)}));
  client_thread.join();
  EXPECT_EQ(records[1] - records[0], 1);
  EXPECT_EQ(records[2] - records[1], 2);  // a full record, then the rest
  EXPECT_TRUE(got == head + body + "\r\n" + head + large);
}

// How the peer ends the connection, as the server's read sees it.
TEST_F(TlsStreamTest, ReadTellsAPoliteEndFromATruncatedOne) {
  struct Case {
    const char* name;
    bool close_notify;
    error_code expected;
  };
  for (const auto& c : {Case{"close_notify", true, asio::error::eof},
                        Case{"connection closed", false, asio::ssl::error::stream_truncated}}) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_FALSE(start(TLS1_3_VERSION, false, [&](Client& cl) {
      asio::write(cl, asio::buffer(std::string("last")));
      error_code ec;
      if (c.close_notify) cl.shutdown(ec);  // close_notify, then the server's
      cl.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
      until_closed(cl);
    }));
    auto [ec, got] = read(100, 100);
    EXPECT_EQ(got, "last");
    EXPECT_EQ(ec, c.expected) << ec.message();
    shutdown();  // whatever it gives, it ends
  }
}

// The server's close_notify first: answered by the client's, or cut off.
TEST_F(TlsStreamTest, ShutdownWaitsForThePeersCloseNotify) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "cut off");
    reset();
    error_code client_read;
    ASSERT_FALSE(start(TLS1_3_VERSION, false, [&](Client& cl) {
      std::array<char, 16> buf;
      cl.read_some(asio::buffer(buf), client_read);
      error_code ec;
      if (answered) cl.shutdown(ec);
      cl.lowest_layer().close();
    }));
    const auto ec = shutdown();
    client_thread.join();
    EXPECT_EQ(client_read, asio::error::eof);
    if (answered) {
      EXPECT_FALSE(ec) << ec.message();
    } else {
      EXPECT_TRUE(ec);
    }
  }
}

// A read or write waiting for the socket ends with operation_aborted when
// it is cancelled or the socket is closed; after a cancelled read the
// stream reads on.
TEST_F(TlsStreamTest, WaitsEndWhenCancelledOrClosed) {
  enum class Wait { Read, Write };
  enum class End { Cancel, Close };
  struct Case {
    Wait wait;
    End end;
  };
  for (const auto c : {Case{Wait::Read, End::Cancel}, Case{Wait::Read, End::Close}, Case{Wait::Write, End::Cancel},
                       Case{Wait::Write, End::Close}}) {
    SCOPED_TRACE(::testing::Message() << (c.wait == Wait::Read ? "read" : "write")
                                    << (c.end == End::Cancel ? " cancelled" : " closed"));
    reset();
    std::atomic<bool> send_more{false};
    ASSERT_FALSE(start(TLS1_3_VERSION, false, [&](Client& cl) {
      // Reads nothing, so that a large write waits; sends "more" when asked.
      while (!send_more) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      error_code ec;
      asio::write(cl, asio::buffer(std::string("more")), ec);
    }));
    asio::cancellation_signal signal;
    bool done = false;
    error_code got;
    auto handler = asio::bind_cancellation_slot(signal.slot(), [&](error_code ec, std::size_t) {
      got = ec;
      done = true;
    });
    std::string buf(64, '\0');
    const auto large = pattern(32 << 20);
    if (c.wait == Wait::Read) {
      server->async_read_some(asio::buffer(buf), handler);
    } else {
      server->async_write_some(asio::buffer(large), handler);
    }
    // Both wait for the socket from their start (the write once the
    // socket's buffers are full).
    corvane::testing::drain(io);
    ASSERT_FALSE(done);
    if (c.end == End::Cancel) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      server->socket().close();
    }
    ASSERT_TRUE(run_until(io, [&] { return done; }));
    EXPECT_EQ(got, asio::error::operation_aborted);
    if (c.wait == Wait::Read && c.end == End::Cancel) {
      send_more = true;
      auto [ec, more] = read(4);
      EXPECT_FALSE(ec);
      EXPECT_EQ(more, "more");
    }
    send_more = true;
    reset();
  }
}

// A client that is not TLS, or leaves in the middle of the handshake; a
// socket already closed.
TEST_F(TlsStreamTest, HandshakeFailsOnBytesThatAreNotTlsAnEarlyEndOrAClosedSocket) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const auto& c : {Case{"not TLS", std::string("\x16\x03\x01\x00\x05hello", 10)}, Case{"left", ""}}) {
    SCOPED_TRACE(c.name);
    tcp::socket raw(client_io);
    raw.connect(acceptor.local_endpoint());
    if (!c.bytes.empty()) asio::write(raw, asio::buffer(c.bytes));
    raw.shutdown(tcp::socket::shutdown_send);
    server = std::make_unique<TlsStream>(acceptor.accept(), config->context.native_handle());
    const auto ec = run_sync(io, [&]() -> asio::awaitable<error_code> {
      auto [e] = co_await server->async_handshake(kTuple);
      co_return e;
    }());
    if (c.bytes.empty()) {
      EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
    } else {
      EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
    }
    server.reset();
  }
  // Closed (by the connection limits) before the stream was made.
  server = std::make_unique<TlsStream>(tcp::socket(io), config->context.native_handle());
  const auto ec = run_sync(io, [&]() -> asio::awaitable<error_code> {
    auto [e] = co_await server->async_handshake(kTuple);
    co_return e;
  }());
  EXPECT_EQ(ec, asio::error::bad_descriptor) << ec.message();
}

}  // namespace
}  // namespace corvane::web::tls
