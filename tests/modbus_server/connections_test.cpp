// The connection layer over real loopback sockets: frame rules, the answers
// on the wire, time limits (on the fake clock), limits and eviction.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "evcs_fixture.hpp"
#include "modbus_server/connections.hpp"
#include "modbus_server/server.hpp"
#include "runtime/listen.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/log_recorder.hpp"

namespace corvane::modbus_server::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using corvane::testing::eventually;

// A blocking client with a receive time limit.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  void send(const Bytes& b) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(b), ec);
  }
  // Reads one whole response frame; empty when the connection closed.
  Bytes frame() {
    Bytes head(7);
    if (!read_exact(head)) return {};
    const std::size_t len = (head[4] << 8) | head[5];
    Bytes rest(len - 1);
    if (!read_exact(rest)) return {};
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  // Whether the server closed the connection without sending anything.
  bool closed_silently() {
    std::uint8_t b;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(&b, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }
  void close() { socket_.close(); }

 private:
  bool read_exact(Bytes& b) {
    boost::system::error_code ec;
    asio::read(socket_, asio::buffer(b), ec);
    return !ec;
  }
  asio::io_context io_;
  tcp::socket socket_;
};

Bytes read_request(std::uint16_t tid, std::uint8_t unit, std::uint16_t start, std::uint16_t count) {
  return {static_cast<std::uint8_t>(tid >> 8),
          static_cast<std::uint8_t>(tid),
          0,
          0,
          0,
          6,
          unit,
          0x03,
          static_cast<std::uint8_t>(start >> 8),
          static_cast<std::uint8_t>(start),
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count)};
}

class Connections : public EvcsFixture {
 protected:
  testing::LogRecorder logs;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<ConnectionTracker> tracker;
  std::optional<tcp::acceptor> acceptor;
  std::optional<runtime::JoinHandle<AppError>> loop;
  std::uint16_t port = 0;

  void start(ConnectionLimits limits = {}) {
    tracker = std::make_shared<ConnectionTracker>(clock, clock, limits);
    auto bound =
        runtime::bind_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(bound) << bound.error().message();
    acceptor.emplace(std::move(*bound));
    port = acceptor->local_endpoint().port();
    loop.emplace(runtime::spawn(io.get_executor(), accept_modbus_connections(*acceptor, 1, tracker, ctx)));
    thread = std::thread([this] { io.run(); });
  }
  ~Connections() override {
    if (loop) loop->abort();
    work.reset();
    if (thread.joinable()) {
      // Let the aborted tasks unwind, then stop.
      eventually([&] { return loop->is_finished(); });
      eventually([&] { return tracker->size() == 0; });
      io.stop();
      thread.join();
    }
  }
  bool ended(std::string_view reason) {
    return eventually([&] { return logs.count({"Modbus connection ended: ", reason}) > 0; });
  }
};

