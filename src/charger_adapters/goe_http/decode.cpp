/*
 * Turns one parsed status object into telemetry, identity texts and the phase mode, and checks
 * such an object against a command's value. Small helpers look up a key and accept only
 * well-formed values, so a missing or malformed member leaves its reading unset instead of failing
 * the whole decode. Each telemetry group gets its expiry only where its own values were accepted,
 * while the fault list gets one regardless. Nothing here keeps state between calls.
 */
#include "charger_adapters/goe_http/decode.hpp"

#include "core/ascii_text.hpp"

#include <cmath>

namespace corvane::charger_adapters::goe {

namespace {

using ports::TelemetryGroup;

// A finite JSON number that is not negative (minus zero read as zero).
std::optional<double> reading(const nlohmann::json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  // Minus zero passes this test, because -0.0 < 0.0 is false; the return below turns it into plain
  // zero.
  if (!std::isfinite(d) || d < 0.0) return std::nullopt;
  return d == 0.0 ? 0.0 : d;
}

// A JSON integer from 0 upward.
std::optional<std::uint64_t> unsigned_int(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  // Unsigned goes first because is_number_integer is also true for unsigned values, and one above
  // the int64 range must not pass through int64_t. A float such as 2.0 matches neither branch.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The pointer refers into `o`, so it is valid only while that object lives unchanged. A JSON null
// under the key is still a non-null pointer.
const nlohmann::json* member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> identity_text(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // Trimming only decides whether the text is blank; the string is returned with its spaces.
    if (trim_ascii_space(s).empty()) return std::nullopt;
    return s;
  }
  if (auto n = unsigned_int(v)) return std::to_string(*n);
  return std::nullopt;
}

// Three elements of "nrg" from `first`, when all three qualify.
std::optional<std::array<double, 3>> triple(const nlohmann::json& nrg, std::size_t first) {
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // operator[] on a const array checks no bounds, so the caller must ensure that first + 2 is a
    // valid index.
    auto v = reading(&nrg[first + i]);
    if (!v) return std::nullopt;
    out[i] = *v;
  }
  return out;
}

enum Fault : std::uint8_t {
  kGroundFault = 0,
  kWeldedContacts = 1,
  kControlPilot = 2,
  kResidualCurrent = 3,
  kOverVoltage = 5,
  kOverTemperature = 6,
  kOther = 7,
};

// A missing "err" adds nothing, but one that is present and not a non-negative integer counts as
// kOther. The car state adds its own entry: err 1 with car 5 gives {3, 7}.
std::vector<std::uint8_t> faults(const nlohmann::json* err, std::optional<std::uint64_t> car) {
  std::vector<std::uint8_t> out;
  if (err) {
    auto code = unsigned_int(err);
    if (!code) {
      out.push_back(kOther);
    } else {
      switch (*code) {
        case 0:
          break;
        case 1:
        case 2:
        case 11:
          out.push_back(kResidualCurrent);
          break;
        case 4:
          out.push_back(kOverVoltage);
          break;
        case 6:
          out.push_back(kControlPilot);
          break;
        case 8:
          out.push_back(kGroundFault);
          break;
        case 9:
          out.push_back(kWeldedContacts);
          break;
        case 13:
          out.push_back(kOverTemperature);
          break;
        default:
          out.push_back(kOther);
      }
    }
  }
  if (car == 5u) out.push_back(kOther);
  return out;
}

}  // namespace

