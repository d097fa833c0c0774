/*
 * Turns request header text into credentials and computes sign-in waits, keeping no state between
 * calls. A Basic value passes through the strict decoder and a UTF-8 check before it is split, and
 * malformed input comes back as an empty optional. Time is passed in by the caller, as a clock or
 * as time points.
 */
#include "web/auth/credentials.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace corvane::web::auth {

std::string base64_encode(std::string_view bytes, bool pad) {
  return corvane::base64_encode(bytes, pad);
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  auto decoded = corvane::base64_decode(text);
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

std::optional<BasicCredentials> parse_basic_credentials(std::string_view header) {
  constexpr std::string_view kScheme = "Basic ";
  if (header.size() < kScheme.size() || header.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  auto decoded = base64_decode_strict(header.substr(kScheme.size()));
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Only the first colon splits: "a:b:c" gives user "a" and password "b:c". Either part may be
  // empty.
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// The result is a view into `header`, so it is valid only as long as the caller's text.
std::optional<std::string_view> find_cookie_value(std::string_view header, std::string_view name) {
  auto trim = [](std::string_view s) {
    auto ws = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
  };
  while (true) {
    auto semi = header.find(';');
    auto piece = trim(header.substr(0, semi));
    auto eq = piece.find('=');
    // The value may itself contain '=', and "name=" yields an empty value, not none.
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return piece.substr(eq + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    header.remove_prefix(semi + 1);
  }
}

std::uint64_t unix_now_secs(const ports::Clock& clock) {
  auto since = clock.now_utc().time_since_epoch();
  // A negative count would wrap to a huge unsigned time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<std::uint64_t> login_lockout_delay(std::uint32_t failures, ports::MonoTime last,
                                                 ports::MonoTime now) {
  return lockout_delay_from(5, failures, last, now);
}

std::optional<std::uint64_t> lockout_delay_from(std::uint32_t threshold, std::uint32_t failures,
                                                ports::MonoTime last, ports::MonoTime now) {
  if (failures < threshold) return std::nullopt;
  // The check above keeps the subtraction from wrapping. With threshold 5, 7 failures give 4
  // seconds, and 10 or more give 32.
  const std::uint64_t delay = std::uint64_t{1} << std::min<std::uint32_t>(failures - threshold, 5);
  std::uint64_t elapsed = 0;
  // If `now` is not after `last`, the full delay applies.
  if (now > last) {
    elapsed =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - last).count());
  }
  if (elapsed >= delay) return std::nullopt;
  // At least 1, since elapsed is below the delay here: 4 seconds less 1.9 passed gives 3.
  return delay - elapsed;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace corvane::web::auth
