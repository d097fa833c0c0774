// The kept settings file of settings recovery as its owner downloads it:
// whatever the file holds, the kept text holds nothing under a key that
// names a secret and no address with a user part.
// Read as UTF-16 again, it gives no secret's name back. And line by line,
// as a file that does not parse is blanked, a file that does parse keeps
// none of its secrets where they are written out once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/io/yaml_reader.hpp"
#include "config/startup/kept_file.hpp"
#include "core/secret_name.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

using namespace corvane;
using config::DocValue;

namespace {

// A value with any text, number or truth in it.
bool holds_something(const DocValue& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.as_string().empty();
  if (v.is_seq()) {
    for (const auto& item : v.as_seq()) {
      if (holds_something(item)) return true;
    }
    return false;
  }
  if (v.is_map()) {
    for (const auto& e : v.as_map()) {
      if (holds_something(e.value)) return true;
    }
    return false;
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where an address's user part begins before the last "@" of a text: after
// a "//" that is not right before it, or at a colon with something other
// than a blank, a quote or "//" after it. None without one.
std::optional<std::size_t> user_part_at(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto slashes = text.find("//");
  for (std::size_t i = 0; i < at; ++i) {
    if (slashes == i && slashes + 2 < at) return i + 2;
    if (text[i] == ':' && !is_space(text[i + 1]) && text[i + 1] != '"' && text[i + 1] != '\'' &&
        text.substr(i + 1, 2) != "//")
      return i + 1;
  }
  return std::nullopt;
}

// Calls `each` with every secret of `v`, found without the kept file's own
// reading of the settings: every value under a key that names a secret, at
// any depth, and the user part of every address, in a value or a key.
template <class Each>
void secrets_of(const DocValue& v, bool under_secret, Each&& each) {
  if (v.is_string()) {
    const std::string_view s = v.as_string();
    if (under_secret && !s.empty()) each(s);
    if (const auto part = user_part_at(s)) each(s.substr(*part, s.rfind('@') - *part));
  } else if (v.is_seq()) {
    for (const auto& item : v.as_seq()) secrets_of(item, under_secret, each);
  } else if (v.is_map()) {
    for (const auto& e : v.as_map()) {
      const std::string_view k = e.key;
      if (under_secret && !k.empty()) each(k);
      if (const auto part = user_part_at(k)) each(k.substr(*part, k.rfind('@') - *part));
      secrets_of(e.value, under_secret || names_a_secret(k), each);
    }
  } else if (under_secret && holds_something(v)) {
    each(std::string_view("a number or a truth"));
  }
}

bool secret_left(const DocValue& doc) {
  bool left = false;
  secrets_of(doc, false, [&](std::string_view) { left = true; });
  return left;
}

// The kept text's characters as UTF-16 bytes again, in the file's order.
std::string utf16_again(std::string_view utf8, bool little_endian) {
  std::string out;
  const auto unit = [&](std::uint32_t u) {
    const auto lo = static_cast<char>(u & 0xFF);
    const auto hi = static_cast<char>(u >> 8);
    out.push_back(little_endian ? lo : hi);
    out.push_back(little_endian ? hi : lo);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto kept = config::startup::kept_file_of(input);
  if (kept.state != config::startup::KeptFile::State::Text) return 0;
  const std::string& blanked = kept.text;
  auto read = config::parse_yaml_document(blanked);
  if (read && secret_left(*read)) fail("a secret is left in", blanked);

  if (input.starts_with("\xFF\xFE") || input.starts_with("\xFE\xFF")) {
    // Read as UTF-16 again, the file's bytes come back wherever the text
    // was kept: no stretch of them without a NUL names a secret.
    const std::string again = utf16_again(blanked.substr(blanked.find('\n') + 1), input[0] == '\xFF');
    for (std::size_t from = 0; from < again.size();) {
      std::size_t to = again.find('\0', from);
      if (to == std::string::npos) to = again.size();
      const std::string_view run = std::string_view(again).substr(from, to - from);
      if (is_valid_utf8(run) && names_a_secret(run))
        fail("read as UTF-16 again, a secret's name comes back in", run);
      from = to + 1;
    }
    return 0;
  }

  // Line by line, a file that parses keeps none of its secrets that are
  // written out once, so where the reader took them: the text holds no
  // escape, and the secret no blank, line end or quote (which a quoted or
  // folded value need not show as read).
  if (input.find('\\') != std::string_view::npos) return 0;
  const auto doc = config::parse_yaml_document(input);
  if (!doc) return 0;
  std::string lines = config::startup::blank_secret_lines(input);
  if (const auto note = lines.rfind("# Corvane left out "); note != std::string::npos) lines.resize(note);
  secrets_of(*doc, false, [&](std::string_view secret) {
    if (secret.size() < 6 || secret.find_first_of(" \t\r\n\"'") != std::string_view::npos) return;
    const auto first = input.find(secret);
    if (first == std::string_view::npos || input.find(secret, first + 1) != std::string_view::npos) return;
    if (lines.find(secret) != std::string::npos) fail("line by line, a secret is left in", lines);
  });
  return 0;
}
