// Turning a setting value that the GX wrote into the driver command that
// changes it, or refusing it. Shared by the EVCS Modbus server and the
// MQTT/VREG producer; each reports a refusal in its own words.
#pragma once

#include <cstdint>
#include <optional>

#include "config/setting_words.hpp"
#include "driver/commands.hpp"

namespace corvane::driver {

// Group 2: 0-2 gives SetAutoModeType. Groups 3-5: a signed row takes the
// value (at most 0xFFFF) as a signed 16-bit number, other rows take it when
// at most 0x7FFFFFFF; it must lie within the row's range and gives the
// Auto-mode, phase or protection command with the row's index. Group 1 (the
// minimum current): below 256, 6 to 32 and not above `max_current` gives
// SetMinCurrent. Everything else is refused (none).
std::optional<DriverCommand> setting_change_command(const config::EvcsRegisterSetting& row,
                                                    std::uint32_t value, float max_current);

}  // namespace corvane::driver
