// What the GX read of the station at an orderly stop: the vehicle's status,
// the power and the running session's totals. The next start answers the GX
// from it until the charger's first reading of that run, so that a restart
// shows the GX no unplug and no new session.
//
// The file "gx-stop-view.json" lies beside "state.json". A stop writes it;
// a start takes it (reads and removes it), so that a start after a crash
// finds none. A view is used only for the charger it was read from and only
// for a while after it was kept.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvane::persistence {

struct GxStopView {
  std::string charger;       // the charger's key digest
  std::int64_t kept_at = 0;  // Unix seconds
  std::uint32_t status = 0;  // the EVCS status code
  double ac_power = 0.0;
  double ac_current = 0.0;
  std::array<double, 3> voltages{};
  std::array<double, 3> currents{};
  std::array<double, 3> powers{};
  std::uint32_t active_phases = 0;
  std::uint32_t detected_phases = 0;
  std::uint32_t max_detected_phases = 0;
  std::uint32_t phase_capability = 0;  // the charging phase capability code
  std::uint64_t session_time_s = 0;
  double session_energy_kwh = 0.0;
  double session_cost = 0.0;
  double session_saved_cost = 0.0;

  friend bool operator==(const GxStopView&, const GxStopView&) = default;
};

inline constexpr std::string_view kGxStopViewFile = "gx-stop-view.json";

// The view's file beside the state file at `state_path`.
std::filesystem::path gx_stop_view_path(const std::filesystem::path& state_path);

std::string gx_stop_view_text(const GxStopView& view);
// None for a text that is not a whole view (strictly read).
std::optional<GxStopView> parse_gx_stop_view(std::string_view text);

// Writes the view with the private-file writer.
AppResult<void> write_gx_stop_view(const std::filesystem::path& file, const GxStopView& view);
// Reads and removes the file: none when there is none or it is not a view.
std::optional<GxStopView> take_gx_stop_view(const std::filesystem::path& file);

}  // namespace corvane::persistence
