/*
 * Translates between the 16-bit words of the charging-station registers and the typed settings in
 * the config structs. Constant row tables tie each key to its register, group, index and write
 * conversion; lookups find a row by register number or vreg id. On the read path,
 * evcs_register_word picks a settings struct by group and truncates the value to a word. On the
 * write path, clamp_evcs_setting_value corrects a raw word against the row and the settings in
 * effect, row_value gives it its sign, and the apply functions store the number. Clamping has to
 * come before applying, because the apply functions only limit to the field's width.
 */
#include "config/setting_words.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace corvane::config {

namespace {

// Limits are kept as 32-bit signed numbers so that one pair of row fields can hold both -32768 and
// 65535.
constexpr std::int32_t kI16Min = -32768;
constexpr std::int32_t kI16Max = 32767;
constexpr std::int32_t kU16Max = 65535;
// The custom name spans 22 consecutive registers, 5027 to 5048, while rows made by row() cover a
// single one.
constexpr std::uint16_t kCustomNameFirst = 5027;
constexpr std::uint16_t kCustomNameCount = 22;

using S = AutoModeSetting;
using W = ValueWidth;

// Conversion kinds of written words.
constexpr std::int16_t kAsWritten = 0;
// Upper limit p1: with p1 = 1, a written 7 becomes 1, which is how the on/off rows accept any
// nonzero word as on.
constexpr std::int16_t kAtMost = 1;
// Only 0 is replaced, by p1; every other word passes, so a delay row with p1 = 30 turns 0 into 30
// and keeps 1.
constexpr std::int16_t kZeroDefault = 2;
// Here p1 is the default for 0 and p2 the upper limit: with 80 and 100, 0 gives 80 and 150 gives
// 100.
constexpr std::int16_t kZeroDefaultAtMost = 3;
// Lower limit p1: with p1 = 5, a written 3 becomes 5.
constexpr std::int16_t kAtLeast = 4;
// Unlike the zero-default kinds, 0 goes to the lower limit p1, not to a separate default: with 1
// and 100, 0 gives 1.
constexpr std::int16_t kClamped = 5;
// Drops the high byte instead of limiting the value: 0x0105 becomes 5, not 255.
constexpr std::int16_t kLowByte = 6;
// The test for 0 looks at the whole word and comes before the high byte is dropped.
constexpr std::int16_t kZeroDefaultLowByte = 7;
constexpr std::int16_t kAtLeastLowByte = 8;
// For signed rows that must stay below zero: a word that reads as 0 or more is replaced by p1.
constexpr std::int16_t kNegativeOrDefault = 9;
// The two state-of-charge kinds take no parameters: their defaults are in
// clamp_evcs_setting_value, and each is checked against the other setting's current value.
constexpr std::int16_t kStartSoc = 10;
constexpr std::int16_t kOffGridMinSoc = 11;
// The relay kinds act like kAtMost and kZeroDefault, but only while multiple relay charging is on;
// otherwise the word in effect is kept.
constexpr std::int16_t kRelayAtMost = 12;
constexpr std::int16_t kRelayZeroDefault = 13;

// Builds a row for one register: the literal 1 stands where the custom name row has its register
// count. What p1 and p2 mean depends on `kind`, and a row without `vreg` cannot be found by
// evcs_setting_for_vreg.
constexpr EvcsRegisterSetting row(std::string_view key, std::int32_t min, std::int32_t max, std::uint16_t reg,
                                  std::uint8_t group, std::uint8_t index, std::int16_t kind,
                                  std::int32_t p1 = 0, std::int32_t p2 = 0,
                                  std::optional<std::uint16_t> vreg = std::nullopt,
                                  ValueWidth width = W::Unsigned16) {
  return {key, min, max, reg, group, index, 1, kind, p1, p2, vreg, width};
}

// Takes the index from the enumerator, so the row, register_word and apply_evcs_setting_value
// agree on the setting wherever the row stands in the table.
constexpr EvcsRegisterSetting autorow(std::string_view key, std::int32_t min, std::int32_t max,
                                      std::uint16_t reg, AutoModeSetting s, std::int16_t kind,
                                      std::int32_t p1 = 0, std::int32_t p2 = 0,
                                      std::optional<std::uint16_t> vreg = std::nullopt,
                                      ValueWidth width = W::Unsigned16) {
  return row(key, min, max, reg, kGroupAutoMode, static_cast<std::uint8_t>(s), kind, p1, p2, vreg, width);
}

// The clamp uses only the conversion kind and its parameters, never min and max, so a changed
// range needs both edited: evcs.balance_soc_max_percent has 1..100 beside the parameters 80 and
// 100. Parameters are in register units, which for the current steps are tenths of an ampere: the
// default 10 of evcs.battery_current_step_a means 1.0 A. Rows with negative values need
// W::Signed16, or row_value would read them as large positive numbers.
constexpr std::array<EvcsRegisterSetting, kAutoModeSettingCount> kAutoModeRows = {
    autorow("evcs.start_soc_percent", 0, 100, 5066, S::StartSoc, kStartSoc, 0, 0, 0xE3AF),
    autorow("evcs.off_grid_min_soc_percent", 0, 100, 5067, S::OffGridMinSoc, kOffGridMinSoc, 0, 0, 0xE39F),
    autorow("evcs.battery_emulation", 0, 1, 5068, S::BatteryEmulation, kAtMost, 1, 0, 0xE371),
    autorow("evcs.feed_in_start_delay_s", 1, kU16Max, 5069, S::FeedInStartDelay, kZeroDefault, 30),
    autorow("evcs.feed_in_stop_delay_s", 1, kU16Max, 5070, S::FeedInStopDelay, kZeroDefault, 60),
    autorow("evcs.feed_in_start_grid_1p_w", kI16Min, kI16Max, 5071, S::FeedInStartGrid1p, kAsWritten, 0, 0,
            std::nullopt, W::Signed16),
    autorow("evcs.feed_in_start_grid_3p_w", kI16Min, kI16Max, 5072, S::FeedInStartGrid3p, kAsWritten, 0, 0,
            std::nullopt, W::Signed16),
    autorow("evcs.feed_in_increase_grid_w", kI16Min, kI16Max, 5073, S::FeedInIncreaseGrid, kAsWritten, 0, 0,
            std::nullopt, W::Signed16),
    autorow("evcs.feed_in_decrease_grid_w", kI16Min, kI16Max, 5074, S::FeedInDecreaseGrid, kAsWritten, 0, 0,
            std::nullopt, W::Signed16),
    autorow("evcs.feed_in_battery_discharge_w", kI16Min, kI16Max, 5075, S::FeedInBatteryDischarge, kAsWritten,
            0, 0, std::nullopt, W::Signed16),
    autorow("evcs.feed_in_current_step_a", 1, kU16Max, 5076, S::FeedInCurrentStep, kZeroDefault, 2),
    autorow("evcs.feed_in_time_step_ms", 1, kU16Max, 5077, S::FeedInTimeStep, kZeroDefault, 1000),
    autorow("evcs.battery_start_delay_s", 1, kU16Max, 5078, S::BatteryStartDelay, kZeroDefault, 30),
    autorow("evcs.battery_stop_delay_s", 1, kU16Max, 5079, S::BatteryStopDelay, kZeroDefault, 60),
    autorow("evcs.start_abort_delay_s", 1, kU16Max, 5080, S::StartAbortDelay, kZeroDefault, 10),
    autorow("evcs.balance_power_w", 0, kU16Max, 5081, S::BalancePower, kAsWritten),
    autorow("evcs.balance_soc_max_percent", 1, 100, 5082, S::BalanceSocMax, kZeroDefaultAtMost, 80, 100),
    autorow("evcs.sun_power_start_w", 0, kU16Max, 5083, S::SunPowerStart, kAsWritten),
    autorow("evcs.grid_start_threshold_w", 0, kU16Max, 5084, S::GridStartThreshold, kAsWritten),
    autorow("evcs.battery_decrease_threshold_w", 1, kU16Max, 5085, S::BatteryDecreaseThreshold, kZeroDefault,
            400),
    autorow("evcs.grid_decrease_threshold_w", 1, kU16Max, 5086, S::GridDecreaseThreshold, kZeroDefault, 400),
    autorow("evcs.discharge_detect_s", 1, kU16Max, 5087, S::DischargeDetect, kZeroDefault, 7),
    autorow("evcs.next_try_timeout_s", 1, kU16Max, 5088, S::NextTryTimeout, kZeroDefault, 45),
    autorow("evcs.battery_time_step_s", 1, kU16Max, 5089, S::BatteryTimeStep, kZeroDefault, 15),
    autorow("evcs.battery_current_step_a", 1, kU16Max, 5090, S::BatteryCurrentStep, kZeroDefault, 10),
    autorow("evcs.feed_in_detection_grid_w", kI16Min, -1, 5091, S::FeedInDetectionGrid, kNegativeOrDefault,
            -1500, 0, std::nullopt, W::Signed16),
    autorow("evcs.start_delay_max_s", 1, kU16Max, 5092, S::StartDelayMax, kZeroDefault, 300),
    autorow("evcs.on_grid_detection_threshold_w", 0, 255, 5093, S::OnGridDetectionThreshold, kLowByte),
    autorow("evcs.allow_battery_grid_power", 0, 1, 5102, S::AllowBatteryGridPower, kAtMost, 1, 0, 0xE36D),
    autorow("evcs.battery_grid_power_timeout_min", 5, kU16Max, 5103, S::BatteryGridPowerTimeout, kAtLeast, 5,
            0, 0xE36C),
    autorow("evcs.allow_low_excess_solar", 0, 1, 5128, S::AllowLowExcessSolar, kAtMost, 1, 0, 0xE367),
    autorow("evcs.low_excess_power_w", 1, kU16Max, 5134, S::LowExcessPower, kZeroDefault, 500),
    autorow("evcs.emulated_battery_power_w", kI16Min, kI16Max, 5135, S::EmulatedBatteryPower, kAsWritten, 0, 0,
            std::nullopt, W::Signed16),
    autorow("evcs.emulated_battery_soc_percent", 0, 100, 5136, S::EmulatedBatterySoc, kAtMost, 100),
    autorow("evcs.feed_in_detection", 0, 1, 5137, S::FeedInDetection, kAtMost, 1),
    autorow("evcs.full_battery_soc_percent", 1, 100, 5138, S::FullBatterySoc, kClamped, 1, 100),
};

// The index given in a phase or protection row must match the case numbers in the word and apply
// functions of its group, and the position in that group's name table.
constexpr std::uint8_t kPhase = kGroupPhase;
constexpr std::uint8_t kProt = kGroupProtection;

// The custom name, the minimum current, the auto mode type, the phase and
// the protection rows.
constexpr std::array<EvcsRegisterSetting, 21> kSingleRows = {{
    {"evcs.custom_name", 0, 0, kCustomNameFirst, kGroupCustomName, 0, kCustomNameCount, kAsWritten, 0, 0,
     std::nullopt, W::None},
    row("controls.min_set_current", 6, 32, 5062, kGroupMinCurrent, 0, kAsWritten, 0, 0, 0xE3BC),
    row("evcs.auto_mode_type", 0, 2, 5065, kGroupAutoModeType, 0, kAtMost, 2, 0, 0xE3AE),
    row("evcs.multiple_relay_charging", 0, 1, 5100, kPhase, 0, kAtMost, 1, 0, 0xE391),
    row("evcs.manual_mode_phase", 0, 1, 5055, kPhase, 1, kRelayAtMost, 1, 0, 0xE3A7),
    row("evcs.auto_mode_phase", 0, 2, 5056, kPhase, 2, kRelayAtMost, 2, 0, 0xE3A8),
    row("evcs.three_phase_power_w", 1, kU16Max, 5057, kPhase, 3, kRelayZeroDefault, 4800),
    row("evcs.single_phase_power_w", 1, kU16Max, 5058, kPhase, 4, kRelayZeroDefault, 4300),
    row("evcs.phase_switch_interval_s", 1, kU16Max, 5059, kPhase, 5, kRelayZeroDefault, 60),
    row("evcs.relay_switch_delay_s", 1, kU16Max, 5101, kPhase, 6, kRelayZeroDefault, 10),
    row("evcs.phase_conditions_delay_s", 1, kU16Max, 5139, kPhase, 7, kZeroDefault, 10),
    row("evcs.relays_off_delay_ms", 0, kU16Max, 5108, kPhase, 8, kAsWritten),
    row("evcs.overload_protection", 0, 1, 5104, kProt, 0, kAtMost, 1, 0, 0xE36B),
    row("evcs.input_current_limit_a", 1, kU16Max, 5105, kProt, 1, kZeroDefault, 15, 0, 0xE366),
    row("evcs.overload_restart_delay_s", 0, 255, 5106, kProt, 2, kZeroDefaultLowByte, 10),
    row("evcs.overload_cutoff_delay_s", 0, 255, 5107, kProt, 3, kZeroDefaultLowByte, 5),
    row("evcs.overload_reduction_timeout_min", 0, 255, 5118, kProt, 4, kZeroDefaultLowByte, 5),
    row("evcs.overload_reduction_count", 0, 255, 5119, kProt, 5, kAtLeastLowByte, 1),
    row("evcs.overload_reduction_percent", 1, 99, 5120, kProt, 6, kZeroDefaultAtMost, 20, 99),
    row("evcs.inverter_temperature_protection", 0, 1, 5130, kProt, 7, kAtMost, 1),
    row("evcs.inverter_temperature_hold_s", 0, kU16Max, 5131, kProt, 8, kAsWritten),
}};

// Every row in one list, built once.
const std::array<EvcsRegisterSetting, kAutoModeSettingCount + kSingleRows.size()>& all_rows() {
  // A function-local static is initialised on first use, once even with several threads, and lives
  // until the program ends, so spans and row pointers into it stay valid.
  static const auto rows = [] {
    std::array<EvcsRegisterSetting, kAutoModeSettingCount + kSingleRows.size()> out{};
    std::size_t i = 0;
    // Single rows come first, so the custom name is the first entry of the combined list.
    for (const auto& r : kSingleRows) out[i++] = r;
    for (const auto& r : kAutoModeRows) out[i++] = r;
    return out;
  }();
  return rows;
}

// Takes 64 bits so that any 32-bit value can be compared without overflow; the result always fits
// the target type whose limits are passed in.
std::int32_t saturate(std::int64_t v, std::int32_t lo, std::int32_t hi) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, lo, hi));
}

}  // namespace

