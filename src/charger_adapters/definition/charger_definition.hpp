// Charger definitions: the YAML document that names a charger's Modbus
// holding registers, and the profile resolved from it that the register
// engine works with. The service carries one definition, the built-in
// "alfen-eve" map; a definition file left by older installations is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "config/retired_paths.hpp"
#include "core/error.hpp"

namespace corvane::charger_adapters {

// Where installations of earlier releases kept a custom Alfen register map.
inline constexpr std::string_view kRetiredAlfenDefinitionPath = config::kRetiredAlfenDefinitionFile;

// One Modbus unit of a definition.
struct SlaveConfig {
  std::uint8_t id = 0;
  std::string description;

  friend bool operator==(const SlaveConfig&, const SlaveConfig&) = default;
};

// One named register range of a definition. `type` is kept as written; it is
// matched against the value types only when the register is resolved.
struct RegisterDef {
  std::uint16_t address = 0;
  std::string slave;
  std::uint16_t count = 0;
  std::string type;
  double scale = 1.0;
  std::string unit;
  bool writable = false;
  std::string description;

  friend bool operator==(const RegisterDef&, const RegisterDef&) = default;
};

struct StatusMappingDef {
  std::string charger_status;
  std::uint8_t victron_status = 0;

  friend bool operator==(const StatusMappingDef&, const StatusMappingDef&) = default;
};

struct ChargerDefinition {
  std::string name;
  std::string manufacturer;
  std::string protocol;
  std::uint16_t default_port = 0;
  std::map<std::string, SlaveConfig, std::less<>> slaves;
  std::map<std::string, RegisterDef, std::less<>> registers;
  std::vector<StatusMappingDef> status_mapping;
};

// How a register's words are decoded; the numbers are the type codes.
enum class ValueType : std::uint8_t { F32 = 0, F64 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, String = 6 };

// The type named by a definition's `type` text: trimmed of Unicode white
// space, ASCII letters lowered, then "f32", "f64", "u16", "i16", "u32",
// "i32" or "string".
std::optional<ValueType> value_type_from_text(std::string_view text);
// Words of one numeric value (f32 2, f64 4, u16 1, i16 1, u32 2, i32 2);
// 0 for string, whose text spans all of a point's registers.
std::size_t value_type_width(ValueType type);

// A resolved register.
struct DataPoint {
  bool scaled = false;  // the scale differs from 1.0 by at least the machine epsilon, or is NaN
  double scale = 1.0;
  std::uint16_t address = 0;
  std::uint16_t count = 0;
  ValueType value_type = ValueType::U16;
  std::uint8_t unit_id = 0;

  friend bool operator==(const DataPoint&, const DataPoint&) = default;
};

// Whether a scale changes values (it is not within the machine epsilon of
// 1.0, or it is not a number).
bool scale_is_significant(double scale);

// The seventeen data points of a profile, by position.
enum class Point : std::uint8_t {
  VoltageL1,
  VoltageL2,
  VoltageL3,
  CurrentL1,
  CurrentL2,
  CurrentL3,
  PowerL1,
  PowerL2,
  PowerL3,
  TotalPower,
  Energy,
  Status,
  AmpsConfig,
  Phases,
  FirmwareVersion,
  StationSerial,
  Manufacturer,
};
inline constexpr std::size_t kPointCount = 17;

// The register name of each point, in position order.
const std::array<std::string_view, kPointCount>& point_register_names();

struct StatusMapping {
  std::string charger_status;
  std::uint8_t status = 0;

  friend bool operator==(const StatusMapping&, const StatusMapping&) = default;
};

// The built-in definition resolved against the Modbus connection settings.
struct ChargerProfile {
  std::string id;  // always "alfen-eve"
  std::string name;
  std::array<DataPoint, kPointCount> points{};
  std::vector<StatusMapping> status_mapping;
  std::uint16_t port = 0;

  const DataPoint& point(Point p) const { return points[static_cast<std::size_t>(p)]; }

  friend bool operator==(const ChargerProfile&, const ChargerProfile&) = default;
};

inline constexpr std::string_view kAlfenProfileId = "alfen-eve";

// The text of the built-in "alfen-eve" definition.
std::string_view builtin_alfen_definition_text();

// Parses a definition document. The error is the reader's own text (a YAML
// fault, or the record and key that is missing, repeated, of the wrong kind
// or out of range).
Result<ChargerDefinition, std::string> parse_definition_text(std::string_view yaml);

// Fails with AppError::Config when anything exists at `retired_definition`
// (the file is never read) or when the built-in text does not parse
// ("Failed to parse embedded alfen-eve definition: {}").
AppResult<ChargerDefinition> parse_builtin_definition(
    const std::filesystem::path& retired_definition = std::filesystem::path(kRetiredAlfenDefinitionPath));

// Resolves the seventeen points (the socket points take `socket_id`, the
// station points `station_id`), the status mapping (the default eight
// entries when the definition has none) and the port of `modbus`. None when
// a point's register, its slave or its type cannot be resolved.
std::optional<ChargerProfile> resolve_charger_profile(const ChargerDefinition& definition,
                                                      const config::ModbusConfig& modbus);

// parse_builtin_definition, then resolve_charger_profile; none when either
// fails (the error is dropped).
std::optional<ChargerProfile> load_charger_definition(
    const config::ModbusConfig& modbus,
    const std::filesystem::path& retired_definition = std::filesystem::path(kRetiredAlfenDefinitionPath));

}  // namespace corvane::charger_adapters
