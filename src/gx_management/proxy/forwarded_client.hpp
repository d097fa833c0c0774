// The client address that the Control Panel route passes on. nginx sets
// "x-real-ip" to the address it saw; the management proxy forwards that
// header together with a mark derived from the web server's TLS private key,
// so that the web server can tell a request that came through the
// management listener from one that merely carries the header. From
// anywhere else the header is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::gx_management::proxy {

inline constexpr std::string_view kRealIpHeader = "x-real-ip";
inline constexpr std::string_view kProxyMarkHeader = "x-corvane-management-proxy";

// The mark: HMAC-SHA256 under the web server's private key (DER) of a fixed
// label, as 64 lower-case hex digits; empty for an empty key. Only what can
// read the key can make it. Never logged or written anywhere; it travels
// only to the service's own web server over TLS.
std::string management_proxy_mark(std::string_view private_key_der);

// `text` when it is one plain IPv4 or IPv6 address (no zone, port, list or
// white space), written as an address (an IPv4-mapped IPv6 address as
// IPv4); none otherwise.
std::optional<std::string> plain_client_address(std::string_view text);

// The client address of a request that carries `mark` (the value of its one
// mark header) and `real_ip` (the value of its one "x-real-ip" header): the
// address when the mark equals `expected` (never when that is empty) and the
// value is a plain IPv4 or IPv6 address (an IPv4-mapped IPv6 address as
// IPv4); none otherwise.
std::optional<std::string> forwarded_client_address(std::string_view expected,
                                                    std::optional<std::string_view> mark,
                                                    std::optional<std::string_view> real_ip);

}  // namespace corvane::gx_management::proxy
