/*
 * Splits a query string into decoded key and value pairs, looks keys up in them and converts their
 * text to typed values. parse_query_pairs feeds a QueryFields, whose templates in the header call
 * find and then the parser in detail that suits the wanted type. Failures travel as plain messages
 * until query_rejection wraps one in the 400 answer.
 */
#include "web/http/query.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace corvane::web::http {

namespace {

int hex_value(char c) {
  // Gives -1 for anything but a hex digit, which the caller tests before doing arithmetic with it.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a blank, "%XY" the byte XY; a "%" without two hex digits stays.
std::string decode_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own increment passes the '%', so i
      // moves on by the two digits alone.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", yield no pair.
    if (part.empty()) continue;
    // The first '=' divides, so "a=b=c" has the value "b=c"; a piece without one is a key with an
    // empty value.
    const auto eq = part.find('=');
    const std::string_view key = part.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of the text. UTF-8
    // is checked after decoding, when a character spread over several escapes is whole again.
    out.emplace_back(utf8_lossy(decode_component(key), Utf8Replacement::EachByte),
                     utf8_lossy(decode_component(value), Utf8Replacement::EachByte));
  }
  return out;
}

Result<const std::string*, std::string> QueryFields::find(std::string_view key) const {
  const std::string* found = nullptr;
  // The scan goes on after a match, since a repeat may come later. The pointer returned refers
  // into pairs_ and lasts no longer than this object.
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    if (found) return Err("duplicate field `" + std::string(key) + "`");
    found = &v;
  }
  return found;
}

InputRejection query_rejection(std::string_view message) {
  return InputRejection{400, fmt::format("{}: {}", kQueryPrefix, message)};
}

namespace detail {

Result<bool, std::string> parse_query_bool(std::string_view key, std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return Err(fmt::format("{}: provided string was not `true` or `false`", key));
}

Result<std::uint64_t, std::string> parse_query_unsigned(std::string_view key, std::string_view text,
                                                        std::uint64_t max) {
  std::string_view digits = text;
  // std::from_chars accepts no leading plus, so one is removed here. A minus is not accepted for
  // an unsigned type and ends as an invalid digit.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Err(fmt::format("{}: cannot parse integer from empty string", key));
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Err(fmt::format("{}: number too large to fit in target type", key));
  }
  // Parsing stops at the first character that is no digit, so "12x" is caught by end falling short
  // of the text.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Err(fmt::format("{}: invalid digit found in string", key));
  }
  // Narrower types are parsed in 64 bits and bounded here, for instance 300 against a max of 255;
  // the cast in QueryFields::parse relies on it.
  if (v > max) return Err(fmt::format("{}: number too large to fit in target type", key));
  return v;
}

Result<std::int64_t, std::string> parse_query_signed(std::string_view key, std::string_view text,
                                                     std::int64_t min, std::int64_t max) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Err(fmt::format("{}: cannot parse integer from empty string", key));
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // On overflow v is left unset, so the sign has to come from the text, which is known not to be
    // empty here.
    return Err(fmt::format("{}: number too {} to fit in target type", key,
                           digits.front() == '-' ? "small" : "large"));
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Err(fmt::format("{}: invalid digit found in string", key));
  }
  if (v > max) return Err(fmt::format("{}: number too large to fit in target type", key));
  // For an 8-bit type "-200" parses well and is refused here as too small.
  if (v < min) return Err(fmt::format("{}: number too small to fit in target type", key));
  return v;
}

Result<double, std::string> parse_query_float(std::string_view key, std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      end != digits.data() + digits.size()) {
    // Empty text and trailing characters, as in "1.5x", are refused alike. std::from_chars also
    // reads "inf" and "nan", so the value need not be finite.
    return Err(fmt::format("{}: invalid float literal", key));
  }
  return v;
}

}  // namespace detail

}  // namespace corvane::web::http
