/*
 * Takes a stop view back from a private file, where the take removes the file whether it accepts
 * or refuses the text. Both tests compare the sample from charging_view as a whole. The first has
 * to check permissions between write and take, since stat needs the file that the take removes.
 */
#include "persistence/gx_stop_view.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace corvane::persistence {
namespace {

using testing::TempDir;

GxStopView charging_view() {
  GxStopView v;
  v.charger = "a1b2";
  v.kept_at = 1767000000;
  v.status = 2;
  v.ac_power = 6903.0;
  v.ac_current = 10.0;
  v.voltages = {230.1, 230.1, 230.1};
  v.currents = {10.0, 10.0, 10.0};
  v.powers = {2301.0, 2301.0, 2301.0};
  v.active_phases = 3;
  v.detected_phases = 3;
  v.max_detected_phases = 3;
  v.phase_capability = 1;
  v.session_time_s = 4242;
  v.session_energy_kwh = 8.125;
  v.session_cost = 2.5;
  v.session_saved_cost = 0.75;
  return v;
}

TEST(GxStopView, IsTakenOnceBesideTheStateFileAndOnlyForItsOwner) {
  TempDir dir;
  const auto file = gx_stop_view_path(dir / "state.json");
  EXPECT_EQ(file, dir / "gx-stop-view.json");
  ASSERT_TRUE(write_gx_stop_view(file, charging_view()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(take_gx_stop_view(file), charging_view());
  // A second start (after a crash of the first) finds none.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(take_gx_stop_view(file), std::nullopt);
}

TEST(GxStopView, WhatIsNotAWholeViewIsDroppedAndRemoved) {
  TempDir dir;
  const auto file = dir / "gx-stop-view.json";
  auto text = gx_stop_view_text(charging_view());
  const std::string cases[] = {
      "",
      "{}",
      "[]",
      text.substr(0, text.size() / 2),
      text + "x",
      // A key twice.
      "{\"status\": 0, " + text.substr(1),
      // A negative status, a fraction of a second.
      std::string(text).replace(text.find("\"status\": 2"), 11, "\"status\": -2"),
      std::string(text).replace(text.find("\"session_time_s\": 4242"), 22, "\"session_time_s\": 4.5"),
  };
  // Each round writes the file afresh, because the take before it removed it even though the text
  // was refused.
  for (const auto& bad : cases) {
    dir.write("gx-stop-view.json", bad);
    EXPECT_EQ(take_gx_stop_view(file), std::nullopt) << bad;
    EXPECT_FALSE(std::filesystem::exists(file)) << bad;
  }
  // The undamaged text is accepted, so the refusals above come from the damage and not from the
  // base text.
  dir.write("gx-stop-view.json", text);
  EXPECT_EQ(take_gx_stop_view(file), charging_view());
}

}  // namespace
}  // namespace corvane::persistence
