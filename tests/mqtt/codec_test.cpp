/*
 * Pins the MQTT wire format byte by byte in both directions. Encoders leave a slot for the packet
 * id and report its position, set_packet_id() fills it in afterwards, and parse_fixed_header()
 * splits off the header before decode() reads the rest. Parsing has three outcomes: an error, a
 * success holding nothing yet, and a parsed header.
 */
#include "mqtt/codec.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvane::mqtt;
using Bytes = std::vector<std::uint8_t>;

TEST(MqttCodec, RemainingLengthAtTheByteBoundaries) {
  struct Case {
    Bytes header;
    std::uint32_t remaining;
    std::size_t size;
  };
  // Each length byte carries seven bits, lowest first, and its top bit announces another byte:
  // 0x80 0x01 is 0 + 1 * 128 = 128. The size counts the type byte too.
  const std::vector<Case> cases = {
      {{0x30, 0x7F}, 127, 2},
      {{0x30, 0x80, 0x01}, 128, 3},
      {{0x30, 0xFF, 0x7F}, 16383, 3},
      {{0x30, 0x80, 0x80, 0x01}, 16384, 4},
      {{0x30, 0xFF, 0xFF, 0xFF, 0x7F}, 268'435'455, 5},
  };
  for (const auto& c : cases) {
    auto h = parse_fixed_header(c.header);
    ASSERT_TRUE(h && *h) << c.remaining;
    EXPECT_EQ((*h)->remaining, c.remaining);
    EXPECT_EQ((*h)->size, c.size);
    // One byte short: wait for more.
    auto partial = parse_fixed_header(std::span(c.header).first(c.header.size() - 1));
    ASSERT_TRUE(partial);
    EXPECT_FALSE(*partial);
  }
  // The fourth length byte still announces another, which MQTT forbids, so this is an error and
  // not a wait for more.
  EXPECT_FALSE(parse_fixed_header(Bytes{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(MqttCodec, SubscribeCarriesEveryFilterWithItsOptions) {
  const std::vector<SubscribeFilter> filters = {
      {"a/b", QoS::AtLeastOnce},
      {"c", QoS::AtMostOnce, /*no_local=*/true, /*retain_as_published=*/true, /*retain_handling=*/2},
  };
  auto v5 = encode_subscribe(Version::V5, filters);
  set_packet_id(v5.bytes, v5.packet_id_at, 0x1234);
  // 13 is 2 (id) + 1 (properties) + 6 + 4 (filters). 0x2C is no_local 0x04, retain_as_published
  // 0x08 and retain_handling 2 << 4, over QoS 0.
  EXPECT_EQ(v5.bytes, (Bytes{0x82, 13, 0x12, 0x34, 0x00, 0x00, 3, 'a', '/', 'b', 0x01, 0x00, 1, 'c', 0x2C}));
  // 3.1.1: no properties, only the QoS in the options byte.
  auto v311 = encode_subscribe(Version::V311, filters);
  // The id stays zero because set_packet_id() was not called here.
  EXPECT_EQ(v311.bytes, (Bytes{0x82, 12, 0x00, 0x00, 0x00, 3, 'a', '/', 'b', 0x01, 0x00, 1, 'c', 0x00}));
}

TEST(MqttCodec, PublishRoundTripWithCorrelationData) {
  auto out = encode_publish(Version::V5, "t/x", "payload", QoS::AtLeastOnce, std::string("\x01\x02", 2));
  set_packet_id(out.bytes, out.packet_id_at, 7);
  EXPECT_EQ(out.bytes[0], 0x32);  // QoS 1, never retained
  auto h = parse_fixed_header(out.bytes);
  ASSERT_TRUE(h && *h);
  auto in = decode(Version::V5, (*h)->first, std::span(out.bytes).subspan((*h)->size));
  ASSERT_TRUE(in);
  const auto& p = std::get<Publish>(*in);
  EXPECT_EQ(p.topic, "t/x");
  EXPECT_EQ(p.payload, "payload");
  EXPECT_EQ(p.packet_id, 7);
  EXPECT_EQ(p.correlation_data, std::optional<std::string>(std::string("\x01\x02", 2)));

  // Malformed or never asked for: a topic longer than the packet, QoS 2, a
  // topic alias, an unknown property.
  const std::vector<Bytes> bad = {
      {0x00, 0x09, 't'},
      {0x00, 0x01, 't', 0x00},  // read with QoS 2 flags below
      {0x00, 0x01, 't', 0x03, 0x23, 0x00, 0x01},
      {0x00, 0x01, 't', 0x01, 0x7F},
  };
  EXPECT_FALSE(decode(Version::V5, 0x30, bad[0]));
  EXPECT_FALSE(decode(Version::V5, 0x34, bad[1]));
  EXPECT_FALSE(decode(Version::V5, 0x30, bad[2]));
  EXPECT_FALSE(decode(Version::V5, 0x30, bad[3]));
}

}  // namespace