std::span<const EvcsRegisterSetting> auto_mode_setting_rows() {
  return kAutoModeRows;
}

// Gives copies of the rows, not the table entries themselves, so a row's address here differs from
// the one evcs_setting_for_register returns. Compare rows by register number or by group and
// index, not by pointer.
std::span<const EvcsRegisterSetting> evcs_setting_rows() {
  return all_rows();
}

// Gives null for a register that no row covers, so callers must check before using the row.
const EvcsRegisterSetting* evcs_setting_for_register(std::uint16_t register_number) {
  // Any register inside the name block, for example 5030, leads to the one name row, whose own
  // number is only the first, 5027.
  if (register_number >= kCustomNameFirst && register_number < kCustomNameFirst + kCustomNameCount) {
    // Found by position, so the custom name has to remain the first entry of kSingleRows.
    return &kSingleRows[0];
  }
  for (const auto& row : kAutoModeRows) {
    if (row.register_number == register_number) return &row;
  }
  for (const auto& row : kSingleRows) {
    if (row.register_number == register_number) return &row;
  }
  return nullptr;
}

// Searches both tables through the combined list and gives null when nothing matches.
const EvcsRegisterSetting* evcs_setting_for_vreg(std::uint16_t vreg_id) {
  for (const auto& row : all_rows()) {
    // An empty optional never equals a number, so rows without a vreg are passed over, even for id
    // 0.
    if (row.vreg_id == vreg_id) return &row;
  }
  return nullptr;
}

