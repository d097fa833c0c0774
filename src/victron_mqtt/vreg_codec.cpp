/*
 * Builds the topics and turns register values into CBOR bytes and back. Writing goes through
 * CborWriter, which appends to the caller's string. Integer and array reading goes through
 * read_head(), which checks the major type and the bounds and moves the position only on success,
 * so after a refusal another reader can be tried at the same place. Bytes behind an item are left
 * to the caller, except in cbor_unsigned_value().
 */
#include "victron_mqtt/vreg_codec.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace corvane::victron_mqtt {

std::string vreg_request_topic(std::string_view device_id, std::string_view verb) {
  return fmt::format("I/local/out/evcharger/{}/{}", device_id, verb);
}

std::string vreg_reply_topic(std::string_view device_id, std::string_view verb) {
  return fmt::format("I/local/in/evcharger/{}/{}", device_id, verb);
}

// ------------------------------------------------------------------ writing

void CborWriter::head(std::uint8_t major, std::uint64_t value) {
  // The top three bits hold the major type, the low five either the value itself or a code for how
  // many bytes follow. With major type 0, 23 becomes hex 17, 24 becomes 18 18 and 300 becomes 19
  // 01 2C.
  const auto initial = static_cast<std::uint8_t>(major << 5);
  int bytes = 0;
  if (value < 24) {
    out_.push_back(static_cast<char>(initial | value));
    return;
  } else if (value <= 0xFF) {
    out_.push_back(static_cast<char>(initial | 24));
    bytes = 1;
  } else if (value <= 0xFFFF) {
    out_.push_back(static_cast<char>(initial | 25));
    bytes = 2;
  } else if (value <= 0xFFFF'FFFF) {
    out_.push_back(static_cast<char>(initial | 26));
    bytes = 4;
  } else {
    out_.push_back(static_cast<char>(initial | 27));
    bytes = 8;
  }
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void CborWriter::real(double x) {
  out_.push_back(static_cast<char>(0xFB));
  const auto bits = std::bit_cast<std::uint64_t>(x);
  for (int i = 7; i >= 0; --i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

void CborWriter::text(std::string_view s) {
  head(3, s.size());
  out_.append(s);
}

void encode_cbor_value(const VregValue& value, std::string& out) {
  CborWriter w(out);
  // The case numbers are positions in VregValue's variant, so reordering its alternatives means
  // renumbering here.
  switch (value.v.index()) {
    case 0:
      w.null();
      break;
    case 1:
      w.uint(std::get<1>(value.v));
      break;
    case 2:
      w.real(std::get<2>(value.v));
      break;
    case 3:
      w.text(std::get<3>(value.v));
      break;
    default: {
      const auto& items = std::get<4>(value.v);
      w.array(items.size());
      // The head already carries the count, so items follow one another with no end mark, and
      // nested arrays recurse into the same string.
      for (const auto& item : items) encode_cbor_value(item, out);
      break;
    }
  }
}

std::string encode_cbor_value(const VregValue& value) {
  std::string out;
  encode_cbor_value(value, out);
  return out;
}

// ------------------------------------------------------------------ reading

namespace {

// The argument of a head of major type `major` at `pos`.
std::optional<std::uint64_t> read_head(std::string_view data, std::size_t& pos, std::uint8_t major) {
  if (pos >= data.size()) return std::nullopt;
  const auto initial = static_cast<std::uint8_t>(data[pos]);
  if ((initial >> 5) != major) return std::nullopt;
  const std::uint8_t info = initial & 0x1F;
  std::size_t bytes = 0;
  if (info < 24) {
    ++pos;
    return info;
  }
  switch (info) {
    case 24:
      bytes = 1;
      break;
    case 25:
      bytes = 2;
      break;
    case 26:
      bytes = 4;
      break;
    case 27:
      bytes = 8;
      break;
    default:
      // In CBOR 28 to 30 are reserved and 31 stands for an indefinite length, so there is no
      // argument to return.
      return std::nullopt;
  }
  // pos is below data.size() since the first check, so this subtraction cannot wrap around.
  if (data.size() - pos - 1 < bytes) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(data[pos + 1 + i]);
  pos += 1 + bytes;
  return v;
}

}  // namespace

std::optional<std::uint64_t> read_cbor_unsigned(std::string_view data, std::size_t& pos) {
  return read_head(data, pos, 0);
}

std::optional<std::uint64_t> read_cbor_negative(std::string_view data, std::size_t& pos) {
  return read_head(data, pos, 1);
}

std::optional<std::uint64_t> read_cbor_array_head(std::string_view data, std::size_t& pos) {
  return read_head(data, pos, 4);
}

std::optional<double> read_cbor_number(std::string_view data, std::size_t& pos) {
  if (pos >= data.size()) return std::nullopt;
  const auto initial = static_cast<std::uint8_t>(data[pos]);
  if (initial == 0xFA || initial == 0xFB) {
    const std::size_t bytes = initial == 0xFA ? 4 : 8;
    if (data.size() - pos - 1 < bytes) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(data[pos + 1 + i]);
    pos += 1 + bytes;
    // The bits are read as a float first and then widened by value: 3F C0 00 00 gives 1.5.
    if (bytes == 4) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
    return std::bit_cast<double>(v);
  }
  // Whatever is neither float form must be an unsigned integer; a half float (0xF9) or a negative
  // integer has another major type and gives none. Integers above 2^53 may lose precision as a
  // double.
  auto u = read_cbor_unsigned(data, pos);
  if (!u) return std::nullopt;
  return static_cast<double>(*u);
}

std::optional<std::uint64_t> cbor_unsigned_value(std::string_view data) {
  std::size_t pos = 0;
  auto v = read_cbor_unsigned(data, pos);
  // 18 05 gives 5, while 05 00 gives none because one byte is left over.
  if (!v || pos != data.size()) return std::nullopt;
  return v;
}

}  // namespace corvane::victron_mqtt
