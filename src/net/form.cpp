/*
 * Encodes text byte by byte for forms, joins encoded keys and values into pairs, and appends those
 * to a URL as its query.
 */
#include "net/form.hpp"

namespace corvane::net {

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Read as unsigned so that bytes from 0x80 up index kHex correctly: 0xC3 splits into 12 and 3
  // and becomes "%C3".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Even an empty first pair leaves "=" behind, so later pairs still get their separator.
    if (!out.empty()) out += '&';
    out += form_encode(k);
    out += '=';
    out += form_encode(v);
  }
  return out;
}

std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out(url);
  if (pairs.empty()) return out;
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += form_encode(pairs);
  return out;
}

}  // namespace corvane::net
