/*
 * Turns the YAML text of a charger definition into plain structs, then resolves those into a table
 * of data points with one slot per Point position. Parsing goes through Record, which checks keys,
 * kinds and ranges, and stops at the first fault with a text that names the place. Resolving joins
 * the registers, slaves and types by name and takes unit ids and port from the Modbus settings; it
 * reports failure as an empty optional without a reason. load_charger_definition runs both steps
 * in that order.
 */
#include "charger_adapters/definition/charger_definition.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/integration_checks.hpp"
#include "config/io/yaml_reader.hpp"
#include "core/ascii_text.hpp"
#include "core/unicode_space.hpp"

namespace corvane::charger_adapters {

namespace {

using config::DocValue;
using ReadFail = Err<std::string>;
template <class T>
using Read = Result<T, std::string>;

// Walks one mapping of the document: finds keys, checks kinds and ranges,
// and names the record and key in its errors. Keys it is not asked for are
// ignored; the YAML reader has already refused repeated keys.
class Record {
 public:
  Record(const DocValue& value, std::string where) : value_(value), where_(std::move(where)) {}

  // The error when the value is not a mapping.
  std::optional<std::string> not_a_map() const {
    if (value_.is_map()) return std::nullopt;
    return fmt::format("{}: invalid type, expected a mapping", where_);
  }

  // Null means the key is absent, which is how callers tell an optional field apart from one with
  // a wrong kind.
  const DocValue* find(std::string_view key) const { return value_.find(key); }

  Read<const DocValue*> required(std::string_view key) const {
    const DocValue* v = value_.find(key);
    if (v == nullptr) return ReadFail{fmt::format("{}: missing field `{}`", where_, key)};
    return v;
  }

  // Builds the place named in kind and range errors: inside "registers.energy" the key "scale"
  // gives "registers.energy.scale", while the top record has an empty place and gives the bare
  // key.
  std::string path(std::string_view key) const {
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
  }

  Read<std::string> text(std::string_view key, const DocValue& v) const {
    if (!v.is_string()) return ReadFail{fmt::format("{}: invalid type, expected a string", path(key))};
    return v.as_string();
  }

  template <class T>
  Read<T> integer(std::string_view key, const DocValue& v) const {
    if (!v.is_integer()) return ReadFail{fmt::format("{}: invalid type, expected an integer", path(key))};
    // An integer held as I64 is refused as out of range before as_u64 is called. For std::uint8_t,
    // 255 passes and 256 is refused, so the cast below cannot drop bits.
    if (v.kind() == DocValue::Kind::I64 || v.as_u64() > std::numeric_limits<T>::max()) {
      return ReadFail{
          fmt::format("{}: integer out of range 0..{}", path(key), std::numeric_limits<T>::max())};
    }
    return static_cast<T>(v.as_u64());
  }

  Read<double> number(std::string_view key, const DocValue& v) const {
    if (!v.is_number()) return ReadFail{fmt::format("{}: invalid type, expected a number", path(key))};
    return v.number_as_f64();
  }

  Read<bool> boolean(std::string_view key, const DocValue& v) const {
    if (!v.is_bool()) return ReadFail{fmt::format("{}: invalid type, expected a boolean", path(key))};
    return v.as_bool();
  }

  Read<std::string> required_text(std::string_view key) const {
    auto v = required(key);
    if (!v) return ReadFail{v.error()};
    return text(key, **v);
  }
  // An absent key reads as an empty string, so the caller cannot tell it from an empty value; a
  // key that is present with another kind is still an error.
  Read<std::string> optional_text(std::string_view key) const {
    const DocValue* v = find(key);
    if (v == nullptr) return std::string();
    return text(key, *v);
  }
  template <class T>
  Read<T> required_integer(std::string_view key) const {
    auto v = required(key);
    if (!v) return ReadFail{v.error()};
    return integer<T>(key, **v);
  }