GoeStatus decode_status(const nlohmann::json& s, ports::MonoTime valid_until) {
  GoeStatus out;
  auto& t = out.telemetry;
  auto stamp = [&](TelemetryGroup g) { t.validity_of(g) = valid_until; };

  bool currents = false, phase_powers = false, total_power = false;
  // The exact size makes the fixed indexes below valid, the highest being 11. Each slice is judged
  // alone, so a bad voltage does not cost the currents.
  if (const auto* nrg = member(s, "nrg"); nrg && nrg->is_array() && nrg->size() == 16) {
    if (auto v = triple(*nrg, 0)) {
      t.voltages_v = *v;
      stamp(TelemetryGroup::Voltages);
    }
    if (auto v = triple(*nrg, 4)) {
      t.currents_a = *v;
      stamp(TelemetryGroup::Currents);
      currents = true;
    }
    if (auto v = triple(*nrg, 7)) {
      t.phase_powers_w = *v;
      stamp(TelemetryGroup::PhasePowers);
      phase_powers = true;
    }
    if (auto v = reading(&(*nrg)[11])) {
      t.power_w = *v;
      stamp(TelemetryGroup::Powers);
      total_power = true;
    }
  }
  // Voltages do not count towards completeness.
  t.per_phase_complete = currents && phase_powers && total_power;
  t.zero_current_idle = false;

  if (auto eto = reading(member(s, "eto"))) {
    t.energy_kwh = *eto / 1000.0;
    stamp(TelemetryGroup::Energy);
  }

  const auto car = unsigned_int(member(s, "car"));
  if (car) {
    t.status_raw = std::to_string(*car);
    switch (*car) {
      case 1:
        t.status_code = 0;
        break;
      case 2:
        t.status_code = 2;
        break;
      case 3:
      case 4:
        t.status_code = 1;
        break;
      // Other values leave status_code empty, yet the raw text is kept and the group is still
      // stamped; car 5 then shows up through the fault list.
      default:
        break;
    }
    t.awaiting_rfid = t.status_code.has_value() && unsigned_int(member(s, "modelStatus")) == 2u;
    stamp(TelemetryGroup::Status);
  }

  const auto psm = unsigned_int(member(s, "psm"));
  if (psm == 1u) out.phase_mode = {true, 1};
  if (psm == 2u) out.phase_mode = {true, 3};
  const auto pnp = unsigned_int(member(s, "pnp"));
  // A fixed mode outranks "pnp": psm 2 with pnp 1 reports 3 phases. Without a fixed mode, a pnp
  // other than 1 or 3 leaves the count unset and the group unstamped.
  if (out.phase_mode.fixed) {
    t.active_phases = out.phase_mode.phases;
  } else if (pnp == 1u || pnp == 3u) {
    t.active_phases = static_cast<std::uint8_t>(*pnp);
  }
  if (t.active_phases) stamp(TelemetryGroup::Phases);

  const auto amp = reading(member(s, "amp"));
  const auto acu = reading(member(s, "acu"));
  // Both currents are needed before the group is stamped; "alw" is optional and ignored unless
  // boolean.
  if (amp && acu) {
    auto& d = t.setpoint_diagnostics;
    d.requested_current_a = *amp;
    d.actual_applied_current_a = *acu;
    if (const auto* alw = member(s, "alw"); alw && alw->is_boolean()) d.charging_allowed = alw->get<bool>();
    stamp(TelemetryGroup::Setpoint);
  }

  t.active_faults = faults(member(s, "err"), car);
  // Stamped unconditionally, so an empty list reads as a current report of no faults.
  t.faults_valid_until = valid_until;

  out.firmware = identity_text(member(s, "fwv"));
  out.serial = identity_text(member(s, "sse"));
  return out;
}

bool confirms(const ports::ChargerCommand& command, const nlohmann::json& status,
              const PhaseModeReadback& mode) {
  using Kind = ports::ChargerCommand::Kind;
  switch (command.kind) {
    case Kind::Phases:
      return mode.fixed && mode.phases == command.phases;
    case Kind::Enabled:
      // A missing or malformed "frc" yields an empty optional, which equals neither number, so it
      // never confirms.
      return unsigned_int(member(status, "frc")) == (command.enabled ? 2u : 1u);
    case Kind::CurrentLimit: {
      const auto* amp = member(status, "amp");
      // The comparison is exact, with no tolerance: a JSON 16 matches 16.0f, since whole amperes
      // in this range convert without rounding.
      return amp && amp->is_number() && amp->get<double>() == static_cast<double>(command.amps);
    }
  }
  return false;
}

}  // namespace corvane::charger_adapters::goe
