// The GX site data shared between one GX site reader and the code that reads
// it: the values record, the snapshot a reader hands out with its freshness,
// and the locked record the reader task stores into. Both reader kinds (the
// local-MQTT reader and the Modbus TCP poller) fill the same record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "ports/clock.hpp"

namespace corvane::victron_gx {

// Codes of `GxSiteValues::inverter_kind`.
inline constexpr std::uint8_t kInverterVeBus = 0;
inline constexpr std::uint8_t kInverterMulti = 1;
inline constexpr std::uint8_t kInverterUnknown = 2;

// One set of site values: powers in whole watts, currents in amperes,
// voltage in volts, temperature in degrees Celsius. Signs of grid power,
// battery current and battery power are as the GX reports them.
struct GxSiteValues {
  double battery_voltage_v = 0.0;
  double battery_current_a = 0.0;
  double inverter_input_current_limit_a = 0.0;
  double battery_temperature_c = 0.0;
  std::uint16_t system_state = 0;
  std::uint8_t inverter_high_temperature_alarm = 0;
  std::uint8_t inverter_overload_alarm = 0;
  std::uint8_t inverter_kind = kInverterUnknown;
  bool inverter_found = false;
  // The Modbus unit of the inverter the poller last read; never set over MQTT.
  std::optional<std::uint8_t> inverter_unit_id;
  std::int32_t pv_on_output_w = 0;
  std::int32_t pv_on_grid_w = 0;
  std::int32_t dc_pv_w = 0;
  std::int32_t pv_total_w = 0;
  std::int32_t grid_l1_w = 0;
  std::int32_t grid_l2_w = 0;
  std::int32_t grid_l3_w = 0;
  std::int32_t grid_w = 0;
  std::int32_t consumption_l1_w = 0;
  std::int32_t consumption_l2_w = 0;
  std::int32_t consumption_l3_w = 0;
  std::int32_t consumption_w = 0;
  std::int32_t battery_power_w = 0;
  std::optional<std::int16_t> active_input_source;
  std::uint8_t battery_soc_percent = 0;
  std::uint8_t battery_state = 0;
  bool pv_on_grid_seen = false;
  bool pv_on_output_seen = false;
  bool dc_pv_seen = false;
  bool ac_input_present = false;

  friend bool operator==(const GxSiteValues&, const GxSiteValues&) = default;
};

enum class GxLinkState : std::uint8_t {
  Waiting = 0,  // no values held, at most 120 s since the last store (or creation)
  Fresh = 1,    // values held, stored at most 5 s ago
  Stale = 2,    // values held, stored more than 5 s ago
  Lost = 3,     // no values held, more than 120 s since the last store (or creation)
};

// What a reader of the site data gets: a copy of the values with their
// freshness.
struct GxSiteSnapshot {
  // Milliseconds since the last store; present once anything was stored.
  std::optional<std::uint64_t> age_ms;
  GxSiteValues values;
  std::uint64_t stale_resets = 0;
  // Stores since the state was made: changes with every new set of values.
  std::uint64_t store_count = 0;
  bool source_connected = false;
  GxLinkState link = GxLinkState::Waiting;
};

// The shared record of one reader. The reader task stores and sets the
// connection flag; the driver and the setup probe take snapshots. Every
// operation holds the lock for a few assignments only and never allocates.
class GxSiteState {
 public:
  static constexpr std::chrono::seconds kFreshFor{5};
  static constexpr std::chrono::seconds kClearAfter{120};

  explicit GxSiteState(std::shared_ptr<const ports::Clock> clock);
  GxSiteState(const GxSiteState&) = delete;
  GxSiteState& operator=(const GxSiteState&) = delete;

  // Stores a new set of values, completing the sticky PV flags and the
  // active input source against the stored set.
  void store(GxSiteValues values);
  GxSiteSnapshot snapshot() const;
  void set_source_connected(bool connected);

 private:
  // Clears values older than kClearAfter (under the lock).
  void clear_if_stale(ports::MonoTime now) const;

  std::shared_ptr<const ports::Clock> clock_;
  mutable std::mutex mu_;
  // Mutable: a snapshot performs the staleness clear as well.
  mutable ports::MonoTime updated_at_;
  mutable GxSiteValues values_;
  mutable std::uint64_t stale_resets_ = 0;
  mutable bool has_values_ = false;
  std::uint64_t store_count_ = 0;
  bool ever_stored_ = false;
  bool source_connected_ = false;
};

// The MQTT reader's value slots.
inline constexpr std::size_t kSiteSlotCount = 26;
using GxSiteSlots = std::array<double, kSiteSlotCount>;

// Converts the MQTT reader's value slots into a values record (the four flags
// left false for `store` to complete).
GxSiteValues build_site_snapshot(const GxSiteSlots& slots, std::uint8_t inverter_kind);

}  // namespace corvane::victron_gx
