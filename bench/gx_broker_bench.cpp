// The GX broker TLS bridge beside a direct TLS connection to mosquitto: MQTT
// publish round trips (QoS 0 to a topic the same connection subscribes to)
// through the bridge and directly, so the difference is what the bridge adds;
// and the heap of relayed sessions. mosquitto and the certificate are made by
// the benchmark on loopback.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../tests/gx_broker/tls_fixtures.hpp"
#include "../tests/modbus/io_helpers.hpp"
#include "gx_broker/endpoint.hpp"
#include "gx_broker/tls_connect.hpp"
#include "heap_counter.hpp"
#include "support/async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr std::string_view kUser = "token/evcharger/BENCH";
constexpr std::string_view kPassword = "bench-password";

// An MQTT string: a two-byte length, high byte first, then the bytes. "b/rt" becomes 00 04
// followed by its four characters. The length field holds at most 65535, so longer input does not
// fit.
std::string utf8(std::string_view s) {
  std::string out{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)};
  out += s;
  return out;
}

// Puts the type byte and the MQTT remaining length before the body. The length takes seven bits
// per byte, lowest first, with the top bit set while more follow: 200 gives 72 with the top bit,
// 0xC8, then 0x01. The do-while writes one zero byte for an empty body.
std::string packet(std::uint8_t type, const std::string& body) {
  std::string out(1, static_cast<char>(type));
  std::size_t n = body.size();
  do {
    auto b = static_cast<std::uint8_t>(n % 128);
    n /= 128;
    if (n) b |= 0x80;
    out += static_cast<char>(b);
  } while (n);
  return out + body;
}

// MQTT 3.1.1: CONNECT with user and password, SUBSCRIBE "b/rt", one PUBLISH.
std::string connect_packet() {
  // Protocol level 4, the flags for user name, password and clean session (0xC2), and a keep-alive
  // of 0x003C, 60 seconds. The explicit length 4 is needed because the literal contains a zero
  // byte, where a plain C string would end.
  return packet(0x10, utf8("MQTT") + std::string("\x04\xc2\x00\x3c", 4) + utf8("bench") + utf8(kUser) +
                          utf8(kPassword));
}
std::string subscribe_packet() {
  // Packet identifier 1, one topic filter and a requested QoS of 0. The low bits of 0x82 are fixed
  // by the protocol for SUBSCRIBE.
  return packet(0x82, std::string("\x00\x01", 2) + utf8("b/rt") + std::string(1, '\0'));
}
std::string publish_packet() {
  // QoS 0 carries no packet identifier, so the body is 6 + 32 = 38 bytes and the whole packet 40.
  // The broker delivers it back in the same form, which lets the packet's own size serve as the
  // expected reply length.
  return packet(0x30, utf8("b/rt") + std::string(32, 'x'));
}

// The order of the members matters: the certificate is written into the directory and the broker
// uses both. Destruction runs in reverse, so the broker goes before its files.
struct Rig {
  testing::TempDir dir;
  testing::TestCert cert = testing::make_cert(dir, "gx");
  testing::TlsMosquitto broker{dir, cert, std::string(kUser), std::string(kPassword)};
  asio::io_context io;
};