// Currents are stored in amperes but travel in registers as tenths: 2.5 becomes 25. Halves round
// away from zero, so 1.25 becomes 13.
std::int32_t tenths_of_ampere(float amperes) {
  float v = std::round(amperes * 10.0f);
  // Has to precede the cast, since converting NaN to an integer is undefined; the range
  // comparisons below are false for NaN and would let it through.
  if (std::isnan(v)) return 0;
  // The limit is 2^31 because a float cannot hold 2147483647 exactly. The lower limit -2^31 is
  // exact and fits, which is why that test is strict.
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Gives the stored value in register units but still as a signed number; evcs_register_word cuts
// it to 16 bits. Flags read as 0 or 1 and currents as tenths. There is no default label, so a
// compiler that checks enum switches can report an enumerator left out here.
std::int32_t register_word(AutoModeSetting setting, const config::AutoModeSettings& s) {
  switch (setting) {
    case S::StartSoc:
      return s.start_soc_percent;
    case S::OffGridMinSoc:
      return s.off_grid_min_soc_percent;
    case S::BatteryEmulation:
      return s.battery_emulation ? 1 : 0;
    case S::FeedInStartDelay:
      return s.feed_in_start_delay_s;
    case S::FeedInStopDelay:
      return s.feed_in_stop_delay_s;
    case S::FeedInStartGrid1p:
      return s.feed_in_start_grid_1p_w;
    case S::FeedInStartGrid3p:
      return s.feed_in_start_grid_3p_w;
    case S::FeedInIncreaseGrid:
      return s.feed_in_increase_grid_w;
    case S::FeedInDecreaseGrid:
      return s.feed_in_decrease_grid_w;
    case S::FeedInBatteryDischarge:
      return s.feed_in_battery_discharge_w;
    case S::FeedInCurrentStep:
      return tenths_of_ampere(s.feed_in_current_step_a);
    case S::FeedInTimeStep:
      return s.feed_in_time_step_ms;
    case S::BatteryStartDelay:
      return s.battery_start_delay_s;
    case S::BatteryStopDelay:
      return s.battery_stop_delay_s;
    case S::StartAbortDelay:
      return s.start_abort_delay_s;
    case S::BalancePower:
      return s.balance_power_w;
    case S::BalanceSocMax:
      return s.balance_soc_max_percent;
    case S::SunPowerStart:
      return s.sun_power_start_w;
    case S::GridStartThreshold:
      return s.grid_start_threshold_w;
    case S::BatteryDecreaseThreshold:
      return s.battery_decrease_threshold_w;
    case S::GridDecreaseThreshold:
      return s.grid_decrease_threshold_w;
    case S::DischargeDetect:
      return s.discharge_detect_s;
    case S::NextTryTimeout:
      return s.next_try_timeout_s;
    case S::BatteryTimeStep:
      return s.battery_time_step_s;
    case S::BatteryCurrentStep:
      return tenths_of_ampere(s.battery_current_step_a);
    case S::FeedInDetectionGrid:
      return s.feed_in_detection_grid_w;
    case S::StartDelayMax:
      return s.start_delay_max_s;
    case S::OnGridDetectionThreshold:
      return s.on_grid_detection_threshold_w;
    case S::AllowBatteryGridPower:
      return s.allow_battery_grid_power ? 1 : 0;
    case S::BatteryGridPowerTimeout:
      return s.battery_grid_power_timeout_min;
    case S::AllowLowExcessSolar:
      return s.allow_low_excess_solar ? 1 : 0;
    case S::LowExcessPower:
      return s.low_excess_power_w;
    case S::EmulatedBatteryPower:
      return s.emulated_battery_power_w;
    case S::EmulatedBatterySoc:
      return s.emulated_battery_soc_percent;
    case S::FeedInDetection:
      return s.feed_in_detection ? 1 : 0;
    case S::FullBatterySoc:
      return s.full_battery_soc_percent;
  }
  return s.start_soc_percent;  // an index outside the table reads as the first setting
}

// Index 0 and any index above 8 both read as the multiple relay flag. The apply counterpart
// differs: it ignores unknown indexes.
std::int32_t phase_setting_word(std::uint8_t index, const config::PhaseSwitchSettings& p) {
  switch (index) {
    case 1:
      // The enum's numeric value is the register word, so renumbering PhaseMode would change what
      // is read and written.
      return static_cast<std::int32_t>(p.manual_mode_phase);
    case 2:
      return static_cast<std::int32_t>(p.auto_mode_phase);
    case 3:
      return p.three_phase_power_w;
    case 4:
      return p.single_phase_power_w;
    case 5:
      return p.phase_switch_interval_s;
    case 6:
      return p.relay_switch_delay_s;
    case 7:
      return p.phase_conditions_delay_s;
    case 8:
      return p.relays_off_delay_ms;
    default:
      return p.multiple_relay_charging ? 1 : 0;
  }
}

// The overload protection flag has no case of its own: it is read through the default branch, as
// is any unknown index.
std::int32_t protection_setting_word(std::uint8_t index, const config::OverloadSettings& o) {
  switch (static_cast<ProtectionSetting>(index)) {
    case ProtectionSetting::InputCurrentLimit:
      return tenths_of_ampere(o.input_current_limit_a);
    case ProtectionSetting::OverloadRestartDelay:
      return o.overload_restart_delay_s;
    case ProtectionSetting::OverloadCutoffDelay:
      return o.overload_cutoff_delay_s;
    case ProtectionSetting::OverloadReductionTimeout:
      return o.overload_reduction_timeout_min;
    case ProtectionSetting::OverloadReductionCount:
      return o.overload_reduction_count;
    case ProtectionSetting::OverloadReductionPercent:
      return o.overload_reduction_percent;
    case ProtectionSetting::InverterTemperatureProtection:
      return o.inverter_temperature_protection ? 1 : 0;
    case ProtectionSetting::InverterTemperatureHold:
      return o.inverter_temperature_hold_s;
    default:
      return o.overload_protection ? 1 : 0;
  }
}

namespace {

std::uint16_t low_byte(std::uint16_t w) {
  return static_cast<std::uint16_t>(w & 0xFF);
}

}  // namespace

// Reads the word for a group and index from the settings in effect. clamp_evcs_setting_value also
// calls it to keep a relay setting unchanged.
std::uint16_t evcs_register_word(std::uint8_t group, std::uint8_t index, const GxSettingsView& view) {
  std::int32_t v = 0;
  switch (group) {
    case kGroupCustomName:
      // The name is text and has no single-word value here, so its registers read as 0 through
      // this function.
      v = 0;
      break;
    case kGroupAutoModeType:
      v = static_cast<std::int32_t>(view.auto_mode_type);
      break;
    case kGroupAutoMode:
      // The index is checked before it is turned into an enumerator; one outside the table reads
      // as the start state of charge, the same fallback register_word has.
      v = index < kAutoModeSettingCount ? register_word(static_cast<AutoModeSetting>(index), view.auto_mode)
                                        : register_word(AutoModeSetting::StartSoc, view.auto_mode);
      break;
    case kGroupPhase:
      v = phase_setting_word(index, view.phase);
      break;
    case kGroupProtection:
      v = protection_setting_word(index, view.protection);
      break;
    default:
      // Serves the minimum current group and also any group number not listed above.
      v = view.min_current;
      break;
  }
  // Going through unsigned keeps the two's complement bits of a negative value: -1500 becomes
  // 0xFA24, which row_value turns back into -1500 for a signed row.
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xFFFF);
}

