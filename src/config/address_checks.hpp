// The checks of the address settings that a save from the settings API
// runs beside Config::validate: a listening address must be an IP address,
// the Alfen charger's an IPv4 address, a peer's an IP address or a host
// name. Start-up does not run them, so a file edited by hand still loads as
// before (a bad web bind address falls back to 127.0.0.1 there).
// Beside them the one rule for a TCP port, which every port setting and
// every port written in an address passes, at start-up too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/io/key_path.hpp"
#include "config/io/read_error.hpp"
#include "config/model.hpp"
#include "core/error.hpp"

namespace corvane::config {

// Four decimal groups of 0 to 255 joined by ".", without leading zeros or
// anything around them (the form the system's address parser reads).
bool is_ipv4_address(std::string_view text);

// A DNS host name: labels of 1 to 63 letters, digits and hyphens, not
// starting or ending with a hyphen, joined by "."; at most 253 characters,
// with one trailing "." allowed. A text of digits and dots alone is no name:
// it is meant as an IPv4 address (300.1.1.1 is neither).
bool is_host_name(std::string_view text);

// A peer's address: an IP address literal (IPv4 or IPv6, the latter also
// in one pair of square brackets) or a host name.
bool is_host_or_ip(std::string_view text);

// The address the web server listens at for a `web.host`: the IP address
// it names, or, for anything else (a host name such as "localhost", which a
// save refuses), this device's loopback address alone, so that it never
// listens wider than asked. Every start, recovery included, listens by it.
std::string web_listen_host(std::string_view host);
inline constexpr std::string_view kLoopbackListenHost = "127.0.0.1";

// A TCP port: 1 to 65535. Port 0 is no address anyone can be reached at.
constexpr bool is_port(std::uint64_t number) {
  return number >= 1 && number <= 65535;
}
// The port written after the colon of an address ("8080", "080"): its
// number when the text is all digits and the number passes is_port; none
// for "", "0", "65536" or "8o".
std::optional<std::uint16_t> port_in_text(std::string_view digits);
// The message under a port setting that is no port, on every road a port
// is given by (a save, an upload, a setup, a connection test, the pages'
// own checks), and what a port takes where a refused value is named
// ("65536 is not a port from 1 to 65535").
inline constexpr std::string_view kPortMessage = "Must be a port from 1 to 65535";
inline constexpr std::string_view kPortAccepts = "a port from 1 to 65535";

// Whether the setting at the end of `at` is a TCP port: its key is "port"
// or ends in "_port" (web.port, victron_mqtt.broker_port,
// charger_integration.port, the "port" of a connection test's body).
bool names_port(const KeyPath& at);

// A reader's refusal of a port setting's value (no whole number from 0 to
// 65535: 65536, -1, 502.5, "502", null) as the port rule's refusal:
// AppError::Validation with the setting's place and kPortMessage. None
// for any other failure; 0 reads and is refused by the checks, in the
// same words.
std::optional<AppError> port_read_refusal(const ReadError& error);

// The messages under the address fields.
inline constexpr std::string_view kIpv4Message = "Must be an IPv4 address, such as 192.168.1.100";
inline constexpr std::string_view kListenMessage = "Must be an IPv4 or IPv6 address, such as 0.0.0.0";
inline constexpr std::string_view kHostMessage =
    "Must be an IP address or a host name, such as 192.168.1.10 or venus.local";

// The first address setting that is not an address, as AppError::Validation
// with its field: "web.host" (an IP address), "modbus.ip" (an IPv4 address,
// while the Alfen integration is selected), then "modbus_server.host",
// "victron_gx.ip", "victron_mqtt.broker_host" and
// "victron_mqtt.management_ip" (an IP address or a host name; blank texts
// are left to Config::validate, which refuses them where they matter).
AppResult<void> check_address_settings(const Config& config);

}  // namespace corvane::config
