/*
 * Thin helpers over the configuration's address checks that bring a broker host text into the form
 * for connecting or for display.
 */
#include "gx_broker/host.hpp"

#include "config/address_checks.hpp"
#include "config/integration_checks.hpp"

namespace corvane::gx_broker {

bool is_ip_literal(std::string_view host) {
  return config::is_ip_literal(host);
}

std::string strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return std::string(host);
}

std::optional<std::string> reachable_host(std::string_view host) {
  if (!config::is_host_or_ip(host)) return std::nullopt;
  // The check above saw the text with its brackets; here one pair goes, so [::1] becomes ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

}  // namespace corvane::gx_broker