// Interprets a word by the row's width: 0xFA24 is -1500 in a Signed16 row and 64036 in any other.
// The apply functions need this number rather than the raw word, because they would limit 64036 to
// 32767 in a signed field.
std::int32_t row_value(const EvcsRegisterSetting& row, std::uint16_t word) {
  if (row.width == ValueWidth::Signed16) return static_cast<std::int16_t>(word);
  return word;
}

// Corrects a written word instead of rejecting it, and returns a word in the same register units.
// `effective` must hold the settings in force at the time of the write, since the state-of-charge
// and relay kinds depend on them.
std::uint16_t clamp_evcs_setting_value(const EvcsRegisterSetting& row, std::uint16_t w,
                                       const GxSettingsView& effective) {
  // A negative parameter wraps to its 16-bit pattern here, so these copies suit only the unsigned
  // comparisons below.
  const auto p1 = static_cast<std::uint16_t>(row.param1);
  const auto p2 = static_cast<std::uint16_t>(row.param2);
  switch (row.conversion) {
    case kAtMost:
      return std::min(w, p1);
    case kZeroDefault:
      return w == 0 ? p1 : w;
    case kZeroDefaultAtMost:
      return w == 0 ? p1 : std::min(w, p2);
    case kAtLeast:
      return std::max(w, p1);
    case kClamped:
      return std::clamp(w, p1, p2);
    case kLowByte:
      return low_byte(w);
    case kZeroDefaultLowByte:
      return w == 0 ? p1 : low_byte(w);
    case kAtLeastLowByte:
      return low_byte(std::max(w, p1));
    case kNegativeOrDefault:
      // The sign has to be tested on the signed reading, as an unsigned word is never below 0.
      // With the default -1500, 0xFFFF (-1) is kept, while 0 and 100 both give 0xFA24.
      return static_cast<std::int16_t>(w) < 0 ? w : static_cast<std::uint16_t>(row.param1 & 0xFFFF);
    // Start level: 0 means the default 90, and more than 100 becomes 100. A value below the
    // off-grid minimum falls back to 90, while an equal one is kept. With a minimum of 20, writing
    // 15 gives 90; once `effective` shows a minimum of 10, the same 15 is accepted. So when both
    // are written, the order and the refresh of `effective` in between decide the result.
    case kStartSoc: {
      if (w == 0) return 90;
      const std::uint16_t v = std::min<std::uint16_t>(w, 100);
      return v < effective.auto_mode.off_grid_min_soc_percent ? 90 : v;
    }
    // The mirror of the start level: a minimum above the current start level falls back to 20.
    // With a start level of 50, writing 60 gives 20 and writing 50 stays 50.
    case kOffGridMinSoc: {
      if (w == 0) return 20;
      const std::uint16_t v = std::min<std::uint16_t>(w, 100);
      return v > effective.auto_mode.start_soc_percent ? 20 : v;
    }
    case kRelayAtMost:
      // With multiple relay charging off, the written word is dropped and the current one
      // returned, so applying the result changes nothing. That flag must therefore be on in
      // `effective` before these settings can be changed.
      if (!effective.phase.multiple_relay_charging) return evcs_register_word(row.group, row.index, effective);
      return std::min(w, p1);
    case kRelayZeroDefault:
      if (!effective.phase.multiple_relay_charging) return evcs_register_word(row.group, row.index, effective);
      return w == 0 ? p1 : w;
    default:  // as written
      return w;
  }
}

