/*
 * Exercises the MQTT client against a real mosquitto broker, with paho processes as the other
 * party, and against a scripted socket broker for behaviour mosquitto does not show. Requests made
 * through the client handle wait in a bounded queue, and they go out, like incoming packets come
 * in, only while a test polls the event loop. Each poll gives one event or a connection error, so
 * tests have to take events in the order they arrive. Keep-alive time comes from a fake clock that
 * tests advance by hand. The last test covers the bounded channel on its own.
 */
#include "mqtt/client.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../modbus/io_helpers.hpp"
#include "broker.hpp"
#include "mqtt/channel.hpp"
#include "support/fake_clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace corvane::mqtt;
using corvane::Result;
using corvane::testing::FakeClock;
using corvane::testing::MosquittoBroker;
using corvane::testing::paho_peer;

class MqttClientTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

  Options options(std::uint16_t port, std::string client_id = "corvane-test") {
    Options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.client_id = std::move(client_id);
    return o;
  }

  // The same fake clock fills both time parameters, so a single advance() moves all the time the
  // client sees.
  std::pair<Client, EventLoop> client(Options o, std::size_t capacity = 16) {
    return make_client(std::move(o), capacity, clock, clock);
  }

  // Runs the I/O context until one poll has finished and moves its result out. A poll that hangs
  // has already failed the test when the substitute Io error is returned, so it cannot pass for an
  // expected error.
  Result<Event, ConnectionError> poll(EventLoop& loop) {
    auto p = corvane::testing::start(ctx, loop.poll());
    if (!corvane::testing::run_until(
            ctx, [&] { return p->done(); }, 10000ms)) {
      ADD_FAILURE() << "poll did not finish";
      return corvane::Err(ConnectionError{ConnectionError::Kind::Io, "test: poll hung"});
    }
    return std::move(*p->value);
  }

  // Takes exactly one event and requires it to be a T. On a mismatch the test is marked as failed
  // but goes on with a default T, so the first failure reported is the one to look at.
  template <class T>
  T expect_event(EventLoop& loop) {
    auto ev = poll(loop);
    if (!ev) {
      ADD_FAILURE() << "connection error: " << ev.error().text;
      return T{};
    }
    auto* t = std::get_if<T>(&*ev);
    if (!t) {
      ADD_FAILURE() << "another event, index " << ev->index();
      return T{};
    }
    return std::move(*t);
  }
};

TEST_F(MqttClientTest, Mqtt5ExchangeWithPahoThroughMosquitto) {
  MosquittoBroker broker;

  // Reading "done" makes sure the message has been published before the client subscribes; it must
  // then arrive as a retained one.
  ASSERT_EQ(
      paho_peer(broker.port(), {"publish", "corvane/retained", "r1", "--retain", "--qos", "1"})->read_line(),
      "done");

  auto [c, loop] = client(options(broker.port()));
  EXPECT_EQ(expect_event<ConnAck>(loop).code, 0);
  ASSERT_TRUE(c.subscribe({{"corvane/retained", QoS::AtLeastOnce},
                           {"corvane/q1", QoS::AtLeastOnce},
                           {"corvane/q0", QoS::AtMostOnce, /*no_local=*/true, false, 2}}));
  // One code per filter, in the order of the request: the granted QoS.
  EXPECT_EQ(expect_event<SubAck>(loop).reason_codes, (std::vector<std::uint8_t>{1, 1, 0}));

  auto retained = expect_event<Publish>(loop);
  EXPECT_EQ(retained.topic, "corvane/retained");
  EXPECT_EQ(retained.payload, "r1");
  EXPECT_TRUE(retained.retain);

  ASSERT_EQ(paho_peer(broker.port(), {"publish", "corvane/q1", "hello", "--qos", "1", "--correlation", "c-7"})
                ->read_line(),
            "done");
  auto q1 = expect_event<Publish>(loop);
  EXPECT_EQ(q1.topic, "corvane/q1");
  EXPECT_EQ(q1.payload, "hello");
  EXPECT_EQ(q1.qos, QoS::AtLeastOnce);
  // The retain flag marks only messages the broker had stored before the subscription; this one
  // was delivered live.
  EXPECT_FALSE(q1.retain);
  EXPECT_EQ(q1.correlation_data, std::optional<std::string>("c-7"));

  auto recorder = paho_peer(broker.port(), {"record", "corvane/out/#", "2"});
  // The recorder must have subscribed before the client publishes, because these messages are not
  // retained and would be missed.
  ASSERT_EQ(recorder->read_line(), "ready");
  // The explicit length of 7 carries the payload past its zero byte; without it the string would
  // end after "bin".
  ASSERT_TRUE(c.publish("corvane/out/a", std::string("bin\0ary", 7), QoS::AtLeastOnce, std::string("corr")));
  EXPECT_EQ(expect_event<PubAck>(loop).reason_code, 0);
  ASSERT_TRUE(c.publish("corvane/out/b", "", QoS::AtMostOnce));
  // The QoS 0 message goes out with the next poll; a PINGREQ is not due.
  auto pending = corvane::testing::start(ctx, loop.poll());
  // Gives the running poll time to write the message. A QoS 0 publish brings no acknowledgement,
  // so the poll has no event to give and must still be pending at the end of the test.
  corvane::testing::settle(ctx, 200ms);

  auto first = nlohmann::json::parse(recorder->read_line());
  EXPECT_EQ(first["topic"], "corvane/out/a");
  EXPECT_EQ(first["payload"], std::string("bin\0ary", 7));
  EXPECT_EQ(first["qos"], 1);
  EXPECT_EQ(first["retain"], false);
  EXPECT_EQ(first["correlation"], "corr");
  auto second = nlohmann::json::parse(recorder->read_line());
  EXPECT_EQ(second["topic"], "corvane/out/b");
  EXPECT_EQ(second["payload"], "");
  EXPECT_EQ(second["correlation"], nullptr);
  EXPECT_FALSE(pending->done());
}

