/*
 * Judges the connection fields of a charger integration and words each refusal for the field at
 * fault. validate_charger_integration picks the checks by the kind of record, and those for cloud,
 * Modbus and HTTP chargers end in a shared check of the time limits, which come from the table in
 * the header. Checks stop at the first fault, so their order decides which message an owner sees.
 * Separately, local_origin_form completes an address typed without a scheme, and
 * password_refusal_in_words rewords a refusal already made. Apart from one look for a retired
 * file, the code works on its arguments alone.
 */
#include "config/integration_checks.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "config/address_checks.hpp"
#include "core/text.hpp"
#include "core/unicode_space.hpp"

namespace corvane::config {

namespace {

namespace in = config::integration;

constexpr std::string_view kTypeField = "charger_integration.type";
constexpr std::string_view kHostField = "charger_integration.host";
constexpr std::string_view kPortField = "charger_integration.port";
constexpr std::string_view kUrlField = "charger_integration.url";
constexpr std::string_view kUsernameField = "charger_integration.username";
// Also the key by which password_refusal_in_words recognises a password refusal, so both uses must
// keep the same text.
constexpr std::string_view kPasswordField = "charger_integration.password";
constexpr std::string_view kChargerIdField = "charger_integration.charger_id";
constexpr std::string_view kMeterField = "charger_integration.meter_index";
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

// A text of at most `max` bytes, refused under its field.
AppResult<void> check_length(std::string_view field, const std::string& text, std::size_t max,
                             std::string_view what) {
  if (text.size() <= max) return {};
  return Err(fail(field, fmt::format("Too long: {} takes at most {} bytes", what, max)));
}

// A cloud account, each part refused under its own field: a user name that
// is not blank and shorter than 255 bytes, a password of 1 to 512 bytes.
AppResult<void> check_cloud_account(const std::string& username, const std::string& password,
                                    const CloudAccountWords& words) {
  // Only the user name is judged after trimming. A password of spaces counts as entered, since
  // spaces may belong to it.
  if (blank(username)) return Err(fail(kUsernameField, words.username));
  if (auto r = check_length(kUsernameField, username, 254, "a user name"); !r) return r;
  if (password.empty()) return Err(fail(kPasswordField, words.password));
  return check_length(kPasswordField, password, 512, "a password");
}

std::string between(std::uint64_t min, std::uint64_t max) {
  return "Must be between " + std::to_string(min) + " and " + std::to_string(max);
}

// The request timeout, then the reading age, each refused on its own field,
// against the limits of the record's kind.
template <class Record>
AppResult<void> check_timing(const Record& record) {
  // The table's general entry is null, so a kind without its own row stops the build here instead
  // of being dereferenced below.
  static_assert(kTimingOf<Record> != nullptr, "a kind with a request timeout has limits");
  const TimingLimits& limits = *kTimingOf<Record>;
  const std::uint64_t timeout_ms = record.timeout_ms;
  const std::uint64_t stale_after_ms = record.stale_after_ms;
  if (timeout_ms < limits.timeout_min || timeout_ms > limits.timeout_max) {
    return Err(fail(kTimeoutField, between(limits.timeout_min, limits.timeout_max)));
  }
  // Tested before the range, so a local charger with timeout 200 and age 50 is told "at least the
  // request timeout (200)", not "between 100 and 60000". Cloud kinds skip this test, but their
  // smallest age of 60000 is already above their largest timeout of 30000.
  if (limits.stale_at_least_timeout && stale_after_ms < timeout_ms) {
    return Err(
        fail(kStaleField, "Must be at least the request timeout (" + std::to_string(timeout_ms) + ")"));
  }
  if (stale_after_ms < limits.stale_min || stale_after_ms > limits.stale_max) {
    return Err(fail(kStaleField, between(limits.stale_min, limits.stale_max)));
  }
  return {};
}

// Takes the text as it stands: "EH123456" passes, while "eh123456" or a serial with a space around
// it is refused.
bool easee_serial_ok(const std::string& id) {
  if (id.size() < 6 || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A Modbus charger: its IP address, its port, then its time limits.
template <class Record>
AppResult<void> check_modbus_charger(const Record& record) {
  if (!is_ip_literal(record.host)) return Err(fail(kHostField, kChargerIpMessage));
  if (!is_port(record.port)) return Err(fail(kPortField, kPortMessage));
  return check_timing(record);
}

// "scheme://" at the start: the address names its scheme.
bool names_scheme(std::string_view t) {
  // The cast matters here and in the similar calls below: the character functions are undefined
  // for a negative char, which a byte of non-ASCII text can be.
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  std::size_t i = 1;
  while (i < t.size() &&
         (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.'))
    ++i;
  return t.substr(i).starts_with("://");
}

// A host of digits and dots is meant as an IPv4 address; the URL parser
// took it for a name because it is none (192.168.1.300, 1.2.3).
bool dotted_numbers(std::string_view host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The first thing wrong with a charger's local HTTP address, or nothing:
// it must be "http" (letters of either case), "://", a host (an IPv4
// address where it is written as one, an IPv6 address in brackets, or a
// name), an optional port, and nothing after them but one "/". The pages
// judge an address by the same steps (webui/js/helpers.js).
std::optional<std::string_view> local_origin_problem(std::string_view text) {
  if (core::trim_unicode_space(text).empty()) return kOriginMissingMessage;
  if (!names_scheme(text)) return kOriginUnreadableMessage;
  const std::size_t start = text.find("://") + 3;
  const std::size_t end = text.find_first_of("/?#", start);
  const std::string_view authority = text.substr(start, end - start);
  const std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
  // The user part is cut off first so that its colon is not taken for the start of the port. It is
  // refused only further down, after faults in the port, host and scheme.
  const auto at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port;
  std::string_view after;
  // The colons inside brackets belong to the IPv6 address, so the port is looked for only after
  // the closing bracket: "[fd00::50]:80" gives the host "[fd00::50]" and ":80" after it.
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return kOriginUnreadableMessage;
    host = host_port.substr(0, close + 1);
    after = host_port.substr(close + 1);
  } else if (const auto colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    after = host_port.substr(colon);
  }
  if (!after.empty()) {
    if (after.front() != ':') return kOriginUnreadableMessage;
    if (!port_in_text(after.substr(1))) return kOriginPortMessage;
  }
  if (dotted_numbers(host) && !is_ipv4_address(host)) return kOriginIpv4Message;
  if (host.empty() || host.find_first_of("%\\") != std::string_view::npos) return kOriginUnreadableMessage;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return kOriginUnreadableMessage;
  if (!ascii_iequals(parsed->scheme(), "http")) return kOriginSchemeMessage;
  if (at != std::string_view::npos) return kOriginUserMessage;
  if (!rest.empty() && rest != "/") return kOriginPathMessage;
  return std::nullopt;
}

template <class Record>
AppResult<void> check_http_charger(const Record& record) {
  if (auto problem = local_origin_problem(record.url)) return Err(fail(kUrlField, *problem));
  return check_timing(record);
}

bool hex_run(std::string_view s, std::size_t from, std::size_t count) {
  // Makes a run that would pass the end a plain refusal, so the loop below can index without
  // further tests.
  if (from + count > s.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool hyphenated_uuid(std::string_view s) {
  // The groups and hyphens add up to 8+1+4+1+4+1+4+1+12 = 36, which also keeps the fixed positions
  // below within the text.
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
  // Tells an address from a host with a port, which has a single colon. The form is judged
  // loosely: "1:2:3" passes and gets brackets, and the URL parser in local_origin_problem then
  // refuses it.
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
    // A bracket that is never closed, or one with nothing inside, is no host.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : t.substr(1, close - 1))
      if (!is_hex_or(c, ":.")) return false;
    i = close + 1;
  } else {
    while (i < t.size() && is_host_char(t[i])) ++i;
    const auto host = t.substr(0, i);
    // A name must begin and end with a letter or digit, so "-goe" and "goe.local." are not
    // completed.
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

const TimingLimits* timing_limits(std::size_t kind) {
  using Variant = ChargerIntegration::variant;
  // Built at compile time by walking the variant's alternatives, so a row's index equals the
  // variant index even when the alternatives are reordered. A number past the last alternative
  // gives null.
  static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<const TimingLimits*, sizeof...(I)>{
        kTimingOf<std::variant_alternative_t<I, Variant>>...};
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>());
  return kind < table.size() ? table[kind] : nullptr;
}

std::string local_origin_form(std::string_view text) {
  const std::string_view t = core::trim_unicode_space(text);
  // The mistyped scheme has to be caught before bare_host, which would read "http:80" as a host
  // called http with port 80. The untrimmed text is given back here, whereas the completed forms
  // below use the trimmed one.
  if (t.empty() || names_scheme(t) || mistyped_scheme(t)) return std::string(text);
  if (bare_ipv6(t)) return "http://[" + std::string(t) + "]";
  if (bare_host(t)) return "http://" + std::string(t);
  return std::string(text);
}

bool is_ip_literal(std::string_view text) {
  // inet_pton needs a text ending in a null character, which a string_view does not promise. The
  // 16 bytes hold the larger of the two address forms, and only the return value is used.
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_uuid(std::string_view s) {
  if (s.size() == 32) return hex_run(s, 0, 32);
  // The lengths come from the 36 characters of the hyphenated form: two braces make 38, and the
  // nine characters of "urn:uuid:" make 45. That prefix is matched in lower case only, while the
  // digits may be of either case.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45 && s.starts_with("urn:uuid:")) return hyphenated_uuid(s.substr(9));
  return hyphenated_uuid(s);
}

AppResult<void> validate_charger_integration(const config::ChargerIntegration& integration) {
  // There is no catch-all overload, so a kind added to the variant does not compile until its
  // checks are written here.
  struct Visitor {
    AppResult<void> operator()(const in::PeblarHttp&) const {
      return Err(fail(kTypeField, kPeblarHttpRetired));
    }
    AppResult<void> operator()(const in::Dummy&) const { return {}; }
    AppResult<void> operator()(const in::Alfen&) const { return {}; }
    AppResult<void> operator()(const in::EaseeCloud& e) const {
      if (auto r = check_cloud_account(e.username, e.password, kEaseeAccountWords); !r) return r;
      if (!easee_serial_ok(e.charger_id)) return Err(fail(kChargerIdField, kEaseeSerialMessage));
      return check_timing(e);
    }
    AppResult<void> operator()(const in::ZaptecCloud& z) const {
      if (auto r = check_cloud_account(z.username, z.password, kZaptecAccountWords); !r) return r;
      if (!is_uuid(z.charger_id)) return Err(fail(kChargerIdField, kZaptecUuidMessage));
      return check_timing(z);
    }
    AppResult<void> operator()(const in::BenderModbus& b) const { return check_modbus_charger(b); }
    AppResult<void> operator()(const in::KebaModbus& k) const { return check_modbus_charger(k); }
    AppResult<void> operator()(const in::PeblarModbus& p) const { return check_modbus_charger(p); }
    AppResult<void> operator()(const in::GoeHttp& g) const { return check_http_charger(g); }
    AppResult<void> operator()(const in::WarpHttp& w) const {
      if (auto r = check_http_charger(w); !r) return r;
      // A user name without a password is accepted; only the reverse is refused. The address and
      // the time limits have already been judged by this point.
      if (w.username.empty() && !w.password.empty()) return Err(fail(kUsernameField, kWarpUserMessage));
      if (auto r = check_length(kUsernameField, w.username, 128, "a user name"); !r) return r;
      if (auto r = check_length(kPasswordField, w.password, 256, "a password"); !r) return r;
      if (w.meter_index > 7) return Err(fail(kMeterField, "Must be between 0 and 7"));
      return {};
    }
  };
  return std::visit(Visitor{}, integration.as_variant());
}

AppError password_refusal_in_words(AppError refusal, const ChargerIntegration& next,
                                   const ChargerIntegration& stored, bool in_recovery) {
  // Only a refusal of the password field is reworded; another one passes through untouched.
  if (refusal.kind() != AppError::Kind::Validation || refusal.field() != kPasswordField) return refusal;
  const auto typed = std::visit(
      [](const auto& record) {
        if constexpr (requires { record.password; }) {
          return !record.password.empty();
        } else {
          // A kind without a password field counts as typed, so its refusal is given back
          // unchanged.
          return true;
        }
      },
      next.as_variant());
  if (typed) return refusal;
  // Recovery is asked first, so its words win even when the stored charger is of the same kind.
  // Outside recovery, an empty Easee password over a stored Easee charger asks for it again, while
  // over a stored Zaptec charger the original refusal stays.
  if (in_recovery) return fail(kPasswordField, kPasswordInRecoveryMessage);
  if (stored.kind() == next.kind()) return fail(kPasswordField, kPasswordAgainMessage);
  return refusal;
}

AppResult<void> check_retired_alfen_definition(const std::filesystem::path& retired_definition) {
  struct stat st;
  // stat follows links, so a link to nothing counts as absent, as does a path that cannot be
  // examined for another reason.
  if (::stat(retired_definition.c_str(), &st) == 0) {
    return Err(AppError::config(
        "Custom Modbus profiles have been retired. Remove /data/chargers/alfen-eve.yaml and use the built-in "
        "Alfen integration."));
  }
  return {};
}

}  // namespace corvane::config
