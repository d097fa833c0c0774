#include "driver/runtime_poll/cost.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "core/rfc3339.hpp"
#include "core/time_zone.hpp"
#include "driver/runtime.hpp"

namespace corvane::driver {

namespace {

using std::chrono::seconds;
using SysSeconds = std::chrono::time_point<std::chrono::system_clock, seconds>;

constexpr std::int64_t kSlotSeconds = 900;

// The zone of `name`; none (UTC) when empty or unknown to the system.
const core::TimeZone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  return core::locate_zone(name);
}

// The zone's offset from UTC at `t`; 0 for UTC.
seconds offset_at(const core::TimeZone* zone, SysSeconds t) {
  if (!zone) return seconds(0);
  return seconds(zone->period_at(t.time_since_epoch().count()).offset);
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  return ((a % b) + b) % b;
}

// The UTC start of the price slot holding `t`. Every offset in use is a
// whole number of quarter hours, so this is also the local quarter hour;
// filing by the UTC instant keeps the repeated and the skipped hour of a
// clock change apart and always on the grid the prices are quoted on.
SysSeconds slot_start(ports::UtcTime t) {
  const auto secs = std::chrono::floor<seconds>(t);
  return secs - seconds(floor_mod(secs.time_since_epoch().count(), kSlotSeconds));
}

std::string format_at(const core::TimeZone* zone, SysSeconds t) {
  return core::format_rfc3339_with_offset(t, offset_at(zone, t));
}

}  // namespace

std::string slot_key(std::string_view zone_name, ports::UtcTime t) {
  const auto* zone = find_zone(zone_name);
  return format_at(zone, slot_start(t));
}

void add_energy_to_slot(std::string_view zone, session::SliceEnergy& map, double kwh, ports::UtcTime now) {
  map[slot_key(zone, now)] += std::fmax(kwh, 0.0);
}

SessionCost compute_session_cost(std::string_view zone_name, double static_rate,
                                 const std::optional<VrmRates>& rates, const session::ChargingSession& s) {
  SessionCost out;
  const bool connected = rates && rates->connected;
  const std::string static_source = connected ? "static_fallback" : "static";

  std::map<std::string_view, const session::CostSlice*> earlier;
  if (s.cost_breakdown) {
    for (const auto& slice : *s.cost_breakdown) {
      if (!slice.price_source.empty()) earlier.emplace(slice.starts_at, &slice);
    }
  }

  if (s.energy_by_slice_kwh.empty()) {
    out.cost = s.grid_energy_delivered_kwh * static_rate;
    out.saved_cost = s.pv_energy_delivered_kwh * static_rate;
    return out;
  }

  const auto* zone = find_zone(zone_name);
  out.breakdown.reserve(s.energy_by_slice_kwh.size());
  for (const auto& [key, energy] : s.energy_by_slice_kwh) {
    double pv = 0.0;
    if (auto it = s.pv_energy_by_slice_kwh.find(key); it != s.pv_energy_by_slice_kwh.end()) pv = it->second;
    const auto instant = core::parse_rfc3339(key);

    session::CostSlice slice;
    slice.starts_at = key;
    if (auto it = earlier.find(key); it != earlier.end()) {
      slice.price_eur_per_kwh = it->second->price_eur_per_kwh;
      slice.price_source = it->second->price_source;
    } else {
      std::optional<double> vrm_price;
      if (instant && connected) {
        const auto secs = std::chrono::floor<seconds>(*instant).time_since_epoch().count();
        if (auto r = rates->rates.find(secs - floor_mod(secs, kSlotSeconds)); r != rates->rates.end()) {
          vrm_price = r->second;
        }
      }
      slice.price_eur_per_kwh = vrm_price.value_or(static_rate);
      slice.price_source = vrm_price ? "vrm" : static_source;
    }
    slice.ends_at =
        instant ? format_at(zone, std::chrono::floor<seconds>(*instant) + seconds(kSlotSeconds)) : key;
    const double e = std::fmax(energy, 0.0);
    const double p = std::fmax(pv, 0.0);
    slice.energy_kwh = e;
    slice.cost_eur = std::fmax(e - std::fmin(e, p), 0.0) * slice.price_eur_per_kwh;
    out.cost += slice.cost_eur;
    out.saved_cost += slice.energy_kwh * slice.price_eur_per_kwh - slice.cost_eur;
    out.breakdown.push_back(std::move(slice));
  }
  return out;
}

SessionCost compute_session_cost(const DriverRuntime& rt, const session::ChargingSession& session) {
  // Only the slots without a price yet are looked up: the service's whole
  // rate table is never copied for a poll.
  std::optional<VrmRates> rates;
  if (rt.vrm) {
    rates.emplace();
    rates->connected = rt.vrm->rates_connected();
    if (rates->connected) {
      for (const auto& entry : session.energy_by_slice_kwh) {
        const auto& key = entry.first;
        if (session.cost_breakdown &&
            std::any_of(
                session.cost_breakdown->begin(), session.cost_breakdown->end(),
                [&](const session::CostSlice& c) { return c.starts_at == key && !c.price_source.empty(); })) {
          continue;
        }
        const auto instant = core::parse_rfc3339(key);
        if (!instant) continue;
        const auto secs = std::chrono::floor<seconds>(*instant).time_since_epoch().count();
        const auto slot = secs - floor_mod(secs, kSlotSeconds);
        if (auto price = rt.vrm->slot_rate(slot)) rates->rates.emplace(slot, *price);
      }
    }
  }
  return compute_session_cost(rt.config.timezone, rt.config.pricing.static_rate_eur_per_kwh, rates, session);
}

}  // namespace corvane::driver
