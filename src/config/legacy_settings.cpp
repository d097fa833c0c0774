/*
 * Refuses or rewrites outdated settings directly in a DocValue document.
 * apply_legacy_settings_rules runs the refusals first, so a refused document is left unchanged,
 * and then the migrations. The two larger migrations take old keys out of `controls`, collect the
 * converted values in a Migrated and copy them into `evcs`, where values already present win. Each
 * of them writes a marker key into `evcs` and skips the copying when it finds that key, so a
 * second run does not apply it again. The GX step must come before the state-of-charge step, which
 * may change the `auto_mode_type` it has set.
 */
#include "config/legacy_settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace corvane::config {

namespace {

// The value under `key` when it is a mapping.
const DocValue* find_map(const DocValue& parent, std::string_view key) {
  const DocValue* v = parent.find(key);
  return v && v->is_map() ? v : nullptr;
}
DocValue* find_map(DocValue& parent, std::string_view key) {
  DocValue* v = parent.find(key);
  return v && v->is_map() ? v : nullptr;
}

// Takes the result of a find directly: a null pointer or a value that is not a string is no match.
bool is_tibber(const DocValue* v) {
  if (!v || !v->is_string()) return false;
  return ascii_iequals(v->as_string(), "tibber");
}

// Values collected for `evcs`, in the order found; a key is taken once.
class Migrated {
 public:
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // The pointer leads into entries_, so a later add may invalidate it.
  DocValue* find(std::string_view key) {
    for (auto& [k, v] : entries_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  const DocValue* find(std::string_view key) const { return const_cast<Migrated*>(this)->find(key); }
  // The first value added under a key wins and later ones are dropped. The migrations rely on this
  // for priority between old keys and for adding defaults last.
  void add(std::string_view key, DocValue value) {
    if (!has(key)) entries_.emplace_back(std::string(key), std::move(value));
  }

  // Looks up `evcs` (inserting an empty mapping when it is missing) and
  // copies every value whose key `evcs` lacks. Nothing when `evcs` is not a
  // mapping.
  void copy_into_evcs(DocValue& document) const {
    DocValue* evcs = evcs_of(document);
    if (!evcs) return;
    for (const auto& [k, v] : entries_) {
      // A value the user already has in `evcs` is never overwritten.
      if (!evcs->find(k)) evcs->set(k, v);
    }
  }

  // Inserts a mapping only when the key is missing. An `evcs` of another type is left as it is and
  // gives null, which callers must check.
  static DocValue* evcs_of(DocValue& document) {
    if (!document.find("evcs")) document.set("evcs", DocValue::map());
    return find_map(document, "evcs");
  }

 private:
  std::vector<std::pair<std::string, DocValue>> entries_;
};

// ---- conversions of the retired Auto-mode keys ----

std::optional<double> finite_number(const DocValue& v) {
  // Filters out NaN and infinities as well as other types, so the conversions below can clamp and
  // cast the result.
  if (!v.is_number()) return std::nullopt;
  double d = v.number_as_f64();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The caller must have rounded and clamped d to the range of a 64-bit integer; the cast would
// otherwise drop a fraction or be undefined.
DocValue whole(double d) {
  return DocValue(static_cast<std::int64_t>(d));
}

std::optional<DocValue> convert_percent(const DocValue& v) {
  auto d = finite_number(v);
  if (!d) return std::nullopt;
  // 49.5 becomes 50, -3 becomes 0 and 120 becomes 100.
  return whole(std::clamp(std::round(*d), 0.0, 100.0));
}

std::optional<DocValue> convert_boolean(const DocValue& v) {
  if (!v.is_bool()) return std::nullopt;
  return v;
}

std::optional<DocValue> convert_seconds_to_minutes(const DocValue& v) {
  auto d = finite_number(v);
  if (!d) return std::nullopt;
  // Rounds up to whole minutes with a floor of 5: 301 seconds give 6 minutes, 61 seconds give 2
  // and are raised to 5.
  return whole(std::clamp(std::ceil(*d / 60.0), 5.0, 65535.0));
}

std::optional<DocValue> convert_excess_power(const DocValue& v) {
  auto d = finite_number(v);
  if (!d) return std::nullopt;
  double w = std::clamp(std::round(*d), 0.0, 65535.0);
  // Zero is replaced by 500 W. This also catches negative values and those that round to zero,
  // such as 0.4.
  return whole(w == 0.0 ? 500.0 : w);
}

std::optional<DocValue> convert_grid_threshold(const DocValue& v) {
  auto d = finite_number(v);
  if (!d) return std::nullopt;
  // The result is zero or negative: -1400.6 becomes -1401, and a positive threshold becomes 0.
  return whole(std::clamp(std::round(*d), -32768.0, 0.0));
}

struct SocRow {
  std::string_view old_key;
  std::string_view new_key;
  std::optional<DocValue> (*convert)(const DocValue&);
};

// Row order sets priority. Two old keys lead to "off_grid_min_soc_percent", and the off-grid one
// counts only when "stop_charging_backup_soc_percent" is missing or cannot be converted.
constexpr std::array<SocRow, 10> kSocRows = {{
    {"start_charging_backup_soc_percent", "start_soc_percent", convert_percent},
    {"stop_charging_backup_soc_percent", "off_grid_min_soc_percent", convert_percent},
    {"stop_charging_backup_soc_offgrid_percent", "off_grid_min_soc_percent", convert_percent},
    {"backup_battery_emulation", "battery_emulation", convert_boolean},
    {"allow_battery_grid_power_in_auto", "allow_battery_grid_power", convert_boolean},
    {"min_charge_duration_seconds", "battery_grid_power_timeout_min", convert_seconds_to_minutes},
    {"allow_grid_assist_in_auto", "allow_low_excess_solar", convert_boolean},
    {"grid_assist_min_excess_watts", "low_excess_power_w", convert_excess_power},
    {"grid_start_threshold_1p_watts", "feed_in_start_grid_1p_w", convert_grid_threshold},
    {"grid_start_threshold_3p_watts", "feed_in_start_grid_3p_w", convert_grid_threshold},
}};

// Removed from `controls` without carrying their values over.
constexpr std::array<std::string_view, 3> kRetiredWithoutSuccessor = {
    "pv_excess_ema_alpha", "low_soc_enabled", "low_soc_limit_percent"};

struct PhaseRow {
  std::string_view old_key;
  std::string_view new_key;
  // Seconds used when the old key is present but its value is unusable; a missing old key writes
  // nothing.
  std::uint64_t fallback;
};

constexpr std::array<PhaseRow, 3> kPhaseRows = {{
    {"phase_switch_grace_seconds", "phase_switch_interval_s", 60},
    {"phase_switch_pending_seconds", "phase_conditions_delay_s", 10},
    {"phase_switch_settle_seconds", "relay_switch_delay_s", 10},
}};

// Removes `key` from the mapping and gives its value.
std::optional<DocValue> take(DocValue& map, std::string_view key) {
  DocValue* v = map.find(key);
  if (!v) return std::nullopt;
  // The value is moved out before the erase, since v points into the mapping.
  DocValue out = std::move(*v);
  map.erase(key);
  return out;
}

}  // namespace

AppResult<void> reject_legacy_tibber_settings(const DocValue& document) {
  // The key's presence is enough; its value is not looked at.
  if (document.find("tibber")) {
    return Err(AppError::validation("tibber",
                                    "Legacy Tibber configuration is no longer supported; remove the tibber "
                                    "section and use static pricing "
                                    "with time-based scheduling."));
  }
  if (const DocValue* pricing = find_map(document, "pricing");
      pricing && is_tibber(pricing->find("source"))) {
    return Err(AppError::validation("pricing.source",
                                    "Legacy Tibber pricing source is no longer supported; use the default "
                                    "static pricing configuration."));
  }
  if (const DocValue* schedule = find_map(document, "schedule");
      schedule && is_tibber(schedule->find("mode"))) {
    return Err(AppError::validation(
        "schedule.mode", "Legacy Tibber scheduling mode is no longer supported; use time-based scheduling."));
  }
  return {};
}

AppResult<void> reject_legacy_register_mappings(const DocValue& document) {
  if (const DocValue* modbus = find_map(document, "modbus")) {
    for (std::string_view key : {"socket_slave_id", "station_slave_id", "charger_type"}) {
      if (modbus->find(key)) {
        return Err(AppError::validation("modbus." + std::string(key),
                                        "Legacy slave-ID fields are not supported; use modbus.socket_id (1 "
                                        "or 2). The station ID is fixed at "
                                        "200."));
      }
    }
  }
  if (document.find("registers")) {
    return Err(AppError::validation(
        "registers",
        "Legacy charger register mappings are no longer supported; select a supported charger integration."));
  }
  return {};
}

void migrate_legacy_gx_control_flag(DocValue& document) {
  if (!document.is_map()) return;
  bool gx_in_control = false;
  if (DocValue* mqtt = find_map(document, "victron_mqtt")) {
    // The flag is removed whatever its type, but only a boolean true counts; a text "true" leads
    // to "battery_powered".
    if (auto flag = take(*mqtt, "control_enabled")) gx_in_control = flag->is_bool() && flag->as_bool();
  }
  DocValue* evcs = Migrated::evcs_of(document);
  if (!evcs) return;
  if (!evcs->find("auto_mode_type")) {
    evcs->set("auto_mode_type", DocValue(gx_in_control ? "gx_controlled" : "battery_powered"));
  }
}

void migrate_legacy_evcs_soc_settings(DocValue& document) {
  if (!document.is_map()) return;
  const DocValue* evcs_before = find_map(document, "evcs");
  // Decided before copy_into_evcs writes "allow_battery_grid_power", the key that marks this
  // migration as done.
  bool applies = !evcs_before || !evcs_before->find("allow_battery_grid_power");

  Migrated migrated;
  if (DocValue* controls = find_map(document, "controls")) {
    for (const SocRow& row : kSocRows) {
      // Taken before the conversion, so the old key disappears even when its value cannot be
      // converted or this migration does not apply.
      auto old = take(*controls, row.old_key);
      if (!old) continue;
      if (auto converted = row.convert(*old)) migrated.add(row.new_key, std::move(*converted));
    }
    for (std::string_view key : kRetiredWithoutSuccessor) controls->erase(key);
  }
  // Returns only now because the clean-up of `controls` above must happen either way.
  if (!applies) return;

  // Takes effect only if no old key supplied a value. It also ensures that the marker key is among
  // the values to copy.
  migrated.add("allow_battery_grid_power", DocValue(false));
  // Battery emulation that was on is carried over as off, and the mode type expresses it instead.
  bool emulation_was_on = false;
  if (DocValue* emulation = migrated.find("battery_emulation");
      emulation && emulation->is_bool() && emulation->as_bool()) {
    *emulation = DocValue(false);
    emulation_was_on = true;
  }
  DocValue* evcs = Migrated::evcs_of(document);
  if (!evcs) return;
  if (emulation_was_on) {
    DocValue* type = evcs->find("auto_mode_type");
    // Only "battery_powered" changes, including one the GX step has just written; "gx_controlled"
    // stays.
    if (type && type->is_string() && type->as_string() == "battery_powered") *type = DocValue("feed_in");
  }
  migrated.copy_into_evcs(document);
}

void migrate_legacy_phase_switch_settings(DocValue& document) {
  if (!document.is_map()) return;
  const DocValue* evcs_before = find_map(document, "evcs");
  bool applies = !evcs_before || !evcs_before->find("multiple_relay_charging");

  Migrated migrated;
  migrated.add("multiple_relay_charging", DocValue(true));
  DocValue* controls = find_map(document, "controls");
  const DocValue* auto_switch = controls ? controls->find("auto_phase_switch") : nullptr;
  // Only an explicit false selects "auto_phase_from_state". A missing key, true or a value of
  // another type selects the combined phase mode. This must be read before the key is erased
  // below.
  if (auto_switch && auto_switch->is_bool() && !auto_switch->as_bool()) {
    migrated.add("auto_phase_from_state", DocValue(true));
  } else {
    migrated.add("auto_mode_phase", DocValue("single_or_three_phase"));
  }
  if (controls) {
    for (const PhaseRow& row : kPhaseRows) {
      auto old = take(*controls, row.old_key);
      if (!old) continue;
      auto d = finite_number(*old);
      // From 0.5 up the value rounds to at least 1, and the cap is applied before the cast: 90.4
      // gives 90 and 100000 gives 65535. Zero, negative or non-numeric values take the row's
      // fallback.
      std::uint64_t seconds =
          d && *d >= 0.5 ? static_cast<std::uint64_t>(std::min(std::round(*d), 65535.0)) : row.fallback;
      migrated.add(row.new_key, DocValue(seconds));
    }
    controls->erase("auto_phase_switch");
    controls->erase("auto_phase_hysteresis_watts");
  }
  // As in the state-of-charge step, the old keys are gone by now even if nothing is copied.
  if (!applies) return;

  migrated.add("manual_phase_from_state", DocValue(true));
  migrated.copy_into_evcs(document);
}

AppResult<void> apply_legacy_settings_rules(DocValue& document) {
  if (auto r = reject_legacy_tibber_settings(document); !r) return r;
  if (auto r = reject_legacy_register_mappings(document); !r) return r;
  migrate_legacy_gx_control_flag(document);
  migrate_legacy_evcs_soc_settings(document);
  migrate_legacy_phase_switch_settings(document);
  return {};
}

}  // namespace corvane::config
