// The EVCS register-to-setting rows that configuration validation reads
// (key, range, register, group, index) and the register word of an Auto-mode
// setting, shared with the EVCS register map and the MQTT/VREG producer.
// This module grows with the EVCS register map (write rules, VREG ids, the
// other groups and their words).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "config/evcs_config.hpp"

namespace corvane::modbus_server {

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

// Groups of the rows.
inline constexpr std::uint8_t kGroupAutoMode = 3;
inline constexpr std::uint8_t kGroupPhase = 4;
inline constexpr std::uint8_t kGroupProtection = 5;

struct EvcsRegisterSetting {
  std::string_view key;  // the configuration key as a dotted path
  std::int32_t min;      // valid register values, both ends included
  std::int32_t max;
  std::uint16_t register_number;
  std::uint8_t group;
  std::uint8_t index;  // within the group; in group 3 the AutoModeSetting
};

// The 36 Auto-mode rows in AutoModeSetting order.
std::span<const EvcsRegisterSetting> auto_mode_setting_rows();
// The row of a register known here (the Auto-mode rows and the phase and
// protection rows that validation checks), or nullptr.
const EvcsRegisterSetting* evcs_setting_for_register(std::uint16_t register_number);

// A current in amperes as tenths of an ampere: multiplied by 10 and rounded
// half away from zero; NaN gives 0, values beyond the 32-bit range saturate.
std::int32_t tenths_of_ampere(float amperes);

// The setting's value as a signed 32-bit register word: 8- and 16-bit
// fields widened (signed ones sign-extended), booleans 0 or 1, the two
// current steps in tenths of an ampere. Never fails.
std::int32_t register_word(AutoModeSetting setting, const config::AutoModeSettings& settings);

}  // namespace corvane::modbus_server
