// The built-in Alfen map resolved into a profile, the refusal of a leftover
// definition file, and how definition documents are read and resolved.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "charger_adapters/definition/charger_definition.hpp"
#include "support/temp_dir.hpp"

namespace corvane::charger_adapters {
namespace {

using testing::TempDir;

constexpr std::string_view kRetiredText =
    "Custom Modbus profiles have been retired. Remove /data/chargers/alfen-eve.yaml and use the built-in "
    "Alfen "
    "integration.";

// A path where nothing exists, so that the built-in map is used.
std::filesystem::path nothing_there(const TempDir& dir) {
  return dir / "chargers" / "alfen-eve.yaml";
}

std::vector<StatusMapping> default_mapping() {
  return {{"A", 0}, {"B1", 1}, {"B2", 1}, {"C1", 1}, {"C2", 2}, {"D1", 1}, {"D2", 2}, {"E", 0}};
}

TEST(BuiltinAlfenMap, ResolvesSeventeenPointsOnTheConfiguredUnits) {
  TempDir dir;
  auto profile = load_charger_definition(config::ModbusConfig{}, nothing_there(dir));
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->id, "alfen-eve");
  EXPECT_EQ(profile->name, "Alfen Eve");
  EXPECT_EQ(profile->port, 502);
  EXPECT_EQ(profile->status_mapping, default_mapping());

  struct Expected {
    std::uint16_t address;
    std::uint16_t count;
    ValueType type;
    std::uint8_t unit;
  };
  using V = ValueType;
  const Expected expected[kPointCount] = {
      {306, 2, V::F32, 1},      {308, 2, V::F32, 1},  {310, 2, V::F32, 1},       {320, 2, V::F32, 1},
      {322, 2, V::F32, 1},      {324, 2, V::F32, 1},  {338, 2, V::F32, 1},       {340, 2, V::F32, 1},
      {342, 2, V::F32, 1},      {344, 2, V::F32, 1},  {374, 4, V::F64, 1},       {1201, 5, V::String, 1},
      {1210, 2, V::F32, 1},     {1215, 1, V::U16, 1}, {123, 17, V::String, 200}, {157, 11, V::String, 200},
      {117, 5, V::String, 200},
  };
  for (std::size_t i = 0; i < kPointCount; ++i) {
    SCOPED_TRACE(point_register_names()[i]);
    const DataPoint& p = profile->points[i];
    EXPECT_EQ(p.address, expected[i].address);
    EXPECT_EQ(p.count, expected[i].count);
    EXPECT_EQ(p.value_type, expected[i].type);
    EXPECT_EQ(p.unit_id, expected[i].unit);
    const bool is_energy = i == static_cast<std::size_t>(Point::Energy);
    EXPECT_EQ(p.scaled, is_energy);
    EXPECT_DOUBLE_EQ(p.scale, is_energy ? 0.001 : 1.0);
  }
}

TEST(BuiltinAlfenMap, ConfiguredPortAndSocketOverrideTheDefinition) {
  TempDir dir;
  config::ModbusConfig modbus;
  modbus.port = 5020;
  modbus.socket_id = 2;
  modbus.station_id = 201;
  auto profile = load_charger_definition(modbus, nothing_there(dir));
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->port, 5020);
  for (std::size_t i = 0; i < kPointCount; ++i) {
    EXPECT_EQ(profile->points[i].unit_id, i < 14 ? 2 : 201) << point_register_names()[i];
  }
}

TEST(BuiltinAlfenMap, AnythingAtTheRetiredPathIsRefused) {
  TempDir dir;
  auto file = dir.write("file/alfen-eve.yaml", "name: custom\n");
  std::filesystem::create_directories(dir / "directory" / "alfen-eve.yaml");
  for (const auto& path : {file, dir / "directory" / "alfen-eve.yaml"}) {
    SCOPED_TRACE(path.string());
    auto parsed = parse_builtin_definition(path);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), AppError::Kind::Config);
    EXPECT_EQ(parsed.error().message(), kRetiredText);
    EXPECT_FALSE(load_charger_definition(config::ModbusConfig{}, path).has_value());
  }
}

// A definition document holding the seventeen registers (all u16 on
// "socket"), with `extra` appended to the top level and one register
// replaced by `override_register` when given.
std::string definition(const std::string& extra = "", const std::string& override_name = "",
                       const std::string& override_register = "") {
  std::string text =
      "name: Test\nmanufacturer: Maker\nprotocol: modbus_tcp\ndefault_port: 502\n"
      "slaves:\n  socket:\n    id: 1\n  station: {id: 200}\nregisters:\n";
  std::uint16_t address = 100;
  for (auto name : point_register_names()) {
    if (name == override_name) {
      text += "  " + std::string(name) + ": " + override_register + "\n";
    } else {
      text += "  " + std::string(name) + ": {address: " + std::to_string(address) +
              ", slave: socket, count: 1, type: u16}\n";
    }
    address += 10;
  }
  return text + extra;
}