 private:
  // Held by reference, so the document value must outlive the Record.
  const DocValue& value_;
  std::string where_;
};

// Declares `var` from a Read<T>, or returns its error.
#define DEF_TRY(var, expr)                                   \
  auto var##_r = (expr);                                     \
  if (!var##_r) return ReadFail{std::move(var##_r).error()}; \
  auto var = std::move(var##_r).value()

Read<SlaveConfig> read_slave(const DocValue& v, std::string where) {
  Record r(v, std::move(where));
  // Checked before any lookup, so a list or a scalar is reported as the wrong kind and does not
  // reach the key searches.
  if (auto e = r.not_a_map()) return ReadFail{std::move(*e)};
  SlaveConfig s;
  DEF_TRY(id, r.required_integer<std::uint8_t>("id"));
  DEF_TRY(description, r.optional_text("description"));
  s.id = id;
  s.description = std::move(description);
  return s;
}

// The slave name and the type text are taken as they stand. An unknown slave or type therefore
// passes here and makes resolve_charger_profile return nothing instead.
Read<RegisterDef> read_register(const DocValue& v, std::string where) {
  Record r(v, std::move(where));
  if (auto e = r.not_a_map()) return ReadFail{std::move(*e)};
  RegisterDef d;
  DEF_TRY(address, r.required_integer<std::uint16_t>("address"));
  DEF_TRY(slave, r.required_text("slave"));
  DEF_TRY(count, r.required_integer<std::uint16_t>("count"));
  DEF_TRY(type, r.required_text("type"));
  d.address = address;
  d.slave = std::move(slave);
  d.count = count;
  d.type = std::move(type);
  if (const DocValue* s = r.find("scale")) {
    // The braces around this block are needed: DEF_TRY expands to several statements and declares
    // both `scale_r` and `scale` in the enclosing scope. Without the key, the struct's default of
    // 1.0 stays.
    DEF_TRY(scale, r.number("scale", *s));
    d.scale = scale;
  }
  DEF_TRY(unit, r.optional_text("unit"));
  d.unit = std::move(unit);
  if (const DocValue* w = r.find("writable")) {
    DEF_TRY(writable, r.boolean("writable", *w));
    d.writable = writable;
  }
  DEF_TRY(description, r.optional_text("description"));
  d.description = std::move(description);
  return d;
}

Read<StatusMappingDef> read_status(const DocValue& v, std::string where) {
  Record r(v, std::move(where));
  if (auto e = r.not_a_map()) return ReadFail{std::move(*e)};
  DEF_TRY(text, r.required_text("charger_status"));
  DEF_TRY(number, r.required_integer<std::uint8_t>("victron_status"));
  return StatusMappingDef{std::move(text), number};
}

// Reads a required mapping of named records by calling `read_one` on each value. The place is
// built from `key` alone, as in "slaves.socket", so this suits keys of the top record. The first
// bad entry ends the read; an empty mapping is accepted and gives an empty map.
template <class T>
Read<std::map<std::string, T, std::less<>>> read_named(const Record& top, std::string_view key,
                                                       Read<T> (*read_one)(const DocValue&, std::string)) {
  DEF_TRY(value, top.required(key));
  if (!value->is_map()) return ReadFail{fmt::format("{}: invalid type, expected a mapping", key)};
  std::map<std::string, T, std::less<>> out;
  for (const auto& entry : value->as_map()) {
    DEF_TRY(item, read_one(entry.value, fmt::format("{}.{}", key, entry.key)));
    // emplace would keep the first of two equal keys without a word; the reader's refusal of
    // repeated keys is what rules that out.
    out.emplace(entry.key, std::move(item));
  }
  return out;
}

#undef DEF_TRY

// Used when a definition brings no mapping. C2 and D2 give 2, A and E give 0, and the other four
// give 1.
const std::vector<StatusMapping>& default_status_mapping() {
  static const std::vector<StatusMapping> kDefault = {
      {"A", 0}, {"B1", 1}, {"B2", 1}, {"C1", 1}, {"C2", 2}, {"D1", 1}, {"D2", 2}, {"E", 0},
  };
  return kDefault;
}

// Points from this position on lie on the station unit.
constexpr std::size_t kFirstStationPoint = static_cast<std::size_t>(Point::FirmwareVersion);

}  // namespace

// " F32 " gives F32, while "u64" gives nothing, which fails the whole profile when a point's
// register uses it.
std::optional<ValueType> value_type_from_text(std::string_view text) {
  const std::string t = ascii_lower(core::trim_unicode_space(text));
  if (t == "f32") return ValueType::F32;
  if (t == "f64") return ValueType::F64;
  if (t == "u16") return ValueType::U16;
  if (t == "i16") return ValueType::I16;
  if (t == "u32") return ValueType::U32;
  if (t == "i32") return ValueType::I32;
  if (t == "string") return ValueType::String;
  return std::nullopt;
}

std::size_t value_type_width(ValueType type) {
  switch (type) {
    case ValueType::F32:
      return 2;
    case ValueType::F64:
      return 4;
    case ValueType::U16:
      return 1;
    case ValueType::I16:
      return 1;
    case ValueType::U32:
      return 2;
    case ValueType::I32:
      return 2;
    case ValueType::String:
      return 0;
  }
  // Reached for a value outside the enumerators, which a cast can produce; it gets the same 0 as
  // String.
  return 0;
}

bool scale_is_significant(double scale) {
  // Written as a negated "less than" so that NaN counts as significant: comparing NaN gives false,
  // which the negation turns into true. A scale of 1.0 gives false and 0.1 gives true.
  return !(std::fabs(scale - 1.0) < std::numeric_limits<double>::epsilon());
}

const std::array<std::string_view, kPointCount>& point_register_names() {
  // The order must match the Point enum, because resolve_charger_profile uses one index for both.
  // Swapping two names would put a register under the wrong point, and leaving one out would still
  // compile, with an empty name at the end.
  static constexpr std::array<std::string_view, kPointCount> kNames = {
      "voltage_l1",  "voltage_l2", "voltage_l3",       "current_l1",     "current_l2",   "current_l3",
      "power_l1",    "power_l2",   "power_l3",         "total_power",    "energy",       "status",
      "amps_config", "phases",     "firmware_version", "station_serial", "manufacturer",
  };
  return kNames;
}

Result<ChargerDefinition, std::string> parse_definition_text(std::string_view yaml) {
  auto doc = config::parse_yaml_document(yaml);
  if (!doc) return ReadFail{doc.error().message()};
  Record top(*doc, "");
  // Checked by hand because not_a_map would print the top record's empty place in front of the
  // colon.
  if (!doc->is_map()) return ReadFail{"invalid type, expected a mapping"};

  ChargerDefinition def;
  auto name = top.required_text("name");
  if (!name) return ReadFail{name.error()};
  def.name = std::move(*name);
  auto manufacturer = top.required_text("manufacturer");
  if (!manufacturer) return ReadFail{manufacturer.error()};
  def.manufacturer = std::move(*manufacturer);
  auto protocol = top.required_text("protocol");
  if (!protocol) return ReadFail{protocol.error()};
  def.protocol = std::move(*protocol);
  auto port = top.required_integer<std::uint16_t>("default_port");
  if (!port) return ReadFail{port.error()};
  def.default_port = *port;

  auto slaves = read_named<SlaveConfig>(top, "slaves", read_slave);
  if (!slaves) return ReadFail{slaves.error()};
  def.slaves = std::move(*slaves);
  auto registers = read_named<RegisterDef>(top, "registers", read_register);
  if (!registers) return ReadFail{registers.error()};
  def.registers = std::move(*registers);

  // Optional: an absent key and an empty sequence both leave the vector empty, which later selects
  // the default mapping.
  if (const DocValue* list = top.find("status_mapping")) {
    if (!list->is_seq()) return ReadFail{"status_mapping: invalid type, expected a sequence"};
    for (std::size_t i = 0; i < list->as_seq().size(); ++i) {
      // Entries are counted from 0, so a fault in the second one is reported under
      // "status_mapping.1".
      auto entry = read_status(list->as_seq()[i], fmt::format("status_mapping.{}", i));
      if (!entry) return ReadFail{entry.error()};
      def.status_mapping.push_back(std::move(*entry));
    }
  }
  return def;
}

AppResult<ChargerDefinition> parse_builtin_definition(const std::filesystem::path& retired_definition) {
  // Runs before the parse, so a leftover file stops the load even when the built-in text is good.
  if (auto ok = config::check_retired_alfen_definition(retired_definition); !ok)
    return Err(std::move(ok).error());
  auto def = parse_definition_text(builtin_alfen_definition_text());
  if (!def) return Err(AppError::config("Failed to parse embedded alfen-eve definition: " + def.error()));
  return std::move(*def);
}

// All or nothing: one unresolved point discards the profile. Registers in the definition that
// match no point name are ignored.
std::optional<ChargerProfile> resolve_charger_profile(const ChargerDefinition& definition,
                                                      const config::ModbusConfig& modbus) {
  ChargerProfile profile;
  const auto& names = point_register_names();
  for (std::size_t i = 0; i < kPointCount; ++i) {
    auto reg = definition.registers.find(names[i]);
    if (reg == definition.registers.end()) return std::nullopt;
    // Only the slave's presence counts here; its id is not used.
    if (definition.slaves.find(reg->second.slave) == definition.slaves.end()) return std::nullopt;
    auto type = value_type_from_text(reg->second.type);
    if (!type) return std::nullopt;
    DataPoint& p = profile.points[i];
    p.scaled = scale_is_significant(reg->second.scale);
    p.scale = reg->second.scale;
    p.address = reg->second.address;
    p.count = reg->second.count;
    // Positions 0 to 13, VoltageL1 to Phases, take the socket unit; 14 to 16, FirmwareVersion to
    // Manufacturer, take the station unit. A new point must be placed on the right side of that
    // border.
    p.value_type = *type;
    // The configured units decide, whatever the definition's slaves say.
    p.unit_id = i < kFirstStationPoint ? modbus.socket_id : modbus.station_id;
  }
  // The definition's default_port plays no part; the configured port is used as it is.
  profile.port = modbus.port;
  // The defaults replace an empty mapping as a whole and are not merged, so a definition with a
  // single entry yields a profile with just that entry.
  if (definition.status_mapping.empty()) {
    profile.status_mapping = default_status_mapping();
  } else {
    for (const auto& m : definition.status_mapping)
      profile.status_mapping.push_back({m.charger_status, m.victron_status});
  }
  profile.id = std::string(kAlfenProfileId);
  profile.name = definition.name;
  return profile;
}

std::optional<ChargerProfile> load_charger_definition(const config::ModbusConfig& modbus,
                                                      const std::filesystem::path& retired_definition) {
  auto def = parse_builtin_definition(retired_definition);
  // A leftover definition file and a parse fault look the same from here; call
  // parse_builtin_definition directly to get the reason.
  if (!def) return std::nullopt;
  return resolve_charger_profile(*def, modbus);
}

}  // namespace corvane::charger_adapters