TEST_F(MqttClientTest, RefusedConnectionIsAConnectionError) {
  MosquittoBroker broker("allow_anonymous false\n");
  struct Case {
    Version version;
    std::string text;
  };
  // The same refusal has a different number in each protocol version, and the error text has to
  // show the one the broker sent.
  for (const auto& k : {Case{Version::V5, "MQTT connection refused: not authorized (code 0x87)"},
                        Case{Version::V311, "MQTT connection refused: not authorized (code 0x05)"}}) {
    auto o = options(broker.port());
    o.version = k.version;
    auto [c, loop] = client(o);
    auto r = poll(loop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConnectionError::Kind::Refused);
    EXPECT_EQ(r.error().text, k.text);
  }

  // Nothing listens on the released port, so the TCP connection itself fails. That is an Io error;
  // Refused is kept for a broker that answers and declines.
  auto [c, loop] = client(options(corvane::testing::free_port()));
  auto r = poll(loop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConnectionError::Kind::Io);
}

TEST_F(MqttClientTest, Mqtt311DiscoveryClientWithItsCaps) {
  MosquittoBroker broker;
  auto o = options(broker.port(), "corvane-pricing-test");
  o.version = Version::V311;
  o.keep_alive = 5s;
  o.max_incoming_packet = 65536;
  o.max_outgoing_packet = 65536;
  auto [c, loop] = client(o);
  // Queued before the connection exists; sent after the CONNACK.
  ASSERT_TRUE(c.subscribe({{"N/+/system/0/Serial"}, {"N/+/heartbeat"}}));
  EXPECT_EQ(expect_event<ConnAck>(loop).code, 0);
  EXPECT_EQ(expect_event<SubAck>(loop).reason_codes, (std::vector<std::uint8_t>{0, 0}));

  // The payload alone fills the limit of 65536, so topic and header push the packet over it. The
  // request is refused at the call, before it is queued.
  EXPECT_EQ(c.publish("R/x/big", std::string(65536, 'x'), QoS::AtMostOnce).error().kind,
            RequestError::Kind::TooLarge);

  ASSERT_EQ(
      paho_peer(broker.port(), {"publish", "N/abc/heartbeat", "", "--size", "65000", "--v311"})->read_line(),
      "done");
  auto fits = expect_event<Publish>(loop);
  EXPECT_EQ(fits.payload.size(), 65000u);
  // MQTT 3.1.1 packets have no properties, so there is nothing to take correlation data from.
  EXPECT_FALSE(fits.correlation_data);

  ASSERT_EQ(
      paho_peer(broker.port(), {"publish", "N/abc/heartbeat", "", "--size", "65600", "--v311"})->read_line(),
      "done");
  auto over = poll(loop);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ConnectionError::Kind::PacketTooLarge);
  // The limit covers the whole packet: 65600 bytes of payload, 2 for the topic length, 15 for the
  // topic and 4 for the fixed header make 65621. The 65000-byte message before comes to 65021 and
  // fits.
  EXPECT_EQ(over.error().text, "the MQTT broker sent a packet of 65621 bytes, over the limit of 65536 bytes");
}

