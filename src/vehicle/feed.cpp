/*
 * Compares vehicle readings and hands them to the watch cell behind VehicleFeed. publish sends a
 * reading only if same_vehicle_snapshot finds a difference, so receivers are not woken for a
 * repeat. mu_ makes that comparison and the send one step, and current_versioned takes the same
 * lock.
 */
#include "vehicle/feed.hpp"

namespace corvane::vehicle {

namespace {

template <class T>
bool same_number(const std::optional<T>& a, const std::optional<T>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;  // false for a NaN
}

bool same_data(const VehicleData& a, const VehicleData& b) {
  return a.name == b.name && a.brand == b.brand && a.model == b.model && same_number(a.soc, b.soc) &&
         same_number(a.target_soc, b.target_soc) && same_number(a.range_km, b.range_km) &&
         same_number(a.battery_capacity_kwh, b.battery_capacity_kwh) &&
         same_number(a.last_contact, b.last_contact);
}

}  // namespace

std::string_view vehicle_status_name(VehicleStatus status) {
  switch (status) {
    case VehicleStatus::Disabled:
      return "disabled";
    case VehicleStatus::Unavailable:
      return "unavailable";
    case VehicleStatus::Disconnected:
      return "disconnected";
    case VehicleStatus::Unmatched:
      return "unmatched";
    case VehicleStatus::Ambiguous:
      return "ambiguous";
    case VehicleStatus::Matched:
      return "matched";
  }
  return "disabled";
}

// observed_at counts too, so a newer inventory time is a change even when the vehicle's values are
// the same.
bool same_vehicle_snapshot(const VehicleSnapshot& a, const VehicleSnapshot& b) {
  if (a.status != b.status || a.observed_at != b.observed_at) return false;
  if (!a.vehicle || !b.vehicle) return !a.vehicle && !b.vehicle;
  return same_data(*a.vehicle, *b.vehicle);
}

bool VehicleFeed::publish(VehicleSnapshot next) {
  std::lock_guard lk(mu_);
  if (same_vehicle_snapshot(*tx_.borrow(), next)) return false;
  tx_.send(std::move(next));
  return true;
}

std::pair<std::shared_ptr<const VehicleSnapshot>, std::uint64_t> VehicleFeed::current_versioned() const {
  // The lock keeps a publish from falling between the two reads, which would pair an old reading
  // with a new version.
  std::lock_guard lk(mu_);
  return {tx_.borrow(), tx_.version()};
}

}  // namespace corvane::vehicle