TEST_F(Connections, FrameRules) {
  start();
  struct Row {
    const char* what;
    Bytes request;
    Bytes response;  // empty: closed without a word
    const char* reason;
  };
  Bytes big_answer = {0, 9, 0, 0, 0, 253, 1, 0x03, 250};
  big_answer.resize(big_answer.size() + 250, 0);
  const Row rows[] = {
      {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 3, 0x13, 0x88, 0, 1}, {}, "invalid frame"},
      {"length 0", {0, 1, 0, 0, 0, 0, 1}, {}, "invalid frame"},
      {"empty PDU", {0, 1, 0, 0, 0, 1, 1}, {}, "invalid request"},
      {"function 0x81", {0, 1, 0, 0, 0, 2, 1, 0x81}, {}, "invalid request"},
      {"bytes left over", {0, 1, 0, 0, 0, 7, 1, 3, 0x13, 0x88, 0, 1, 0}, {}, "invalid request"},
      {"write-multiple byte count",
       {0, 1, 0, 0, 0, 8, 1, 0x10, 0x13, 0x88, 0, 1, 1, 0},
       {},
       "invalid request"},
      {"read 126 registers", read_request(2, 1, 5000, 126), {}, "answer too large"},
  };
  for (const auto& r : rows) {
    logs.clear();
    Client c(port);
    c.send(r.request);
    if (r.response.empty()) {
      EXPECT_TRUE(c.closed_silently()) << r.what;
      EXPECT_TRUE(ended(r.reason)) << r.what;
    }
  }

  // PDUs beyond the protocol's largest, in pieces over several reads: a
  // standard request is refused, another function gets its exception.
  {
    logs.clear();
    Client w(port);
    Bytes frame = {0, 1, 0, 0, 0x01, 0x2D, 1, 0x10, 0x13, 0x88, 0, 1, 2};  // PDU of 300 bytes
    frame.resize(7 + 300, 0);
    w.send(frame);
    EXPECT_TRUE(w.closed_silently());
    EXPECT_TRUE(ended("invalid request"));
    Client u(port);
    Bytes custom = {0x56, 0x78, 0, 0, 0xFF, 0xFF, 3, 0x41};  // PDU of 65534 bytes
    custom.resize(7 + 65534, 0x5A);
    u.send(custom);
    EXPECT_EQ(u.frame(), (Bytes{0x56, 0x78, 0, 0, 0, 3, 3, 0xC1, 0x01}));
  }

  Client c(port);
  // An unknown function gets an exception, unit and transaction echoed.
  c.send({0x12, 0x34, 0, 0, 0, 2, 247, 0x41});
  EXPECT_EQ(c.frame(), (Bytes{0x12, 0x34, 0, 0, 0, 3, 247, 0xC1, 0x01}));
  // 125 registers fit in one frame of 7 + 252 bytes; unit 0 is served too.
  c.send(read_request(9, 0, 5000, 125));
  auto f = c.frame();
  ASSERT_EQ(f.size(), 7u + 252u);
  EXPECT_EQ(f[6], 0);
  EXPECT_EQ(f[8], 250);
  EXPECT_EQ((f[9] << 8) | f[10], 0xC027);
  // Requests sent back to back are answered one after the other.
  Bytes two = read_request(1, 1, 11, 1);
  Bytes second = read_request(2, 1, 5009, 1);
  two.insert(two.end(), second.begin(), second.end());
  c.send(two);
  EXPECT_EQ(c.frame(), (Bytes{0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 0}));
  EXPECT_EQ(c.frame(), (Bytes{0, 2, 0, 0, 0, 5, 1, 3, 2, 0, 0}));
  // A write, echoed.
  c.send({0, 3, 0, 0, 0, 6, 1, 0x06, 0x13, 0x91, 0, 1});
  EXPECT_EQ(c.frame(), (Bytes{0, 3, 0, 0, 0, 6, 1, 0x06, 0x13, 0x91, 0, 1}));
  EXPECT_EQ(take_commands().size(), 1u);

  logs.clear();
  c.send({0, 1, 0});  // three header bytes, then gone
  c.close();
  EXPECT_TRUE(ended("invalid frame"));

  logs.clear();
  Client d(port);
  d.send(read_request(1, 1, 11, 1));
  EXPECT_FALSE(d.frame().empty());
  d.close();
  EXPECT_TRUE(ended("closed by the client"));
}

// A read that arrives while a write is still to be answered comes after it:
// answers in request order, the read already showing the written value, and
// the write's command queued once.
TEST_F(Connections, AReadBehindAWriteKeepsTheOrderAndSeesTheWrite) {
  start();
  Client c(port);
  Bytes both = {0, 7, 0, 0, 0, 6, 1, 0x06, 0x13, 0x92, 0, 1};  // 5010 := 1
  const Bytes read = read_request(8, 1, 5010, 1);
  both.insert(both.end(), read.begin(), read.end());
  c.send(both);
  EXPECT_EQ(c.frame(), (Bytes{0, 7, 0, 0, 0, 6, 1, 0x06, 0x13, 0x92, 0, 1}));
  EXPECT_EQ(c.frame(), (Bytes{0, 8, 0, 0, 0, 5, 1, 3, 2, 0, 1}));
  EXPECT_EQ(take_commands().size(), 1u);
}

TEST_F(Connections, IdleTimeout) {
  start();
  // The server renews its time limit right after it has written a
  // response; give it a moment of real time to get there.
  Client c(port);
  const auto answered = [&](std::uint16_t tid) {
    c.send(read_request(tid, 1, 11, 1));
    const bool got = !c.frame().empty();
    std::this_thread::sleep_for(50ms);
    return got;
  };
  ASSERT_TRUE(answered(1));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
  clock->advance(119s);
  ASSERT_TRUE(answered(2));
  clock->advance(119s);
  EXPECT_EQ(logs.count({"Modbus connection ended"}), 0u);
  clock->advance(2s);
  EXPECT_TRUE(ended("idle"));

  EXPECT_TRUE(c.closed_silently());
  EXPECT_TRUE(eventually([&] { return tracker->size() == 0; }));
}

