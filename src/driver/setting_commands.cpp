/*
 * Checks one raw register value against the limits for its settings group and wraps it in the
 * matching driver command, or returns none. The value arrives as unsigned 32 bits, so the signed
 * and unsigned readings are settled first and the range check follows on a 64-bit number.
 */
#include "driver/setting_commands.hpp"

namespace corvane::driver {

std::optional<DriverCommand> setting_change_command(const config::EvcsRegisterSetting& row,
                                                    std::uint32_t value, float max_current) {
  switch (row.group) {
    case config::kGroupCustomName:
      return std::nullopt;
    case config::kGroupAutoModeType:
      if (value > 2) return std::nullopt;
      return command::SetAutoModeType{static_cast<std::uint8_t>(value)};
    case config::kGroupAutoMode:
    case config::kGroupPhase:
    case config::kGroupProtection: {
      std::int64_t v;
      if (row.width == config::ValueWidth::Signed16) {
        if (value > 0xFFFF) return std::nullopt;
        // Narrowing to 16 bits and then reinterpreting gives the sign back: 0xFFF6 becomes -10.
        v = static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
      } else {
        if (value > 0x7FFFFFFF) return std::nullopt;
        v = value;
      }
      if (v < row.min || v > row.max) return std::nullopt;
      // The driver's commands carry the value as its 32-bit two's complement.
      const auto carried = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
      if (row.group == config::kGroupAutoMode) return command::SetAutoModeSetting{carried, row.index};
      if (row.group == config::kGroupPhase) return command::SetPhaseSetting{carried, row.index};
      return command::SetProtectionSetting{carried, row.index};
    }
    default: {
      // The row's own min and max are not consulted here; with a station maximum of 16, a value of
      // 20 is refused.
      if (value >= 256 || value < 6 || value > 32) return std::nullopt;
      const auto amps = static_cast<float>(value);
      if (amps > max_current) return std::nullopt;
      return command::SetMinCurrent{amps};
    }
  }
}

}  // namespace corvane::driver
