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
// AppError::Validation with the one field at fault, named by its place
// (charger_integration.type, .host, .port, .url, .username, .password,
// .charger_id, .meter_index, .timeout_ms or .stale_after_ms), and the words
// an owner reads under that field. Checked in this order: the address, a
// cloud account's user name and password, its charger ID, the time limits,
// then a WARP's user name, password and meter index.
AppResult<void> validate_charger_integration(const config::ChargerIntegration& integration);

// The words under a cloud account's user name and password left empty.
struct CloudAccountWords {
  std::string_view username;
  std::string_view password;
};
inline constexpr CloudAccountWords kEaseeAccountWords{"Enter the user name of the approved Easee account",
                                                      "Enter the password of the Easee account"};
inline constexpr CloudAccountWords kZaptecAccountWords{
    "Enter the user name of the Zaptec API service account",
    "Enter the password of the Zaptec API service account"};
// The words under a charger ID of the wrong form.
inline constexpr std::string_view kEaseeSerialMessage =
    "Enter the charger's serial number as the Easee app shows it: 6 to 32 capital letters and digits, such "
    "as EH123456";
inline constexpr std::string_view kZaptecUuidMessage =
    "Enter the charger's ID as the Zaptec portal shows it, a UUID such as "
    "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// The words under a WARP's user name when only a password is given.
inline constexpr std::string_view kWarpUserMessage =
    "Enter the user name that goes with the password, or leave both empty when the charger asks for none";

// The words under a charger password left empty that no saved one filled:
// the saved password is kept only for the same charger, reached with the
// same account (charger_adapters::same_charger), so a save that names
// another must bring its own; in settings recovery no saved one is held
// for a charger that the page does not show from the file.
inline constexpr std::string_view kPasswordAgainMessage =
    "Type the password again: the saved one is kept only for the same account and charger";
inline constexpr std::string_view kPasswordInRecoveryMessage =
    "Type the password again: in settings recovery Corvane holds no saved password for this charger";

// `refusal` as it reads under a password that the owner left empty: where
// the charger in force (`stored`) is of the same kind, or in settings
// recovery, the owner meant to keep the saved password, and is told that it
// must be typed again. Any other refusal, or a password that was typed, is
// given back as it is.
AppError password_refusal_in_words(AppError refusal, const ChargerIntegration& next,
                                   const ChargerIntegration& stored, bool in_recovery);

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