std::optional<ChargerProfile> resolve(const std::string& text) {
  auto def = parse_definition_text(text);
  if (!def) {
    ADD_FAILURE() << "does not parse: " << def.error();
    return std::nullopt;
  }
  return resolve_charger_profile(*def, config::ModbusConfig{});
}

TEST(DefinitionDocument, ResolvesOrRefusesByTheSeventeenRegisters) {
  struct Case {
    const char* name;
    std::string text;
    bool resolves;
  };
  const Case cases[] = {
      {"plain", definition(), true},
      {"type with spaces and capitals",
       definition("", "energy", "{address: 1, slave: socket, count: 2, type: ' F32 '}"), true},
      {"unknown type", definition("", "energy", "{address: 1, slave: socket, count: 2, type: float}"), false},
      {"undefined slave", definition("", "status", "{address: 1, slave: nowhere, count: 5, type: string}"),
       false},
      {"unused register may name anything",
       definition("", "", "") + "  platform_type: {address: 1, slave: nowhere, count: 1, type: float}\n",
       true},
      {"unknown keys are ignored",
       definition("colour: blue\n", "phases",
                  "{address: 1, slave: socket, count: 1, type: u16, colour: red}"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.text).has_value(), c.resolves);
  }

  // A register of the seventeen that is missing altogether.
  std::string missing = definition();
  auto at = missing.find("  manufacturer:");
  missing.erase(at, missing.find('\n', at) + 1 - at);
  EXPECT_FALSE(resolve(missing).has_value());
}

TEST(DefinitionDocument, ScaleAndStatusMapping) {
  auto plain = resolve(definition());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status_mapping, default_mapping());
  EXPECT_FALSE(plain->point(Point::Energy).scaled);

  auto empty_mapping = resolve(definition("status_mapping: []\n"));
  ASSERT_TRUE(empty_mapping.has_value());
  EXPECT_EQ(empty_mapping->status_mapping, default_mapping());

  auto own = resolve(definition("status_mapping:\n  - {charger_status: X, victron_status: 7}\n", "energy",
                                "{address: 1, slave: socket, count: 4, type: f64, scale: 0.001}"));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->status_mapping, (std::vector<StatusMapping>{{"X", 7}}));
  EXPECT_TRUE(own->point(Point::Energy).scaled);

  auto one =
      resolve(definition("", "energy", "{address: 1, slave: socket, count: 4, type: f64, scale: 1.0}"));
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->point(Point::Energy).scaled);
}

TEST(DefinitionDocument, MalformedDocumentsDoNotParse) {
  std::string bad_unit = definition();
  bad_unit.replace(bad_unit.find("id: 1\n"), 6, "id: 256\n");
  const std::pair<const char*, std::string> cases[] = {
      {"repeated key in a record",
       definition("", "phases", "{address: 1, address: 2, slave: socket, count: 1, type: u16}")},
      {"missing required key", definition("", "phases", "{address: 1, slave: socket, type: u16}")},
      {"unit id out of range", bad_unit},
      {"address of the wrong kind",
       definition("", "phases", "{address: '1', slave: socket, count: 1, type: u16}")},
      {"count out of range",
       definition("", "phases", "{address: 1, slave: socket, count: 65536, type: u16}")},
      {"status number out of range",
       definition("status_mapping:\n  - {charger_status: A, victron_status: 256}\n")},
      {"no registers", "name: a\nmanufacturer: b\nprotocol: c\ndefault_port: 1\nslaves: {}\n"},
      {"not yaml", "name: [unclosed\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto def = parse_definition_text(text);
    EXPECT_FALSE(def.has_value());
    if (!def) {
      EXPECT_FALSE(def.error().empty());
    }
  }
}

TEST(ValueTypeText, TrimmedAndCaseFolded) {
  EXPECT_EQ(value_type_from_text("f32"), ValueType::F32);
  EXPECT_EQ(value_type_from_text("\tSTRING\n"), ValueType::String);
  EXPECT_EQ(value_type_from_text("\u00a0I32\u3000"), ValueType::I32);
  EXPECT_EQ(value_type_from_text("float"), std::nullopt);
  EXPECT_EQ(value_type_from_text("u 16"), std::nullopt);
}

}  // namespace
}  // namespace corvane::charger_adapters
