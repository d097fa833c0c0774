// The rewriting that every value of the support bundle passes before it
// leaves the device: addresses, e-mail addresses, credentials and device
// identifiers are replaced by fixed markers. Pure functions; each pass of
// the text rewriting takes time linear in the length of its input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::web::logs {

// Rewrites the strings of `value` in place by the member name they sit
// under (`key`; array elements carry none): credentials become
// "<redacted>", e-mail fields "<redacted:email>", serial numbers keep their
// last four characters, and every other string goes through
// redact_support_text. Null, booleans and numbers stay as they are.
void redact_support_value(nlohmann::json& value, std::optional<std::string_view> key = std::nullopt);

// Free text: IPv4 addresses, IPv6 addresses (with a zone), e-mail addresses,
// then secrets and serial numbers written as key, "=" or ":", value.
std::string redact_support_text(std::string_view text);

// The last pass alone over a text that comes a block at a time, each block
// but the last ending with a line end: a quoted value that no quote ends
// in its block goes on into the next ones (its replacement given once), as
// it does in the text whole. The other passes never reach past a line end.
class KeyValueRedactor {
 public:
  std::string block(std::string_view text);

 private:
  char open_quote_ = 0;
};

// redact_support_text over a text that comes a block at a time (as
// KeyValueRedactor takes it): the blocks' results joined are the text's.
class LogTextRedactor {
 public:
  std::string block(std::string_view text);

 private:
  KeyValueRedactor key_values_;
};

// "<redacted>" for fewer than 5 characters once trimmed, else
// "<redacted:last4=" + the last four characters + ">".
std::string redact_identifier(std::string_view text);

// The single passes, in the order redact_support_text applies them.
std::string redact_ipv4(std::string_view text);
std::string redact_ipv6(std::string_view text);
std::string redact_email_tokens(std::string_view text);
std::string redact_key_values(std::string_view text);

// Whether `text` as a whole is an IPv6 address in the text form of RFC 4291
// section 2.2 (a trailing dotted IPv4 part allowed).
bool is_ipv6_address(std::string_view text);

}  // namespace corvane::web::logs
