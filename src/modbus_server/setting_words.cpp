/*
 * Ties EVCS register numbers to configuration keys and value ranges, and turns stored Auto-mode
 * settings into register words. Two constant tables hold the rows: one for the Auto-mode group,
 * whose order follows the AutoModeSetting enumerators, and one for single phase and protection
 * registers. A lookup by register number searches both, while a switch over the enumerator picks
 * the matching configuration field and converts it. A new Auto-mode setting therefore needs an
 * enumerator, a table row and a switch case that agree. Nothing here changes after start-up, so
 * the functions need no order of calls.
 */
#include "modbus_server/setting_words.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace corvane::modbus_server {

namespace {

// Ranges are kept as signed 32-bit numbers so that one row type can hold both signed 16-bit limits
// and unsigned ones up to 65535.
constexpr std::int32_t kI16Min = -32768;
constexpr std::int32_t kI16Max = 32767;
constexpr std::int32_t kU16Max = 65535;

// Builds a group 3 row. The scoped enum does not convert to an integer by itself, hence the cast;
// the resulting index equals the enumerator's value.
constexpr EvcsRegisterSetting autorow(std::string_view key, std::int32_t min, std::int32_t max,
                                      std::uint16_t reg, AutoModeSetting s) {
  return {key, min, max, reg, kGroupAutoMode, static_cast<std::uint8_t>(s)};
}

using S = AutoModeSetting;

// The rows must stay in enumerator order, because callers are promised that order. Register
// numbers run without a gap only up to 5093 (index 27, 5066 + 27); the next row jumps to 5102, so
// a register cannot be computed from an index. Too many rows fail to compile, but a missing one
// would leave a zeroed row at the end. Limits are in register units: the current steps allow 1 to
// 65535 tenths of an ampere, not amperes.
constexpr std::array<EvcsRegisterSetting, kAutoModeSettingCount> kAutoModeRows = {
    autorow("evcs.start_soc_percent", 0, 100, 5066, S::StartSoc),
    autorow("evcs.off_grid_min_soc_percent", 0, 100, 5067, S::OffGridMinSoc),
    autorow("evcs.battery_emulation", 0, 1, 5068, S::BatteryEmulation),
    autorow("evcs.feed_in_start_delay_s", 1, kU16Max, 5069, S::FeedInStartDelay),
    autorow("evcs.feed_in_stop_delay_s", 1, kU16Max, 5070, S::FeedInStopDelay),
    autorow("evcs.feed_in_start_grid_1p_w", kI16Min, kI16Max, 5071, S::FeedInStartGrid1p),
    autorow("evcs.feed_in_start_grid_3p_w", kI16Min, kI16Max, 5072, S::FeedInStartGrid3p),
    autorow("evcs.feed_in_increase_grid_w", kI16Min, kI16Max, 5073, S::FeedInIncreaseGrid),
    autorow("evcs.feed_in_decrease_grid_w", kI16Min, kI16Max, 5074, S::FeedInDecreaseGrid),
    autorow("evcs.feed_in_battery_discharge_w", kI16Min, kI16Max, 5075, S::FeedInBatteryDischarge),
    autorow("evcs.feed_in_current_step_a", 1, kU16Max, 5076, S::FeedInCurrentStep),
    autorow("evcs.feed_in_time_step_ms", 1, kU16Max, 5077, S::FeedInTimeStep),
    autorow("evcs.battery_start_delay_s", 1, kU16Max, 5078, S::BatteryStartDelay),
    autorow("evcs.battery_stop_delay_s", 1, kU16Max, 5079, S::BatteryStopDelay),
    autorow("evcs.start_abort_delay_s", 1, kU16Max, 5080, S::StartAbortDelay),
    autorow("evcs.balance_power_w", 0, kU16Max, 5081, S::BalancePower),
    autorow("evcs.balance_soc_max_percent", 1, 100, 5082, S::BalanceSocMax),
    autorow("evcs.sun_power_start_w", 0, kU16Max, 5083, S::SunPowerStart),
    autorow("evcs.grid_start_threshold_w", 0, kU16Max, 5084, S::GridStartThreshold),
    autorow("evcs.battery_decrease_threshold_w", 1, kU16Max, 5085, S::BatteryDecreaseThreshold),
    autorow("evcs.grid_decrease_threshold_w", 1, kU16Max, 5086, S::GridDecreaseThreshold),
    autorow("evcs.discharge_detect_s", 1, kU16Max, 5087, S::DischargeDetect),
    autorow("evcs.next_try_timeout_s", 1, kU16Max, 5088, S::NextTryTimeout),
    autorow("evcs.battery_time_step_s", 1, kU16Max, 5089, S::BatteryTimeStep),
    autorow("evcs.battery_current_step_a", 1, kU16Max, 5090, S::BatteryCurrentStep),
    autorow("evcs.feed_in_detection_grid_w", kI16Min, -1, 5091, S::FeedInDetectionGrid),
    autorow("evcs.start_delay_max_s", 1, kU16Max, 5092, S::StartDelayMax),
    autorow("evcs.on_grid_detection_threshold_w", 0, 255, 5093, S::OnGridDetectionThreshold),
    autorow("evcs.allow_battery_grid_power", 0, 1, 5102, S::AllowBatteryGridPower),
    autorow("evcs.battery_grid_power_timeout_min", 5, kU16Max, 5103, S::BatteryGridPowerTimeout),
    autorow("evcs.allow_low_excess_solar", 0, 1, 5128, S::AllowLowExcessSolar),
    autorow("evcs.low_excess_power_w", 1, kU16Max, 5134, S::LowExcessPower),
    autorow("evcs.emulated_battery_power_w", kI16Min, kI16Max, 5135, S::EmulatedBatteryPower),
    autorow("evcs.emulated_battery_soc_percent", 0, 100, 5136, S::EmulatedBatterySoc),
    autorow("evcs.feed_in_detection", 0, 1, 5137, S::FeedInDetection),
    autorow("evcs.full_battery_soc_percent", 1, 100, 5138, S::FullBatterySoc),
};

// The index here is a number within the row's group, not a position in this array: group 4 uses 1
// and 3 to 7, group 5 uses 1 and 6.
constexpr std::array<EvcsRegisterSetting, 8> kSingleRows = {{
    {"evcs.manual_mode_phase", 0, 1, 5055, kGroupPhase, 1},
    {"evcs.three_phase_power_w", 1, kU16Max, 5057, kGroupPhase, 3},
    {"evcs.single_phase_power_w", 1, kU16Max, 5058, kGroupPhase, 4},
    {"evcs.phase_switch_interval_s", 1, kU16Max, 5059, kGroupPhase, 5},
    {"evcs.relay_switch_delay_s", 1, kU16Max, 5101, kGroupPhase, 6},
    {"evcs.input_current_limit_a", 1, kU16Max, 5105, kGroupProtection, 1},
    {"evcs.overload_reduction_percent", 1, 99, 5120, kGroupProtection, 6},
    {"evcs.phase_conditions_delay_s", 1, kU16Max, 5139, kGroupPhase, 7},
}};

}  // namespace

