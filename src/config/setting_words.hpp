// The EVCS register setting table: which GX-changeable setting sits in which
// EVCS register, its range, how a written word is converted, and the 16-bit
// word a setting reads as. Shared by configuration validation, the EVCS
// register map and the MQTT/VREG producer. Nothing here depends on the
// driver: the current settings come in as a GxSettingsView.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "config/evcs_config.hpp"

namespace corvane::config {

// The 36 Auto-mode settings that the GX may change, in register-table order.
enum class AutoModeSetting : std::uint8_t {
  StartSoc,
  OffGridMinSoc,
  BatteryEmulation,
  FeedInStartDelay,
  FeedInStopDelay,
  FeedInStartGrid1p,
  FeedInStartGrid3p,
  FeedInIncreaseGrid,
  FeedInDecreaseGrid,
  FeedInBatteryDischarge,
  FeedInCurrentStep,
  FeedInTimeStep,
  BatteryStartDelay,
  BatteryStopDelay,
  StartAbortDelay,
  BalancePower,
  BalanceSocMax,
  SunPowerStart,
  GridStartThreshold,
  BatteryDecreaseThreshold,
  GridDecreaseThreshold,
  DischargeDetect,
  NextTryTimeout,
  BatteryTimeStep,
  BatteryCurrentStep,
  FeedInDetectionGrid,
  StartDelayMax,
  OnGridDetectionThreshold,
  AllowBatteryGridPower,
  BatteryGridPowerTimeout,
  AllowLowExcessSolar,
  LowExcessPower,
  EmulatedBatteryPower,
  EmulatedBatterySoc,
  FeedInDetection,
  FullBatterySoc,
};

inline constexpr std::size_t kAutoModeSettingCount = 36;

// The overload and inverter-temperature settings, in table order.
enum class ProtectionSetting : std::uint8_t {
  OverloadProtection,
  InputCurrentLimit,
  OverloadRestartDelay,
  OverloadCutoffDelay,
  OverloadReductionTimeout,
  OverloadReductionCount,
  OverloadReductionPercent,
  InverterTemperatureProtection,
  InverterTemperatureHold,
};

inline constexpr std::size_t kProtectionSettingCount = 9;
inline constexpr std::size_t kPhaseSettingCount = 9;

// Phase settings by index: 0 multiple_relay_charging, 1 manual_mode_phase,
// 2 auto_mode_phase, 3 three_phase_power_w, 4 single_phase_power_w,
// 5 phase_switch_interval_s, 6 relay_switch_delay_s,
// 7 phase_conditions_delay_s, 8 relays_off_delay_ms.

// Groups of the rows.
inline constexpr std::uint8_t kGroupCustomName = 0;
inline constexpr std::uint8_t kGroupMinCurrent = 1;
inline constexpr std::uint8_t kGroupAutoModeType = 2;
inline constexpr std::uint8_t kGroupAutoMode = 3;
inline constexpr std::uint8_t kGroupPhase = 4;
inline constexpr std::uint8_t kGroupProtection = 5;

// How a register carries the setting's value.
enum class ValueWidth : std::uint8_t { None = 0, Unsigned16 = 1, Signed16 = 2 };

struct EvcsRegisterSetting {
  std::string_view key;  // the configuration key as a dotted path
  std::int32_t min;      // valid register values, both ends included
  std::int32_t max;
  std::uint16_t register_number;
  std::uint8_t group;
  std::uint8_t index;  // within the group; in group 3 the AutoModeSetting
  std::uint16_t register_count = 1;
  // The conversion of a written word (clamp_evcs_setting_value) and its
  // parameters.
  std::int16_t conversion = 0;
  std::int32_t param1 = 0;
  std::int32_t param2 = 0;
  std::optional<std::uint16_t> vreg_id;
  ValueWidth width = ValueWidth::Unsigned16;
};

// The current values of the GX-changeable settings, as the driver's snapshot
// carries them.
struct GxSettingsView {
  std::uint16_t min_current = 6;  // controls.min_set_current in whole amperes
  config::AutoModeType auto_mode_type = config::AutoModeType::GxControlled;
  config::AutoModeSettings auto_mode;
  config::PhaseSwitchSettings phase;
  config::OverloadSettings protection;
};

// The 36 Auto-mode rows in AutoModeSetting order.
std::span<const EvcsRegisterSetting> auto_mode_setting_rows();
// Every row: the custom name, the minimum current, the auto mode type, the
// Auto-mode rows, the phase rows and the protection rows.
std::span<const EvcsRegisterSetting> evcs_setting_rows();
// The row of a register: 5027-5048 the custom-name row, otherwise the row
// whose register it is; nullptr for any other register.
const EvcsRegisterSetting* evcs_setting_for_register(std::uint16_t register_number);
// The row with this VREG id, or nullptr.
const EvcsRegisterSetting* evcs_setting_for_vreg(std::uint16_t vreg_id);

// A current in amperes as tenths of an ampere: multiplied by 10 and rounded
// half away from zero; NaN gives 0, values beyond the 32-bit range saturate.
std::int32_t tenths_of_ampere(float amperes);

// The setting's value as a signed 32-bit register word: 8- and 16-bit
// fields widened (signed ones sign-extended), booleans 0 or 1, the two
// current steps in tenths of an ampere. Never fails.
std::int32_t register_word(AutoModeSetting setting, const config::AutoModeSettings& settings);

// The 16-bit word the GX reads for a setting: group 0 gives 0, group 2 the
// auto mode type, groups 3-5 the setting's value (two's complement for
// signed ones, currents in tenths of an ampere), any other group the
// minimum current. An index outside a group's table reads as its first
// setting.
std::uint16_t evcs_register_word(std::uint8_t group, std::uint8_t index, const GxSettingsView& view);

// Converts a word the GX wrote by the row's conversion kind (0-13), using
// the effective settings where a kind depends on another setting. Kinds 12
// and 13 give the setting's current word while multiple relay charging is
// off. Never fails.
std::uint16_t clamp_evcs_setting_value(const EvcsRegisterSetting& row, std::uint16_t word,
                                       const GxSettingsView& effective);

// Stores a value into the Auto-mode settings: booleans as value != 0,
// byte-sized values saturated to 0..255, signed ones to -32768..32767, the
// two current steps as value (saturated to 0..65535) / 10 A, all others saturated to 0..65535. For a
// signed row the caller passes the word read as a signed 16-bit number.
void apply_evcs_setting_value(AutoModeSetting setting, std::int32_t value,
                              config::AutoModeSettings& settings);

// The same for the phase settings (manual and Auto phase mode only for a
// value below 3) and the protection settings (input current limit as
// value saturated to 0..65535, / 10 A).
void apply_phase_setting_value(std::uint8_t index, std::int32_t value, config::PhaseSwitchSettings& settings);
void apply_protection_setting_value(std::uint8_t index, std::int32_t value,
                                    config::OverloadSettings& settings);

// The current value of a phase setting (flags 0 or 1, phase modes by
// number) and of a protection setting (the input current limit in tenths of
// an ampere, rounded half away from zero). An index outside the table reads
// as the first setting.
std::int32_t phase_setting_word(std::uint8_t index, const config::PhaseSwitchSettings& settings);
std::int32_t protection_setting_word(std::uint8_t index, const config::OverloadSettings& settings);

// The names of the log lines ("BalanceSocMax", "ManualModePhase",
// "InputCurrentLimit", ...); empty outside the tables.
std::string_view auto_mode_setting_name(AutoModeSetting setting);
std::string_view phase_setting_name(std::uint8_t index);
std::string_view protection_setting_name(std::uint8_t index);

// The word read as the row takes it: sign-extended for a signed row.
std::int32_t row_value(const EvcsRegisterSetting& row, std::uint16_t word);

}  // namespace corvane::config