// Stores a number in register units, as row_value gives it. It limits only to what the field can
// hold and knows nothing of the row's defaults or range: 150 for a percentage is stored as 150,
// and 300 as 255. An enumerator without a case leaves the settings untouched.
void apply_evcs_setting_value(AutoModeSetting setting, std::int32_t value, config::AutoModeSettings& s) {
  // Saturating before the cast keeps a value from wrapping: 256 becomes 255 instead of 0, and -1
  // becomes 0 instead of 255.
  const auto byte = [&] { return static_cast<std::uint8_t>(saturate(value, 0, 255)); };
  const auto u16 = [&] { return static_cast<std::uint16_t>(saturate(value, 0, kU16Max)); };
  const auto i16 = [&] { return static_cast<std::int16_t>(saturate(value, kI16Min, kI16Max)); };
  // The reverse of tenths_of_ampere: 25 is stored as 2.5, and the rounding there brings it back to
  // 25. The highest current that can be stored is 6553.5 A.
  const auto amps = [&] { return static_cast<float>(saturate(value, 0, kU16Max) / 10.0); };
  switch (setting) {
    case S::StartSoc: s.start_soc_percent = byte(); break;
    case S::OffGridMinSoc: s.off_grid_min_soc_percent = byte(); break;
    case S::BatteryEmulation: s.battery_emulation = value != 0; break;
    case S::FeedInStartDelay: s.feed_in_start_delay_s = u16(); break;
    case S::FeedInStopDelay: s.feed_in_stop_delay_s = u16(); break;
    case S::FeedInStartGrid1p: s.feed_in_start_grid_1p_w = i16(); break;
    case S::FeedInStartGrid3p: s.feed_in_start_grid_3p_w = i16(); break;
    case S::FeedInIncreaseGrid: s.feed_in_increase_grid_w = i16(); break;
    case S::FeedInDecreaseGrid: s.feed_in_decrease_grid_w = i16(); break;
    case S::FeedInBatteryDischarge: s.feed_in_battery_discharge_w = i16(); break;
    case S::FeedInCurrentStep: s.feed_in_current_step_a = amps(); break;
    case S::FeedInTimeStep: s.feed_in_time_step_ms = u16(); break;
    case S::BatteryStartDelay: s.battery_start_delay_s = u16(); break;
    case S::BatteryStopDelay: s.battery_stop_delay_s = u16(); break;
    case S::StartAbortDelay: s.start_abort_delay_s = u16(); break;
    case S::BalancePower: s.balance_power_w = u16(); break;
    case S::BalanceSocMax: s.balance_soc_max_percent = byte(); break;
    case S::SunPowerStart: s.sun_power_start_w = u16(); break;
    case S::GridStartThreshold: s.grid_start_threshold_w = u16(); break;
    case S::BatteryDecreaseThreshold: s.battery_decrease_threshold_w = u16(); break;
    case S::GridDecreaseThreshold: s.grid_decrease_threshold_w = u16(); break;
    case S::DischargeDetect: s.discharge_detect_s = u16(); break;
    case S::NextTryTimeout: s.next_try_timeout_s = u16(); break;
    case S::BatteryTimeStep: s.battery_time_step_s = u16(); break;
    case S::BatteryCurrentStep: s.battery_current_step_a = amps(); break;
    case S::FeedInDetectionGrid: s.feed_in_detection_grid_w = i16(); break;
    case S::StartDelayMax: s.start_delay_max_s = u16(); break;
    case S::OnGridDetectionThreshold: s.on_grid_detection_threshold_w = byte(); break;
    case S::AllowBatteryGridPower: s.allow_battery_grid_power = value != 0; break;
    case S::BatteryGridPowerTimeout: s.battery_grid_power_timeout_min = u16(); break;
    case S::AllowLowExcessSolar: s.allow_low_excess_solar = value != 0; break;
    case S::LowExcessPower: s.low_excess_power_w = u16(); break;
    case S::EmulatedBatteryPower: s.emulated_battery_power_w = i16(); break;
    case S::EmulatedBatterySoc: s.emulated_battery_soc_percent = byte(); break;
    case S::FeedInDetection: s.feed_in_detection = value != 0; break;
    case S::FullBatterySoc: s.full_battery_soc_percent = byte(); break;
  }
}

