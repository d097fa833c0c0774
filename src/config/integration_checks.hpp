// Checks of a configured charger integration's connection fields, with the
// messages the settings screens show; shared by configuration validation,
// the adapter factory and the integration probe.
// This module grows with the adapter factory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/charger_integration.hpp"
#include "core/error.hpp"

namespace corvane::config {

// The request timeout and the maximum reading age (milliseconds, both bounds
// included) that an integration takes. A local charger's reading age is
// also at least its request timeout.
struct TimingLimits {
  std::uint64_t timeout_min = 0;
  std::uint64_t timeout_max = 0;
  std::uint64_t stale_min = 0;
  std::uint64_t stale_max = 0;
  bool stale_at_least_timeout = false;
};
inline constexpr TimingLimits kLocalChargerTiming{100, 10000, 100, 60000, true};
inline constexpr TimingLimits kCloudChargerTiming{100, 30000, 60000, 300000, false};

// The limits of each kind of integration, by its record: the one table
// that validate_charger_integration checks against and the settings schema
// states, so that the range the settings show is the range checked. Null
// for a kind without a request timeout (the demo charger, Alfen).
template <class Record>
inline constexpr const TimingLimits* kTimingOf = nullptr;
template <>
inline constexpr const TimingLimits* kTimingOf<integration::EaseeCloud> = &kCloudChargerTiming;
template <>
inline constexpr const TimingLimits* kTimingOf<integration::ZaptecCloud> = &kCloudChargerTiming;
template <>
inline constexpr const TimingLimits* kTimingOf<integration::BenderModbus> = &kLocalChargerTiming;
template <>
inline constexpr const TimingLimits* kTimingOf<integration::KebaModbus> = &kLocalChargerTiming;
template <>
inline constexpr const TimingLimits* kTimingOf<integration::WarpHttp> = &kLocalChargerTiming;
template <>
inline constexpr const TimingLimits* kTimingOf<integration::GoeHttp> = &kLocalChargerTiming;
template <>
inline constexpr const TimingLimits* kTimingOf<integration::PeblarModbus> = &kLocalChargerTiming;

// The row of the table for the kind with this number (the ChargerIntegration
// variant index); null for a kind without limits or a number of no kind.
const TimingLimits* timing_limits(std::size_t kind);

// Nothing when the integration's connection fields are acceptable, else
// AppError::Validation with the field ("charger_integration",
// "charger_integration.host", "charger_integration.port",
// "charger_integration.url", "charger_integration.timeout_ms" or
// "charger_integration.stale_after_ms") and the message.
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

// The messages under a Modbus charger's IP address (KEBA, Bender, Peblar:
// an IPv4 or IPv6 address literal) and under its TCP port (the one port
// rule, config/address_checks.hpp).
inline constexpr std::string_view kChargerIpMessage = "Must be an IP address, such as 192.168.1.100";

// The messages under the charger's HTTP address (go-e, WARP), one for each
// thing that can be wrong with it, in the order it is checked: nothing
// entered; no "scheme://" and host to be read; a port that is no port; a
// host of digits and dots that is no IPv4 address ("http://192.168.1.300");
// another scheme than http; a user part ("user:password@"); a path, query
// or fragment.
inline constexpr std::string_view kOriginMissingMessage =
    "Enter the charger's local HTTP address, such as http://192.168.1.50";
inline constexpr std::string_view kOriginUnreadableMessage =
    "Enter the charger's address as http:// and its IP address or host name, such as http://192.168.1.50";
inline constexpr std::string_view kOriginPortMessage =
    "The port in the charger's address must be a number from 1 to 65535; leave it out for port 80";
inline constexpr std::string_view kOriginIpv4Message =
    "Use four numbers from 0 to 255 for an IPv4 address, such as http://192.168.1.50, or the charger's host "
    "name";
inline constexpr std::string_view kOriginSchemeMessage =
    "Start the charger's address with http://, such as http://192.168.1.50: the charger is reached over "
    "plain HTTP";
inline constexpr std::string_view kOriginUserMessage =
    "Leave the user name and password out of the charger's address (the part before @)";
inline constexpr std::string_view kOriginPathMessage =
    "Remove what follows the host and port in the charger's address (a path, ? or #), such as "
    "http://192.168.1.50";

// The text parses as an IPv4 or IPv6 address literal (no host names, no
// brackets, no zone).
bool is_ip_literal(std::string_view text);
// The text is a UUID: 32 hexadecimal digits, plain, in 8-4-4-4-12 groups,
// in braces or after "urn:uuid:".
bool is_uuid(std::string_view text);

}  // namespace corvane::config