// The span points at a constant with static lifetime, so callers may keep it. A setting's
// enumerator value is its position: FeedInCurrentStep is 10 and finds register 5076.
std::span<const EvcsRegisterSetting> auto_mode_setting_rows() {
  return kAutoModeRows;
}

// Searches linearly, which suits 44 rows. The register numbers differ across both tables, so the
// search order does not affect the result. The pointer stays valid for the whole run.
const EvcsRegisterSetting* evcs_setting_for_register(std::uint16_t register_number) {
  for (const auto& row : kAutoModeRows) {
    if (row.register_number == register_number) return &row;
  }
  for (const auto& row : kSingleRows) {
    if (row.register_number == register_number) return &row;
  }
  return nullptr;
}

// For example 0.25 A becomes 2.5 and rounds to 3, and -0.25 A gives -3.
std::int32_t tenths_of_ampere(float amperes) {
  float v = std::round(amperes * 10.0f);
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // The bound is 2^31 because a float cannot hold 2147483647 exactly. The value 2^31 itself no
  // longer fits and saturates, while -2^31 does fit, so the lower test is strict.
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// setting added without a case. The value is returned as stored, without a check against the row's
// range.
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
      // The field holds amperes but the register holds tenths, so 1.5 A reads as 15.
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

}  // namespace corvane::modbus_server