TEST_F(MqttClientTest, RequestQueueIsBoundedAndNeverWaits) {
  // The loop is never polled, so no connection is attempted and nothing leaves the queue. Its two
  // places are shared by publishes and subscriptions.
  auto [c, loop] = client(options(1), 2);
  ASSERT_TRUE(c.publish("a", "1", QoS::AtMostOnce));
  ASSERT_TRUE(c.subscribe({{"b", QoS::AtLeastOnce}}));
  auto full = c.publish("a", "3", QoS::AtMostOnce);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, RequestError::Kind::QueueFull);
  EXPECT_EQ(full.error().text, "the MQTT request queue is full (2 requests)");
  // The queue is still full here, so the size is checked before the space in the queue.
  EXPECT_EQ(c.publish("a", std::string(10240, 'x'), QoS::AtMostOnce).error().kind,
            RequestError::Kind::TooLarge);
  { EventLoop gone = std::move(loop); }
  // The inner scope above destroyed the loop. Closed is now reported even though the queue was
  // full.
  EXPECT_EQ(c.disconnect().error().kind, RequestError::Kind::Closed);
}

// A scripted broker on a plain socket in its own thread, for what mosquitto
// will not do on request (oversized packets, silence after a PINGREQ).
class ScriptedBroker {
 public:
  // The socket is listening before the thread starts, so port() is valid at once and a client can
  // connect before accept4 is reached. Port 0 lets the system choose.
  explicit ScriptedBroker(std::function<void(ScriptedBroker&)> script) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      script(*this);
    });
  }
  // Joins first because the script still uses the sockets. The join ends only when the script
  // does, so a client has to have connected and, where the script waits for its end, closed. Tests
  // declare the broker before the event loop so that the loop is destroyed first.
  ~ScriptedBroker() {
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }

  std::uint16_t port() const { return port_; }

  // The next whole packet from the client; empty at its end or after 10 s.
  std::vector<std::uint8_t> read_packet() {
    std::vector<std::uint8_t> p;
    auto byte = [&]() -> bool {
      pollfd pf{conn_, POLLIN, 0};
      std::uint8_t b;
      if (::poll(&pf, 1, 10000) <= 0 || ::read(conn_, &b, 1) != 1) return false;
      p.push_back(b);
      return true;
    };
    if (!byte()) return {};
    // The remaining length comes in groups of seven bits, lowest first, and a set top bit means
    // another byte follows. For example 0xFD 0x4F is 125 + 79 * 128 = 10237.
    std::uint32_t remaining = 0, mult = 1;
    do {
      if (!byte()) return {};
      remaining += (p.back() & 0x7Fu) * mult;
      mult *= 128;
    } while (p.back() & 0x80);
    while (remaining-- > 0)
      if (!byte()) return {};
    return p;
  }
  void send(const std::vector<std::uint8_t>& bytes) { (void)::write(conn_, bytes.data(), bytes.size()); }

  // Atomic because the script's thread counts while the test thread reads.
  std::atomic<int> pings{0};
  std::vector<std::uint8_t> connect_packet;
  std::vector<std::uint8_t> subscribe_packet;

 private:
  int listen_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A QoS 0 PUBLISH to "t" whose whole packet has `total` bytes (three-byte
// fixed header).
std::vector<std::uint8_t> publish_of_size(std::size_t total) {
  // The length is always written in two bytes, even where one would do: a total of 33 leaves 30,
  // sent as 0x9E 0x00. Two bytes hold at most 16383, so total may be 16386 at most, and at least 7
  // for the bytes before the payload. The last of those is the empty property block of MQTT 5.
  const std::uint32_t remaining = static_cast<std::uint32_t>(total - 3);
  std::vector<std::uint8_t> p{0x30,
                              static_cast<std::uint8_t>((remaining & 0x7F) | 0x80),
                              static_cast<std::uint8_t>(remaining >> 7),
                              0x00,
                              0x01,
                              't',
                              0x00};
  p.resize(total, 'v');
  return p;
}

const std::vector<std::uint8_t> kConnAck5{0x20, 0x03, 0x00, 0x00, 0x00};

TEST_F(MqttClientTest, AnnouncesAndEnforcesTheIncomingPacketLimit) {
  ScriptedBroker broker([](ScriptedBroker& b) {
    b.connect_packet = b.read_packet();
    b.send(kConnAck5);
    // Exactly the default limit, which must be delivered; the next packet is one byte larger and
    // must end the connection.
    b.send(publish_of_size(10240));
    b.send(publish_of_size(10241));
    b.read_packet();  // until the client closes
  });
  auto [c, loop] = client(options(broker.port(), "cap"));
  EXPECT_EQ(expect_event<ConnAck>(loop).code, 0);
  EXPECT_EQ(expect_event<Publish>(loop).payload.size(), 10240u - 7);
  auto over = poll(loop);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ConnectionError::Kind::PacketTooLarge);
  { EventLoop gone = std::move(loop); }

  // CONNECT: protocol name and level 5, clean start, keep-alive 15 s, then
  // the properties: Maximum Packet Size 10240.
  const std::vector<std::uint8_t> head{0x00, 0x04, 'M',  'Q',  'T',  'T',  5,    0x02, 0x00, 15, 0x05,
                                       0x27, 0x00, 0x00, 0x28, 0x00, 0x00, 0x03, 'c',  'a',  'p'};
  const auto& cp = broker.connect_packet;
  // The comparison skips the packet type and a one-byte remaining length, which is enough for the
  // 21 bytes that follow. The size check keeps the iterators valid.
  ASSERT_GE(cp.size(), head.size() + 2);
  EXPECT_EQ(std::vector<std::uint8_t>(cp.begin() + 2, cp.end()), head);
}

