/*
 * Decides whether texts from the configuration are usable as addresses or ports, by form alone:
 * nothing is looked up or contacted. The small character and label tests build up to the host name
 * rule, and check_address_settings applies these rules to a whole Config, stopping at the first
 * refusal. The port functions stand apart from that walk and share one range rule, is_port. No
 * state is kept, so the calls need no order.
 */
#include "config/address_checks.hpp"

#include <arpa/inet.h>

#include <string>
#include <variant>

#include "config/integration_checks.hpp"
#include "core/unicode_space.hpp"

namespace corvane::config {

namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_label_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Only ASCII passes, so an international name must come in its "xn--" form; an underscore is
// refused too.
bool label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_label_char(c)) return false;
  }
  return true;
}

AppError address_refusal(std::string_view field, std::string_view message) {
  return AppError::validation(std::string(field), std::string(message));
}

}  // namespace

std::optional<std::uint16_t> port_in_text(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at each digit, so n stays below 655360 and a long text cannot overflow it. "65536"
    // reaches 6553, then 65536, and is refused; "080" gives 80.
    if (n > 65535) return std::nullopt;
  }
  if (!is_port(n)) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

bool names_port(const KeyPath& at) {
  if (at.empty()) return false;
  const auto* key = std::get_if<std::string>(&at.segments().back());
  return key && (*key == "port" || key->ends_with("_port"));
}

std::optional<AppError> port_read_refusal(const ReadError& error) {
  // The fault's own place is the more exact one; the path of the whole read stands in when it is
  // empty.
  const KeyPath& at = error.fault.at.empty() ? error.path : error.fault.at;
  if (error.fault.kind != ReadFault::Kind::Value || !names_port(at)) return std::nullopt;
  return AppError::validation(at.to_string(), std::string(kPortMessage));
}

bool is_ipv4_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  unsigned char buf[4];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1;
}

bool is_host_name(std::string_view text) {
  // A text of digits and dots is meant as an IPv4 address: no name either.
  if (text.find_first_not_of("0123456789.") == std::string_view::npos) return false;
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  // "venus.local" tests "venus", then "local", where no dot is left. "a..b" fails on the empty
  // label between its dots.
  for (std::string_view rest = text;;) {
    const auto dot = rest.find('.');
    if (!label_ok(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

bool is_host_or_ip(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    const std::string inner(text.substr(1, text.size() - 2));
    unsigned char buf[16];
    return ::inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  return is_ip_literal(text) || is_host_name(text);
}

std::string web_listen_host(std::string_view host) {
  return std::string(is_ip_literal(host) ? host : kLoopbackListenHost);
}

AppResult<void> check_address_settings(const Config& config) {
  if (!is_ip_literal(config.web.host)) return Err(address_refusal("web.host", kListenMessage));
  // An empty modbus.ip passes here, but one of blanks alone is refused, unlike the peers below.
  if (std::holds_alternative<integration::Alfen>(config.charger_integration.as_variant()) &&
      !config.modbus.ip.empty() && !is_ipv4_address(config.modbus.ip)) {
    return Err(address_refusal("modbus.ip", kIpv4Message));
  }
  const std::pair<std::string_view, const std::string*> peers[] = {
      {"modbus_server.host", &config.modbus_server.host},
      {"victron_gx.ip", &config.victron_gx.ip},
      {"victron_mqtt.broker_host", &config.victron_mqtt.broker_host},
      {"victron_mqtt.management_ip", &config.victron_mqtt.management_ip},
  };
  for (const auto& [field, text] : peers) {
    if (core::trim_unicode_space(*text).empty()) continue;
    // The text is tested untrimmed, so " venus.local" is refused for its leading blank.
    if (!is_host_or_ip(*text)) return Err(address_refusal(field, kHostMessage));
  }
  return {};
}

}  // namespace corvane::config
