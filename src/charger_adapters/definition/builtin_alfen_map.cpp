// The built-in "alfen-eve" register map, compiled into the program.
#include "charger_adapters/definition/charger_definition.hpp"

namespace corvane::charger_adapters {

namespace {

// The yaml delimiter is needed because descriptions such as "Total real power (W)" contain a
// parenthesis followed by a quote, which would end a plain raw literal. Everything inside is data,
// including the # lines and the indentation, so the text must stay at column zero. Each register
// names its slave by a key from the slaves section; address 1201 appears under both socket and
// station, so an address alone does not identify an entry. Counts are 16-bit registers and must
// fit the type: two for f32, four for f64, and five hold ten characters of a string.
constexpr std::string_view kAlfenEve = R"yaml(# Alfen Eve charger definition
# Register addresses based on Alfen Eve Modbus documentation
name: "Alfen Eve"
manufacturer: "Alfen"
protocol: "modbus_tcp"
default_port: 502

slaves:
  socket:
    id: 1
    description: "Socket/connector slave"
  station:
    id: 200
    description: "Station-level slave"

# Format: address, slave, count, type, scale (optional), unit (optional), writable (optional)
registers:
  voltage_l1:
    address: 306
    slave: socket
    count: 2
    type: f32
    writable: false
    description: "L1 voltage"
  voltage_l2:
    address: 308
    slave: socket
    count: 2
    type: f32
    writable: false
    description: "L2 voltage"
  voltage_l3:
    address: 310
    slave: socket
    count: 2
    type: f32
    writable: false
    description: "L3 voltage"
  current_l1:
    address: 320
    slave: socket
    count: 2
    type: f32
    writable: false
    description: "L1 current"
  current_l2:
    address: 322
    slave: socket
    count: 2
    type: f32
    writable: false
    description: "L2 current"
  current_l3:
    address: 324
    slave: socket
    count: 2
    type: f32
    writable: false
    description: "L3 current"
  power_l1:
    address: 338
    slave: socket
    count: 2
    type: f32
    writable: false
    description: "L1 power"
  power_l2:
    address: 340
    slave: socket
    count: 2
    type: f32
    writable: false
    description: "L2 power"
  power_l3:
    address: 342
    slave: socket
    count: 2
    type: f32
    writable: false
    description: "L3 power"
  total_power:
    address: 344
    slave: socket
    count: 2
    type: f32
    writable: false
    description: "Total real power (W)"
  energy:
    address: 374
    slave: socket
    count: 4
    type: f64
    scale: 0.001
    unit: Wh
    writable: false
    description: "Total energy delivered (f64, Wh)"
  status:
    address: 1201
    slave: socket
    count: 5
    type: string
    writable: false
    description: "Charging status string"
  amps_config:
    address: 1210
    slave: socket
    count: 2
    type: f32
    writable: true
    description: "Set current configuration"
  phases:
    address: 1215
    slave: socket
    count: 1
    type: u16
    writable: true
    description: "Active phases configuration"
  firmware_version:
    address: 123
    slave: station
    count: 17
    type: string
    writable: false
    description: "Firmware version string"
  station_serial:
    address: 157
    slave: station
    count: 11
    type: string
    writable: false
    description: "Station serial number"
  manufacturer:
    address: 117
    slave: station
    count: 5
    type: string
    writable: false
    description: "Manufacturer name"
  platform_type:
    address: 140
    slave: station
    count: 17
    type: string
    writable: false
    description: "Platform type string"
  station_max_current:
    address: 1100
    slave: station
    count: 2
    type: f32
    writable: false
    description: "Station maximum current capability"
  station_status:
    address: 1201
    slave: station
    count: 5
    type: string
    writable: false
    description: "Station status string"

status_mapping:
  - charger_status: "A"
    victron_status: 0
  - charger_status: "B1"
    victron_status: 1
  - charger_status: "B2"
    victron_status: 1
  - charger_status: "C1"
    victron_status: 1
  - charger_status: "C2"
    victron_status: 2
  - charger_status: "D1"
    victron_status: 1
  - charger_status: "D2"
    victron_status: 2
  - charger_status: "E"
    victron_status: 0
  # F is a charger fault, not a disconnected vehicle. It has no normal status mapping.
)yaml";

}  // namespace

// Returns a view of the literal, which lives as long as the program, so callers need not copy or
// free it. The text is handed over unparsed: the compiler does not check the YAML, and a wrong key
// or indent shows up only when something reads it. When editing, keep in mind that amps_config and
// phases are the only writable entries, that energy alone has a scale, and that status F is left
// out of the mapping on purpose, so a fault must not gain a normal status there.
std::string_view builtin_alfen_definition_text() {
  return kAlfenEve;
}

}  // namespace corvane::charger_adapters
