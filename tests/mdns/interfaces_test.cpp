// The interfaces that an mDNS announcement goes out on, chosen from the
// listener's addresses.
#include <gtest/gtest.h>

#include "mdns/responder.hpp"

namespace corvane::mdns {
namespace {

// The parameters put multicast before up, while the braces fill the struct in its own order with
// up first, so these two flags must be crossed over here. The defaults describe an ordinary
// interface: up, able to multicast, not loopback.
InterfaceAddress iface(std::string name, std::array<std::uint8_t, 4> address,
                       std::array<std::uint8_t, 4> netmask, bool multicast = true, bool up = true,
                       bool loopback = false) {
  return {std::move(name), address, netmask, up, multicast, loopback};
}

// Keeps order and duplicates, so the comparisons below also fail when an interface is listed twice
// or out of order.
std::vector<std::string> names(const std::vector<InterfaceAddress>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.name);
  return out;
}

TEST(AnnounceInterfaces, OnlyThoseThatCarryTheListenersAddress) {
  const std::vector<InterfaceAddress> host = {
      iface("lo", {127, 0, 0, 1}, {255, 0, 0, 0}, /*multicast=*/false, true, /*loopback=*/true),
      iface("eth0", {192, 168, 1, 5}, {255, 255, 255, 0}),
      iface("eth0", {192, 168, 1, 5}, {255, 255, 255, 0}),  // listed twice
      iface("wlan0", {10, 0, 0, 7}, {255, 0, 0, 0}),
      iface("eth1", {172, 16, 0, 2}, {255, 255, 0, 0}, true, /*up=*/false),
      iface("tun0", {10, 8, 0, 1}, {255, 255, 255, 255}, /*multicast=*/false),
  };
  // Differs from host only in the loopback's multicast flag. Index 0 has to stay the lo entry.
  auto with_multicast_lo = host;
  with_multicast_lo[0].multicast = true;

  struct Case {
    std::vector<std::string> listeners;
    std::vector<std::string> plain;         // loopback without multicast, as on most hosts
    std::vector<std::string> multicast_lo;  // loopback with multicast (a test namespace)
  };
  const Case cases[] = {
      {{"0.0.0.0"}, {"eth0", "wlan0"}, {"lo", "eth0", "wlan0"}},
      {{"::"}, {"eth0", "wlan0"}, {"lo", "eth0", "wlan0"}},
      {{"127.0.0.1"}, {}, {"lo"}},
      {{"127.0.0.2"}, {}, {"lo"}},  // the loopback range lives on loopback
      {{"::1"}, {}, {"lo"}},
      {{"192.168.1.5"}, {"eth0"}, {"eth0"}},
      {{"::ffff:192.168.1.5"}, {"eth0"}, {"eth0"}},
      {{"10.0.0.7", "127.77.1.2"}, {"wlan0"}, {"lo", "wlan0"}},
      {{"172.16.0.2"}, {}, {}},    // down
      {{"10.8.0.1"}, {}, {}},      // cannot multicast
      {{"192.168.1.99"}, {}, {}},  // no interface carries it
      {{"fe80::1"}, {}, {}},
      {{"not an address"}, {}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listeners.empty() ? std::string("(none)") : c.listeners[0]);
    EXPECT_EQ(names(announce_interfaces(host, c.listeners)), c.plain);
    EXPECT_EQ(names(announce_interfaces(with_multicast_lo, c.listeners)), c.multicast_lo);
  }
}

TEST(AnnounceInterfaces, PacketsFromTheChosenNetworksOnly) {
  const std::vector<InterfaceAddress> chosen = {iface("lo", {127, 0, 0, 1}, {255, 0, 0, 0}),
                                                iface("eth0", {192, 168, 1, 5}, {255, 255, 255, 0})};
  EXPECT_TRUE(on_link({127, 0, 0, 1}, chosen));
  EXPECT_TRUE(on_link({127, 9, 9, 9}, chosen));
  EXPECT_TRUE(on_link({192, 168, 1, 200}, chosen));
  EXPECT_FALSE(on_link({192, 168, 2, 1}, chosen));
  EXPECT_FALSE(on_link({10, 0, 0, 7}, chosen));
  // With no interface chosen, even a loopback sender is off link.
  EXPECT_FALSE(on_link({127, 0, 0, 1}, {}));
}

}  // namespace
}  // namespace corvane::mdns
