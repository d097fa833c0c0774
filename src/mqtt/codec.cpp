/*
 * Turns the client's requests into MQTT 3.1.1 or 5 packets, and the broker's bytes back into typed
 * values. Packets of variable length are built body first and then passed to `frame`, because the
 * header carries the finished body size. Incoming bytes go to `parse_fixed_header` until it yields
 * a header; `decode` then reads the body through a `Reader`, with `read_properties` for the MQTT 5
 * parts. No state is kept between calls, so the version comes in as an argument wherever the
 * layout depends on it. SUBSCRIBE and QoS 1 PUBLISH packets are built with packet id 0, which
 * `set_packet_id` overwrites before they are sent.
 */
#include "mqtt/codec.hpp"

#include <fmt/format.h>

namespace corvane::mqtt {

namespace {

// Packet types (high nibble of the first byte).
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kConnAck = 2;
constexpr std::uint8_t kPublish = 3;
constexpr std::uint8_t kPubAck = 4;
constexpr std::uint8_t kSubscribe = 8;
constexpr std::uint8_t kSubAck = 9;
constexpr std::uint8_t kUnsubAck = 11;
constexpr std::uint8_t kPingReq = 12;
constexpr std::uint8_t kPingResp = 13;
constexpr std::uint8_t kDisconnect = 14;

// MQTT 5 property identifiers this codec reads or writes.
constexpr std::uint8_t kPropCorrelationData = 0x09;
constexpr std::uint8_t kPropServerKeepAlive = 0x13;
constexpr std::uint8_t kPropTopicAlias = 0x23;
constexpr std::uint8_t kPropMaximumPacketSize = 0x27;

using Bytes = std::vector<std::uint8_t>;

// High byte first, as MQTT integers are big-endian: 0x1234 goes out as 0x12, 0x34.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
}

// Seven bits per byte, lowest group first, with the top bit set while more bytes follow: 321
// becomes 0xC1, 0x02. The test at the end of the loop makes 0 still take one byte.
void put_varint(Bytes& out, std::uint32_t v) {
  do {
    std::uint8_t b = v % 128;
    v /= 128;
    if (v > 0) b |= 0x80;
    out.push_back(b);
  } while (v > 0);
}

// Mirrors the division in `put_varint`: 127 takes one byte, 128 takes two. `frame` uses it only to
// size its allocation.
std::size_t varint_size(std::uint32_t v) {
  std::size_t n = 1;
  while (v >= 128) {
    v /= 128;
    ++n;
  }
  return n;
}

void put_text(Bytes& out, std::string_view s) {
  put_u16(out, static_cast<std::uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Puts the fixed header before `body` and gives the offset where the body
// now starts.
std::size_t frame(Bytes& packet, std::uint8_t first, const Bytes& body) {
  packet.reserve(1 + varint_size(static_cast<std::uint32_t>(body.size())) + body.size());
  packet.push_back(first);
  put_varint(packet, static_cast<std::uint32_t>(body.size()));
  // Taken before the body is appended, so that an offset within the body plus this value is the
  // offset within the packet. For a 200-byte body it is 3: the first byte and two length bytes.
  const std::size_t at = packet.size();
  packet.insert(packet.end(), body.begin(), body.end());
  return at;
}

// A bounds-checked reader over a packet body.
class Reader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the reader. A failed read may already have
  // moved the position (`text` consumes its length before it finds the bytes missing), so callers
  // give up on the packet at the first false.
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    // Each byte is widened to unsigned before its shift; promoted to a signed int, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    v = (std::uint32_t{data_[pos_]} << 24) | (std::uint32_t{data_[pos_ + 1]} << 16) |
        (std::uint32_t{data_[pos_ + 2]} << 8) | std::uint32_t{data_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  // Inverse of `put_varint`: 0xC1, 0x02 gives 65 + 2 * 128 = 321. Fails when the bytes run out, or
  // when the fourth byte still announces another.
  bool varint(std::uint32_t& v) {
    v = 0;
    std::uint32_t mult = 1;
    for (int i = 0; i < 4; ++i) {
      std::uint8_t b = 0;
      if (!u8(b)) return false;
      v += (b & 0x7Fu) * mult;
      if ((b & 0x80) == 0) return true;
      mult *= 128;
    }
    return false;
  }
  // A two-byte length and that many bytes.
  bool text(std::string& s) {
    std::uint16_t n = 0;
    if (!u16(n) || left() < n) return false;
    s.assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool skip(std::size_t n) {
    if (left() < n) return false;
    pos_ += n;
    return true;
  }
  // Takes whatever is left, possibly nothing, and cannot fail. It suits only the last field of a
  // packet, one whose length is implied by the packet's end.
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), left());
    pos_ = data_.size();
    return s;
  }
  // Cannot wrap: every read checks the remaining bytes before it advances, so `pos_` never passes
  // the end.
  std::size_t left() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// The properties of an MQTT 5 packet that the client acts on; every other
// property is checked for its form and skipped.
struct Properties {
  // Unset means the packet did not carry the property, which is different from a zero: a Server
  // Keep Alive of 0 is set and holds 0.
  std::optional<std::string> correlation_data;
  std::optional<std::uint16_t> server_keep_alive;
  std::optional<std::uint16_t> topic_alias;
  std::optional<std::uint32_t> maximum_packet_size;
};

// Reads the length of the property block, then identifier and value pairs until that many bytes
// are used up. On false, `props` may be partly filled and must not be used.
bool read_properties(Reader& r, Properties& props) {
  std::uint32_t length = 0;
  if (!r.varint(length) || r.left() < length) return false;
  // The end of the block, expressed as bytes left in the packet: with 20 left and a length of 5,
  // the loop runs until 15 remain.
  const std::size_t end_left = r.left() - length;
  while (r.left() > end_left) {
    std::uint32_t id = 0;
    if (!r.varint(id)) return false;
    std::uint8_t b = 0;
    std::uint16_t w = 0;
    std::uint32_t d = 0;
    std::string s;
    bool ok = true;
    // A property carries no length of its own; its identifier alone tells how its value is laid
    // out. An unknown identifier therefore cannot be stepped over, and the default case fails the
    // whole packet.
    switch (id) {
      case 0x01:
      case 0x17:
      case 0x19:
      case 0x24:
      case 0x25:
      case 0x28:
      case 0x29:
      case 0x2A:
        ok = r.u8(b);
        break;
      case kPropServerKeepAlive:
        ok = r.u16(w);
        // Stored before `ok` is tested; a failed read makes the function return false, so the
        // value goes unused.
        props.server_keep_alive = w;
        break;
      case kPropTopicAlias:
        ok = r.u16(w);
        props.topic_alias = w;
        break;
      case 0x21:
      case 0x22:
        ok = r.u16(w);
        break;
      case kPropMaximumPacketSize:
        ok = r.u32(d);
        props.maximum_packet_size = d;
        break;
      case 0x02:
      case 0x11:
      case 0x18:
        ok = r.u32(d);
        break;
      case 0x0B:
        ok = r.varint(d);
        break;
      case kPropCorrelationData:
        ok = r.text(s);
        props.correlation_data = std::move(s);
        break;
      case 0x03:
      case 0x08:
      case 0x12:
      case 0x15:
      case 0x16:
      case 0x1A:
      case 0x1C:
      case 0x1F:
        ok = r.text(s);
        break;
      case 0x26:
        // A pair of texts, name and value. Both go into the same string because neither is kept.
        ok = r.text(s) && r.text(s);
        break;
      default:
        return false;
    }
    if (!ok) return false;
  }
  // A last value that overran the block also ends the loop, but with fewer bytes left than
  // `end_left`. A block length of 2 holding identifier 0x21, which needs 3 bytes, is rejected
  // here.
  return r.left() == end_left;
}

Err<std::string> malformed(std::string_view what) {
  return Err(fmt::format("malformed {} packet from the broker", what));
}

}  // namespace

// Consumes nothing, so the caller can retry with the same bytes plus more.
Result<std::optional<FixedHeader>, std::string> parse_fixed_header(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::optional<FixedHeader>{};
  std::uint32_t value = 0;
  std::uint32_t mult = 1;
  for (std::size_t i = 1; i <= 4; ++i) {
    // The last byte seen announced another that has not arrived yet: incomplete, not malformed.
    if (i >= data.size()) return std::optional<FixedHeader>{};
    const std::uint8_t b = data[i];
    value += (b & 0x7Fu) * mult;
    // `i` is the index of the last length byte, so the header is `i + 1` bytes long. 0x30, 0xC1,
    // 0x02 gives a remaining length of 321 and a header size of 3.
    if ((b & 0x80) == 0) return std::optional<FixedHeader>{FixedHeader{data[0], value, i + 1}};
    mult *= 128;
  }
  return Err(std::string("malformed remaining length from the broker"));
}

// `body` must hold exactly the remaining length: a PUBLISH payload and the SUBACK reason codes
// take everything up to its end, so bytes of a following packet would be read as theirs.
Result<Incoming, std::string> decode(Version version, std::uint8_t first,
                                     std::span<const std::uint8_t> body) {
  const bool v5 = version == Version::V5;
  // A first byte of 0x32 splits into type 3, PUBLISH, and flags 2, which is QoS 1.
  const std::uint8_t type = first >> 4;
  const std::uint8_t flags = first & 0x0F;
  Reader r(body);
  switch (type) {
    case kConnAck: {
      if (flags != 0) return malformed("CONNACK");
      ConnAck ack;
      std::uint8_t ack_flags = 0;
      // Only the lowest flag bit, session present, has a meaning; the other seven must be 0. A
      // refusing code is no decoding error: it is returned in `code` for the caller to judge.
      if (!r.u8(ack_flags) || !r.u8(ack.code) || (ack_flags & 0xFE) != 0) return malformed("CONNACK");
      ack.session_present = (ack_flags & 1) != 0;
      if (v5 && r.left() > 0) {
        Properties props;
        if (!read_properties(r, props)) return malformed("CONNACK");
        ack.maximum_packet_size = props.maximum_packet_size;
        ack.server_keep_alive = props.server_keep_alive;
      }
      // In 3.1.1 the two bytes above are the whole body, so anything after them fails here.
      if (r.left() != 0) return malformed("CONNACK");
      return Incoming{std::move(ack)};
    }
    case kSubAck: {
      if (flags != 0) return malformed("SUBACK");
      SubAck ack;
      if (!r.u16(ack.packet_id)) return malformed("SUBACK");
      if (v5) {
        Properties props;
        // Nothing in these properties is used, but they must be read to reach the reason codes
        // behind them.
        if (!read_properties(r, props)) return malformed("SUBACK");
      }
      if (r.left() == 0) return malformed("SUBACK");
      std::string codes = r.rest();
      ack.reason_codes.assign(codes.begin(), codes.end());
      return Incoming{std::move(ack)};
    }
    case kUnsubAck: {
      if (flags != 0) return malformed("UNSUBACK");
      UnsubAck ack;
      if (!r.u16(ack.packet_id)) return malformed("UNSUBACK");
      return Incoming{ack};
    }
    case kPublish: {
      Publish p;
      const std::uint8_t qos = (flags >> 1) & 3;
      // Checked before the cast, since `QoS` has no value above 1. The two bits can also hold 3,
      // which ends here too.
      if (qos > 1) return Err(std::string("the broker sent a QoS 2 message, which was never asked for"));
      p.qos = static_cast<QoS>(qos);
      p.retain = (flags & 1) != 0;
      p.dup = (flags & 8) != 0;
      if (!r.text(p.topic)) return malformed("PUBLISH");
      // The packet id is present only at QoS 1, so at QoS 0 the bytes after the topic already
      // belong to the properties or the payload. 0 is not a valid id.
      if (p.qos == QoS::AtLeastOnce && (!r.u16(p.packet_id) || p.packet_id == 0)) return malformed("PUBLISH");
      if (v5) {
        Properties props;
        if (!read_properties(r, props)) return malformed("PUBLISH");
        // `encode_connect` announces no Topic Alias Maximum, and without one a broker may not send
        // aliases.
        if (props.topic_alias)
          return Err(std::string("the broker used a topic alias, which was never allowed"));
        p.correlation_data = std::move(props.correlation_data);
      }
      // Comes after the properties because an aliased message may have an empty topic; that case
      // gets the more precise alias error above.
      if (p.topic.empty()) return malformed("PUBLISH");
      p.payload = r.rest();
      return Incoming{std::move(p)};
    }
    case kPubAck: {
      if (flags != 0) return malformed("PUBACK");
      PubAck ack;
      if (!r.u16(ack.packet_id)) return malformed("PUBACK");
      // An MQTT 5 PUBACK may end after the packet id, which leaves `reason_code` at 0 for success,
      // or after the reason code, without properties.
      if (v5 && r.left() > 0) {
        if (!r.u8(ack.reason_code)) return malformed("PUBACK");
        Properties props;
        if (r.left() > 0 && !read_properties(r, props)) return malformed("PUBACK");
      }
      if (r.left() != 0) return malformed("PUBACK");
      return Incoming{ack};
    }
    case kPingResp:
      if (flags != 0 || !body.empty()) return malformed("PINGRESP");
      return Incoming{PingResp{}};
    case kDisconnect: {
      // In 3.1.1 only a client sends DISCONNECT, so one from the broker is an error there. In MQTT
      // 5 an empty body stands for reason code 0.
      if (!v5 || flags != 0) return Err(std::string("unexpected DISCONNECT packet from the broker"));
      Disconnect d;
      if (r.left() > 0 && !r.u8(d.reason_code)) return malformed("DISCONNECT");
      return Incoming{d};
    }
    default:
      return Err(fmt::format("unexpected packet type {} from the broker", type));
  }
}

// The order of the fields is fixed: protocol name, level, flags, keep-alive, properties, then
// client id, user name and password. The broker finds the last two only through the flags, so
// flags and fields must test the same optionals.
std::vector<std::uint8_t> encode_connect(Version version, const ConnectFields& f) {
  const bool v5 = version == Version::V5;
  Bytes body;
  put_text(body, "MQTT");
  // The enumerators of `Version` are the protocol levels themselves, 4 and 5, so their values must
  // not change.
  body.push_back(static_cast<std::uint8_t>(version));
  std::uint8_t flags = 0;
  // Clean start with a user name and a password gives 0x02 | 0x80 | 0x40 = 0xC2.
  if (f.clean_start) flags |= 0x02;
  if (f.username) flags |= 0x80;
  if (f.password) flags |= 0x40;
  body.push_back(flags);
  put_u16(body, f.keep_alive_s);
  if (v5) {
    Bytes props;
    if (f.maximum_packet_size) {
      props.push_back(kPropMaximumPacketSize);
      put_u32(props, *f.maximum_packet_size);
    }
    // Written even without properties: MQTT 5 then expects a single 0 byte.
    put_varint(body, static_cast<std::uint32_t>(props.size()));
    body.insert(body.end(), props.begin(), props.end());
  }
  put_text(body, f.client_id);
  if (f.username) put_text(body, *f.username);
  if (f.password) put_text(body, *f.password);
  Bytes packet;
  frame(packet, kConnect << 4, body);
  return packet;
}

Encoded encode_subscribe(Version version, std::span<const SubscribeFilter> filters) {
  Bytes body;
  put_u16(body, 0);  // packet id, filled in when sent
  // An empty property block.
  if (version == Version::V5) put_varint(body, 0);
  for (const auto& f : filters) {
    put_text(body, f.filter);
    std::uint8_t options = static_cast<std::uint8_t>(f.qos);
    if (version == Version::V5) {
      if (f.no_local) options |= 0x04;
      if (f.retain_as_published) options |= 0x08;
      // Bits 4 and 5; the mask keeps larger values out of the reserved bits above. QoS 1 with
      // `no_local` and retain handling 2 gives 0x01 | 0x04 | 0x20 = 0x25.
      options |= static_cast<std::uint8_t>((f.retain_handling & 3) << 4);
    }
    body.push_back(options);
  }
  Encoded out;
  // MQTT requires the flag bits 0x02 on every SUBSCRIBE. The packet id opens the body, so the
  // body's offset is also the id's.
  out.packet_id_at = frame(out.bytes, (kSubscribe << 4) | 0x02, body);
  return out;
}

Encoded encode_publish(Version version, std::string_view topic, std::string_view payload, QoS qos,
                       const std::optional<std::string>& correlation_data) {
  Bytes body;
  // The 8 covers the topic length (2), the packet id (2) and the longest property length (4); the
  // 3 covers the identifier and length of the correlation data.
  body.reserve(topic.size() + payload.size() + 8 + (correlation_data ? correlation_data->size() + 3 : 0));
  put_text(body, topic);
  std::size_t id_in_body = 0;
  if (qos == QoS::AtLeastOnce) {
    // Relative to the body, as the header size is not known yet. Topic "a/b" takes 5 bytes, so the
    // id is at 5 here, and at 7 in a packet with a two-byte header.
    id_in_body = body.size();
    put_u16(body, 0);
  }
  if (version == Version::V5) {
    Bytes props;
    if (correlation_data) {
      props.push_back(kPropCorrelationData);
      put_text(props, *correlation_data);
    }
    put_varint(body, static_cast<std::uint32_t>(props.size()));
    body.insert(body.end(), props.begin(), props.end());
  }
  body.insert(body.end(), payload.begin(), payload.end());
  Encoded out;
  const std::size_t at =
      frame(out.bytes, static_cast<std::uint8_t>((kPublish << 4) | (static_cast<int>(qos) << 1)), body);
  // At QoS 0 it stays 0, which marks a packet without an id.
  if (qos == QoS::AtLeastOnce) out.packet_id_at = at + id_in_body;
  return out;
}

// The same four bytes in both versions: id 10 gives 0x40, 0x02, 0x00, 0x0A.
std::vector<std::uint8_t> encode_puback(Version, std::uint16_t packet_id) {
  // Success needs no reason code in MQTT 5 either.
  Bytes packet{static_cast<std::uint8_t>(kPubAck << 4), 2};
  put_u16(packet, packet_id);
  return packet;
}

std::vector<std::uint8_t> encode_pingreq() {
  return Bytes{static_cast<std::uint8_t>(kPingReq << 4), 0};
}

std::vector<std::uint8_t> encode_disconnect(Version) {
  // Normal disconnection; MQTT 5 may leave out reason code 0.
  return Bytes{static_cast<std::uint8_t>(kDisconnect << 4), 0};
}

// `at` must be a `packet_id_at` other than 0; at 0 this would overwrite the fixed header.
void set_packet_id(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t id) {
  bytes[at] = static_cast<std::uint8_t>(id >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(id & 0xFF);
}

// The two versions number their refusals differently: "not authorized" is 5 in 3.1.1 and 0x87 in
// MQTT 5. Codes without a text of their own still show their number.
std::string connack_refusal_text(Version version, std::uint8_t code) {
  std::string_view why;
  if (version == Version::V311) {
    switch (code) {
      case 1:
        why = "unacceptable protocol version";
        break;
      case 2:
        why = "client identifier rejected";
        break;
      case 3:
        why = "server unavailable";
        break;
      case 4:
        why = "bad user name or password";
        break;
      case 5:
        why = "not authorized";
        break;
      default:
        why = "unknown return code";
        break;
    }
  } else {
    switch (code) {
      case 0x80:
        why = "unspecified error";
        break;
      case 0x81:
        why = "malformed packet";
        break;
      case 0x82:
        why = "protocol error";
        break;
      case 0x84:
        why = "unsupported protocol version";
        break;
      case 0x85:
        why = "client identifier not valid";
        break;
      case 0x86:
        why = "bad user name or password";
        break;
      case 0x87:
        why = "not authorized";
        break;
      case 0x88:
        why = "server unavailable";
        break;
      case 0x89:
        why = "server busy";
        break;
      case 0x8A:
        why = "banned";
        break;
      case 0x95:
        why = "packet too large";
        break;
      case 0x97:
        why = "quota exceeded";
        break;
      default:
        why = "refused";
        break;
    }
  }
  return fmt::format("MQTT connection refused: {} (code 0x{:02x})", why, code);
}

}  // namespace corvane::mqtt