// Sends `bytes` and reads exactly `expect` bytes back, so `expect` must match the reply's length;
// a larger value leaves the read waiting. I/O errors arrive as values through as_tuple and turn
// into false.
template <class Stream>
bool round_trip(asio::io_context& io, Stream& s, const std::string& bytes, std::size_t expect) {
  auto exchange = [&]() -> asio::awaitable<bool> {
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;
    std::string in(expect, '\0');
    auto [rec, r] = co_await asio::async_read(s, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
    co_return !rec;
  };
  auto done = testing::start(io, exchange());
  // Handler by handler, so that no time slice is waited out.
  io.restart();
  // The 10 s limit applies to each wait for a handler, not to the whole exchange. The loop ends on
  // the exchange's completion and not on an idle context, because a bridge on the same context
  // keeps work pending. Its handlers are run here as well.
  while (!done->done() && io.run_one_for(10s) > 0) {
  }
  return done->done() && *done->value;
}

template <class Stream>
void session(benchmark::State& state, asio::io_context& io, Stream& s) {
  // A CONNACK has 4 bytes and a SUBACK for one topic 5. Waiting for the SUBACK makes sure the
  // subscription exists before the first publish, which would otherwise not come back.
  if (!round_trip(io, s, connect_packet(), 4) || !round_trip(io, s, subscribe_packet(), 5)) {
    state.SkipWithError("the MQTT session did not start");
    return;
  }
  const std::string pub = publish_packet();
  for (auto _ : state) {
    if (!round_trip(io, s, pub, pub.size())) {
      state.SkipWithError("no round trip");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GxPublishRoundTripDirectTls(benchmark::State& state) {
  Rig rig;
  auto pin = gx_broker::CertificatePin::create(rig.cert.fingerprint);
  auto context = gx_broker::pinned_client_config(pin);
  auto connection =
      testing::run_sync(rig.io, gx_broker::connect_pinned("127.0.0.1", rig.broker.port(), *context,
                                                          ports::SystemClock::shared(), 5s, 5s));
  if (!connection) return state.SkipWithError("no TLS connection");
  session(state, rig.io, *connection->stream);
}
BENCHMARK(BM_GxPublishRoundTripDirectTls)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GxPublishRoundTripThroughBridge(benchmark::State& state) {
  Rig rig;
  // The bridge gets the broker's credentials, fingerprint and port; the client below speaks plain
  // TCP to it, and the TLS leg lies between bridge and broker.
  const config::PairedBroker pairing{std::string(kUser), std::string(kPassword), rig.cert.fingerprint,
                                     rig.broker.port()};
  // Port 0 lets the system choose a free port, so the client has to take the address from the
  // returned endpoint.
  auto endpoint = testing::run_sync(rig.io, gx_broker::run_bridge_listener("127.0.0.1", 0, pairing));
  if (!endpoint) return state.SkipWithError("no bridge");
  tcp::socket s(rig.io);
  // This blocking connect works although the bridge runs on the same thread: the kernel completes
  // it from the listen queue, and the bridge accepts once round_trip() runs the context.
  s.connect(tcp::endpoint(asio::ip::make_address(endpoint->host), endpoint->port));
  session(state, rig.io, s);
}
BENCHMARK(BM_GxPublishRoundTripThroughBridge)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Adds the bytes in use in malloc's arenas and those in separately mapped blocks, since glibc
// counts large allocations only in the second figure.
std::size_t malloc_in_use() {
  malloc_trim(0);
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Heap per relayed session: N local clients logged in through one bridge;
// operator new's live bytes (coroutine frames, buffers) and glibc's in-use
// bytes, which also hold OpenSSL's connection state.
void BM_GxBridgeHeapPerSession(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Rig rig;
  const config::PairedBroker pairing{std::string(kUser), std::string(kPassword), rig.cert.fingerprint,
                                     rig.broker.port()};
  auto endpoint = testing::run_sync(rig.io, gx_broker::run_bridge_listener("127.0.0.1", 0, pairing));
  if (!endpoint) return state.SkipWithError("no bridge");
  for (auto _ : state) {
    // The baseline is taken with the bridge already listening, so the listener's own memory stays
    // out of the per-session figures.
    const auto before = bench::heap_live_bytes();
    const auto malloc_before = malloc_in_use();
    // Holds the sockets open until both counters are taken. The client sockets live in this
    // process too, so their heap is part of the result.
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (std::size_t i = 0; i < n; ++i) {
      auto s = std::make_unique<tcp::socket>(rig.io);
      s->connect(tcp::endpoint(asio::ip::make_address(endpoint->host), endpoint->port));
      // Waiting for the CONNACK means the session is relayed as far as the broker before the next
      // client starts.
      if (!round_trip(rig.io, *s, connect_packet(), 4)) return state.SkipWithError("no login");
      clients.push_back(std::move(s));
    }
    testing::settle(rig.io, 20ms);
    state.counters["heap_bytes_per_session"] =
        static_cast<double>(bench::heap_live_bytes() - before) / static_cast<double>(n);
    // Converted before subtracting: in std::size_t a drop from 1000 to 900 bytes would wrap to a
    // huge number instead of giving -100.
    state.counters["malloc_bytes_per_session"] =
        (static_cast<double>(malloc_in_use()) - static_cast<double>(malloc_before)) / static_cast<double>(n);
    // Closing the clients ends their sessions; the context then runs on so the bridge can handle
    // the disconnects.
    clients.clear();
    testing::settle(rig.io, 50ms);
  }
}
BENCHMARK(BM_GxBridgeHeapPerSession)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane
