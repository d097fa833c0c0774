// Packets from an MQTT broker as our client reads them off the stream: the
// fixed header with its remaining length, then each whole packet decoded
// (CONNACK, SUBACK, UNSUBACK, PUBLISH with MQTT 5 properties, PUBACK,
// PINGRESP, DISCONNECT) for the protocol version the first byte picks.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mqtt/codec.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto version = (data[0] & 1) ? mqtt::Version::V5 : mqtt::Version::V311;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  while (!in.empty()) {
    auto head = mqtt::parse_fixed_header(in);
    if (!head || !*head) break;
    const auto h = **head;
    if (in.size() < h.total()) break;
    auto packet = mqtt::decode(version, h.first, in.subspan(h.size, h.remaining));
    if (!packet) break;
    in = in.subspan(h.total());
  }
  return 0;
}
