#include "core/text.hpp"

#include <utility>

#include "core/ascii_text.hpp"

namespace corvane {

namespace {

// Length of the next UTF-8 sequence at s (n >= 1 bytes available) and whether
// it is valid; an invalid one is the maximal subpart that could have started a
// valid sequence (at least one byte).
std::pair<bool, size_t> next_sequence(const unsigned char* s, size_t n) {
  unsigned char b = s[0];
  if (b < 0x80) return {true, 1};
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return {false, 1};
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= n) return {false, i};
    unsigned char c = s[i];
    unsigned char l = i == 1 ? lo : 0x80;
    unsigned char h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) return {false, i};
  }
  return {true, need + 1};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    auto [ok, len] = next_sequence(s + i, bytes.size() - i);
    if (ok) {
      out.append(bytes.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    auto [ok, len] = next_sequence(s + i, bytes.size() - i);
    if (!ok) return false;
    i += len;
  }
  return true;
}

std::string path_display(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_escaped(out, text, debug_escape);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  append_escaped(out, text, json_escape);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace corvane
