#include "config/integration_checks.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>

#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "core/unicode_space.hpp"

namespace corvane::config {

namespace {

namespace in = config::integration;

constexpr std::string_view kField = "charger_integration";
constexpr std::string_view kHostField = "charger_integration.host";
constexpr std::string_view kUrlField = "charger_integration.url";
constexpr std::string_view kTimeoutField = "charger_integration.timeout_ms";
constexpr std::string_view kStaleField = "charger_integration.stale_after_ms";

constexpr std::string_view kPeblarHttpRetired =
    "Peblar now uses Modbus TCP. Enable ReadWrite Modbus access on the charger and enter its IP address and "
    "TCP port in Settings. The saved REST connection cannot be reused automatically.";

AppError fail(std::string_view field, std::string_view message) {
  return AppError::validation(std::string(field), std::string(message));
}

bool blank(std::string_view s) {
  return core::trim_unicode_space(s).empty();
}

// A cloud account: a user name that is not blank and shorter than 255
// bytes, a password of 1 to 512 bytes.
bool account_ok(const std::string& username, const std::string& password) {
  return !blank(username) && username.size() < 255 && !password.empty() && password.size() <= 512;
}

std::string between(std::uint64_t min, std::uint64_t max) {
  return "Must be between " + std::to_string(min) + " and " + std::to_string(max);
}

// The request timeout, then the reading age, each refused on its own field.
AppResult<void> check_timing(const TimingLimits& limits, std::uint64_t timeout_ms,
                             std::uint64_t stale_after_ms) {
  if (timeout_ms < limits.timeout_min || timeout_ms > limits.timeout_max) {
    return Err(fail(kTimeoutField, between(limits.timeout_min, limits.timeout_max)));
  }
  if (limits.stale_at_least_timeout && stale_after_ms < timeout_ms) {
    return Err(
        fail(kStaleField, "Must be at least the request timeout (" + std::to_string(timeout_ms) + ")"));
  }
  if (stale_after_ms < limits.stale_min || stale_after_ms > limits.stale_max) {
    return Err(fail(kStaleField, between(limits.stale_min, limits.stale_max)));
  }
  return {};
}

bool easee_serial_ok(const std::string& id) {
  if (id.size() < 6 || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

AppResult<void> check_modbus_host(const std::string& host, std::uint16_t port, std::uint64_t timeout_ms,
                                  std::uint64_t stale_after_ms) {
  if (!is_ip_literal(host) || port == 0) {
    return Err(fail(kHostField, "Enter the charger IP address and a nonzero TCP port"));
  }
  return check_timing(kLocalChargerTiming, timeout_ms, stale_after_ms);
}

enum class OriginCheck { Unparsable, NotIpv4, NotBareOrigin, Ok };

// A host of digits and dots is meant as an IPv4 address; the URL parser
// took it for a name because it is none (192.168.1.300, 1.2.3).
bool dotted_numbers(std::string_view host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// A charger's local HTTP origin: "http", a host (an IPv4 address written
// as one), an optional port, no credentials, query or fragment, and no
// path beyond "/". The scheme's letters may be of either case.
OriginCheck check_local_origin(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return OriginCheck::Unparsable;
  const auto& u = *parsed;
  bool web_scheme = ascii_iequals(u.scheme(), "http") || ascii_iequals(u.scheme(), "https");
  if (web_scheme && (!u.has_authority() || u.encoded_host().empty())) return OriginCheck::Unparsable;
  if (u.host_type() == boost::urls::host_type::name && dotted_numbers(u.encoded_host()))
    return OriginCheck::NotIpv4;
  if (u.has_port()) {
    auto port = u.port();
    if (port.empty() || port.size() > 5 || std::stoul(std::string(port)) > 65535)
      return OriginCheck::Unparsable;
  }
  if (!ascii_iequals(u.scheme(), "http")) return OriginCheck::NotBareOrigin;
  if (u.has_userinfo() && !u.encoded_userinfo().empty()) return OriginCheck::NotBareOrigin;
  if (u.has_query() || u.has_fragment()) return OriginCheck::NotBareOrigin;
  if (!u.encoded_path().empty() && u.encoded_path() != "/") return OriginCheck::NotBareOrigin;
  return OriginCheck::Ok;
}

AppResult<void> check_http_charger(const std::string& url, std::uint64_t timeout_ms,
                                   std::uint64_t stale_after_ms) {
  switch (check_local_origin(url)) {
    case OriginCheck::Unparsable:
      return Err(fail(kUrlField, "Must be an HTTP origin"));
    case OriginCheck::NotIpv4:
      return Err(fail(kUrlField, kOriginIpv4Message));
    case OriginCheck::NotBareOrigin:
      return Err(fail(kUrlField,
                      "Use the charger's local HTTP origin without credentials, path, query or fragment"));
    case OriginCheck::Ok:
      break;
  }
  return check_timing(kLocalChargerTiming, timeout_ms, stale_after_ms);
}

bool hex_run(std::string_view s, std::size_t from, std::size_t count) {
  if (from + count > s.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  return hex_run(s, 0, 8) && s[8] == '-' && hex_run(s, 9, 4) && s[13] == '-' && hex_run(s, 14, 4) &&
         s[18] == '-' && hex_run(s, 19, 4) && s[23] == '-' && hex_run(s, 24, 12);
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

bool is_hex_or(char c, std::string_view also) {
  return std::isxdigit(static_cast<unsigned char>(c)) || also.find(c) != std::string_view::npos;
}

// "scheme://" at the start: the address names its scheme.
bool names_scheme(std::string_view t) {
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  std::size_t i = 1;
  while (i < t.size() &&
         (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.'))
    ++i;
  return t.substr(i).starts_with("://");
}

// "http:" or "http/" (any case, also https) without "//" after the colon:
// a scheme mistyped, never a host called "http".
bool mistyped_scheme(std::string_view t) {
  for (std::string_view word : {std::string_view("https"), std::string_view("http")}) {
    if (t.size() > word.size() && ascii_iequals(t.substr(0, word.size()), word) &&
        (t[word.size()] == ':' || t[word.size()] == '/'))
      return true;
  }
  return false;
}

// An IPv6 address without brackets: hexadecimal digits, colons and dots,
// with at least two colons.
bool bare_ipv6(std::string_view t) {
  if (std::count(t.begin(), t.end(), ':') < 2) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return is_hex_or(c, ":."); });
}

// A host (a name or an address, or an IPv6 address in brackets), an
// optional port of digits, then nothing or a path, query or fragment that
// does not begin with "//".
bool bare_host(std::string_view t) {
  std::size_t i = 0;
  if (!t.empty() && t[0] == '[') {
    const auto close = t.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : t.substr(1, close - 1))
      if (!is_hex_or(c, ":.")) return false;
    i = close + 1;
  } else {
    while (i < t.size() && is_host_char(t[i])) ++i;
    const auto host = t.substr(0, i);
    if (host.empty() || !std::isalnum(static_cast<unsigned char>(host.front())) ||
        !std::isalnum(static_cast<unsigned char>(host.back())))
      return false;
  }
  if (i < t.size() && t[i] == ':') {
    const auto digits = i + 1;
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    if (i == digits) return false;
  }
  if (i == t.size()) return true;
  if (t[i] != '/' && t[i] != '?' && t[i] != '#') return false;
  return !t.substr(i).starts_with("//");
}

}  // namespace

const TimingLimits* timing_limits(std::string_view tag) {
  if (tag == "easee_cloud" || tag == "zaptec_cloud") return &kCloudChargerTiming;
  if (tag == "goe_http" || tag == "warp_http" || tag == "keba_modbus" || tag == "bender_modbus" ||
      tag == "peblar_modbus") {
    return &kLocalChargerTiming;
  }
  return nullptr;
}

std::string local_origin_form(std::string_view text) {
  const std::string_view t = core::trim_unicode_space(text);
  if (t.empty() || names_scheme(t) || mistyped_scheme(t)) return std::string(text);
  if (bare_ipv6(t)) return "http://[" + std::string(t) + "]";
  if (bare_host(t)) return "http://" + std::string(t);
  return std::string(text);
}

bool is_ip_literal(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_uuid(std::string_view s) {
  if (s.size() == 32) return hex_run(s, 0, 32);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45 && s.starts_with("urn:uuid:")) return hyphenated_uuid(s.substr(9));
  return hyphenated_uuid(s);
}

AppResult<void> validate_charger_integration(const config::ChargerIntegration& integration) {
  struct Visitor {
    AppResult<void> operator()(const in::PeblarHttp&) const { return Err(fail(kField, kPeblarHttpRetired)); }
    AppResult<void> operator()(const in::Dummy&) const { return {}; }
    AppResult<void> operator()(const in::Alfen&) const { return {}; }
    AppResult<void> operator()(const in::EaseeCloud& e) const {
      if (!account_ok(e.username, e.password) || !easee_serial_ok(e.charger_id)) {
        return Err(
            fail(kField, "Enter an approved Easee account, password and uppercase charger serial number"));
      }
      return check_timing(kCloudChargerTiming, e.timeout_ms, e.stale_after_ms);
    }
    AppResult<void> operator()(const in::ZaptecCloud& z) const {
      if (!account_ok(z.username, z.password) || !is_uuid(z.charger_id)) {
        return Err(fail(kField, "Enter the Zaptec API service account credentials and charger UUID"));
      }
      return check_timing(kCloudChargerTiming, z.timeout_ms, z.stale_after_ms);
    }
    AppResult<void> operator()(const in::BenderModbus& b) const {
      return check_modbus_host(b.host, b.port, b.timeout_ms, b.stale_after_ms);
    }
    AppResult<void> operator()(const in::KebaModbus& k) const {
      return check_modbus_host(k.host, k.port, k.timeout_ms, k.stale_after_ms);
    }
    AppResult<void> operator()(const in::PeblarModbus& p) const {
      return check_modbus_host(p.host, p.port, p.timeout_ms, p.stale_after_ms);
    }
    AppResult<void> operator()(const in::GoeHttp& g) const {
      return check_http_charger(g.url, g.timeout_ms, g.stale_after_ms);
    }
    AppResult<void> operator()(const in::WarpHttp& w) const {
      if (auto r = check_http_charger(w.url, w.timeout_ms, w.stale_after_ms); !r) return r;
      bool credentials_ok =
          w.username.empty() ? w.password.empty() : (w.username.size() <= 128 && w.password.size() <= 256);
      if (!credentials_ok || w.meter_index > 7) {
        return Err(fail(kField, "WARP requires a username with its password and a meter index from 0 to 7"));
      }
      return {};
    }
  };
  return std::visit(Visitor{}, integration.as_variant());
}

AppResult<void> check_retired_alfen_definition(const std::filesystem::path& retired_definition) {
  struct stat st;
  if (::stat(retired_definition.c_str(), &st) == 0) {
    return Err(AppError::config(
        "Custom Modbus profiles have been retired. Remove /data/chargers/alfen-eve.yaml and use the built-in "
        "Alfen integration."));
  }
  return {};
}

}  // namespace corvane::config
