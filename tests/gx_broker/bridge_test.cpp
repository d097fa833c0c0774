/*
 * Runs the MQTT bridge end to end over loopback: a client connects in plain TCP to the endpoint
 * that run_bridge_listener returns, and the bridge carries its bytes over TLS to mosquitto or to a
 * peer with scripted replies. One io_context serves the tests, so their coroutines advance only
 * while run_sync or run_until drives it. Results are checked in the bytes that come back, in the
 * recorded log lines and in the status message kept for a bridge identifier. An endpoint must stay
 * in scope for as long as its port is used.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../modbus/io_helpers.hpp"
#include "gx_broker/bridge.hpp"
#include "gx_broker/endpoint.hpp"
#include "mqtt/client.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "tls_fixtures.hpp"

namespace corvane::gx_broker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::TempDir;

constexpr std::string_view kMessageD = kBridgeMessageRefused;

class BridgeTest : public ::testing::Test {
 protected:
  // The default host has spaces around it, so tests that use it also rely on the bridge trimming
  // it. With a pairing, the bridge connects to the TLS port in the pairing, not to the 1883 passed
  // here.
  BrokerEndpoint listen(const config::PairedBroker& pairing, std::string host = " 127.0.0.1 ") {
    auto endpoint = testing::run_sync(io, run_bridge_listener(std::move(host), 1883, pairing));
    EXPECT_TRUE(endpoint);
    return std::move(*endpoint);
  }

  // One MQTT 5 login through the endpoint; the first event or error.
  Result<mqtt::Event, mqtt::ConnectionError> login(const BrokerEndpoint& endpoint) {
    mqtt::Options o;
    o.host = endpoint.host;
    o.port = endpoint.port;
    o.client_id = "bridge-test";
    o.credentials = endpoint.credentials;
    auto [client, loop] = mqtt::make_client(o, 4, clock, clock);
    auto poll = testing::start(io, loop.poll());
    EXPECT_TRUE(testing::run_until(
        io, [&] { return poll->done(); }, 10000ms));
    if (!poll->done()) return Err(mqtt::ConnectionError{mqtt::ConnectionError::Kind::Io, "hung"});
    return std::move(*poll->value);
  }

  // Raw bytes through the bridge; what comes back within a short while.
  std::string exchange(const BrokerEndpoint& endpoint, const std::string& bytes, tcp::socket& socket) {
    // These blocking calls work while io is not running: the kernel completes the connection from
    // the listener's backlog and buffers the bytes until the bridge accepts.
    socket.connect(tcp::endpoint(asio::ip::make_address(endpoint.host), endpoint.port));
    asio::write(socket, asio::buffer(bytes));
    std::string got(4, '\0');
    // The closure is a named local because the coroutine reaches got and socket through it; a
    // temporary would be gone when the coroutine resumes. An error counts as 0 bytes, so a partial
    // reply also comes back as an empty string.
    auto read_back = [&]() -> asio::awaitable<std::size_t> {
      auto [ec, n] =
          co_await asio::async_read(socket, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      co_return ec ? 0 : n;
    };
    auto read = testing::start(io, read_back());
    EXPECT_TRUE(testing::run_until(
        io, [&] { return read->done(); }, 10000ms));
    got.resize(read->done() ? *read->value : 0);
    return got;
  }

  testing::LogRecorder log;
  TempDir dir;
  asio::io_context io;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  // Its initializer uses dir, so it has to stay declared below it.
  testing::TestCert cert = testing::make_cert(dir, "gx");
};

TEST_F(BridgeTest, NoPairingGivesTheConfiguredBrokerAndStartsNothing) {
  // Without a pairing the host is only trimmed of its spaces and tab. The empty guard means that
  // there is no listener to keep alive.
  auto endpoint = testing::run_sync(io, run_bridge_listener("  192.168.1.5\t", 1884, std::nullopt));
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->host, "192.168.1.5");
  EXPECT_EQ(endpoint->port, 1884);
  EXPECT_FALSE(endpoint->credentials);
  EXPECT_FALSE(endpoint->guard);
}

TEST_F(BridgeTest, TokenLogsInThroughMosquittoAndARefusalIsRecordedOnce) {
  testing::TlsMosquitto broker(dir, cert, "token/evcharger/CV1", "s3cret!");
  const config::PairedBroker good{"token/evcharger/CV1", "s3cret!", cert.fingerprint, broker.port()};
  auto endpoint = listen(good);
  EXPECT_EQ(endpoint.host, "127.0.0.1");
  EXPECT_NE(endpoint.port, 0);
  ASSERT_TRUE(endpoint.credentials);
  EXPECT_EQ(endpoint.credentials->username, "token/evcharger/CV1");
  auto ok = login(endpoint);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(std::get<mqtt::ConnAck>(*ok).code, 0);
  const std::string broker_field = "127.0.0.1:" + std::to_string(broker.port());
  EXPECT_EQ(log.count({"INFO", "GX MQTT connected over TLS", broker_field}), 1u);
  // The lookup takes only the identifier, so the outcome is held outside the endpoint. Host, port
  // and password must equal those of the pairing to find it.
  EXPECT_FALSE(bridge_status_message(bridge_identifier("127.0.0.1", broker.port(), "s3cret!")));

  // The wrong password: the client still gets the refusing CONNACK; two
  // equal failures log one WARN.
  const config::PairedBroker wrong{"token/evcharger/CV1", "wrong", cert.fingerprint, broker.port()};
  auto refused_endpoint = listen(wrong);
  for (int i = 0; i < 2; ++i) {
    auto refused = login(refused_endpoint);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, mqtt::ConnectionError::Kind::Refused) << refused.error().text;
  }
  // mosquitto refuses with 0x86 or 0x87 depending on its version.
  EXPECT_EQ(log.count({"WARN", "GX MQTT over TLS failed", std::string(kMessageD), "CONNACK code 0x8"}), 1u);
  EXPECT_EQ(bridge_status_message(bridge_identifier("127.0.0.1", broker.port(), "wrong")),
            std::string(kMessageD));
  // The password must reach no log line. This is a plain substring search, so a message text
  // containing the word "wrong" would fail it too.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
}

TEST_F(BridgeTest, BytesPassUnchangedAndAFailedThenAcceptedLoginLogsEachChangeOnce) {
  // An MQTT 5 CONNACK: type 0x20, three more bytes, flags 0, reason code 0x86, no properties. The
  // length argument is needed because of the zero bytes; without it the string would end after
  // 0x20 0x03.
  const std::string refuse("\x20\x03\x00\x86\x00", 5);
  const std::string accept("\x20\x03\x00\x00\x00", 5);
  testing::ScriptedTlsPeer peer(io, cert, {refuse, refuse, accept});
  const config::PairedBroker pairing{"token/evcharger/CV2", "pw-scripted", cert.fingerprint, peer.port()};
  auto endpoint = listen(pairing);
  const std::string id = bridge_identifier("127.0.0.1", peer.port(), "pw-scripted");

  // Not a valid MQTT packet: the bridge never looks at what the client sends.
  const std::string connect("\x10\x0c\x00\x04MQTT\x05\xc2\x00\x0f\x00\x00\xff\x01", 16);
  for (int i = 0; i < 3; ++i) {
    // Declared inside the loop so that each pass closes its connection, which lets peer.open fall
    // to 0 at the end. The fourth byte compared is the reason code: 0x86 twice, then 0x00.
    tcp::socket socket(io);
    const std::string back = exchange(endpoint, connect, socket);
    EXPECT_EQ(back, (i < 2 ? refuse : accept).substr(0, 4));
  }
  ASSERT_EQ(peer.received.size(), 3u);
  for (const auto& r : peer.received) EXPECT_EQ(r, connect);
  EXPECT_EQ(log.count({"WARN", "GX MQTT over TLS failed", "CONNACK code 0x86"}), 1u);
  EXPECT_EQ(log.count({"INFO", "GX MQTT connected over TLS"}), 1u);
  EXPECT_FALSE(bridge_status_message(id));
  // Each client closed its connection: the GX side of each is closed too.
  EXPECT_TRUE(testing::run_until(io, [&] { return peer.open == 0; }));
}

TEST_F(BridgeTest, AnotherCertificateOrAClosedPortIsRecordedWithItsMessage) {
  testing::TestCert other = testing::make_cert(dir, "impostor");
  // This peer would accept the login, so an empty exchange shows that the bridge passed no reply
  // on after the fingerprint mismatch.
  testing::ScriptedTlsPeer peer(io, other, {std::string("\x20\x03\x00\x00\x00", 5)});
  const config::PairedBroker pairing{"token/evcharger/CV3", "pw-mismatch", cert.fingerprint, peer.port()};
  auto endpoint = listen(pairing);
  tcp::socket socket(io);
  EXPECT_EQ(exchange(endpoint, "\x10\x00", socket), "");
  EXPECT_EQ(bridge_status_message(bridge_identifier("127.0.0.1", peer.port(), "pw-mismatch")),
            std::string(kBridgeMessageOtherCertificate));
  EXPECT_EQ(log.count({"WARN", "presented certificate " + format_fingerprint(other.fingerprint) +
                                   ", paired " + format_fingerprint(cert.fingerprint)}),
            1u);

  const std::uint16_t closed = testing::free_port();
  const config::PairedBroker nowhere{"token/evcharger/CV3", "pw-closed", cert.fingerprint, closed};
  auto endpoint2 = listen(nowhere);
  tcp::socket socket2(io);
  EXPECT_EQ(exchange(endpoint2, "\x10\x00", socket2), "");
  EXPECT_EQ(bridge_status_message(bridge_identifier("127.0.0.1", closed, "pw-closed")),
            bridge_message_unreachable(closed));
  EXPECT_EQ(
      log.count({"WARN", "did not answer on its encrypted MQTT port " + std::to_string(closed), "refused"}),
      1u);

  const config::PairedBroker bad_host{"token/evcharger/CV3", "pw-host", cert.fingerprint, closed};
  // Trimming does not remove the inner space, yet the listener still starts; the client sees the
  // same empty reply as for a closed port, and the WARN tells the cases apart.
  auto endpoint3 = listen(bad_host, "gx host");
  tcp::socket socket3(io);
  EXPECT_EQ(exchange(endpoint3, "\x10\x00", socket3), "");
  EXPECT_EQ(log.count({"WARN", "invalid host gx host"}), 1u);
}

TEST_F(BridgeTest, DroppingTheEndpointClosesTheListenerAndItsSessions) {
  // Exactly the four bytes that exchange reads. A fifth would stay in the socket and be returned
  // by the one-byte read below in place of the end of the stream.
  testing::ScriptedTlsPeer peer(io, cert, {std::string("\x20\x02\x00\x00", 4)});
  const config::PairedBroker pairing{"token/evcharger/CV4", "pw-drop", cert.fingerprint, peer.port()};
  auto endpoint = std::make_optional(listen(pairing));
  const std::uint16_t port = endpoint->port;
  tcp::socket socket(io);
  EXPECT_EQ(exchange(*endpoint, "\x10\x00", socket).size(), 4u);
  // Seeing one open session first gives the later wait for 0 its meaning; socket stays in scope,
  // so the client does not end the session itself.
  ASSERT_TRUE(testing::run_until(io, [&] { return peer.open == 1; }));

  endpoint.reset();
  // The local connection ends, the GX side is closed, the port refuses.
  char b;
  auto read_end = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::eof || ec == asio::error::connection_reset;
  };
  auto eof = testing::start(io, read_end());
  ASSERT_TRUE(testing::run_until(io, [&] { return eof->done(); }));
  EXPECT_TRUE(*eof->value);
  ASSERT_TRUE(testing::run_until(io, [&] { return peer.open == 0; }));
  EXPECT_FALSE(testing::port_accepts(port));
}

}  // namespace
}  // namespace corvane::gx_broker
