// An mDNS packet as the responder receives it on UDP port 5353: decoded
// (names with compression pointers, records of every type), and a decoded
// message encoded again, as the responder does with what it answers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mdns/dns.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = mdns::decode(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  // The responder matches every question against its services.
  for (const auto& q : message->questions) {
    (void)mdns::split_name(q.name);
    (void)mdns::same_name(q.name, "_evcs._tcp.local.");
  }
  for (const auto& r : message->answers) (void)mdns::split_name(r.name);
  auto again = mdns::encode(*message);
  if (again) (void)mdns::decode(*again);
  return 0;
}
