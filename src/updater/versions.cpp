/*
 * Reads version tags under several rules built from the same helpers: one drops a "v", one splits
 * at dots and one reads a number. The functions keep no state and work on views of the caller's
 * text, so what bare_version() returns is valid only as long as that text.
 */
#include "updater/versions.hpp"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "core/ascii_text.hpp"
#include "core/unicode_space.hpp"
#include "core/version.hpp"

namespace corvane::updater {

namespace {

std::string_view drop_v(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// An unsigned integer the way a Rust-style parser reads it: an optional
// leading "+", then one or more ASCII digits, within the type's range.
template <class T>
std::optional<T> read_unsigned(std::string_view piece) {
  // A lone "+" is left empty and refused, and "++1" fails at the second sign.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // from_chars reports a value too large for T, so 4294967296 gives none for 32 bits.
  if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
  return v;
}

// The callback returns false to stop. Empty pieces are passed on too: "1..2" gives three pieces
// and an empty text one.
template <class F>
void for_each_piece(std::string_view s, char sep, F&& f) {
  for (;;) {
    auto at = s.find(sep);
    if (!f(s.substr(0, at))) return;
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

std::array<std::uint32_t, 3> numeric_triple(std::string_view text) {
  std::array<std::uint32_t, 3> out{0, 0, 0};
  std::size_t n = 0;
  for_each_piece(drop_v(text), '.', [&](std::string_view piece) {
    // An unreadable piece takes no slot, so "v1.x.4" gives 1, 4, 0 and "1.2.3-rc1" gives 1, 2, 0.
    if (auto v = read_unsigned<std::uint32_t>(piece)) out[n++] = *v;
    return n < 3;
  });
  return out;
}

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

}  // namespace

std::string_view current_version() {
  return corvane::version();
}

bool is_newer_version(std::string_view candidate, std::string_view installed) {
  const auto c = numeric_triple(candidate);
  const auto i = numeric_triple(installed);
  for (std::size_t k = 0; k < 3; ++k) {
    // The first difference decides: 1.10.0 is newer than 1.9.9 because 10 exceeds 9.
    if (c[k] != i[k]) return c[k] > i[k];
  }
  return false;
}

bool is_prerelease_tag(std::string_view tag) {
  std::string_view t = core::trim_unicode_space(tag);
  if (t.empty()) return false;
  // Runs before the case is folded, so an upper-case "V" stays.
  t = drop_v(t);
  const std::string s = ascii_lower(t);
  return s == "nightly" || s.starts_with("pr-") || s.starts_with("mr-") || contains(s, "-rc") ||
         contains(s, "-alpha") || contains(s, "-beta");
}

bool is_version_tag(std::string_view tag) {
  std::string_view t = drop_v(core::trim_unicode_space(tag));
  t = t.substr(0, t.find('-'));
  std::size_t pieces = 0;
  bool numeric = true;
  for_each_piece(t, '.', [&](std::string_view piece) {
    // Pieces after the third are counted but not checked: "1.2.3.x" passes, "1.2" does not.
    if (pieces < 3 && !read_unsigned<std::uint32_t>(piece)) numeric = false;
    ++pieces;
    return true;
  });
  return pieces >= 3 && numeric;
}

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  std::string_view t = drop_v(text);
  t = t.substr(0, t.find_first_of("-+"));
  std::vector<std::string_view> pieces;
  for_each_piece(t, '.', [&](std::string_view piece) {
    pieces.push_back(piece);
    // Stops at a fourth piece, which is enough for the count below to refuse the text.
    return pieces.size() <= 3;
  });
  if (pieces.size() != 3) return std::nullopt;
  std::array<std::uint64_t, 3> v{};
  for (std::size_t k = 0; k < 3; ++k) {
    if (pieces[k].empty() || pieces[k].front() == '+') return std::nullopt;
    auto n = read_unsigned<std::uint64_t>(pieces[k]);
    if (!n) return std::nullopt;
    v[k] = *n;
  }
  return ReleaseVersion{v[0], v[1], v[2]};
}

// Suffixes stay: "vv1.2-rc1" gives "1.2-rc1".
std::string_view bare_version(std::string_view text) {
  text = core::trim_unicode_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

}  // namespace corvane::updater
