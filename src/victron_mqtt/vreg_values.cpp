/*
 * Encodes one register of the station as a status word followed by its value, and decides whether
 * a snapshot is good enough to act on or to show. The get path first works out the live rules from
 * readiness and the session's control state, then encode_register offers the id to the plain,
 * fixed, live and control writers in turn until one takes it. Registers that depend on readiness
 * answer with zeros or a disconnected state when it is missing, while the others are written from
 * the snapshot regardless. The same readiness functions guard the write requests.
 */
#include "victron_mqtt/vreg_values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "config/setting_words.hpp"
#include "core/rfc3339.hpp"
#include "modbus_server/register_map.hpp"

namespace corvane::victron_mqtt {

namespace {

using driver::DriverSnapshot;
using driver::EvcsStatus;

// The limit is inclusive: a snapshot exactly 15 seconds old still passes.
constexpr auto kMaxSnapshotAge = std::chrono::seconds(15);

bool finite(double x) {
  return std::isfinite(x);
}

// What the live registers of one answer depend on.
struct LiveRules {
  bool ready = false;              // ready for the live registers
  bool ready_phase_check = false;  // control_readiness_reason with the phase check finds nothing
  bool confirmed = false;
  std::uint8_t last_target_mode = 0;
  // Stands in only where the snapshot has no maximum current of its own.
  float configured_max_set_current = 16.0f;
};

// Fault numbers from 8 on give an empty text, which makes write_station_state fall back to the
// status text.
std::string_view fault_text(std::uint8_t fault) {
  static constexpr std::array<std::string_view, 8> kTexts = {
      "Ground error!",       "Welded error!",      "CP input error!",    "RCD error!",
      "Undervoltage error!", "Overvoltage error!", "Overheating error!", "Charger error!",
  };
  return fault < kTexts.size() ? kTexts[fault] : std::string_view{};
}

std::string_view status_text(EvcsStatus status) {
  switch (status) {
    case EvcsStatus::Connected:
      return "Connected";
    case EvcsStatus::Charging:
      return "Charging";
    case EvcsStatus::Charged:
      return "Charged";
    case EvcsStatus::WaitingForSun:
      return "Waiting for sun";
    case EvcsStatus::WaitingForRfid:
      return "Waiting for RFID";
    case EvcsStatus::WaitingForStart:
      return "Waiting for start";
    case EvcsStatus::LowSoc:
      return "Low SOC";
    case EvcsStatus::StartCharging:
      return "Start charging";
    case EvcsStatus::SwitchingTo3Phase:
      return "Switching to 3 phase";
    case EvcsStatus::SwitchingTo1Phase:
      return "Switching to 1 phase";
    case EvcsStatus::Stopping:
      return "Stopping";
    // Breaks to the return after the switch, which also catches a number that matches no
    // enumerator.
    case EvcsStatus::Disconnected:
      break;
  }
  return "Disconnected";
}

// While external control is active, a phase switch is accepted only in Auto mode with start_stop 0
// and only towards the requested phase count: with 3 phases requested, SwitchingTo3Phase passes
// and SwitchingTo1Phase does not. Without external control, a status counted by change_under_way
// is enough.
bool status_allowed(const DriverSnapshot& s) {
  const EvcsStatus st = s.status;
  if (plain_status(st)) return true;
  if (s.external_control_active) {
    if (s.mode == kModeAuto && s.start_stop == 0) {
      if (st == EvcsStatus::SwitchingTo1Phase) return s.external_requested_phases == 1;
      if (st == EvcsStatus::SwitchingTo3Phase) return s.external_requested_phases == 3;
    }
    return false;
  }
  return change_under_way(st);
}

// The name of register 0x010C.
std::string station_name(const DriverSnapshot& s, std::optional<std::string_view> display_name) {
  const bool demo = s.product_name && *s.product_name == kDemoProductName;
  std::optional<std::string_view> name;
  // A custom name wins over the configured display name. A demo station keeps either one with a
  // suffix, and without a name shows the demo product name.
  if (s.evcs.custom_name) {
    name = *s.evcs.custom_name;
  } else if (display_name) {
    name = *display_name;
  }
  if (name) return demo ? std::string(*name) + " (zero load)" : std::string(*name);
  return std::string(demo ? kDemoProductName : kDefaultName);
}

// Always seven elements, so the layout does not depend on readiness; without it the first five are
// zero. The fifth is computed from voltage and current, 230 V and 10 A giving 2300, and can differ
// from p, which comes from phase_split.
void write_phase_array(CborWriter& w, bool ready, double p, double v, double i) {
  w.array(7);
  if (ready) {
    w.real(p);
    w.real(v);
    w.real(i);
    w.real(0.0);
    w.real(v * i);
  } else {
    for (int k = 0; k < 5; ++k) w.real(0.0);
  }
  w.uint(1000);
  w.real(0.0);
}

// 0xE354: the GX Auto state of the station.
void write_gx_auto_state(CborWriter& w, const DriverSnapshot& s, const LiveRules& rules) {
  // Does not ask for confirmed control, so the available phases further down are reported before
  // the GX takes over.
  const bool capable = rules.ready_phase_check && s.charging_phase_capability != 0;
  bool gx = false, charging = false, delivering = false;
  // Until the hold is confirmed the three flags stay 0, and with them the current and phase fields
  // that depend on delivering.
  if (rules.confirmed) {
    gx = s.evcs.auto_mode_type == config::AutoModeType::GxControlled;
    if (capable && gx && s.mode == kModeAuto) {
      const EvcsStatus st = s.status;
      // Small readings up to 0.1 A do not count as flowing current, so delivering stays 0 for them
      // even when charging is 1.
      const bool current_flows = s.ac_current > 0.1;
      if (st == EvcsStatus::WaitingForSun || change_under_way(st)) {
        charging = true;
      } else if (st == EvcsStatus::Charging || st == EvcsStatus::LowSoc) {
        charging = true;
        // Delivering needs both a started station and a measured current. Charging alone also
        // covers waiting for sun and changes under way.
        if (s.start_stop == 1) delivering = current_flows;
      } else if (s.external_control_active) {
        // These two statuses count as charging only while the external control is active; without
        // it a connected car is not reported as charging.
        if (st == EvcsStatus::Connected) {
          charging = true;
        } else if (st == EvcsStatus::WaitingForStart) {
          charging = true;
          if (s.start_stop == 1) delivering = current_flows;
        }
      }
    }
  }
  std::uint8_t phases = 0;
  // A read-back of 1 or 3 phases wins. Otherwise a station with fixed phases uses its capability,
  // where 1 means one phase, 2 means three, and 0 or 3 leave the count unknown as 0.
  if (s.active_phases == 1 || s.active_phases == 3) {
    phases = s.active_phases;
  } else if (s.phases_fixed) {  // no read-back: the phase capability holds
    static constexpr std::array<std::uint8_t, 4> kByCapability = {0, 1, 3, 0};
    phases = s.charging_phase_capability < 4 ? kByCapability[s.charging_phase_capability] : 0;
  }
  // The head announces nine elements, so a value added or removed below needs the same change
  // here, or the reader loses its place.
  w.array(9);
  w.uint(gx ? 1 : 0);
  w.uint(charging ? 1 : 0);
  w.uint(delivering ? 1 : 0);
  // This is the current asked for by the external control, not the measured one.
  w.real(delivering ? static_cast<double>(s.external_requested_current) : 0.0);
  w.uint(delivering ? s.detected_phases : 0);
  w.uint(delivering ? phases : 0);
  w.uint(capable ? std::max(s.detected_phases, s.max_detected_phases) : 0);
  w.uint(s.evcs.phases.supported_phases);
  w.uint(delivering ? s.evcs.phases.gx_phases : 0);
}

// 0xE3B7: the station state as the GX shows it.
void write_station_state(CborWriter& w, const DriverSnapshot& s, const LiveRules& rules) {
  const bool ok = rules.ready;
  // The stopping flag overrides the status, and a station that is not ready shows as disconnected.
  const EvcsStatus code = ok ? (s.evcs.stopping ? EvcsStatus::Stopping : s.status) : EvcsStatus::Disconnected;
  std::string_view text;
  // Only the first fault is shown. It replaces the text but not the status code, so the two can
  // describe different things.
  if (ok && !s.evcs.alarms.faults.empty()) text = fault_text(s.evcs.alarms.faults.front());
  if (text.empty()) text = status_text(code);
  std::uint8_t mode_code = 1;
  switch (s.evcs.auto_mode_type) {
    case config::AutoModeType::GxControlled:
      // GX control that is not confirmed yet shows the same code 2 as battery powered mode. Once
      // confirmed, the byte stored by write_auto_target decides: 1 gives 4, 2 gives 5, and any
      // other value gives 3.
      if (!rules.confirmed) {
        mode_code = 2;
      } else {
        mode_code = rules.last_target_mode == 1 ? 4 : rules.last_target_mode == 2 ? 5 : 3;
      }
      break;
    case config::AutoModeType::BatteryPowered:
      mode_code = 2;
      break;
    default:
      mode_code = 1;
      break;
  }
  // The countdowns are read only if an auto view exists and the station is ready; otherwise both
  // are 0.
  const bool with_auto = ok && s.auto_view.has_value();
  w.array(8);
  w.uint(driver::to_number(code));
  w.uint(ok ? s.start_stop : 0);
  w.uint(ok ? s.evcs.phases.nr_of_phases : 0);
  w.uint(with_auto ? s.auto_view->start_in_s : 0);
  w.uint(with_auto ? s.auto_view->stop_in_s : 0);
  w.uint(1);
  w.text(text);
  w.uint(mode_code);
}

void write_session_totals(CborWriter& w, const DriverSnapshot& s) {
  w.array(5);
  w.uint(s.session.gx_charging_time_s());
  // Negative totals are raised to zero. These totals do not depend on readiness, so a stale
  // snapshot still gives the last session's figures.
  w.real(std::max(s.session.gx_energy_kwh(), 0.0));
  w.real(std::max(s.session.gx_cost(), 0.0));
  w.real(std::max(s.session.gx_saved_cost(), 0.0));
  w.text(s.pricing_currency.empty() ? std::string_view("EUR") : std::string_view(s.pricing_currency));
}

// Writes the lowest byte first: 0x1234 in two bytes becomes 0x34, 0x12. At most 8 bytes can be
// asked for, as a larger shift is undefined for a 64-bit value.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The registers whose value is plain bytes rather than CBOR; false for
// any other id.
bool put_plain_value(std::string& out, const DriverSnapshot& s, const VregIdentity& identity,
                     std::uint32_t firmware, std::uint16_t id) {
  switch (id) {
    case kIdHeartbeat:
      // The heartbeat is claimed without a value, so its answer consists of the status alone.
      return true;
    case kIdProduct:
      put_le(out, kProductId, 2);
      return true;
    case kIdFirmware:
      put_le(out, firmware, 4);
      return true;
    case kIdSerial:
      out.append(identity.device_id);
      return true;
    case kIdCustomName:
      out.append(station_name(s, identity.display_name));
      return true;
    default:
      return false;
  }
}

// The registers of fixed content (and the management address).
bool write_fixed_value(CborWriter& w, const VregIdentity& identity, std::uint16_t id) {
  switch (id) {
    case 0xE350:
    case 0xE376:
      w.array(7);
      w.null();
      w.text("");
      for (int k = 0; k < 4; ++k) w.null();
      w.uint(0);
      return true;
    case 0xE352:
    case 0xE378:
      w.array(3);
      w.text("");
      w.uint(0);
      w.uint(0);
      return true;
    case 0xE35C:
      w.array(3);
      for (int k = 0; k < 3; ++k) w.uint(0);
      return true;
    case 0xE373:
      w.array(1);
      w.text(identity.management_ip);
      return true;
    case 0xE399:
      w.uint(1);
      return true;
    case 0xE3B4:
      w.array(8);
      for (int k = 0; k < 7; ++k) w.uint(0);
      w.text(identity.management_ip);
      return true;
    default:
      return false;
  }
}

void write_phase_powers(CborWriter& w, const DriverSnapshot& s, const LiveRules& rules) {
  w.array(3);
  if (rules.ready) {
    const PhasePowers p = phase_split(s);
    w.real(p.p1);
    w.real(p.p2);
    w.real(p.p3);
  } else {
    // The array keeps its three elements when the station is not ready, but they are unsigned
    // zeros instead of reals.
    for (int k = 0; k < 3; ++k) w.uint(0);
  }
}

void write_phases(CborWriter& w, const DriverSnapshot& s, const LiveRules& rules) {
  // phase_split is called only for a ready station, so the powers of one that is not ready stay at
  // their defaults and are not used by write_phase_array.
  const PhasePowers p = rules.ready ? phase_split(s) : PhasePowers{};
  w.array(4);
  write_phase_array(w, rules.ready, p.p1, s.l1_voltage, s.l1_current);
  write_phase_array(w, rules.ready, p.p2, s.l2_voltage, s.l2_current);
  write_phase_array(w, rules.ready, p.p3, s.l3_voltage, s.l3_current);
  w.real(50.0);
}

// The readings and states of the station, guarded by the live rules.
bool write_live_value(CborWriter& w, const DriverSnapshot& s, const LiveRules& rules, std::uint16_t id) {
  switch (id) {
    case 0xE351:
    case 0xE377:
      write_phases(w, s, rules);
      return true;
    case 0xE354:
    case 0xE37A:
      write_gx_auto_state(w, s, rules);
      return true;
    case 0xE356:
    case 0xE37C:
      w.uint(rules.confirmed ? 1 : 0);
      return true;
    case kIdWarnings:
      // The alarm words ignore readiness, so a warning or error still reaches the GX when the
      // snapshot is stale.
      w.uint(s.evcs.alarms.warnings);
      return true;
    case kIdErrors:
      w.uint(s.evcs.alarms.errors);
      return true;
    case 0xE3B6:
      write_phase_powers(w, s, rules);
      return true;
    case 0xE3B7:
      write_station_state(w, s, rules);
      return true;
    case 0xE3B8:
      write_session_totals(w, s);
      return true;
    case 0xE3B9:
      // Null tells a missing energy reading apart from a meter that stands at zero.
      if (s.charger_telemetry.energy) {
        w.real(s.total_energy_kwh);
      } else {
        w.null();
      }
      return true;
    case 0xE3BB:
      w.real(rules.ready ? s.ac_current : 0.0);
      return true;
    case kIdNotification:
      w.uint(s.evcs.alarms.notification);
      return true;
    default:
      return false;
  }
}

// The station's controls: position, modes, currents and the setting words.
bool write_control_value(CborWriter& w, const DriverSnapshot& s, const LiveRules& rules, std::uint16_t id) {
  switch (id) {
    case 0xE3A5:
      w.uint(driver::to_number(s.position));
      return true;
    case 0xE3A6:
      w.uint(s.auto_start);
      return true;
    case kIdMode:
      w.uint(s.mode);
      return true;
    case 0xE3BA:
      // Fractions are cut off, not rounded: a set current of 15.9 A is shown as 15.
      w.uint(whole_amperes(s.set_current));
      return true;
    case 0xE3BD:
      w.uint(whole_amperes(effective_max_current(s, rules.configured_max_set_current)));
      return true;
    case 0xE3BE:
      w.uint(s.start_stop);
      return true;
    default:
      break;
  }
  const auto* row = config::evcs_setting_for_vreg(id);
  // The custom name has a row in the settings table but no numeric word; put_plain_value answers
  // its id as text.
  if (!row || row->group == config::kGroupCustomName) return false;
  w.uint(config::evcs_register_word(row->group, row->index, modbus_server::gx_settings_view(s.evcs)));
  return true;
}

// Appends status and value of `id` to `out`.
void encode_register(std::string& out, const DriverSnapshot& s, const VregIdentity& identity,
                     std::uint32_t firmware, std::uint16_t id, const LiveRules& rules) {
  // The status is written as OK in advance and rolled back if no writer takes the id. Cutting back
  // to start keeps what the caller had put there, such as the id of a notification. This relies on
  // each writer appending nothing when it returns false.
  const std::size_t start = out.size();
  put_u16(out, kStatusOk);
  if (put_plain_value(out, s, identity, firmware, id)) return;
  CborWriter w(out);
  if (write_fixed_value(w, identity, id) || write_live_value(w, s, rules, id) ||
      write_control_value(w, s, rules, id)) {
    return;
  }
  out.resize(start);
  put_u16(out, kStatusUnsupported);
}

}  // namespace

// Gives the first obstacle found, or nothing when the station is ready, so the order of the checks
// decides which reason is reported. The texts are literals and outlive the snapshot.
std::optional<std::string_view> control_readiness_reason(const DriverSnapshot& s, bool check_phases,
                                                         ports::UtcTime now) {
  if (s.driver_state != "Running") return "driver is not running";
  // An unknown connection state counts as not connected.
  if (!s.modbus_connected.value_or(false)) return "charger transport is not healthy";
  const auto stamp = core::parse_rfc3339(s.timestamp);
  if (!stamp) return "snapshot timestamp is invalid";
  const auto age = now - *stamp;
  // A timestamp ahead of the clock is refused like an old one: ages of 0 and 15 seconds pass, -1
  // and 16 do not.
  if (age < ports::UtcTime::duration::zero() || age > kMaxSnapshotAge) return "snapshot is stale";
  if (check_phases) {
    const bool fixed = s.phases_fixed;
    const bool known_phases = s.active_phases == 1 || s.active_phases == 3;
    if (!fixed && !known_phases) return "charger phase readback is unsupported";
    // Capability 3 needs a phase read-back to settle which count applies. With an active count of
    // 1 it passes, but a fixed station without read-back has to have capability 1 or 2.
    if (s.charging_phase_capability == 0 || (!known_phases && s.charging_phase_capability == 3)) {
      return "charger phase capability is unverified";
    }
    // With fixed phases, even a present phase read-back does not replace a fresh status reading.
    if (fixed && !s.charger_telemetry.status) return "charger status readback is not fresh";
  }
  if (!status_allowed(s)) return "charger status is unsupported";
  // Limits the currents sent to the station, so it must be finite and positive. NaN fails here,
  // which matters because fmin in effective_max_current would silently skip it.
  if (!(finite(s.station_max_current) && s.station_max_current > 0.0f)) return "station maximum is invalid";
  for (double v : {s.ac_power, s.ac_current, s.l1_voltage, s.l2_voltage, s.l3_voltage, s.l1_current,
                   s.l2_current, s.l3_current, s.l1_power, s.l2_power, s.l3_power}) {
    if (!finite(v)) return "charger readback is invalid";
  }
  // An absent applied current is fine; only one that is present and negative or not finite is
  // refused.
  if (const auto& applied = s.current_setpoint_diagnostics.actual_applied_current_a;
      applied && !(finite(*applied) && *applied >= 0.0)) {
    return "charger readback is invalid";
  }
  return std::nullopt;
}

// Looser than the control check for a station without phase read-back: the phase conditions are
// skipped, but a fresh status reading is required instead. Such a station can take a simple write
// like auto start and still be refused for GX control.
std::optional<std::string_view> simple_readiness_reason(const DriverSnapshot& s, ports::UtcTime now) {
  if (s.active_phases == 1 || s.active_phases == 3) return control_readiness_reason(s, true, now);
  if (auto reason = control_readiness_reason(s, false, now)) return reason;
  if (!s.charger_telemetry.status) return "charger status readback is not fresh";
  return std::nullopt;
}

PhasePowers phase_split(const DriverSnapshot& s) {
  const auto& t = s.charger_telemetry;
  // The stored phase powers are used when telemetry measured them per phase, and also when there
  // is no power telemetry or no positive total to divide.
  if (t.phase_powers || !t.powers || !finite(s.ac_power) || s.ac_power <= 0.0) {
    return {s.l1_power, s.l2_power, s.l3_power};
  }
  // A negative or non-finite product counts as zero, so one bad phase does not spoil the split of
  // the others.
  auto weight = [](double x) { return finite(x) && x >= 0.0 ? x : 0.0; };
  auto share = [&](double a, double b, double c) -> std::optional<PhasePowers> {
    const double sum = a + b + c;
    // Without a positive, finite sum there is nothing to divide by, and the caller moves on to its
    // next choice of weights.
    if (!(finite(sum) && sum > 0.0)) return std::nullopt;
    return PhasePowers{s.ac_power * a / sum, s.ac_power * b / sum, s.ac_power * c / sum};
  };
  // The total is divided by voltage times current first and by current alone if that fails. With
  // 3000 W, voltages of 0 and currents of 10, 5 and 0 A, the second attempt gives 2000, 1000 and 0
  // W.
  if (auto p = share(weight(s.l1_voltage * s.l1_current), weight(s.l2_voltage * s.l2_current),
                     weight(s.l3_voltage * s.l3_current))) {
    return *p;
  }
  if (auto p = share(weight(s.l1_current), weight(s.l2_current), weight(s.l3_current))) return *p;
  // With no usable weights the whole total goes to the first phase, so the three still add up to
  // it.
  return {s.ac_power, 0.0, 0.0};
}

std::uint64_t whole_amperes(double current) {
  if (!finite(current) || current <= 0.0) return 0;
  // The constant is 2 to the power 64, the first double that does not fit. Converting it or
  // anything larger would be undefined, so the result stops at the largest integer.
  if (current >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(current);
}

// With no maximum in the snapshot, 16 configured and a station maximum of 10, the result is 10. It
// is NaN only if both sides are, which whole_amperes turns into 0.
float effective_max_current(const DriverSnapshot& s, float configured_max_set_current) {
  const float max_current = std::isnan(s.max_set_current) ? configured_max_set_current : s.max_set_current;
  return std::fmin(max_current, s.station_max_current);  // fmin ignores a NaN side
}

VregIdentity VregIdentity::of(const config::VictronMqttConfig& settings) {
  VregIdentity id{settings.device_id, settings.management_ip, std::nullopt};
  if (settings.display_name) id.display_name = *settings.display_name;
  return id;
}

std::string encode_vreg_value(const DriverSnapshot& snapshot, const VregIdentity& identity,
                              std::uint32_t firmware, std::uint16_t id) {
  // Takes the snapshot as ready without looking at its age or status, and leaves control
  // unconfirmed, so the GX control register reads 0.
  LiveRules rules;
  rules.ready = true;
  rules.ready_phase_check = true;
  std::string out;
  encode_register(out, snapshot, identity, firmware, id, rules);
  return out;
}

std::string encode_vreg_value(const config::VictronMqttConfig& settings, const DriverSnapshot& snapshot,
                              std::uint32_t firmware, std::uint16_t id) {
  return encode_vreg_value(snapshot, VregIdentity::of(settings), firmware, id);
}

Result<void, VregRequestError> append_vreg_get_value(const VregReadContext& ctx,
                                                     const DriverSnapshot& snapshot, std::uint16_t id,
                                                     std::string& out) {
  // Both identity checks come before anything is appended, so out is unchanged when an error is
  // returned.
  if (ctx.settings.device_id.empty())
    return Err(VregRequestError::unsafe_snapshot("device identity is empty"));
  if (ctx.settings.management_ip.empty())
    return Err(VregRequestError::unsafe_snapshot("management IP is empty"));
  LiveRules rules;
  rules.confirmed = ctx.confirmed;
  rules.last_target_mode = ctx.last_target_mode;
  rules.configured_max_set_current = ctx.configured_max_set_current;
  // Readiness is worked out only for the ids whose writers look at it. For the others both flags
  // stay false without effect, so a register newly guarded by readiness has to be added here too,
  // or it will always read as not ready.
  switch (id) {
    case 0xE351:
    case 0xE377:
    case 0xE3B6:
    case 0xE3B7:
    case 0xE3BB:
      // The view held across an orderly restart is answered as it was read.
      rules.ready = snapshot.evcs.held_view || !simple_readiness_reason(snapshot, ctx.now);
      break;
    case 0xE354:
    case 0xE37A:
      // The GX Auto state uses the full phase check, while the readings above get by with the
      // simple one. A held view skips either check.
      rules.ready_phase_check = snapshot.evcs.held_view || !control_readiness_reason(snapshot, true, ctx.now);
      break;
    default:
      break;
  }
  const std::uint32_t firmware = ctx.settings.control_panel_managed ? kManagedFirmware : kFirmware;
  encode_register(out, snapshot, VregIdentity::of(ctx.settings), firmware, id, rules);
  return {};
}

Result<std::string, VregRequestError> encode_vreg_get_value(const VregReadContext& ctx,
                                                            const DriverSnapshot& snapshot,
                                                            std::uint16_t id) {
  std::string out;
  if (auto r = append_vreg_get_value(ctx, snapshot, id, out); !r) return Err(std::move(r).error());
  return out;
}

Result<std::string, VregRequestError> encode_vreg_reply(const config::VictronMqttConfig& settings,
                                                        std::uint16_t id, const DriverSnapshot& snapshot,
                                                        const ports::Clock& clock) {
  // There is no session behind this call: the maximum current is the default of ControlsConfig,
  // and the control fields keep the context's initial values.
  VregReadContext ctx{settings};
  ctx.configured_max_set_current = config::ControlsConfig{}.max_set_current;
  ctx.now = clock.now_utc();
  return encode_vreg_get_value(ctx, snapshot, id);
}

}  // namespace corvane::victron_mqtt
