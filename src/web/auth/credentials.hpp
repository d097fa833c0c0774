// Reading credentials out of requests, and the small pure pieces of the
// credential check: the Basic header, the session cookie, SHA-256 digests,
// Unix seconds and the sign-in lockout rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/digest.hpp"
#include "ports/clock.hpp"

namespace corvane::web::auth {

struct BasicCredentials {
  std::string username;
  std::string password;
};

// The user name and password of an Authorization value "Basic <base64>":
// exactly that scheme word and one space, standard base64 with canonical
// padding, UTF-8 text split at its first ':'. None otherwise.
std::optional<BasicCredentials> parse_basic_credentials(std::string_view header);

// The value of the first cookie named exactly `name` in a Cookie header
// value; pieces without '=' are skipped. None when absent.
std::optional<std::string_view> find_cookie_value(std::string_view header, std::string_view name);

// Whole seconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t unix_now_secs(const ports::Clock& clock);

// The wait in whole seconds of a client with `failures` counted attempts,
// the last at `last`: none below 5 failures, else 2^min(failures-5, 5)
// seconds from `last`, less the whole seconds that have passed.
std::optional<std::uint64_t> login_lockout_delay(std::uint32_t failures, ports::MonoTime last,
                                                 ports::MonoTime now);
// The same rule from `threshold` failures on.
std::optional<std::uint64_t> lockout_delay_from(std::uint32_t threshold, std::uint32_t failures,
                                                ports::MonoTime last, ports::MonoTime now);

// Standard base64 (padded) and its strict decoder: the standard alphabet,
// canonical padding, no white space. Used for the Basic header and tokens.
std::string base64_encode(std::string_view bytes, bool pad = true);
std::optional<std::string> base64_decode_strict(std::string_view text);

// Bytes kept: A-Z a-z 0-9 - . _ ~; every other byte as %XX (upper case).
std::string percent_encode(std::string_view text);

}  // namespace corvane::web::auth
