/*
 * Turns bytes into Base64 text and back, with a table for the way out and the matching range tests
 * in symbol_value for the way in. Encoding takes three bytes at a time and treats a remainder of
 * one or two separately. Decoding first checks the whole text, then shifts six bits per symbol
 * into an accumulator and takes a byte out once eight are there.
 */
#include "core/base64.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace corvane {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left over fills two symbols, two bytes fill three; the unused low bits stay zero,
    // as base64_decode demands.
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string, std::string> base64_decode(std::string_view text) {
  // Symbols first, so that a stray character is named even in a text of the
  // wrong length.
  std::size_t pads = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++pads;
      continue;
    }
    // A symbol after "=" is refused too, so the counted pads all stand at the end.
    if (symbol_value(c) < 0 || pads > 0) return Err(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  if (text.size() % 4 != 0) return Err(std::string("Invalid input length."));
  if (pads > 2) return Err(std::string("Invalid padding"));

  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_len = text.size() - pads;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
      // Keeps only the bits not yet given out: two symbols hold 12 bits, 8 go out and 4 remain.
      acc &= (1u << bits) - 1;
    }
  }
  // The bits below the last whole byte must be zero, or the text is not the
  // one canonical encoding of these bytes.
  if (acc != 0) {
    // acc is non-zero only after a symbol, so this cannot wrap. "QR==" leaves 0001 from R (17) and
    // is refused at offset 1.
    const std::size_t last = data_len - 1;
    return Err(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace corvane
