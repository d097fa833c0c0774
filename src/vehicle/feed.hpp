// The vehicle at this charging station as the GX knows it, and the feed
// through which the vehicle observer hands it to the web status: a
// single-value cell that wakes its readers only when the reading changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/watch.hpp"

namespace corvane::vehicle {

enum class VehicleStatus : std::uint8_t {
  Disabled = 0,      // the observer does not run
  Unavailable = 1,   // no usable inventory or driver view, or the station is not (uniquely) known
  Disconnected = 2,  // the driver sees no vehicle at the charger
  Unmatched = 3,     // a vehicle is connected but no GX vehicle is tied to this station
  Ambiguous = 4,     // this station's serial or instance is claimed twice
  Matched = 5,       // exactly one GX vehicle is tied to this station
};

// "disabled", "unavailable", "disconnected", "unmatched", "ambiguous", "matched".
std::string_view vehicle_status_name(VehicleStatus status);

// What the GX knows of a matched vehicle.
struct VehicleData {
  std::optional<std::string> name;
  std::optional<std::string> brand;
  std::optional<std::string> model;
  std::optional<double> soc;                   // %
  std::optional<double> target_soc;            // %
  std::optional<double> range_km;              // km
  std::optional<double> battery_capacity_kwh;  // kWh
  std::optional<std::int64_t> last_contact;    // Unix seconds
};

struct VehicleSnapshot {
  VehicleStatus status = VehicleStatus::Disabled;
  std::optional<std::int64_t> observed_at;  // Unix seconds of the inventory the result rests on
  std::optional<VehicleData> vehicle;       // only with Matched
};

// Equal status, time and vehicle; a number absent on both sides or present
// and equal on both (a NaN is never equal).
bool same_vehicle_snapshot(const VehicleSnapshot& a, const VehicleSnapshot& b);

class VehicleFeed {
 public:
  explicit VehicleFeed(VehicleSnapshot initial = {}) : tx_(std::move(initial)) {}

  // A receiver that has seen the current reading.
  runtime::watch::Receiver<VehicleSnapshot> subscribe() const { return tx_.subscribe(); }

  // Replaces the reading and wakes the receivers, only when it differs;
  // true when it did.
  bool publish(VehicleSnapshot next);

  std::shared_ptr<const VehicleSnapshot> current() const { return tx_.borrow(); }
  // The reading with the count of replacements, read together.
  std::pair<std::shared_ptr<const VehicleSnapshot>, std::uint64_t> current_versioned() const;

 private:
  mutable std::mutex mu_;
  runtime::watch::Sender<VehicleSnapshot> tx_;
};

}  // namespace corvane::vehicle