// Loopback clients are limited in all; when the limit is reached the oldest
// connection idle for 10 s makes room, otherwise the newcomer is refused
// and the refusal is logged once per 600 s.
TEST_F(Connections, LimitsAndEviction) {
  ConnectionLimits limits;
  limits.loopback_limit = 2;
  start(limits);
  Client a(port);
  ASSERT_TRUE(eventually([&] { return tracker->size() == 1; }));
  clock->advance(5s);
  Client b(port);
  ASSERT_TRUE(eventually([&] { return tracker->size() == 2; }));

  Client refused(port);
  EXPECT_TRUE(refused.closed_silently());
  EXPECT_TRUE(eventually([&] {
    return logs.count(
               {"Refusing Modbus connections: too many open connections (1 refused, last from 127.0.0.1:"}) ==
           1;
  }));
  Client refused_again(port);
  EXPECT_TRUE(refused_again.closed_silently());
  EXPECT_TRUE(eventually([&] {
    return logs.count({"DEBUG", "Refusing Modbus connections: too many open connections (2 refused"}) == 1;
  }));
  EXPECT_EQ(logs.count({"WARN", "Refusing Modbus connections"}), 1u);

  clock->advance(6s);  // a: 11 s idle, b: 6 s
  Client c(port);
  EXPECT_TRUE(ended("closed to make room"));
  EXPECT_TRUE(a.closed_silently());
  c.send(read_request(1, 1, 11, 1));
  EXPECT_FALSE(c.frame().empty());
  b.send(read_request(1, 1, 11, 1));
  EXPECT_FALSE(b.frame().empty());
}

// A request whose handling throws ends its connection: the socket is closed
// and the slot freed, not held by the connection's time-limit watch.
TEST_F(Connections, AFailingRequestFreesItsSlot) {
  struct BrokenClock final : ports::Clock {
    ports::UtcTime now_utc() const override { throw std::runtime_error("clock broke"); }
    ports::MonoTime now_monotonic() const override { throw std::runtime_error("clock broke"); }
    double unix_seconds() const override { throw std::runtime_error("clock broke"); }
  };
  // The reads of a register with a pending write use the clock.
  ctx.pending->put(5009, 1, ports::MonoTime{});
  ctx.clock = std::make_shared<BrokenClock>();
  start();
  Client c(port);
  ASSERT_TRUE(eventually([&] { return tracker->size() == 1; }));
  c.send(read_request(1, 1, 5009, 1));
  ASSERT_TRUE(eventually([&] { return tracker->size() == 0; })) << "the slot is still held";
  EXPECT_TRUE(c.closed_silently());
}

TEST(ConnectionTracker, Admission) {
  auto clock = std::make_shared<testing::FakeClock>();
  ConnectionTracker t(clock, clock);
  const auto lan = asio::ip::make_address("192.168.1.5");
  const auto mapped = asio::ip::make_address("::ffff:192.168.1.5");
  std::vector<ConnectionTracker::Admission> admitted;
  for (int i = 0; i < 8; ++i) {
    auto a = t.admit(i % 2 ? lan : mapped);
    ASSERT_TRUE(a);
    admitted.push_back(*a);
  }
  EXPECT_FALSE(t.admit(lan)) << "a mapped address counts as its IPv4 address";
  EXPECT_TRUE(t.admit(asio::ip::make_address("192.168.1.6")));

  clock->advance(10s);
  t.touch(admitted[0].id);
  auto ninth = t.admit(lan);
  ASSERT_TRUE(ninth);
  EXPECT_FALSE(admitted[0].signal->fired()) << "the touched one is not idle";
  EXPECT_TRUE(admitted[1].signal->fired()) << "the oldest idle one makes room";
  EXPECT_EQ(ninth->id, 9u);

  // Loopback is not held to the per-address limit, only to its class limit:
  // a 33rd from the same address is refused ...
  ConnectionTracker l(clock, clock);
  std::vector<ConnectionTracker::Admission> local;
  for (int i = 0; i < 32; ++i) {
    auto a = l.admit(asio::ip::make_address(i % 2 ? "127.0.0.1" : "::ffff:127.0.0.1"));
    ASSERT_TRUE(a);
    local.push_back(*a);
  }
  EXPECT_FALSE(l.admit(asio::ip::make_address("127.0.0.1")));
  // ... but another address takes the place of the connection admitted
  // last of the one that holds them all, however busy they keep.
  clock->advance(1s);
  for (std::size_t i = 0; i < local.size(); ++i) l.touch(local[i].id);
  EXPECT_TRUE(l.admit(asio::ip::make_address("::1")));
  EXPECT_TRUE(local[31].signal->fired());
  EXPECT_EQ(std::count_if(local.begin(), local.end(), [](const auto& a) { return a.signal->fired(); }), 1);
  EXPECT_TRUE(peer_address(asio::ip::make_address("::ffff:127.0.0.1")).loopback);
  EXPECT_FALSE(peer_address(asio::ip::make_address("::ffff:10.0.0.1")).loopback);

  // Sixty-five distinct LAN peers: the 65th is refused.
  ConnectionTracker r(clock, clock);
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(r.admit(asio::ip::address_v4(0x0A000001u + static_cast<std::uint32_t>(i))));
  }
  EXPECT_FALSE(r.admit(asio::ip::make_address("10.1.0.1")));

  release_connection_slot(r, 3);
  EXPECT_EQ(r.size(), 63u);
  EXPECT_TRUE(r.admit(asio::ip::make_address("10.1.0.1")));

  // Eight LAN addresses with eight busy connections each fill the class.
  // A GX gets a place, and keeps it: the readers' addresses, one short now,
  // take none back from it; another address holding one gets one too.
  ConnectionTracker busy(clock, clock);
  std::vector<ConnectionTracker::Admission> readers;
  const auto reader = [](int n) { return asio::ip::address_v4(0x0A000101u + static_cast<std::uint32_t>(n)); };
  for (int i = 0; i < 64; ++i) {
    auto a = busy.admit(reader(i % 8));
    ASSERT_TRUE(a);
    readers.push_back(*a);
  }
  const auto gx = asio::ip::make_address("192.168.1.10");
  auto gx_admitted = busy.admit(gx);
  ASSERT_TRUE(gx_admitted);
  EXPECT_TRUE(readers[56].signal->fired()) << "the first listed of the largest, its connection admitted last";
  EXPECT_FALSE(busy.admit(reader(0))) << "one short of the others: no place from them";
  EXPECT_FALSE(busy.admit(reader(1))) << "at its per-address limit";
  EXPECT_FALSE(gx_admitted->signal->fired());
  EXPECT_TRUE(busy.admit(gx)) << "two for the GX's address, seven or eight for the others";
  EXPECT_EQ(busy.size(), 64u);
}

