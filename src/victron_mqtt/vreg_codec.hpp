// The wire format of the GX's VREG exchange over MQTT: topics, status words,
// outgoing messages, and the CBOR items that registers 0xE350-0xE3BF carry
// (written in the shortest integer form, floats always as 64-bit; read back
// in any integer form, float32 or float64).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::victron_mqtt {

// Status words (big-endian at the front of a reply or notification value).
inline constexpr std::uint16_t kStatusOk = 0x0000;
inline constexpr std::uint16_t kStatusUnsupported = 0x8001;
inline constexpr std::uint16_t kStatusNotNow = 0x8302;
inline constexpr std::uint16_t kStatusBadValue = 0x8304;

// The three verbs, both directions.
inline constexpr std::string_view kVregGet = "vregget";
inline constexpr std::string_view kVregNotify = "vregnotify";
inline constexpr std::string_view kVregSet = "vregset";

// "I/local/out/evcharger/<device_id>/<verb>": the GX's requests.
std::string vreg_request_topic(std::string_view device_id, std::string_view verb);
// "I/local/in/evcharger/<device_id>/<verb>": replies and notifications.
std::string vreg_reply_topic(std::string_view device_id, std::string_view verb);

// One outgoing message: replies carry the request's correlation data,
// notifications none.
struct VregMessage {
  std::string topic;
  std::string payload;
  std::optional<std::string> correlation_data;

  friend bool operator==(const VregMessage&, const VregMessage&) = default;
};

// The value tree of a CBOR register value.
struct VregValue {
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  std::variant<Null, std::uint64_t, double, std::string, std::vector<VregValue>> v;

  static VregValue null() { return {Null{}}; }
  static VregValue uint(std::uint64_t x) { return {x}; }
  static VregValue real(double x) { return {x}; }
  static VregValue text(std::string s) { return {std::move(s)}; }
  static VregValue array(std::vector<VregValue> items) { return {std::move(items)}; }

  friend bool operator==(const VregValue&, const VregValue&) = default;
};

// Appends CBOR items to a byte string without building a tree.
class CborWriter {
 public:
  explicit CborWriter(std::string& out) : out_(out) {}
  void null() { out_.push_back(static_cast<char>(0xF6)); }
  void uint(std::uint64_t x) { head(0, x); }
  // 0xFB and the 8-byte IEEE 754 double, big-endian.
  void real(double x);
  void text(std::string_view s);
  void array(std::size_t count) { head(4, count); }

 private:
  void head(std::uint8_t major, std::uint64_t value);
  std::string& out_;
};

// Writes one value as CBOR, appended to `out`.
void encode_cbor_value(const VregValue& value, std::string& out);
std::string encode_cbor_value(const VregValue& value);

// Readers of written values. Each reads one item at `data`[pos] and moves
// `pos` past it; none on anything else.
// Major type 0 in any of its length forms.
std::optional<std::uint64_t> read_cbor_unsigned(std::string_view data, std::size_t& pos);
// Major type 1 (a negative integer -1-n) in any length form: gives n.
std::optional<std::uint64_t> read_cbor_negative(std::string_view data, std::size_t& pos);
// An unsigned integer, float32 (0xFA) or float64 (0xFB).
std::optional<double> read_cbor_number(std::string_view data, std::size_t& pos);
// An array head in any length form: gives the element count.
std::optional<std::uint64_t> read_cbor_array_head(std::string_view data, std::size_t& pos);

// A value that is exactly one unsigned integer filling `data`.
std::optional<std::uint64_t> cbor_unsigned_value(std::string_view data);

// Two bytes, big-endian.
inline void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
inline std::uint16_t get_u16(std::string_view data, std::size_t pos = 0) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(data[pos]) << 8) |
                                    static_cast<unsigned char>(data[pos + 1]));
}

}  // namespace corvane::victron_mqtt
