#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "web/tls/connection_limits.hpp"

namespace corvane::web::tls {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;

TEST(ConnectionLimits, PendingHandshakesPerAddress) {
  ConnectionLimits limits({.pending_per_address = 2, .open = 10, .open_per_address = 10});
  struct Case {
    const char* peer;
    bool allowed;
  };
  // In order: the third of one address waits for one of the first two; an
  // IPv4-mapped address is the IPv4 one; the host itself is not bounded.
  const std::vector<Case> cases = {
      {"192.168.1.5", true},       {"192.168.1.5", true},  {"192.168.1.5", false},
      {"::ffff:192.168.1.5", false}, {"192.168.1.6", true},  {"fe80::1", true},
      {"fe80::1", true},           {"fe80::1", false},     {"127.0.0.1", true},
      {"127.0.0.1", true},         {"127.0.0.1", true},    {"::1", true},
      {"::1", true},               {"::1", true},          {"127.0.0.2", true},
      {"127.0.0.2", true},         {"127.0.0.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(limits.begin_handshake(make_address(c.peer)), c.allowed) << c.peer;
  limits.end_handshake(make_address("::ffff:192.168.1.5"));
  EXPECT_EQ(limits.pending_count(make_address("192.168.1.5")), 1u);
  EXPECT_TRUE(limits.begin_handshake(make_address("192.168.1.5")));
  EXPECT_FALSE(limits.begin_handshake(make_address("192.168.1.5")));
  limits.end_handshake(make_address("192.168.1.6"));
  limits.end_handshake(make_address("192.168.1.6"));  // more ends than begins change nothing
  EXPECT_EQ(limits.pending_count(make_address("192.168.1.6")), 0u);
}

// Established connections by name; `closed` records which the table closed.
struct Table {
  explicit Table(ConnectionCaps caps) : limits(caps) {}
  bool open(const std::string& name, const char* peer) {
    auto slot = limits.open(make_address(peer), [this, name] { closed.push_back(name); });
    if (!slot) return false;
    slots[name] = std::move(slot);
    return true;
  }
  ConnectionLimits limits;
  std::map<std::string, std::unique_ptr<ConnectionLimits::Slot>> slots;
  std::vector<std::string> closed;
};

TEST(ConnectionLimits, TheLongestIdleConnectionMakesRoom) {
  Table t({.pending_per_address = 8, .open = 4, .open_per_address = 2});
  const char* a = "192.168.1.5";
  const char* b = "192.168.1.6";
  ASSERT_TRUE(t.open("a1", a));
  ASSERT_TRUE(t.open("a2", a));
  // a1 serves a request and waits again: a2 has now waited longest.
  t.slots["a1"]->busy();
  t.slots["a1"]->idle();
  ASSERT_TRUE(t.open("a3", a));
  EXPECT_EQ(t.closed, std::vector<std::string>{"a2"}) << "the address's own longest-idle connection";
  t.slots.erase("a2");
  // Busy connections of a full address are never closed: the new one is refused.
  t.slots["a1"]->busy();
  t.slots["a3"]->busy();
  EXPECT_FALSE(t.open("a4", a));
  // Another address fills the table; the next one takes the longest-idle of all.
  ASSERT_TRUE(t.open("b1", b));
  ASSERT_TRUE(t.open("b2", b));
  EXPECT_EQ(t.limits.open_count(), 4u);
  t.slots["a1"]->idle();
  t.slots["b1"]->busy();
  t.slots["b2"]->busy();
  t.slots["b1"]->idle();
  ASSERT_TRUE(t.open("h1", "127.0.0.1"));
  EXPECT_EQ(t.closed, (std::vector<std::string>{"a2", "a1"}));
  t.slots.erase("a1");
  EXPECT_EQ(t.limits.open_count(), 4u);
  // The host itself has no bound of its own, only the overall one.
  t.slots["b1"]->busy();
  t.slots["h1"]->busy();
  ASSERT_TRUE(t.slots["a3"]);
  t.slots["a3"]->busy();
  EXPECT_FALSE(t.open("h2", "127.0.0.1")) << "every connection is busy";
  t.slots.erase("b2");  // a connection that ends frees its place
  EXPECT_TRUE(t.open("h2", "127.0.0.1"));
  EXPECT_TRUE(t.slots["h1"]);
  EXPECT_EQ(t.closed.size(), 2u);
  // Out of descriptors: the one idle connection goes, then none can.
  EXPECT_TRUE(t.limits.close_longest_idle());
  EXPECT_EQ(t.closed.back(), "h2");
  EXPECT_FALSE(t.limits.close_longest_idle());
  EXPECT_EQ(t.limits.open_count(), 3u);
}

}  // namespace
}  // namespace corvane::web::tls