// Clients that read all the time, one connection each from many addresses,
// and a GX among them, on a fake clock: `tick` serves every open connection
// of the fleet and moves time on, so that none idles long enough to be
// closed for a newcomer.
struct Fleet {
  explicit Fleet(std::vector<asio::ip::address> gx_addresses = {})
      : tracker(clock, clock, {}, std::move(gx_addresses)) {}

  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  ConnectionTracker tracker;
  std::vector<ConnectionTracker::Admission> open;

  std::optional<ConnectionTracker::Admission> connect(const asio::ip::address& peer) {
    auto a = tracker.admit(peer);
    if (a) open.push_back(*a);
    return a;
  }
  void tick(ports::Duration d = 1s) {
    clock->advance(d);
    std::erase_if(open, [](const auto& a) { return a.signal->fired(); });
    for (const auto& a : open) tracker.touch(a.id);
  }
  void close(const ConnectionTracker::Admission& a) {
    release_connection_slot(tracker, a.id);
    std::erase_if(open, [&](const auto& o) { return o.id == a.id; });
  }
};

// A GX that has read steadily gets its place back when it reconnects (its
// client drops the socket after one unanswered read) while one busy
// connection from each of more addresses than there are places holds the
// rest, on loopback and on the LAN. The place it takes is that of a
// connection whose address has not read for a minute; the readers that
// have, keep theirs, and the newcomers that hold none get none back from it.
TEST(ConnectionTracker, AReturningGxGetsItsPlaceBack) {
  struct Case {
    const char* gx;
    std::uint32_t readers;  // the first reader's IPv4 address
    std::size_t places;
  };
  for (const Case c : {Case{"127.0.0.200", 0x7F000101u, 32}, Case{"192.168.1.10", 0x0A000101u, 64}}) {
    SCOPED_TRACE(c.gx);
    const auto reader = [&](std::size_t n) {
      return asio::ip::address_v4(c.readers + static_cast<std::uint32_t>(n));
    };
    const auto gx = asio::ip::make_address(c.gx);
    Fleet f;
    auto polling = f.connect(gx);
    ASSERT_TRUE(polling);
    std::size_t n = 0;
    for (; n + 1 < c.places; ++n) ASSERT_TRUE(f.connect(reader(n)));
    EXPECT_FALSE(f.connect(reader(n))) << "every place is taken";
    for (int s = 0; s < 70; ++s) f.tick();

    // The GX's read goes unanswered; its client drops the socket and
    // connects again, but a reader that held no place took it meanwhile.
    f.close(*polling);
    auto taker = f.connect(reader(n));
    ASSERT_TRUE(taker);
    f.tick();
    auto back = f.connect(gx);
    ASSERT_TRUE(back) << "the GX is shut out";
    EXPECT_TRUE(taker->signal->fired());
    EXPECT_EQ(std::count_if(f.open.begin(), f.open.end(), [](const auto& a) { return a.signal->fired(); }),
              1);
    // The readers without a place keep trying, and a stranger comes: none
    // takes the GX's place, now or a minute on.
    for (int s = 0; s < 70; ++s) {
      EXPECT_FALSE(f.connect(reader(n)));
      EXPECT_FALSE(f.connect(reader(n + 1)));
      EXPECT_FALSE(f.connect(asio::ip::make_address(c.places == 32 ? "::1" : "192.168.1.99")));
      f.tick();
    }
    EXPECT_FALSE(back->signal->fired());
    // It loses a read again: still its place.
    f.close(*back);
    ASSERT_TRUE(f.connect(reader(n)));
    f.tick(5s);
    EXPECT_TRUE(f.connect(gx));
  }
}

