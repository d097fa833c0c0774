#include "gx_broker/host.hpp"

#include <arpa/inet.h>

namespace corvane::gx_broker {

namespace {

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Labels of letters, digits and "-" (not first or last), 1-63 bytes each,
// 253 bytes in all; one trailing dot allowed.
bool is_dns_name(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  const std::string text(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return std::string(host);
}

std::optional<std::string> reachable_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    unsigned char buf[16];
    if (::inet_pton(AF_INET6, inner.c_str(), buf) == 1) return inner;
    return std::nullopt;
  }
  if (is_ip_literal(host)) return std::string(host);
  // A dotted-decimal text that is no IPv4 literal is no name either.
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) return std::nullopt;
  if (is_dns_name(host)) return std::string(host);
  return std::nullopt;
}

}  // namespace corvane::gx_broker
