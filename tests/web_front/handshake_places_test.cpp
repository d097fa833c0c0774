#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "web/tls/handshake_places.hpp"

namespace corvane::web::tls {
namespace {

using std::chrono::milliseconds;
namespace asio = boost::asio;

// Handshakes holding the places, connections waiting for one, and the task
// that hands the places out, all on one thread and a fake clock.
struct Places {
  explicit Places(std::size_t n) : places(std::make_shared<runtime::Semaphore>(n)) {}

  // A handshake with a place since `at` that never hears from its client;
  // once closed, it gives its place back at once or, with `keeps`, not
  // at all (its task does not end).
  void stalled(const std::string& name, const char* peer, milliseconds at, bool keeps = false) {
    auto permit = places->try_acquire();
    ASSERT_TRUE(permit);
    held[name] = std::move(*permit);
    auto b = limits->begin_handshake(asio::ip::make_address(peer), clock->now_monotonic() + at,
                                     [this, name, keeps](ConnectionLimits::GivenUp) {
                                       closed.push_back(name);
                                       if (!keeps) held.erase(name);
                                     });
    ASSERT_TRUE(b.handshake);
    b.handshake->placed(clock->now_monotonic() + at);
    handshakes.push_back(std::move(b.handshake));
  }

  void wait(const std::string& name, const char* peer) {
    const asio::ip::address addr = asio::ip::make_address(peer);
    auto closer = std::make_shared<Closer>();
    auto b = limits->begin_handshake(addr, clock->now_monotonic(), [closer](ConnectionLimits::GivenUp) {
      closer->request();
    });
    ASSERT_TRUE(b.handshake);
    names[addr] = name;
    waiting->push({asio::ip::tcp::socket(ctx), {addr, 443}, closer, std::move(b.handshake)});
  }

  void hand_out() {
    HandshakePlaces p{places, waiting, limits, clock, clock,
                      [this](WaitingConnections::Entry e, runtime::SemaphorePermit permit) {
                        started.push_back(names[e.peer.address()]);
                        held[started.back()] = std::move(permit);
                      }};
    task = runtime::spawn(ctx.get_executor(), hand_out_places(std::move(p), milliseconds(250)));
    testing::drain(ctx);
  }

  void advance(milliseconds d) {
    clock->advance(d);
    testing::drain(ctx);
  }

  ~Places() {
    places->close();
    testing::drain(ctx);
  }

  asio::io_context ctx;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<ConnectionLimits> limits = std::make_shared<ConnectionLimits>(ConnectionCaps{});
  std::shared_ptr<runtime::Semaphore> places;
  std::shared_ptr<WaitingConnections> waiting = std::make_shared<WaitingConnections>();
  std::vector<std::unique_ptr<ConnectionLimits::Handshake>> handshakes;
  std::map<asio::ip::address, std::string> names;
  std::map<std::string, runtime::SemaphorePermit> held;
  std::vector<std::string> closed;
  std::vector<std::string> started;
  std::optional<runtime::JoinHandle<void>> task;
};

TEST(HandshakePlaces, AClosedHandshakeThatKeepsItsPlaceDoesNotHoldTheHandOutUp) {
  Places p(2);
  p.stalled("a", "10.0.0.1", milliseconds(0), /*keeps=*/true);
  p.stalled("b", "10.0.0.2", milliseconds(50));
  p.wait("c", "10.0.0.3");
  p.hand_out();
  EXPECT_TRUE(p.closed.empty()) << "nobody has waited 250 ms for a byte yet";
  p.advance(milliseconds(250));
  EXPECT_EQ(p.closed, std::vector<std::string>{"a"});
  EXPECT_TRUE(p.started.empty());
  // c waits on among the waiting ones until it has its place: the accept
  // loop must not take the place a closed handshake gives back.
  EXPECT_FALSE(p.waiting->empty());
  // a's place does not come back: the next that waited long enough gives
  // its place up instead.
  p.advance(milliseconds(250));
  EXPECT_EQ(p.closed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.started, std::vector<std::string>{"c"});
  EXPECT_TRUE(p.waiting->empty());
}

TEST(HandshakePlaces, HandshakesThatNeverFinishMakeWayWithinTheirAgeBound) {
  Places p(2);
  p.stalled("a", "10.0.0.1", milliseconds(0));
  p.stalled("b", "10.0.0.2", milliseconds(500));
  p.wait("c", "10.0.0.3");
  p.hand_out();
  // Both clients send a byte every 100 ms, up to the moment a's place is
  // due: c still waits.
  const auto age = std::chrono::duration_cast<milliseconds>(kHandshakeYieldAge);
  for (milliseconds at{100}; at < age; at += milliseconds(100)) {
    p.advance(milliseconds(100));
    for (auto& h : p.handshakes) h->progress(p.clock->now_monotonic());
  }
  EXPECT_TRUE(p.closed.empty());
  EXPECT_TRUE(p.started.empty());
  p.advance(milliseconds(100));
  EXPECT_EQ(p.closed, std::vector<std::string>{"a"});
  EXPECT_EQ(p.started, std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace corvane::web::tls