// After a restart the tracker is new and knows no reader: the GX that the
// settings name has standing from the start. Busy readers that got in first,
// one per address and one address more than there are places, make way for
// it, also when they have held their places for minutes; a stranger and the
// reader left outside get no place, and the GX keeps its own.
TEST(ConnectionTracker, TheGxTheSettingsNameHasStandingFromTheStart) {
  struct Case {
    const char* named;  // as the settings give it
    const char* gx;     // as it connects
    std::uint32_t readers;
    std::size_t places;
    const char* stranger;
  };
  for (const Case c : {Case{"127.0.0.1", "127.0.0.1", 0x7F000002u, 32, "::1"},
                       Case{"::ffff:192.168.1.10", "192.168.1.10", 0x0A000101u, 64, "192.168.1.99"}}) {
    for (const int held : {1, 300}) {
      SCOPED_TRACE(::testing::Message() << c.gx << " after " << held << " s");
      const auto reader = [&](std::size_t n) {
        return asio::ip::address_v4(c.readers + static_cast<std::uint32_t>(n));
      };
      const auto gx = asio::ip::make_address(c.gx);
      Fleet f({asio::ip::make_address(c.named)});
      for (std::size_t n = 0; n < c.places; ++n) ASSERT_TRUE(f.connect(reader(n)));
      EXPECT_FALSE(f.connect(reader(c.places))) << "every place is taken";
      for (int s = 0; s < held; ++s) f.tick();

      auto first = f.connect(gx);
      ASSERT_TRUE(first) << "the GX is shut out";
      EXPECT_EQ(std::count_if(f.open.begin(), f.open.end(), [](const auto& a) { return a.signal->fired(); }),
                1);
      for (int s = 0; s < 70; ++s) {
        EXPECT_FALSE(f.connect(reader(c.places)));
        EXPECT_FALSE(f.connect(asio::ip::make_address(c.stranger)));
        f.tick();
      }
      EXPECT_FALSE(first->signal->fired());
      // It loses a read; a reader takes the free place, and gives it back.
      f.close(*first);
      auto taker = f.connect(reader(c.places + 1));
      ASSERT_TRUE(taker);
      f.tick();
      EXPECT_TRUE(f.connect(gx));
      EXPECT_TRUE(taker->signal->fired());
    }
  }
}

// The GX's own second connection (its client's short check beside the one
// that polls) gives way to a newcomer, not the connection that polls, also
// when that one was served longest ago.
TEST(ConnectionTracker, TheGxsShortSecondConnectionGivesWay) {
  Fleet f;
  const auto gx = asio::ip::make_address("192.168.1.10");
  auto polling = f.connect(gx);
  ASSERT_TRUE(polling);
  for (std::uint32_t i = 0; i < 62; ++i) ASSERT_TRUE(f.connect(asio::ip::address_v4(0x0A000101u + i)));
  for (int s = 0; s < 70; ++s) f.tick();
  for (int minute = 0; minute < 5; ++minute) {
    auto check = f.connect(gx);
    ASSERT_TRUE(check);
    // The check is answered after the last poll.
    f.clock->advance(100ms);
    f.tracker.touch(check->id);
    auto newcomer = f.connect(asio::ip::make_address("10.9.0.1"));
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(check->signal->fired()) << minute;
    EXPECT_FALSE(polling->signal->fired()) << minute;
    f.close(*newcomer);
    for (int s = 0; s < 60; ++s) f.tick();
  }
}

}  // namespace
}  // namespace corvane::modbus_server::test
