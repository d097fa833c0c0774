// The MQTT 3.1.1 and 5 packet codec of our client: encodes what the client
// sends (CONNECT, SUBSCRIBE, PUBLISH, PUBACK, PINGREQ, DISCONNECT) and
// decodes what a broker sends to a client (CONNACK, SUBACK, UNSUBACK,
// PUBLISH, PUBACK, PINGRESP, DISCONNECT). Pure functions over byte buffers;
// the event loop in client.cpp does the I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace corvane::mqtt {

enum class Version : std::uint8_t { V311 = 4, V5 = 5 };

enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1 };

// One filter of a SUBSCRIBE. The three options after `qos` exist in MQTT 5
// only and are not sent in 3.1.1.
struct SubscribeFilter {
  std::string filter;
  QoS qos = QoS::AtMostOnce;
  bool no_local = false;
  bool retain_as_published = false;
  std::uint8_t retain_handling = 0;  // 0 send retained at every subscription, 1 only when new, 2 never
};

// --- what a broker sends ---------------------------------------------------

struct ConnAck {
  bool session_present = false;
  // 0 accepted; 3.1.1 return codes 1..5, MQTT 5 reason codes from 0x80.
  std::uint8_t code = 0;
  std::optional<std::uint32_t> maximum_packet_size;  // MQTT 5: the broker's limit for our packets
  std::optional<std::uint16_t> server_keep_alive;    // MQTT 5: replaces ours
};

struct SubAck {
  std::uint16_t packet_id = 0;
  // One per filter, in the order of the SUBSCRIBE: 0..2 the granted QoS,
  // 0x80 and above a refusal.
  std::vector<std::uint8_t> reason_codes;
};

struct UnsubAck {
  std::uint16_t packet_id = 0;
};

struct Publish {
  std::string topic;    // raw bytes as received
  std::string payload;  // raw bytes
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;                  // QoS 1 only
  std::optional<std::string> correlation_data;  // MQTT 5 only
};

struct PubAck {
  std::uint16_t packet_id = 0;
  std::uint8_t reason_code = 0;
};

struct PingResp {};

struct Disconnect {
  std::uint8_t reason_code = 0;
};

using Incoming = std::variant<ConnAck, SubAck, UnsubAck, Publish, PubAck, PingResp, Disconnect>;

// The fixed header of a packet: its first byte and the length of the rest.
struct FixedHeader {
  std::uint8_t first = 0;
  std::uint32_t remaining = 0;
  std::size_t size = 0;  // bytes of the fixed header itself (2..5)
  std::size_t total() const { return size + remaining; }
};

// The fixed header at the front of `data`; nothing while more bytes are
// needed; an error text for a malformed remaining length.
Result<std::optional<FixedHeader>, std::string> parse_fixed_header(std::span<const std::uint8_t> data);

// Decodes one whole packet (`body` is the rest after the fixed header). An
// error text for anything malformed or not sent to a client.
Result<Incoming, std::string> decode(Version version, std::uint8_t first, std::span<const std::uint8_t> body);

// --- what the client sends -------------------------------------------------

struct ConnectFields {
  std::string_view client_id;
  std::uint16_t keep_alive_s = 0;
  bool clean_start = true;
  std::optional<std::string_view> username;
  std::optional<std::string_view> password;
  // MQTT 5 only: the Maximum Packet Size property (our limit for incoming).
  std::optional<std::uint32_t> maximum_packet_size;
};

// An encoded packet. `packet_id_at`, when not 0, is the offset of the two
// bytes that the event loop fills with the packet id before sending.
struct Encoded {
  std::vector<std::uint8_t> bytes;
  std::size_t packet_id_at = 0;
};

std::vector<std::uint8_t> encode_connect(Version version, const ConnectFields& fields);
Encoded encode_subscribe(Version version, std::span<const SubscribeFilter> filters);
// Never retained.
Encoded encode_publish(Version version, std::string_view topic, std::string_view payload, QoS qos,
                       const std::optional<std::string>& correlation_data);
std::vector<std::uint8_t> encode_puback(Version version, std::uint16_t packet_id);
std::vector<std::uint8_t> encode_pingreq();
std::vector<std::uint8_t> encode_disconnect(Version version);

// Writes `id` into an encoded packet at `at`.
void set_packet_id(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t id);

// The text of a refused CONNACK code, as "connection refused: ..." words.
std::string connack_refusal_text(Version version, std::uint8_t code);

}  // namespace corvane::mqtt
