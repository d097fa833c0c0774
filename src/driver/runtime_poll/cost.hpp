// Session energy per 15-minute price slot of local time, and its price.
//
// A slot is keyed by its start as RFC 3339 text with the zone's offset at
// that instant ("2026-03-01T12:15:00+01:00"). The slot of an instant is
// found from its UTC time, floored to a multiple of 900 s (the grid the VRM
// prices are quoted on); with the quarter-hour offsets of every zone in use
// it starts at minute 0, 15, 30 or 45 of the local hour. So every instant
// belongs to exactly one slot, also in the repeated hour when clocks go back
// (the two passes carry different offsets and are different slots) and
// next to the skipped hour when they go forward, and the slices of a
// session always add up to the energy it recorded.
//
// Zone names are IANA names read from the system's time-zone database; an
// empty or unknown name means UTC.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/neighbours.hpp"
#include "ports/clock.hpp"
#include "session/session_types.hpp"

namespace corvane::driver {

struct DriverRuntime;

// The key of the slot holding `t` in `zone`.
std::string slot_key(std::string_view zone, ports::UtcTime t);

// Adds max(kwh, 0) to the slot of `now` in `map`.
void add_energy_to_slot(std::string_view zone, session::SliceEnergy& map, double kwh, ports::UtcTime now);

struct SessionCost {
  double cost = 0.0;
  double saved_cost = 0.0;
  std::vector<session::CostSlice> breakdown;
};

// Prices the session's slices. A slot keeps the price it got first (from
// the session's present breakdown); a new slot takes the VRM rate of its
// instant when connected and reported, else `static_rate` ("static", or
// "static_fallback" while VRM is connected). Without slices the totals are
// priced at the static rate. `rates` is none without a VRM service.
SessionCost compute_session_cost(std::string_view zone, double static_rate,
                                 const std::optional<VrmRates>& rates,
                                 const session::ChargingSession& session);

// The same with the driver's configured zone, static rate and VRM service.
SessionCost compute_session_cost(const DriverRuntime& rt, const session::ChargingSession& session);

}  // namespace corvane::driver