// A packet whose fixed header is cut off at the very end of the client's
// buffer (the read that filled it ended one byte into the header) waits
// for its next bytes like any other packet.
TEST_F(MqttClientTest, AFixedHeaderCutAtTheEndOfTheBufferWaitsForItsRest) {
  ScriptedBroker broker([](ScriptedBroker& b) {
    b.read_packet();
    // One write: the CONNACK and five PUBLISH packets of 33 bytes. With a
    // limit of 100 bytes the client reads 105 at a time: the CONNACK and
    // three packets, and the first byte of the fourth.
    std::vector<std::uint8_t> burst = kConnAck5;
    for (int i = 0; i < 5; ++i) {
      const auto p = publish_of_size(33);
      burst.insert(burst.end(), p.begin(), p.end());
    }
    b.send(burst);
    b.read_packet();  // until the client closes
  });
  auto o = options(broker.port(), "cut");
  // The CONNACK's 5 bytes and three packets of 33 make 104, so byte 105 is the first of the fourth
  // packet and its length is still to come.
  o.max_incoming_packet = 100;
  auto [c, loop] = client(o);
  EXPECT_EQ(expect_event<ConnAck>(loop).code, 0);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Five payloads of 26 bytes in a row show that no byte was lost or read twice at the cut.
    EXPECT_EQ(expect_event<Publish>(loop).payload.size(), 33u - 7);
  }
  { EventLoop gone = std::move(loop); }
}

TEST_F(MqttClientTest, SubackCodesAndBrokerDisconnectReachTheCaller) {
  // mosquitto grants every well-formed filter and closes without a
  // DISCONNECT, so a scripted broker plays the refusals and the DISCONNECT.
  ScriptedBroker broker([](ScriptedBroker& b) {
    b.read_packet();
    b.send(kConnAck5);
    b.subscribe_packet = b.read_packet();
    // Bytes 2 and 3 of the SUBSCRIBE are its packet id, which the SUBACK has to repeat. An empty
    // property block and one code per filter follow.
    b.send({0x90, 0x06, b.subscribe_packet[2], b.subscribe_packet[3], 0x00, 0x01, 0x80, 0x87});
    b.send({0xE0, 0x01, 0x8B});  // server shutting down
    b.read_packet();
  });
  auto [c, loop] = client(options(broker.port(), "refusals"));
  ASSERT_TRUE(c.subscribe({{"a", QoS::AtLeastOnce}, {"b", QoS::AtLeastOnce}, {"c", QoS::AtMostOnce}}));
  EXPECT_EQ(expect_event<ConnAck>(loop).code, 0);
  auto ack = expect_event<SubAck>(loop);
  // Refused filters arrive as codes in an ordinary event; the poll itself does not fail.
  EXPECT_EQ(ack.reason_codes, (std::vector<std::uint8_t>{1, 0x80, 0x87}));
  EXPECT_EQ(ack.packet_id, 1);
  EXPECT_EQ(expect_event<Disconnect>(loop).reason_code, 0x8B);

  // The broker's DISCONNECT is delivered as an event first, and only the next poll reports the
  // connection as closed. From then on requests are refused too, although the loop object still
  // exists.
  auto after = poll(loop);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ConnectionError::Kind::Closed);
  EXPECT_EQ(c.publish("x", "y", QoS::AtMostOnce).error().kind, RequestError::Kind::Closed);
}

