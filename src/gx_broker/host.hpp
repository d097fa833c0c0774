// Broker host texts: what the bridge and pairing accept as a host to reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace corvane::gx_broker {

// The name the TLS server name and the TCP connection use: a DNS name, an
// IPv4 literal or an IPv6 literal, the latter also in one pair of square
// brackets (which are dropped). None for anything else, so that no other
// text reaches a URL or a TLS name.
std::optional<std::string> reachable_host(std::string_view trimmed_host);

// `host` with every leading "[" and trailing "]" removed: how a host is
// shown in "invalid host {}".
std::string strip_brackets(std::string_view host);

// Whether `host` (no brackets) is an IPv4 or IPv6 literal.
bool is_ip_literal(std::string_view host);

}  // namespace corvane::gx_broker
