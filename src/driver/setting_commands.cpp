#include "driver/setting_commands.hpp"

namespace corvane::modbus_server {

std::optional<driver::DriverCommand> setting_change_command(const EvcsRegisterSetting& row, std::uint32_t value,
                                                            float max_current) {
  switch (row.group) {
    case kGroupCustomName:
      return std::nullopt;
    case kGroupAutoModeType:
      if (value > 2) return std::nullopt;
      return driver::command::SetAutoModeType{static_cast<std::uint8_t>(value)};
    case kGroupAutoMode:
    case kGroupPhase:
    case kGroupProtection: {
      std::int64_t v;
      if (row.width == ValueWidth::Signed16) {
        if (value > 0xFFFF) return std::nullopt;
        v = static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
      } else {
        if (value > 0x7FFFFFFF) return std::nullopt;
        v = value;
      }
      if (v < row.min || v > row.max) return std::nullopt;
      // The driver's commands carry the value as its 32-bit two's complement.
      const auto carried = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
      if (row.group == kGroupAutoMode) return driver::command::SetAutoModeSetting{carried, row.index};
      if (row.group == kGroupPhase) return driver::command::SetPhaseSetting{carried, row.index};
      return driver::command::SetProtectionSetting{carried, row.index};
    }
    default: {
      if (value >= 256 || value < 6 || value > 32) return std::nullopt;
      const auto amps = static_cast<float>(value);
      if (amps > max_current) return std::nullopt;
      return driver::command::SetMinCurrent{amps};
    }
  }
}

}  // namespace corvane::modbus_server