TEST_F(MqttClientTest, MissingPingrespIsAConnectionError) {
  ScriptedBroker broker([](ScriptedBroker& b) {
    b.read_packet();
    b.send(kConnAck5);
    for (;;) {
      auto p = b.read_packet();
      if (p.empty()) return;
      if (p == std::vector<std::uint8_t>{0xC0, 0x00}) {
        // The first PINGREQ is answered, the second is not.
        if (++b.pings == 1) b.send({0xD0, 0x00});
      }
    }
  });
  auto [c, loop] = client(options(broker.port(), "ping"));
  EXPECT_EQ(expect_event<ConnAck>(loop).code, 0);
  auto pending = corvane::testing::start(ctx, loop.poll());
  // Lets the poll reach its wait before the clock is moved.
  corvane::testing::settle(ctx, 20ms);
  clock->advance(14s);
  corvane::testing::settle(ctx, 50ms);
  // At 14 of the 15 seconds of keep-alive no ping may have been sent; the next second makes it
  // due.
  EXPECT_EQ(broker.pings, 0);
  clock->advance(1s);
  ASSERT_TRUE(corvane::testing::run_until(ctx, [&] { return broker.pings == 1; }));
  // The answer to the first ping has to be read before the clock moves on, or the next 15 seconds
  // would count as a missing response.
  corvane::testing::settle(ctx, 50ms);
  clock->advance(15s);
  ASSERT_TRUE(corvane::testing::run_until(ctx, [&] { return broker.pings == 2; }));
  corvane::testing::settle(ctx, 50ms);
  EXPECT_FALSE(pending->done());
  // The second ping stays unanswered, so one more interval turns the wait into a PingTimeout.
  clock->advance(15s);
  ASSERT_TRUE(corvane::testing::run_until(ctx, [&] { return pending->done(); }));
  ASSERT_FALSE(*pending->value);
  EXPECT_EQ(pending->value->error().kind, ConnectionError::Kind::PingTimeout);
}

TEST(MqttChannel, SenderWaitsWhileFullAndLearnsWhenTheReceiverIsGone) {
  asio::io_context ctx;
  auto [tx, rx] = bounded_channel<int>(2);
  auto sent = std::make_shared<int>(0);
  // The coroutine gets its state as parameters, which are kept in its own frame; captures would
  // live in the lambda object instead.
  auto sender = [](BoundedSender<int> tx, std::shared_ptr<int> sent) -> asio::awaitable<bool> {
    for (int i = 0; i < 4; ++i) {
      if (const bool sent_one = co_await tx.send(i); !sent_one) co_return false;
      ++*sent;
    }
    co_return true;
  };
  auto done = corvane::testing::start(ctx, sender(std::move(tx), sent));
  corvane::testing::settle(ctx, 20ms);
  // Two values fill the channel and the third send waits. Receiving one frees a single place, so
  // the count rises to 3 and the fourth send waits.
  EXPECT_EQ(*sent, 2);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(0));
  corvane::testing::settle(ctx, 20ms);
  EXPECT_EQ(*sent, 3);
  { auto gone = std::move(rx); }
  // Destroying the receiver wakes the waiting sender, whose send gives false, so the coroutine
  // ends instead of waiting for good.
  ASSERT_TRUE(corvane::testing::run_until(ctx, [&] { return done->done(); }));
  EXPECT_FALSE(*done->value);
}

}  // namespace
