// The GX Modbus TCP device list: the GX settings service's list of Modbus
// TCP devices on the system D-Bus, read and written with `dbus-send`. This
// deployment keeps one entry there for its EVCS Modbus server while that
// producer is the GX-facing one, and none otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "core/result.hpp"
#include "process/child_process.hpp"

namespace corvane::app {

using process::ChildOutcome;
using process::run_child;
using process::SpawnError;

struct RuntimeServices;
enum class ProducerKind : std::uint8_t;

// The log target of the runtime services: the producers, their settings and
// this list.
inline constexpr const char* kRuntimeServicesTarget = "corvane::runtime_services";

// An IPv4 address as "a.b.c.d".
std::string dotted(const config::Ipv4Octets& address);

inline constexpr int GX_REPLY_TIMEOUT_MS = 2000;
inline constexpr std::string_view kGxSettingsService = "com.victronenergy.settings";
inline constexpr std::string_view kGxModbusDevicesPath = "/Settings/ModbusClient/tcp/Devices";
inline constexpr std::string_view kGxBusItem = "com.victronenergy.BusItem";

// Runs one `dbus-send` command (argv[0] is "dbus-send"); tests substitute
// their own.
using DbusRunner =
    std::function<boost::asio::awaitable<Result<ChildOutcome, SpawnError>>(std::vector<std::string> argv)>;
// Runs the program found on the search path, on the blocking pool.
DbusRunner system_dbus_runner();

std::vector<std::string> dbus_read_command();
std::vector<std::string> dbus_write_command(const std::vector<std::string>& entries);

// The list in a `dbus-send --print-reply` answer: the text between
// `string "` and the next double quote, trimmed, split at "," with each
// piece trimmed and empty pieces dropped. None without such a text.
std::optional<std::vector<std::string>> parse_device_list_reply(std::string_view reply);

// What one configuration says about this deployment's entry.
struct ModbusRegistration {
  std::uint16_t port = 0;
  bool enabled = false;
  std::optional<config::Ipv4Octets> address;

  std::string localhost_entry() const;               // "tcp:127.0.0.1:{port}:1"
  std::optional<std::string> address_entry() const;  // "tcp:{a.b.c.d}:{port}:1"
  std::string own_entry() const;                     // the address form when set
};

// The registration of a new configuration: its port; enabled while the
// Modbus server is on and MQTT/VREG is off; the Control Panel address.
ModbusRegistration new_registration(const config::Config& config);

// Removes every entry equal to the registration's localhost or address form.
void remove_deployment_entries(std::vector<std::string>& list, const ModbusRegistration& registration);

boost::asio::awaitable<std::optional<std::vector<std::string>>> read_gx_modbus_devices(
    const DbusRunner& dbus);
boost::asio::awaitable<Result<ChildOutcome, SpawnError>> write_gx_modbus_devices(
    const DbusRunner& dbus, const std::vector<std::string>& entries);

// Brings the list in line with `next` (removing the entries of `previous`
// and of `next` first, then adding this deployment's own entry when
// enabled), writes it and verifies it by reading it back. Answers false only
// for MQTT/VREG when the removal was not verified. Nothing happens when the
// handle says this deployment keeps no entry.
boost::asio::awaitable<bool> register_gx_modbus_device(const RuntimeServices& services,
                                                       const config::Config* previous,
                                                       const config::Config& next, ProducerKind kind);

// The one-shot release: removes this deployment's entries (the localhost
// form for its Modbus port, and both forms with its Control Panel address)
// and answers the text to print.
boost::asio::awaitable<Result<std::string, std::string>> release_gx_modbus_registration(
    const std::filesystem::path& data_dir, const DbusRunner& dbus);

}  // namespace corvane::app