// Stores a phase group value by its row index; an index above 8 is ignored.
void apply_phase_setting_value(std::uint8_t index, std::int32_t value, config::PhaseSwitchSettings& p) {
  const auto u16 = [&] { return static_cast<std::uint16_t>(saturate(value, 0, kU16Max)); };
  switch (index) {
    case 0: p.multiple_relay_charging = value != 0; break;
    case 1:
      // Only 0, 1 and 2 are turned into a PhaseMode; any other number keeps the previous mode,
      // where the numeric fields would take the nearest limit instead. The row for the manual mode
      // is narrower and lets the clamp pass only 0 and 1.
      if (value >= 0 && value < 3) p.manual_mode_phase = static_cast<config::PhaseMode>(value);
      break;
    case 2:
      if (value >= 0 && value < 3) p.auto_mode_phase = static_cast<config::PhaseMode>(value);
      break;
    case 3: p.three_phase_power_w = u16(); break;
    case 4: p.single_phase_power_w = u16(); break;
    case 5: p.phase_switch_interval_s = u16(); break;
    case 6: p.relay_switch_delay_s = u16(); break;
    case 7: p.phase_conditions_delay_s = u16(); break;
    case 8: p.relays_off_delay_ms = u16(); break;
    default: break;
  }
}

// Unlike protection_setting_word, the overload protection flag has its own case here, so an
// unknown index changes nothing instead of switching that flag.
void apply_protection_setting_value(std::uint8_t index, std::int32_t value, config::OverloadSettings& o) {
  const auto byte = [&] { return static_cast<std::uint8_t>(saturate(value, 0, 255)); };
  switch (static_cast<ProtectionSetting>(index)) {
    case ProtectionSetting::OverloadProtection: o.overload_protection = value != 0; break;
    case ProtectionSetting::InputCurrentLimit:
      // The number is in tenths of an ampere, so 160 is stored as 16.0.
      o.input_current_limit_a = static_cast<float>(saturate(value, 0, kU16Max) / 10.0);
      break;
    case ProtectionSetting::OverloadRestartDelay: o.overload_restart_delay_s = byte(); break;
    case ProtectionSetting::OverloadCutoffDelay: o.overload_cutoff_delay_s = byte(); break;
    case ProtectionSetting::OverloadReductionTimeout: o.overload_reduction_timeout_min = byte(); break;
    case ProtectionSetting::OverloadReductionCount: o.overload_reduction_count = byte(); break;
    case ProtectionSetting::OverloadReductionPercent: o.overload_reduction_percent = byte(); break;
    case ProtectionSetting::InverterTemperatureProtection: o.inverter_temperature_protection = value != 0; break;
    case ProtectionSetting::InverterTemperatureHold:
      o.inverter_temperature_hold_s = static_cast<std::uint16_t>(saturate(value, 0, kU16Max));
      break;
  }
}

