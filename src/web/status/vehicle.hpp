// The vehicle as the GX reports it: the vehicle observer's latest reading
// and the single-value cell through which the web reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace corvane::web::status {

// The vehicle data the observer holds.
struct VehicleData {
  std::optional<double> soc;                   // %
  std::optional<double> target_soc;            // %
  std::optional<double> range_km;              // km
  std::optional<double> battery_capacity_kwh;  // kWh
  std::optional<std::int64_t> last_contact;    // Unix seconds
  std::optional<std::string> name;
  std::optional<std::string> brand;
  std::optional<std::string> model;

  friend bool operator==(const VehicleData&, const VehicleData&) = default;
};

struct VehicleSnapshot {
  // "disabled", "unavailable", "disconnected", "unmatched", "ambiguous" or
  // "matched"; "disabled" while vehicle observation is off.
  std::string state = "disabled";
  std::optional<std::int64_t> observed_at;  // Unix seconds of the reading
  std::optional<VehicleData> vehicle;       // present while the observer holds vehicle data

  friend bool operator==(const VehicleSnapshot&, const VehicleSnapshot&) = default;
};

// The observer replaces the reading under the write lock (only when a field
// changed); readers hold the read lock while they build a document from it.
class VehicleCell {
 public:
  VehicleCell() = default;
  explicit VehicleCell(VehicleSnapshot initial) : value_(std::move(initial)) {}

  // Calls `f` with the reading under the read lock and returns its result.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(mu_);
    return std::forward<F>(f)(value_);
  }

  // Calls `f` with the reading and its version (counts the replacements)
  // under the read lock and returns its result.
  template <class F>
  auto read_versioned(F&& f) const {
    std::shared_lock lk(mu_);
    return std::forward<F>(f)(value_, version_);
  }

  // Replaces the reading when it differs; true when it did.
  bool replace(VehicleSnapshot next) {
    std::unique_lock lk(mu_);
    if (next == value_) return false;
    value_ = std::move(next);
    ++version_;
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  VehicleSnapshot value_;
  std::uint64_t version_ = 0;
};

}  // namespace corvane::web::status
