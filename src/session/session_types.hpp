// The driver's record of one charging session, open or ended, and the priced
// slices of its cost breakdown. The driver fills them; the session history
// keeps what remains of an ended session and gives their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/clock.hpp"

namespace corvane::session {

// The JSON form is the name. The driver produces Active (open) and
// Completed (closed).
enum class ChargingSessionStatus : std::uint8_t { Active = 0, Completed = 1, Interrupted = 2, Failed = 3 };

constexpr std::string_view to_string(ChargingSessionStatus s) {
  switch (s) {
    case ChargingSessionStatus::Active:
      return "Active";
    case ChargingSessionStatus::Completed:
      return "Completed";
    case ChargingSessionStatus::Interrupted:
      return "Interrupted";
    case ChargingSessionStatus::Failed:
      return "Failed";
  }
  return "Active";
}

// One priced 15-minute slot of a session.
struct CostSlice {
  std::string starts_at;  // RFC 3339 with the configured zone's offset (the slot key)
  std::string ends_at;
  double energy_kwh = 0.0;
  double price_eur_per_kwh = 0.0;
  double cost_eur = 0.0;
  std::string price_source;  // "vrm", "static" or "static_fallback"

  friend bool operator==(const CostSlice&, const CostSlice&) = default;
};

// Energy per price slot, keyed by the slot's text; ordered by the key's bytes.
using SliceEnergy = std::map<std::string, double>;

struct ChargingSession {
  std::string id;
  ports::UtcTime start_time{};
  std::optional<ports::UtcTime> end_time;
  double start_energy_kwh = 0.0;
  std::optional<double> end_energy_kwh;
  double energy_delivered_kwh = 0.0;
  double peak_power_w = 0.0;
  double average_power_w = 0.0;
  std::optional<double> cost;
  ChargingSessionStatus status = ChargingSessionStatus::Active;
  SliceEnergy energy_by_slice_kwh;
  SliceEnergy pv_energy_by_slice_kwh;
  double pv_energy_delivered_kwh = 0.0;
  double grid_energy_delivered_kwh = 0.0;
  std::optional<std::vector<CostSlice>> cost_breakdown;
  std::optional<double> saved_cost;
  // The charger has no energy meter: the energy is summed from its power
  // readings over the poll times (start_energy_kwh is then 0).
  bool energy_estimated = false;
};

}  // namespace corvane::session
