// The Alfen family: the register-map charger reached at the top-level
// `modbus` address, read through the built-in "alfen-eve" map.
#include "charger_adapters/alfen/adapter.hpp"
#include "charger_adapters/alfen/transport.hpp"
#include "charger_adapters/factory/adapter_factory.hpp"
#include "charger_adapters/factory/binding_fields.hpp"
#include "charger_adapters/factory/families.hpp"
#include "charger_adapters/factory/integration_capabilities.hpp"

namespace corvane::charger_adapters {

// Takes the register map and endpoint by value, so the caller gives them up. The timer is copied
// into the transport and the clock goes only to the charger. Any failure is whatever
// AlfenCharger::create returns, since nothing before it yields an error.
AdapterResult make_alfen_charger(ChargerProfile profile, std::string endpoint,
                                 std::shared_ptr<const ports::Clock> clock,
                                 std::shared_ptr<ports::Timer> timer) {
  // One transport, shared by the driver's exchanges and the heartbeat; the
  // link counts as closed until the first exchange.
  auto transport = std::make_shared<AlfenTransport>(std::move(endpoint), timer);
  auto shared = std::make_shared<SharedRegisterTransport>(std::move(transport), kLinkClosed);
  // The timer may be moved only here: the transport took its copy above, and moving it there would
  // hand the charger a null pointer.
  return AlfenCharger::create(std::move(shared), std::move(profile), std::move(clock), std::move(timer));
}

namespace alfen_row {

using binding::put;

// With the built-in map: the phase guidance, and the status is required.
ports::ChargerCapabilities capabilities() {
  using ports::CapabilitySupport;
  // The missing range leaves current_range unset, and the false flag clears all three telemetry
  // requirements at once.
  auto c = capability_record(CapabilitySupport::Unknown, std::nullopt, false, kAlfenPhaseGuidance,
                             CapabilitySupport::Supported, CapabilitySupport::Supported);
  // capability_record sets the three requirements together, so the one that differs is switched on
  // afterwards.
  c.required_telemetry.status = true;
  return c;
}

// Any other map than the built-in one (the "alfen-eve" map with its current
// register at 1210 as a 32-bit float) gives no guidance and requires nothing.
void refine(ports::ChargerCapabilities& c, const config::Config& config,
            const std::filesystem::path& retired) {
  // A map that fails to load is no error here: it skips the check and loses the guidance like a
  // foreign map.
  auto profile = load_charger_definition(config.modbus, retired);
  if (profile && profile->id == kAlfenProfileId) {
    const DataPoint& amps = profile->point(Point::AmpsConfig);
    // Both conditions must hold for the early return. A map with the same id and address 1210 but
    // type U16 falls through and is stripped.
    if (amps.address == 1210 && amps.value_type == ValueType::F32) return;
  }
  c.phase_switch_guidance.reset();
  c.required_telemetry.status = false;
}

// Loads the map before anything is constructed, so a failure returns the "modbus" validation error
// and no transport exists yet.
AdapterResult build(BuildContext c) {
  auto profile = load_charger_definition(c.config.modbus, c.retired_definition);
  if (!profile) return Err(register_map_not_loadable());
  return make_alfen_charger(std::move(*profile), alfen_endpoint(c.config.modbus), std::move(c.clock),
                            std::move(c.timer));
}

std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::F32:
      return "f32";
    case ValueType::F64:
      return "f64";
    case ValueType::U16:
      return "u16";
    case ValueType::I16:
      return "i16";
    case ValueType::U32:
      return "u32";
    case ValueType::I32:
      return "i32";
    case ValueType::String:
      return "string";
  }
  // The switch covers each listed type, so only a value outside the enumeration arrives here.
  return "u16";
}

// Writes the map in a fixed member order: identity, status mappings in their stored order, then
// the points. Each key must be followed at once by its value, and each begin by its end. Changing
// a name or the order changes the text of the binding.
void put_profile(JsonWriter& w, const ChargerProfile& profile) {
  w.begin_object();
  put(w, "id", profile.id);
  put(w, "name", profile.name);
  put(w, "port", profile.port);
  w.key("status_mapping");
  w.begin_array();
  for (const auto& m : profile.status_mapping) {
    w.begin_object();
    put(w, "charger_status", m.charger_status);
    put(w, "victron_status", m.status);
    w.end_object();
  }
  w.end_array();
  w.key("data_points");
  w.begin_object();
  const auto& names = point_register_names();
  // The name and the point are paired by index alone, so point_register_names and profile.points
  // must keep the same order; otherwise registers are written under the wrong names.
  for (std::size_t i = 0; i < kPointCount; ++i) {
    const auto& p = profile.points[i];
    w.key(names[i]);
    w.begin_object();
    put(w, "slave_id", p.unit_id);
    put(w, "address", p.address);
    put(w, "count", p.count);
    put(w, "type", value_type_name(p.value_type));
    // An unscaled point has no "scale" member at all, which keeps it distinct from a point scaled
    // by 1.
    if (p.scaled) {
      w.key("scale");
      w.value_f64(p.scale);
    }
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

// The address of the `modbus` section and the whole register map.
bool put_binding(JsonWriter& w, const BindingContext& c) {
  // Tested before the first write, because a false result promises that the writer was left
  // untouched.
  if (!c.profile) return false;
  // These are bare array elements without keys, so their position gives their meaning: host, port,
  // then the map object. The host is written as configured, not through host_key.
  w.value_string(c.config.modbus.ip);
  w.value_uint(c.config.modbus.port);
  put_profile(w, *c.profile);
  return true;
}

}  // namespace alfen_row

const ChargerFamily& alfen_family() {
  // Built on the first call and alive until the program ends, so references to it stay valid. It
  // sets no charger_key of its own: the configuration's charger_key adds the `modbus` section
  // because uses_modbus_section is set.
  static const ChargerFamily row{
      .kind = kind_of<config::integration::Alfen>(),
      .tag = "alfen",
      .label = "Alfen Eve (Modbus TCP)",
      .metrics_name = "alfen",
      .probe = ProbeRoute::ModbusSection,
      .checked = false,
      .register_map = true,
      .uses_modbus_section = true,
      .capabilities = alfen_row::capabilities,
      .refine = alfen_row::refine,
      .build = alfen_row::build,
      .put_binding = alfen_row::put_binding,
      .single_phase_refused =
          "Alfen rejected the request for 1 phase. In ACE, have your installer check Load balancing > "
          "Active balancing > Allow single-/multiphase charging. This permission is also needed to switch "
          "from 3 to 1 phase. Keep Single-phase only enabled in Corvane, then select Retry single-phase "
          "verification. Charging remains blocked.",
  };
  return row;
}

}  // namespace corvane::charger_adapters
