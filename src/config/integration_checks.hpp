// Checks of a configured charger integration's connection fields, with the
// messages the settings screens show; shared by configuration validation,
// the adapter factory and the integration probe.
// This module grows with the adapter factory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/charger_integration.hpp"
#include "core/error.hpp"

namespace corvane::config {

// Nothing when the integration's connection fields are acceptable, else
// AppError::Validation with the field ("charger_integration",
// "charger_integration.host" or "charger_integration.url") and the message.
AppResult<void> validate_charger_integration(const config::ChargerIntegration& integration);

// Fails with AppError::Config (the retirement text) when anything exists at
// `retired_definition`, where earlier releases kept a custom Alfen register
// map; the file is never read. This is the part of parse_builtin_definition
// that configuration validation can call: the built-in map's parser lives
// with the register engine, whose library builds on the configuration.
AppResult<void> check_retired_alfen_definition(const std::filesystem::path& retired_definition);

// A charger's local HTTP address as an owner types it, in the form it is
// taken: a bare address or host, with or without a port ("192.168.1.50",
// "goe.local:8080", "[fd00::50]:80", "fd00::50"), gets "http://" in front
// (an IPv6 address also its brackets); anything that names a scheme, whose
// scheme is mistyped ("http//192.168.1.50") or that is no address at all
// is given back as it is, for the checks to judge. The pages take an
// address by the same rule.
std::string local_origin_form(std::string_view text);

// The message under the charger's HTTP address whose host is digits and
// dots but no IPv4 address ("http://192.168.1.300").
inline constexpr std::string_view kOriginIpv4Message =
    "Use four numbers from 0 to 255 for an IPv4 address, such as http://192.168.1.50, or the charger's host "
    "name";

// The text parses as an IPv4 or IPv6 address literal (no host names, no
// brackets, no zone).
bool is_ip_literal(std::string_view text);
// The text is a UUID: 32 hexadecimal digits, plain, in 8-4-4-4-12 groups,
// in braces or after "urn:uuid:".
bool is_uuid(std::string_view text);

}  // namespace corvane::config
