#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "web/tls/connection_limits.hpp"

namespace corvane::web::tls {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using std::chrono::milliseconds;

const ports::MonoTime t0{std::chrono::hours(1)};

// Handshakes by name, kept while they run, each given its place as it
// begins unless it is to wait for one; `closed` records which the limits
// closed, `waited` those closed while they waited for a place.
struct Handshakes {
  explicit Handshakes(ConnectionCaps caps) : limits(caps) {}
  std::optional<ConnectionLimits::Refusal> begin(const std::string& name, const char* peer,
                                                 ports::MonoTime at = t0, bool placed = true) {
    auto b = limits.begin_handshake(make_address(peer), at, [this, name](ConnectionLimits::GivenUp why) {
      closed.push_back(name);
      if (why == ConnectionLimits::GivenUp::Waiting) waited.push_back(name);
    });
    if (b.handshake && placed) b.handshake->placed(at);
    if (b.handshake) running[name] = std::move(b.handshake);
    return b.refusal;
  }
  std::optional<ConnectionLimits::Refusal> wait(const std::string& name, const char* peer,
                                                ports::MonoTime at = t0) {
    return begin(name, peer, at, false);
  }
  ConnectionLimits limits;
  std::map<std::string, std::unique_ptr<ConnectionLimits::Handshake>> running;
  std::vector<std::string> closed;
  std::vector<std::string> waited;
};

TEST(ConnectionLimits, PendingHandshakesPerAddress) {
  Handshakes h({.pending_per_address = 2, .handshake_burst = 100, .open = 10, .open_per_address = 10});
  struct Case {
    const char* peer;
    bool allowed;
  };
  // In order: the third of one address waits for one of the first two; an
  // IPv4-mapped address is the IPv4 one; the host itself is not bounded.
  const std::vector<Case> cases = {
      {"192.168.1.5", true}, {"192.168.1.5", true}, {"192.168.1.5", false}, {"::ffff:192.168.1.5", false},
      {"192.168.1.6", true}, {"fe80::1", true},     {"fe80::1", true},      {"fe80::1", false},
      {"127.0.0.1", true},   {"127.0.0.1", true},   {"127.0.0.1", true},    {"::1", true},
      {"::1", true},         {"::1", true},         {"127.0.0.2", true},    {"127.0.0.2", true},
      {"127.0.0.2", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto refusal = h.begin("h" + std::to_string(n++), c.peer);
    EXPECT_EQ(!refusal, c.allowed) << c.peer;
    if (refusal) {
      EXPECT_EQ(*refusal, ConnectionLimits::Refusal::TooManyPending) << c.peer;
    }
  }
  h.running.erase("h0");  // a handshake of 192.168.1.5 ends
  EXPECT_EQ(h.limits.pending_count(make_address("192.168.1.5")), 1u);
  EXPECT_FALSE(h.begin("again", "::ffff:192.168.1.5"));
  EXPECT_TRUE(h.begin("over", "192.168.1.5"));
  h.running.erase("h4");
  EXPECT_EQ(h.limits.pending_count(make_address("192.168.1.6")), 0u);
  EXPECT_TRUE(h.closed.empty());
}

TEST(ConnectionLimits, NewHandshakesOfAnAddressComeInABurstThenAtARate) {
  Handshakes h({.pending_per_address = 100, .handshake_burst = 3, .handshakes_per_second = 2});
  using R = ConnectionLimits::Refusal;
  struct Case {
    const char* peer;
    int at_ms;
    std::optional<R> refusal;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", 0, std::nullopt},       {"10.0.0.1", 0, std::nullopt},
      {"10.0.0.1", 0, std::nullopt},       {"10.0.0.1", 0, R::TooManyNew},  // the burst is spent
      {"10.0.0.2", 0, std::nullopt},                                        // another address has its own
      {"127.0.0.1", 0, std::nullopt},      {"127.0.0.1", 0, std::nullopt},
      {"127.0.0.1", 0, std::nullopt},      {"127.0.0.1", 0, std::nullopt},   // the host itself is not bounded
      {"10.0.0.1", 400, R::TooManyNew},    {"10.0.0.1", 500, std::nullopt},  // two a second
      {"10.0.0.1", 600, R::TooManyNew},    {"10.0.0.1", 10'000, std::nullopt},
      {"10.0.0.1", 10'000, std::nullopt},  {"10.0.0.1", 10'000, std::nullopt},  // refilled up to the burst
      {"10.0.0.1", 10'000, R::TooManyNew},
  };
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(h.begin("h" + std::to_string(n++), c.peer, t0 + milliseconds(c.at_ms)), c.refusal)
        << c.peer << " at " << c.at_ms << " ms";
  }
  // A connection refused for too many handshakes in progress costs nothing
  // of the allowance.
  Handshakes p({.pending_per_address = 1, .handshake_burst = 2, .handshakes_per_second = 0});
  EXPECT_FALSE(p.begin("a", "10.0.0.3"));
  EXPECT_EQ(p.begin("b", "10.0.0.3"), R::TooManyPending);
  p.running.erase("a");
  EXPECT_FALSE(p.begin("c", "10.0.0.3"));
  p.running.erase("c");
  EXPECT_EQ(p.begin("d", "10.0.0.3"), R::TooManyNew);
}

TEST(ConnectionLimits, TheHandshakeThatWaitedLongestForItsNextByteGivesItsPlaceUp) {
  Handshakes h({.pending_per_address = 8, .handshake_burst = 8});
  const auto after = milliseconds(250);
  auto none = h.limits.close_longest_waiting_handshake(t0, after);
  EXPECT_FALSE(none.closed);
  EXPECT_FALSE(none.wait) << "no handshake in progress";
  ASSERT_FALSE(h.begin("a", "10.0.0.1", t0));
  ASSERT_FALSE(h.begin("b", "10.0.0.2", t0 + milliseconds(100)));
  ASSERT_FALSE(h.begin("c", "10.0.0.3", t0 + milliseconds(200)));
  h.running["a"]->progress(t0 + milliseconds(300));  // a's client sent more
  // b has waited longest (since 100 ms), 250 ms at 350 ms.
  auto early = h.limits.close_longest_waiting_handshake(t0 + milliseconds(340), after);
  EXPECT_FALSE(early.closed);
  EXPECT_EQ(early.wait, milliseconds(10));
  auto yielded = h.limits.close_longest_waiting_handshake(t0 + milliseconds(350), after);
  EXPECT_TRUE(yielded.closed);
  EXPECT_EQ(h.closed, std::vector<std::string>{"b"});
  // b's place counts until its task ends, but it is not closed twice.
  EXPECT_EQ(h.limits.pending_count(make_address("10.0.0.2")), 1u);
  auto next = h.limits.close_longest_waiting_handshake(t0 + milliseconds(350), after);
  EXPECT_FALSE(next.closed);
  EXPECT_EQ(next.wait, milliseconds(100)) << "c, waiting since 200 ms";
  h.running.erase("b");
  EXPECT_EQ(h.limits.pending_count(make_address("10.0.0.2")), 0u);
  h.running.erase("c");  // ended by itself: no longer a candidate
  EXPECT_TRUE(h.limits.close_longest_waiting_handshake(t0 + milliseconds(600), after).closed);
  EXPECT_EQ(h.closed, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(h.limits.close_longest_waiting_handshake(t0 + milliseconds(600), after).wait);
}

TEST(ConnectionLimits, AHandshakeThatNeverFinishesGivesItsPlaceUpOnceItHasHeldItLongEnough) {
  using V = std::vector<std::string>;
  Handshakes h({.pending_per_address = 8, .handshake_burst = 8, .handshake_age = milliseconds(2000)});
  auto close = [&](int ms) {
    return h.limits.close_longest_waiting_handshake(t0 + milliseconds(ms), milliseconds(250));
  };
  ASSERT_FALSE(h.begin("old", "10.0.0.1", t0));
  ASSERT_FALSE(h.begin("young", "10.0.0.2", t0 + milliseconds(500)));
  // Both clients send a byte every 100 ms: never quiet for long.
  auto trickle = [&](int from, int to) {
    for (int ms = from; ms <= to; ms += 100) {
      for (auto& [name, hs] : h.running) hs->progress(t0 + milliseconds(ms));
    }
  };
  trickle(0, 1900);
  const auto early = close(1900);
  EXPECT_FALSE(early.closed);
  EXPECT_EQ(early.wait, milliseconds(100)) << "old holds its place for 2 s at 2000 ms";
  EXPECT_TRUE(close(2000).closed);
  EXPECT_EQ(h.closed, V{"old"});
  const auto next = close(2000);
  EXPECT_FALSE(next.closed);
  EXPECT_EQ(next.wait, milliseconds(150)) << "young would be quiet for 250 ms at 2150 ms, before its 2 s";
  // Of a handshake gone quiet and one that has held its place too long, the
  // quiet one goes first.
  ASSERT_FALSE(h.begin("quiet", "10.0.0.3", t0 + milliseconds(2000)));
  trickle(2000, 2500);
  h.running["quiet"]->progress(t0 + milliseconds(2000));
  EXPECT_TRUE(close(2600).closed);
  EXPECT_TRUE(close(2600).closed);
  EXPECT_EQ(h.closed, (V{"old", "quiet", "young"}));
}

TEST(ConnectionLimits, FewWaitForAPlaceAndTheAddressWithTheMostGivesOneUp) {
  using R = ConnectionLimits::Refusal;
  using V = std::vector<std::string>;
  Handshakes h({.pending_per_address = 8, .handshake_burst = 8, .waiting_handshakes = 4});
  ASSERT_FALSE(h.begin("placed", "10.0.0.9"));  // has a place: does not count
  for (const char* name : {"a1", "a2", "a3"}) ASSERT_FALSE(h.wait(name, "10.0.0.1"));
  ASSERT_FALSE(h.wait("b1", "10.0.0.2"));
  // Four wait: a new address takes the place of the newest of the address
  // with the most waiting.
  EXPECT_FALSE(h.wait("c1", "10.0.0.3"));
  EXPECT_EQ(h.waited, V{"a3"});
  // That address may not push its own out; one with fewer may, and takes
  // the place of the newest of the busiest.
  EXPECT_EQ(h.wait("a4", "10.0.0.1"), R::TooManyWaiting);
  EXPECT_FALSE(h.wait("b2", "10.0.0.2"));
  EXPECT_EQ(h.waited, (V{"a3", "a2"}));
  EXPECT_FALSE(h.wait("d1", "10.0.0.4"));
  EXPECT_EQ(h.waited, (V{"a3", "a2", "b2"}));
  // One each: no address may push out one as busy as itself, but a new
  // address (the host too) takes the place of that of the address that has
  // begun the most handshakes: a's (three), then b's (two).
  EXPECT_EQ(h.wait("b3", "10.0.0.2"), R::TooManyWaiting);
  EXPECT_FALSE(h.wait("e1", "10.0.0.5"));
  EXPECT_FALSE(h.wait("local", "127.0.0.1"));
  EXPECT_EQ(h.waited, (V{"a3", "a2", "b2", "a1", "b1"}));
  // A refused one took nothing from its address's new handshakes.
  Handshakes burst({.pending_per_address = 8, .handshake_burst = 2, .waiting_handshakes = 1});
  ASSERT_FALSE(burst.wait("x", "10.0.0.1"));
  EXPECT_EQ(burst.wait("y", "10.0.0.1"), R::TooManyWaiting);
  burst.running.erase("x");
  EXPECT_FALSE(burst.wait("y", "10.0.0.1"));
  // Once one has its place, another may wait.
  h.running["c1"]->placed(t0 + milliseconds(100));
  EXPECT_FALSE(h.wait("f1", "10.0.0.6"));
  // Only a handshake with a place gives it up for having waited for bytes,
  // however long the others have waited for theirs.
  auto close = [&](int ms) {
    return h.limits.close_longest_waiting_handshake(t0 + milliseconds(ms), milliseconds(250));
  };
  EXPECT_TRUE(close(300).closed);  // "placed", since 0 ms
  const auto next = close(300);
  EXPECT_FALSE(next.closed);
  EXPECT_EQ(next.wait, milliseconds(50)) << "c1, placed at 100 ms";
  EXPECT_TRUE(close(350).closed);
  EXPECT_EQ(h.closed, (V{"a3", "a2", "b2", "a1", "b1", "placed", "c1"}));
  EXPECT_FALSE(close(350).wait) << "none left with a place";
}

TEST(ConnectionLimits, OfAddressesWithOneWaitingEachTheOneThatConnectsMostGivesWay) {
  using V = std::vector<std::string>;
  Handshakes h(
      {.pending_per_address = 8, .handshake_burst = 32, .handshakes_per_second = 2, .waiting_handshakes = 3});
  // 10.0.0.1 has just begun a dozen handshakes, 10.0.0.2 one: each now
  // waits with one more, and the client that connects now and then came
  // last.
  for (int i = 0; i < 12; ++i) {
    ASSERT_FALSE(h.begin("crowd" + std::to_string(i), "10.0.0.1"));
    h.running.erase("crowd" + std::to_string(i));
  }
  ASSERT_FALSE(h.begin("other0", "10.0.0.2"));
  h.running.erase("other0");
  ASSERT_FALSE(h.wait("crowd", "10.0.0.1"));
  ASSERT_FALSE(h.wait("other", "10.0.0.2"));
  ASSERT_FALSE(h.wait("client", "10.0.0.200", t0 + milliseconds(10)));
  // Newcomers with one handshake each: the busiest address gives way
  // first, then the next; the newest wait is not taken for being newest.
  ASSERT_FALSE(h.wait("new1", "10.0.0.3", t0 + milliseconds(20)));
  EXPECT_EQ(h.waited, V{"crowd"});
  ASSERT_FALSE(h.wait("new2", "10.0.0.4", t0 + milliseconds(30)));
  EXPECT_EQ(h.waited, (V{"crowd", "other"}));
}

// Established connections by name, opened at `now`; `closed` records which
// the table closed.
struct Table {
  explicit Table(ConnectionCaps caps) : limits(caps) {}
  bool open(const std::string& name, const char* peer) {
    auto slot = limits.open(make_address(peer), now, [this, name] { closed.push_back(name); });
    if (!slot) return false;
    slots[name] = std::move(slot);
    return true;
  }
  // A request's head comes on the connection (its one request at a time,
  // as HTTP/1.1 has it); the request ends.
  void busy(const std::string& name) { requests[name] = slots.at(name)->request(); }
  void idle(const std::string& name) { requests.erase(name); }
  ConnectionLimits::Slot::Request& operator[](const std::string& name) { return requests.at(name); }
  ConnectionLimits limits;
  std::map<std::string, std::unique_ptr<ConnectionLimits::Slot>> slots;
  std::map<std::string, ConnectionLimits::Slot::Request> requests;
  std::vector<std::string> closed;
  ports::MonoTime now = t0;
};

TEST(ConnectionLimits, TheLongestIdleConnectionMakesRoom) {
  Table t({.pending_per_address = 8, .open = 4, .open_per_address = 2});
  const char* a = "192.168.1.5";
  const char* b = "192.168.1.6";
  ASSERT_TRUE(t.open("a1", a));
  ASSERT_TRUE(t.open("a2", a));
  // a1 serves a request and waits again; a2, which never sent one, has had
  // the time to: it has now waited longest.
  t.busy("a1");
  t["a1"].signed_in();
  t.idle("a1");
  t.now += kFirstRequestGrace;
  ASSERT_TRUE(t.open("a3", a));
  EXPECT_EQ(t.closed, std::vector<std::string>{"a2"}) << "the address's own longest-idle connection";
  t.slots.erase("a2");
  // Signed-in requests of a full address are never closed: the new one is refused.
  for (auto name : {"a1", "a3"}) {
    t.busy(name);
    t[name].signed_in();
  }
  EXPECT_FALSE(t.open("a4", a));
  // Another address fills the table; the next one takes the longest-idle of all.
  ASSERT_TRUE(t.open("b1", b));
  ASSERT_TRUE(t.open("b2", b));
  EXPECT_EQ(t.limits.open_count(), 4u);
  t.idle("a1");
  t.busy("b1");
  t["b1"].signed_in();
  t.busy("b2");
  t["b2"].signed_in();
  t.idle("b1");
  ASSERT_TRUE(t.open("h1", "127.0.0.1"));
  EXPECT_EQ(t.closed, (std::vector<std::string>{"a2", "a1"}));
  t.slots.erase("a1");
  EXPECT_EQ(t.limits.open_count(), 4u);
  // The host itself has no bound of its own, only the overall one.
  for (auto name : {"b1", "h1"}) {
    t.busy(name);
    t[name].signed_in();
  }
  EXPECT_FALSE(t.open("h2", "127.0.0.1")) << "every connection serves a signed-in request";
  t.slots.erase("b2");  // a connection that ends frees its place
  EXPECT_TRUE(t.open("h2", "127.0.0.1"));
  EXPECT_EQ(t.closed.size(), 2u);
  // Out of descriptors: the one new connection goes, then none can.
  EXPECT_TRUE(t.limits.close_longest_idle(t.now));
  EXPECT_EQ(t.closed.back(), "h2");
  EXPECT_FALSE(t.limits.close_longest_idle(t.now));
  EXPECT_EQ(t.limits.open_count(), 3u);
}

TEST(ConnectionLimits, RequestsWithoutSignInAreBoundedAndMakeRoomAfterIdleConnections) {
  Table t({.open = 5, .open_per_address = 3, .open_requests_per_address = 2, .open_requests_of_host = 3});
  const char* a = "10.0.0.1";
  for (auto name : {"a1", "a2", "a3"}) {
    ASSERT_TRUE(t.open(name, a));
    t.busy(name);
  }
  EXPECT_TRUE(t["a1"].without_sign_in());
  EXPECT_TRUE(t["a2"].without_sign_in());
  EXPECT_FALSE(t["a3"].without_sign_in()) << "two at once from one address";
  t["a3"].signed_in();  // a signed-in request of the same address is not counted
  // The host has a bound of its own.
  for (auto name : {"h1", "h2"}) {
    ASSERT_TRUE(t.open(name, "127.0.0.1"));
    t.busy(name);
    EXPECT_TRUE(t[name].without_sign_in()) << name;
  }
  // The table is full and nothing is idle: a request without sign-in goes,
  // never the signed-in one: of the addresses with the most (10.0.0.1 and
  // the host, two each), the oldest (a1).
  ASSERT_TRUE(t.open("b1", "10.0.0.2"));
  EXPECT_EQ(t.closed, std::vector<std::string>{"a1"});
  t.slots.erase("a1");
  t.busy("b1");
  // 10.0.0.1 and the host hold two places each: neither takes one of the
  // other's.
  EXPECT_FALSE(t.open("a4", a));
  EXPECT_FALSE(t.open("h3", "127.0.0.1"));
  // A new address takes the oldest request of those holding the most: of
  // the two, the one with more requests without sign-in.
  ASSERT_TRUE(t.open("c1", "10.0.0.3"));
  EXPECT_EQ(t.closed, (std::vector<std::string>{"a1", "h1"}));
  t.slots.erase("h1");
  // An idle connection goes before any request; a request that has only
  // its head in (not yet let through) counts as one without sign-in.
  t.busy("c1");
  t.idle("h2");
  ASSERT_TRUE(t.open("a4", a));
  EXPECT_EQ(t.closed.back(), "h2");
  t.slots.erase("h2");
  t.busy("a4");
  EXPECT_TRUE(t["a4"].without_sign_in()) << "a1 is gone: a4 may";
}

TEST(ConnectionLimits, EventStreamsAreBoundedPerAddressAndInAllAndStay) {
  Table t({.open = 6, .open_per_address = 6, .streams_per_address = 2, .streams = 3});
  for (auto name : {"h1", "h2", "h3", "b1", "b2"}) {
    ASSERT_TRUE(t.open(name, name[0] == 'h' ? "127.0.0.1" : "10.0.0.2"));
    t.busy(name);
    t[name].signed_in();
  }
  EXPECT_TRUE(t["h1"].stream());
  EXPECT_TRUE(t["h2"].stream());
  EXPECT_FALSE(t["h3"].stream()) << "the host's own bound";
  EXPECT_TRUE(t["b1"].stream());
  EXPECT_FALSE(t["b2"].stream()) << "the bound of all";
  t.idle("h3");
  t.idle("b2");
  // Streams are never closed for room; idle connections are.
  ASSERT_TRUE(t.open("x1", "10.0.0.3"));
  ASSERT_TRUE(t.open("x2", "10.0.0.3"));
  EXPECT_EQ(t.closed, std::vector<std::string>{"h3"});
  t.slots.erase("h3");
  for (auto name : {"b2", "x1", "x2"}) {
    t.busy(name);
    t[name].signed_in();
  }
  EXPECT_FALSE(t.open("x3", "10.0.0.3"));
  t.slots.erase("h1");  // a stream that ends frees its place among the streams
  EXPECT_TRUE(t["x1"].stream());
}

// An HTTP/2 connection carries several requests at once: each counts among
// its address's requests without sign-in and event streams, and while any
// of them is a signed-in client's the connection is not closed for room.
TEST(ConnectionLimits, EachRequestOfAConnectionCounts) {
  ConnectionLimits limits(
      {.open = 2, .open_per_address = 2, .open_requests_per_address = 3, .streams_per_address = 2});
  std::vector<std::string> closed;
  auto c = limits.open(make_address("10.0.0.1"), t0, [&] { closed.push_back("c"); });
  std::vector<ConnectionLimits::Slot::Request> open;
  for (int i = 0; i < 4; ++i) open.push_back(c->request());
  EXPECT_TRUE(open[0].without_sign_in());
  EXPECT_TRUE(open[1].without_sign_in());
  EXPECT_TRUE(open[2].without_sign_in());
  EXPECT_FALSE(open[3].without_sign_in()) << "a fourth stream without sign-in from the address";
  open[3].signed_in();
  EXPECT_TRUE(open[3].stream());
  open.push_back(c->request());
  open.back().signed_in();
  EXPECT_TRUE(open.back().stream());
  auto third = c->request();
  third.signed_in();
  EXPECT_FALSE(third.stream()) << "a third event stream from the address";
  third.end();

  auto d = limits.open(make_address("10.0.0.2"), t0, [&] { closed.push_back("d"); });
  auto d_request = d->request();
  d_request.signed_in();
  EXPECT_FALSE(limits.open(make_address("10.0.0.3"), t0, [] {})) << "both carry a signed-in request";
  // The streams end; c's requests without sign-in make it the one to go.
  open.resize(3);
  auto e = limits.open(make_address("10.0.0.3"), t0, [&] { closed.push_back("e"); });
  EXPECT_TRUE(e);
  EXPECT_EQ(closed, std::vector<std::string>{"c"});
}

// A new connection has had no time to send its first request: it is not the
// idlest. A table full of requests without sign-in closes one of those for
// a newcomer, not the newcomer before; once its grace is over, a connection
// that never sent a request counts as idle since it opened. Of new
// connections alone, the oldest goes.
TEST(ConnectionLimits, ANewConnectionIsNotIdleBeforeItHasHadTheTimeToSendItsRequest) {
  Table t({.open = 3, .open_per_address = 3});
  for (auto name : {"s1", "s2"}) {
    ASSERT_TRUE(t.open(name, "10.0.0.1"));
    t.busy(name);
    ASSERT_TRUE(t[name].without_sign_in());
  }
  ASSERT_TRUE(t.open("n1", "10.0.0.200"));
  t.idle("n1");  // waiting for its first request
  t.now += milliseconds(500);
  ASSERT_TRUE(t.open("s3", "10.0.0.2"));
  EXPECT_EQ(t.closed, std::vector<std::string>{"s1"}) << "the new connection stays";
  t.slots.erase("s1");
  t.busy("s3");
  ASSERT_TRUE(t["s3"].without_sign_in());
  t.now += kFirstRequestGrace;
  ASSERT_TRUE(t.open("s4", "10.0.0.2"));
  EXPECT_EQ(t.closed.back(), "n1") << "its grace is over: idle since it opened";
  t.slots.erase("n1");
  // An address at its bound with only new connections: the oldest goes.
  Table u({.open = 4, .open_per_address = 2});
  ASSERT_TRUE(u.open("a1", "10.0.0.1"));
  u.now += milliseconds(10);
  ASSERT_TRUE(u.open("a2", "10.0.0.1"));
  ASSERT_TRUE(u.open("a3", "10.0.0.1"));
  EXPECT_EQ(u.closed, std::vector<std::string>{"a1"});
}

// Of the requests without sign-in, the address holding the most places
// gives its oldest up, not the one sign-in of a client that has waited
// longer for its password check; an address holding one place gives
// nothing to one that would then hold two; of addresses holding one each,
// the oldest request goes to a new address.
TEST(ConnectionLimits, OfRequestsWithoutSignInTheAddressWithTheMostGivesOneUp) {
  Table t({.open = 3, .open_per_address = 3});
  for (auto [name, peer] : {std::pair{"l1", "10.0.0.200"}, {"s1", "10.0.0.1"}, {"s2", "10.0.0.1"}}) {
    ASSERT_TRUE(t.open(name, peer));
    t.busy(name);
    ASSERT_TRUE(t[name].without_sign_in());
  }
  ASSERT_TRUE(t.open("n1", "10.0.0.3"));
  EXPECT_EQ(t.closed, std::vector<std::string>{"s1"});
  t.slots.erase("s1");
  t.busy("n1");
  t["n1"].signed_in();
  EXPECT_FALSE(t.open("n2", "10.0.0.3"));
  ASSERT_TRUE(t.open("m1", "10.0.0.4"));
  EXPECT_EQ(t.closed, (std::vector<std::string>{"s1", "l1"}));
}

// A crowd's new connections, still within their grace, fill the table
// beside one client's sign-in: they give way to each other and to
// newcomers, and the sign-in, the only request of its address, stays. So
// does one beside a signed-in client's slow requests from a few addresses.
TEST(ConnectionLimits, TheOnlyRequestOfAnAddressStaysWhileAnotherHoldsMore) {
  Table t({.open = 8, .open_per_address = 8});
  ASSERT_TRUE(t.open("login", "10.0.0.200"));
  t.busy("login");
  ASSERT_TRUE(t["login"].without_sign_in());
  t.now += milliseconds(100);
  for (int i = 0; i < 7; ++i) {
    const auto name = "c" + std::to_string(i);
    ASSERT_TRUE(t.open(name, i < 4 ? "10.0.0.1" : "10.0.0.2"));  // 4 and 3 places
  }
  ASSERT_TRUE(t.open("n1", "10.0.0.3"));
  EXPECT_EQ(t.closed, std::vector<std::string>{"c0"}) << "the oldest new connection of those holding more";
  t.slots.erase("c0");
  // Now 3, 3, 1 and the sign-in's 1: 10.0.0.2 would hold more than any
  // other.
  EXPECT_FALSE(t.open("c7", "10.0.0.2"));
  // Once their grace is over, the crowd's connections are idle.
  t.now += kFirstRequestGrace;
  ASSERT_TRUE(t.open("c8", "10.0.0.2"));
  EXPECT_EQ(t.closed.back(), "c1");
  t.slots.erase("c1");
  EXPECT_TRUE(t.slots.contains("login"));

  Table u({.open = 5, .open_per_address = 2});
  for (auto name : {"a1", "a2", "b1", "b2"}) {
    ASSERT_TRUE(u.open(name, name[0] == 'a' ? "10.0.0.1" : "10.0.0.2"));
    u.busy(name);
    u[name].signed_in();
  }
  ASSERT_TRUE(u.open("login", "10.0.0.200"));
  u.busy("login");
  ASSERT_TRUE(u["login"].without_sign_in());
  ASSERT_TRUE(u.open("c1", "10.0.0.3"));
  EXPECT_EQ(u.closed, std::vector<std::string>{"a1"});
  u.slots.erase("a1");
  EXPECT_FALSE(u.open("a3", "10.0.0.1")) << "the client's address would hold two";
  EXPECT_TRUE(u.slots.contains("login"));
}

// Signed-in requests are never closed for a connection of their own
// address, nor for one whose address would then hold as many places; a full
// table of them makes room for another address by closing the
// longest-running request of the address that holds the most. New
// connections are taken by the same measure.
TEST(ConnectionLimits, SignedInRequestsOfTheAddressHoldingMostMakeRoomForOthers) {
  Table t({.open = 6, .open_per_address = 4});
  struct Open {
    const char* name;
    const char* peer;
  };
  for (auto [name, peer] : {Open{"a1", "10.0.0.1"}, Open{"a2", "10.0.0.1"}, Open{"a3", "10.0.0.1"},
                            Open{"a4", "10.0.0.1"}, Open{"b1", "10.0.0.2"}, Open{"b2", "10.0.0.2"}}) {
    ASSERT_TRUE(t.open(name, peer));
    t.busy(name);
    t[name].signed_in();
  }
  t.idle("a1");
  t.busy("a1");  // a1 began a new request: a2 has run longest
  t["a1"].signed_in();
  EXPECT_FALSE(t.open("a5", "10.0.0.1")) << "its own address is at its bound";
  ASSERT_TRUE(t.open("c1", "10.0.0.3"));
  EXPECT_EQ(t.closed, std::vector<std::string>{"a2"});
  t.slots.erase("a2");
  t.busy("c1");
  t["c1"].signed_in();
  ASSERT_TRUE(t.open("d1", "10.0.0.4"));
  EXPECT_EQ(t.closed.back(), "a3") << "10.0.0.1 still holds the most";
  t.slots.erase("a3");
  t.busy("d1");
  t["d1"].signed_in();
  // Now 2, 2, 1, 1: an address with one more would hold as many as the
  // most; a new address would not (of two holding the most, the first).
  EXPECT_FALSE(t.open("c2", "10.0.0.3"));
  EXPECT_FALSE(t.open("b3", "10.0.0.2"));
  ASSERT_TRUE(t.open("e1", "10.0.0.5"));
  EXPECT_EQ(t.closed, (std::vector<std::string>{"a2", "a3", "a4"}));
  // Nor is a new connection that has not sent its request yet taken for
  // an address that would then hold as many places as its own.
  EXPECT_FALSE(t.open("c2", "10.0.0.3"));
  EXPECT_EQ(t.closed.size(), 3u);
}

}  // namespace
}  // namespace corvane::web::tls
