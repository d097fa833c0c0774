// The register setting table's conversions: written words by conversion
// kind, the words settings read as, and the Auto-mode settings' words.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "config/setting_words.hpp"

namespace corvane::config {
namespace {

const EvcsRegisterSetting& row(std::uint16_t reg) {
  const auto* r = evcs_setting_for_register(reg);
  EXPECT_NE(r, nullptr) << reg;
  return *r;
}

TEST(SettingRows, CoverTheMap) {
  // Every setting register of the map has a row; the name range shares one.
  for (std::uint16_t reg : {5055, 5056, 5057, 5058, 5059, 5062, 5065, 5100, 5101, 5104,
                            5105, 5106, 5107, 5108, 5118, 5119, 5120, 5130, 5131, 5139}) {
    EXPECT_NE(evcs_setting_for_register(reg), nullptr) << reg;
  }
  EXPECT_EQ(evcs_setting_for_register(5027), evcs_setting_for_register(5048));
  EXPECT_EQ(evcs_setting_for_register(5027)->width, ValueWidth::None);
  for (std::uint16_t reg : {5000, 5049, 5060, 5094, 5109, 5140})
    EXPECT_EQ(evcs_setting_for_register(reg), nullptr);
  ASSERT_NE(evcs_setting_for_vreg(0xE3BC), nullptr);
  EXPECT_EQ(evcs_setting_for_vreg(0xE3BC)->key, "controls.min_set_current");
  EXPECT_EQ(evcs_setting_for_vreg(0xE3A8)->register_number, 5056);
}

TEST(SettingWords, Clamp) {
  GxSettingsView view;  // defaults: start SoC 90, off-grid 20, relays off
  GxSettingsView relays = view;
  relays.phase.multiple_relay_charging = true;
  struct Row {
    std::uint16_t reg;
    std::uint16_t written;
    bool relays_on;
    std::uint16_t expected;
  };
  const Row rows[] = {
      {5071, 0xFF38, false, 0xFF38},  // 0: as written
      {5068, 7, false, 1},            // 1: at most 1
      {5136, 150, false, 100},        // 1: at most 100
      {5065, 2, false, 2},            // auto mode type: gx_controlled kept
      {5065, 7, false, 2},            // auto mode type: at most 2
      {5069, 0, false, 30},           // 2: 0 becomes 30
      {5069, 45, false, 45},
      {5082, 0, false, 80},  // 3: 0 becomes 80
      {5082, 150, false, 100},
      {5120, 120, false, 99},
      {5103, 4, false, 5},  // 4: at least 5
      {5138, 0, false, 1},  // 5: clamped 1..100
      {5138, 200, false, 100},
      {5093, 0x1234, false, 0x34},  // 6: low byte
      {5106, 0, false, 10},         // 7: 0 becomes 10, else low byte
      {5106, 0x0105, false, 5},
      {5119, 0, false, 1},         // 8: at least 1, then low byte
      {5091, 100, false, 0xFA24},  // 9: not negative becomes -1500
      {5091, 0xFF00, false, 0xFF00},
      {5066, 0, false, 90},  // 10
      {5066, 120, false, 100},
      {5066, 10, false, 90},  // below the off-grid minimum of 20
      {5067, 0, false, 20},   // 11
      {5067, 95, false, 20},  // above the start SoC of 90
      {5067, 30, false, 30},
      {5056, 2, false, 1},     // 12 while relays are off: the current value
      {5056, 5, true, 2},      // 12: at most 2
      {5057, 0, false, 4800},  // 13 while relays are off: the current value
      {5057, 0, true, 4800},
      {5057, 5000, true, 5000},
      {5057, 5000, false, 4800},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(clamp_evcs_setting_value(row(r.reg), r.written, r.relays_on ? relays : view), r.expected)
        << r.reg << " <- " << r.written;
  }
}

TEST(SettingWords, RegisterWords) {
  GxSettingsView v;
  v.auto_mode.feed_in_current_step_a = 2.25f;
  v.auto_mode.feed_in_start_grid_1p_w = -200;
  v.protection.input_current_limit_a = 15.0f;
  v.phase.auto_mode_phase = config::PhaseMode::SingleOrThreePhase;
  v.min_current = 7;
  EXPECT_EQ(evcs_register_word(kGroupAutoMode, 10, v), 23);
  EXPECT_EQ(evcs_register_word(kGroupAutoMode, 5, v), 0xFF38);
  EXPECT_EQ(evcs_register_word(kGroupProtection, 1, v), 150);
  EXPECT_EQ(evcs_register_word(kGroupPhase, 2, v), 2);
  EXPECT_EQ(evcs_register_word(kGroupPhase, 99, v), 0) << "unknown index reads as multiple relay charging";
  EXPECT_EQ(evcs_register_word(kGroupAutoModeType, 0, v), 2);
  EXPECT_EQ(evcs_register_word(kGroupMinCurrent, 0, v), 7);
  EXPECT_EQ(evcs_register_word(kGroupCustomName, 0, v), 0);
  v.protection.input_current_limit_a = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(evcs_register_word(kGroupProtection, 1, v), 0);
}

TEST(SettingWords, ApplyValues) {
  config::AutoModeSettings a;
  apply_evcs_setting_value(AutoModeSetting::FeedInCurrentStep, 25, a);
  EXPECT_FLOAT_EQ(a.feed_in_current_step_a, 2.5f);
  apply_evcs_setting_value(AutoModeSetting::FeedInStartGrid1p, -200, a);
  EXPECT_EQ(a.feed_in_start_grid_1p_w, -200);
  apply_evcs_setting_value(AutoModeSetting::StartSoc, 300, a);
  EXPECT_EQ(a.start_soc_percent, 255);
  apply_evcs_setting_value(AutoModeSetting::BatteryEmulation, 2, a);
  EXPECT_TRUE(a.battery_emulation);
  config::PhaseSwitchSettings p;
  apply_phase_setting_value(1, 3, p);
  EXPECT_EQ(p.manual_mode_phase, config::PhaseMode::SinglePhase) << "3 and above are ignored";
  config::OverloadSettings o;
  apply_protection_setting_value(1, 165, o);
  EXPECT_FLOAT_EQ(o.input_current_limit_a, 16.5f);
}

TEST(AutoModeSettingWords, WidenedAndScaled) {
  config::AutoModeSettings s;
  s.feed_in_current_step_a = 2.25f;
  s.battery_current_step_a = -0.05f;
  s.feed_in_start_grid_1p_w = -200;
  s.battery_emulation = true;
  s.low_excess_power_w = 65535;
  EXPECT_EQ(register_word(AutoModeSetting::FeedInCurrentStep, s), 23);
  EXPECT_EQ(register_word(AutoModeSetting::BatteryCurrentStep, s), -1);
  EXPECT_EQ(register_word(AutoModeSetting::FeedInStartGrid1p, s), -200);
  EXPECT_EQ(register_word(AutoModeSetting::BatteryEmulation, s), 1);
  EXPECT_EQ(register_word(AutoModeSetting::LowExcessPower, s), 65535);
  EXPECT_EQ(register_word(AutoModeSetting::StartSoc, s), 90);

  EXPECT_EQ(tenths_of_ampere(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(tenths_of_ampere(INFINITY), 2147483647);
  EXPECT_EQ(tenths_of_ampere(-1e30f), -2147483647 - 1);
  EXPECT_EQ(tenths_of_ampere(15.0f), 150);
}

// The rows are the register map's: each Auto-mode row sits at its own
// index, and the single rows that validation reads are found by register.
TEST(AutoModeSettingWords, RowsByIndexAndRegister) {
  auto rows = auto_mode_setting_rows();
  ASSERT_EQ(rows.size(), kAutoModeSettingCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].index, i);
    EXPECT_EQ(rows[i].group, kGroupAutoMode);
    EXPECT_EQ(evcs_setting_for_register(rows[i].register_number), &rows[i]);
  }
  EXPECT_EQ(rows.front().key, "evcs.start_soc_percent");
  EXPECT_EQ(rows.back().key, "evcs.full_battery_soc_percent");
  ASSERT_NE(evcs_setting_for_register(5105), nullptr);
  EXPECT_EQ(evcs_setting_for_register(5105)->key, "evcs.input_current_limit_a");
  EXPECT_EQ(evcs_setting_for_register(5000), nullptr);
}

}  // namespace
}  // namespace corvane::config
