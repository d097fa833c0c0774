// Setting values the GX writes, turned into driver commands or refused.
#include "driver/setting_commands.hpp"

#include <gtest/gtest.h>

namespace corvane::driver {
namespace {

namespace cmd = command;

// EXPECT_NE records a failure but does not stop, and the pointer is dereferenced next, so pass
// only registers that are in the table.
const config::EvcsRegisterSetting& row(std::uint16_t reg) {
  const auto* r = config::evcs_setting_for_register(reg);
  EXPECT_NE(r, nullptr) << reg;
  return *r;
}

TEST(SettingCommands, Table) {
  struct Row {
    std::uint16_t reg;
    std::uint32_t value;
    float max_current;
    bool accepted;
  };
  // For 5062 the upper bound is the lower of 32 and max_current: 33 is refused even at 64, and 20
  // is refused at 16. 256 + 10 would pass as 10 if cut to its low byte, so the whole value must be
  // checked.
  const Row rows[] = {
      {5071, 0xFF38, 32, true},  {5071, 70000, 32, false},  // above 0xFFFF
      {5103, 4, 32, false},      {5103, 5, 32, true},      {5062, 33, 64, false},       {5062, 20, 16, false},
      {5062, 20, 32, true},      {5062, 5, 32, false},     {5062, 256 + 10, 32, false}, {5065, 3, 32, false},
      {5065, 2, 32, true},       {5091, 0xFA24, 32, true}, {5091, 5, 32, false},  // range -32768..-1
      {5027, 0x4141, 32, false},  // the name has no setting command
  };
  for (const auto& r : rows) {
    EXPECT_EQ(setting_change_command(row(r.reg), r.value, r.max_current).has_value(), r.accepted)
        << r.reg << " <- " << r.value;
  }
  auto c = setting_change_command(row(5071), 0xFF38, 32);
  // The 16-bit value is read as signed: 0xFF38 is 65336, and 65336 - 65536 = -200.
  EXPECT_EQ(static_cast<std::int32_t>(std::get<cmd::SetAutoModeSetting>(*c).value), -200);
  EXPECT_EQ(std::get<cmd::SetAutoModeSetting>(*c).setting, 5);
  c = setting_change_command(row(5062), 20, 32);
  EXPECT_FLOAT_EQ(std::get<cmd::SetMinCurrent>(*c).current, 20.0f);
  c = setting_change_command(row(5065), 2, 32);
  EXPECT_EQ(std::get<cmd::SetAutoModeType>(*c).auto_mode_type, 2);
  c = setting_change_command(row(5105), 150, 32);
  // std::get throws if the variant holds another command, so this checks the command's type as
  // well as its setting number.
  EXPECT_EQ(std::get<cmd::SetProtectionSetting>(*c).setting, 1);
  c = setting_change_command(row(5139), 12, 32);
  EXPECT_EQ(std::get<cmd::SetPhaseSetting>(*c).setting, 7);
}

}  // namespace
}  // namespace corvane::driver
