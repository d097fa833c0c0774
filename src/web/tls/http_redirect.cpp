/*
 * Turns the head of a plain HTTP request into the bytes of a 308 or a 400. The caller finds where
 * the head stops with find_head_end() and passes what lies before it to plain_http_answer(), which
 * splits it into lines and checks each one with the small predicates here. The host and the target
 * are the two pieces of client input that end up in the Location field, so they have the strictest
 * checks. No state is kept between calls.
 */
#include "web/tls/http_redirect.hpp"

#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/address_v6.hpp>

#include "core/ascii_text.hpp"
#include "core/text.hpp"

namespace corvane::web::tls {

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Bytes from 0x80 up pass. A bare CR or LF, which the split on CR LF leaves inside a line, is
// refused here as a control character.
bool valid_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool valid_target(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  for (unsigned char c : t) {
    if (c < 0x21 || c > 0x7e || c == '\\' || c == '#') return false;
  }
  return true;
}

// True for an empty string, so authority_host() accepts "example.com:" with nothing after the
// colon.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host part of a Host value (an IPv6 literal keeps its brackets), or
// none when the value is not a host with an optional port.
std::optional<std::string_view> authority_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  for (unsigned char c : host) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  std::string_view name;
  std::string_view rest;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" the closing bracket is at 4: the literal is "::1", the name "[::1]" and the
    // rest ":80".
    const auto literal = host.substr(1, close - 1);
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(std::string(literal), ec);
    if (ec) return std::nullopt;
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return std::nullopt;
    auto colon = host.find(':');
    // A second colon means an IPv6 address without brackets, where host and port cannot be told
    // apart.
    if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
  }
  // The port's digits are checked but not its range, as its value is dropped: the redirect names
  // the local port instead.
  if (!rest.empty() && !all_digits(rest.substr(1))) return std::nullopt;
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view filled) {
  auto pos = filled.find("\r\n\r\n");
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

std::string plain_http_answer(std::string_view head, std::uint16_t local_port) {
  const std::string bad(kBadRequestAnswer);
  if (!is_valid_utf8(head)) return bad;

  std::vector<std::string_view> lines;
  for (std::string_view rest = head;;) {
    auto eol = rest.find("\r\n");
    lines.push_back(rest.substr(0, eol));
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }

  std::vector<std::string_view> parts;
  // Splitting at every single space makes a doubled one yield an empty fourth part, so the count
  // below refuses it.
  for (std::string_view rest = lines.front();;) {
    auto sp = rest.find(' ');
    parts.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  if (parts.size() != 3) return bad;
  if (parts[0] != "GET" && parts[0] != "HEAD") return bad;
  if (parts[2] != "HTTP/1.0" && parts[2] != "HTTP/1.1") return bad;
  const auto target = parts[1];
  if (!valid_target(target)) return bad;

  std::optional<std::string_view> host;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bad;
    // The name is not trimmed, so "Host : a" and a folded line that begins with a blank both fail
    // valid_name().
    const auto name = line.substr(0, colon);
    const auto value = trim_http_blanks(line.substr(colon + 1));
    if (!valid_name(name) || !valid_value(value)) return bad;
    auto is = [&](std::string_view want) { return ascii_iequals(name, want); };
    // A request that announces a body is refused; a Content-Length passes only when written
    // exactly "0".
    if (is("transfer-encoding")) return bad;
    if (is("content-length") && value != "0") return bad;
    if (is("host")) {
      // A second Host field is refused even when it equals the first.
      if (host) return bad;
      host = value;
    }
  }
  if (!host) return bad;
  auto name = authority_host(*host);
  if (!name) return bad;

  return fmt::format(
      "HTTP/1.1 308 Permanent Redirect\r\nLocation: https://{}:{}{}\r\nCache-Control: no-store\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n",
      *name, local_port, target);
}

}  // namespace corvane::web::tls