namespace {

// Looked up by the enumerator's numeric value, so the order must follow AutoModeSetting. The array
// size is fixed by the setting count: an extra name fails to compile, but a missing one silently
// leaves an empty name at the end.
constexpr std::array<std::string_view, kAutoModeSettingCount> kAutoModeNames = {
    "StartSoc",
    "OffGridMinSoc",
    "BatteryEmulation",
    "FeedInStartDelay",
    "FeedInStopDelay",
    "FeedInStartGrid1p",
    "FeedInStartGrid3p",
    "FeedInIncreaseGrid",
    "FeedInDecreaseGrid",
    "FeedInBatteryDischarge",
    "FeedInCurrentStep",
    "FeedInTimeStep",
    "BatteryStartDelay",
    "BatteryStopDelay",
    "StartAbortDelay",
    "BalancePower",
    "BalanceSocMax",
    "SunPowerStart",
    "GridStartThreshold",
    "BatteryDecreaseThreshold",
    "GridDecreaseThreshold",
    "DischargeDetect",
    "NextTryTimeout",
    "BatteryTimeStep",
    "BatteryCurrentStep",
    "FeedInDetectionGrid",
    "StartDelayMax",
    "OnGridDetectionThreshold",
    "AllowBatteryGridPower",
    "BatteryGridPowerTimeout",
    "AllowLowExcessSolar",
    "LowExcessPower",
    "EmulatedBatteryPower",
    "EmulatedBatterySoc",
    "FeedInDetection",
    "FullBatterySoc",
};

// Ordered by the index of the phase rows: 0 is the multiple relay flag and 8 the relays-off delay.
constexpr std::array<std::string_view, kPhaseSettingCount> kPhaseNames = {
    "MultipleRelayCharging", "ManualModePhase",  "AutoModePhase",   "ThreePhasePower", "SinglePhasePower",
    "SwitchInterval",        "RelaySwitchDelay", "ConditionsDelay", "RelaysOffDelay",
};

// Ordered by the index of the protection rows. Some names are shorter than their enumerators, such
// as "RestartDelay" for OverloadRestartDelay, so the two cannot be matched as text.
constexpr std::array<std::string_view, kProtectionSettingCount> kProtectionNames = {
    "OverloadProtection", "InputCurrentLimit", "RestartDelay",          "CutoffDelay",     "ReductionTimeout",
    "ReductionCount",     "ReductionPercent",  "TemperatureProtection", "TemperatureHold",
};

}  // namespace

// An enumerator outside the table gives an empty view instead of reading past its end; the phase
// and protection lookups do the same. The views point at string literals and stay valid for the
// whole run.
std::string_view auto_mode_setting_name(AutoModeSetting setting) {
  const auto i = static_cast<std::size_t>(setting);
  return i < kAutoModeNames.size() ? kAutoModeNames[i] : std::string_view{};
}

std::string_view phase_setting_name(std::uint8_t index) {
  return index < kPhaseNames.size() ? kPhaseNames[index] : std::string_view{};
}

std::string_view protection_setting_name(std::uint8_t index) {
  return index < kProtectionNames.size() ? kProtectionNames[index] : std::string_view{};
}

}  // namespace corvane::config
