#include "web/logs/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/ascii_text.hpp"
#include "core/secret_name.hpp"
#include "core/unicode_space.hpp"
#include "logging/level.hpp"

namespace corvane::web::logs {

namespace {

// The longest texts that can still be an address: "255.255.255.255" and
// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
constexpr std::size_t kIpv4MaxLength = 15;
constexpr std::size_t kIpv6MaxLength = 45;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// One part of a dotted address as pass 1 reads it: "0" or 1..255 without a
// leading zero.
bool is_octet(std::string_view part) {
  if (part.empty() || part.size() > 3) return false;
  if (part.size() > 1 && part[0] == '0') return false;
  unsigned v = 0;
  for (char c : part) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 255;
}

bool is_dotted_quad(std::string_view run) {
  int parts = 0;
  for (;;) {
    const auto dot = run.find('.');
    if (!is_octet(run.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    if (parts == 4) return false;
    run.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// A small reader of the RFC 4291 text form: groups of one to four hex digits,
// one "::" for a run of zero groups, a dotted IPv4 part in place of the last
// two groups (only where two groups are left, never before "::").
class Ipv6Reader {
 public:
  explicit Ipv6Reader(std::string_view s) : s_(s) {}

  bool address() {
    const auto [head, head_v4] = groups(8);
    if (head == 8) return pos_ == s_.size();
    if (head_v4) return false;
    if (!take(':') || !take(':')) return false;
    groups(7 - head);
    return pos_ == s_.size();
  }

 private:
  bool take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Up to `max_digits` digits of `base`; a leading zero before further
  // digits refused unless `zero_prefix`; the value must fit `limit`.
  bool number(unsigned base, std::size_t max_digits, bool zero_prefix, unsigned limit) {
    const std::size_t start = pos_;
    unsigned v = 0;
    while (pos_ < s_.size() && pos_ - start < max_digits) {
      const char c = s_[pos_];
      unsigned d;
      if (is_digit(c)) {
        d = static_cast<unsigned>(c - '0');
      } else if (base == 16 && is_hex(c)) {
        d = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
      } else {
        break;
      }
      v = v * base + d;
      if (v > limit) return false;
      ++pos_;
    }
    const std::size_t n = pos_ - start;
    if (n == 0) return false;
    return zero_prefix || !(s_[start] == '0' && n > 1);
  }

  bool ipv4() {
    for (int i = 0; i < 4; ++i) {
      if (i > 0 && !take('.')) return false;
      if (!number(10, 3, false, 255)) return false;
    }
    return true;
  }

  // Reads a separator (after the first group) and then `inner`; on failure
  // nothing is consumed.
  template <class F>
  bool separated(std::size_t index, F inner) {
    const auto saved = pos_;
    if ((index == 0 || take(':')) && inner()) return true;
    pos_ = saved;
    return false;
  }

  // Reads up to `limit` groups; gives how many (an IPv4 part counting two)
  // and whether the last was an IPv4 part.
  std::pair<std::size_t, bool> groups(std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      if (i + 1 < limit && separated(i, [&] { return ipv4(); })) return {i + 2, true};
      if (!separated(i, [&] { return number(16, 4, true, 0xFFFF); })) return {i, false};
    }
    return {limit, false};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool is_email_token_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%' || c == '+' ||
         c == '-' || c == '.' || c == '_' || c == '@';
}

enum class ValueRule : std::uint8_t { Secret, Identifier };

struct TextKey {
  std::string_view key;
  ValueRule rule;
};

// The keys of free text: every secret word (one list for the whole
// program), then the identifiers that are shortened.
constexpr std::array<std::string_view, 2> kIdentifierKeys = {"station_serial", "serial"};

constexpr auto kTextKeys = [] {
  std::array<TextKey, kSecretWords.size() + kIdentifierKeys.size()> keys{};
  std::size_t n = 0;
  for (const auto word : kSecretWords) keys[n++] = {word, ValueRule::Secret};
  for (const auto key : kIdentifierKeys) keys[n++] = {key, ValueRule::Identifier};
  return keys;
}();

// The letters the keys begin with, in either case.
constexpr auto kKeyStarts = [] {
  std::array<bool, 256> starts{};
  for (const auto& k : kTextKeys) {
    const auto c = static_cast<unsigned char>(k.key.front());
    starts[c] = true;
    if (c >= 'a' && c <= 'z') starts[c - 'a' + 'A'] = true;
  }
  return starts;
}();

bool may_start_key(char c) {
  return kKeyStarts[static_cast<unsigned char>(c)];
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool ends_value(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ']' || c == '}';
}

std::size_t value_end(std::string_view text, std::size_t from) {
  while (from < text.size() && !ends_value(text[from])) ++from;
  return from;
}

struct ValueSpan {
  std::size_t begin;
  std::size_t end;
  char open_quote = 0;  // the quote of a value that no quote ends in the text
};

// Where the value of `key` written at `pos` lies, when the key matches
// there.
std::optional<ValueSpan> key_value(std::string_view text, std::size_t pos, std::string_view key) {
  // A key is spelled as a secret's name is: "api-key" and "API_KEY" too.
  const std::size_t spelled = spelled_at(text, pos, key);
  if (spelled == 0) return std::nullopt;
  if (pos > 0 && is_word(text[pos - 1])) return std::nullopt;
  std::size_t j = pos + spelled;
  if (j >= text.size()) return std::nullopt;
  const char after = text[j];
  const bool quote = after == '"' || after == '\'';
  if (!(quote || after == '\t' || after == '\n' || after == '\r' || after == ' ' || after == ':' ||
        after == '=')) {
    return std::nullopt;
  }
  if (quote) ++j;
  while (j < text.size() && is_blank(text[j])) ++j;
  if (j >= text.size() || (text[j] != ':' && text[j] != '=')) return std::nullopt;
  ++j;
  while (j < text.size() && is_blank(text[j])) ++j;
  if (j >= text.size()) return std::nullopt;
  ValueSpan v{};
  const char first = text[j];
  if ((first == '"' || first == '\'') && j + 1 < text.size()) {
    v.begin = j + 1;
    const auto close = text.find(first, v.begin);
    v.end = close == std::string_view::npos ? text.size() : close;
    if (close == std::string_view::npos) v.open_quote = first;
  } else {
    v.begin = j;
    v.end = value_end(text, j);
    // An authorization scheme and its credential ("Bearer abc") are one
    // secret.
    if (key == "authorization" && v.end + 1 < text.size() && is_blank(text[v.end])) {
      const auto credential_end = value_end(text, v.end + 1);
      if (credential_end > v.end + 1) v.end = credential_end;
    }
  }
  if (v.end == v.begin) return std::nullopt;
  return v;
}

}  // namespace

bool is_ipv6_address(std::string_view text) {
  return Ipv6Reader(text).address();
}

std::string redact_ipv4(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    // Every start inside this run sees the same end, so only the starts
    // close enough to it to hold an address need checking; the first one
    // that does wins, and the characters before it are copied.
    std::size_t end = i;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) ++end;
    // An address holds three dots: only starts before the third dot from the
    // end can hold one.
    std::size_t limit = end;
    int dots = 0;
    while (dots < 3 && limit > i) dots += text[--limit] == '.' ? 1 : 0;
    if (dots < 3) limit = i;
    std::size_t found = std::string_view::npos;
    for (std::size_t q = std::max(i, end > kIpv4MaxLength ? end - kIpv4MaxLength : 0); q < limit; ++q) {
      if (is_digit(text[q]) && is_dotted_quad(text.substr(q, end - q))) {
        found = q;
        break;
      }
    }
    if (found == std::string_view::npos) {
      out.append(text.substr(i, end - i));
    } else {
      out.append(text.substr(i, found - i));
      out += "<ipv4:last_octet=";
      out.append(text.substr(text.rfind('.', end - 1) + 1, end - text.rfind('.', end - 1) - 1));
      out += '>';
    }
    i = end;
  }
  return out;
}

namespace {

bool in_ipv6_run(char c) {
  return is_hex(c) || c == ':' || c == '.' || c == '%';
}

// A zone after "%" ("eth0", "wlan-1"): word characters, "-" and ".".
bool in_zone(char c) {
  return is_word(c) || c == '-' || c == '.';
}

bool holds_hex_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), is_hex);
}

}  // namespace

// A candidate stands apart from the words around it, as an address in a
// message does: the character before it and the one after it (or after its
// zone) are no word characters, so that "corvane::web" or "node::value" stay
// names. It holds at least one hex digit ("::" alone is punctuation), and
// a full stop that ends a sentence is not part of it. Every run is looked at
// once from its start, so the pass is linear.
std::string redact_ipv6(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!in_ipv6_run(text[i]) || text[i] == '%') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && in_ipv6_run(text[end])) ++end;
    const bool apart_before = i == 0 || (!is_word(text[i - 1]) && text[i - 1] != '%');
    const auto percent = text.substr(i, end - i).find('%');
    std::size_t address_end = percent == std::string_view::npos ? end : i + percent;
    std::size_t stop = end;
    if (address_end < end) {
      while (stop < text.size() && in_zone(text[stop])) ++stop;
    } else {
      while (address_end > i && text[address_end - 1] == '.') --address_end;
      stop = address_end;
    }
    const bool apart_after = stop == text.size() || !is_word(text[stop]);
    const auto address = text.substr(i, address_end - i);
    if (apart_before && apart_after && address.size() <= kIpv6MaxLength &&
        address.find(':') != std::string_view::npos && holds_hex_digit(address) && is_ipv6_address(address)) {
      out += "<ipv6>";
      i = stop;
    } else {
      out.append(text.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

namespace {

bool is_email_token(std::string_view token) {
  const auto at = token.find('@');
  return at != std::string_view::npos && at != 0 && token.find('.', at + 1) != std::string_view::npos &&
         token.back() != '.';
}

void append_token(std::string& out, std::string_view token) {
  if (is_email_token(token)) {
    out += "<redacted:email>";
  } else {
    out.append(token);
  }
}

}  // namespace

std::string redact_email_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Tokens are taken as spans of the text rather than collected.
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_email_token_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_email_token_char(text[end])) ++end;
    append_token(out, text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string KeyValueRedactor::block(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  if (open_quote_ != 0) {
    // The rest of a quoted value that began before: its replacement is out.
    const auto close = text.find(open_quote_);
    if (close == std::string_view::npos) return out;
    open_quote_ = 0;
    copied = pos = close;
  }
  out.reserve(text.size() - copied);
  while (pos < text.size()) {
    bool matched = false;
    if (may_start_key(text[pos])) {
      for (const auto& [key, rule] : kTextKeys) {
        auto v = key_value(text, pos, key);
        if (!v) continue;
        out.append(text.substr(copied, v->begin - copied));
        const auto value = text.substr(v->begin, v->end - v->begin);
        out += rule == ValueRule::Secret ? std::string("<redacted>") : redact_identifier(value);
        copied = pos = v->end;
        open_quote_ = v->open_quote;
        matched = true;
        break;
      }
    }
    if (!matched) ++pos;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_key_values(std::string_view text) {
  return KeyValueRedactor().block(text);
}

std::string LogTextRedactor::block(std::string_view text) {
  if (text.empty()) return {};
  return key_values_.block(redact_email_tokens(redact_ipv6(redact_ipv4(text))));
}

std::string redact_support_text(std::string_view text) {
  if (text.empty()) return {};
  return redact_key_values(redact_email_tokens(redact_ipv6(redact_ipv4(text))));
}

std::string redact_identifier(std::string_view text) {
  const auto trimmed = core::trim_unicode_space(text);
  auto is_lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  std::size_t count = 0;
  for (char c : trimmed) count += is_lead(c) ? 1 : 0;
  if (count < 5) return "<redacted>";
  std::size_t start = trimmed.size();
  for (int seen = 0; seen < 4 && start > 0;) {
    --start;
    if (is_lead(trimmed[start])) ++seen;
  }
  std::string out = "<redacted:last4=";
  out.append(trimmed.substr(start));
  out += '>';
  return out;
}

void redact_support_value(nlohmann::json& value, std::optional<std::string_view> key) {
  if (value.is_array()) {
    for (auto& element : value) redact_support_value(element, std::nullopt);
    return;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) redact_support_value(it.value(), it.key());
    return;
  }
  if (!value.is_string()) return;
  auto& text = value.get_ref<std::string&>();
  if (!key || key->empty()) {
    text = redact_support_text(text);
    return;
  }
  std::string k(*key);
  for (auto& c : k) c = ascii_lower(c);
  if (names_a_secret(k)) {
    text = "<redacted>";
  } else if (k == "email") {
    text = "<redacted:email>";
  } else if (k == "charger_identifier") {
    text = "<redacted>";
  } else if (k.ends_with("_email")) {
    text = "<redacted:email>";
  } else if (k.find("serial") != std::string::npos) {
    text = redact_identifier(text);
  } else {
    text = redact_support_text(text);
  }
}

}  // namespace corvane::web::logs
