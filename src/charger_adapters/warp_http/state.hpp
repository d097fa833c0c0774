// The WARP charger's latest stream messages and control flags, shared by the
// adapter and its telemetry task, and their mapping onto ChargerTelemetry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "runtime/watch.hpp"

namespace corvane::charger_adapters::warp {

struct TimedSlot {
  nlohmann::json payload;
  ports::MonoTime received;
};

// What the lock of WarpState guards.
struct WarpRecord {
  std::optional<std::string> product;
  std::optional<std::string> firmware;
  std::optional<std::string> serial;
  std::optional<nlohmann::json> user_enabled;
  std::optional<nlohmann::json> user_current;
  std::optional<TimedSlot> evse_state;
  std::optional<TimedSlot> external_current;
  std::optional<TimedSlot> meter_values;
  std::optional<TimedSlot> meter_all_values;
  std::optional<TimedSlot> meter_value_ids;
  bool uses_meters_api = false;

  bool any_timed_slot() const {
    return evse_state || external_current || meter_values || meter_all_values || meter_value_ids;
  }
  // Empties the readings; the identity and the meters flag stay.
  void reset_readings();
};

class WarpState {
 public:
  WarpState(std::shared_ptr<const ports::Clock> clock, std::shared_ptr<ports::Timer> timer,
            std::uint8_t meter_index);

  // Decodes one stream message {"topic", "payload"} into the record or the
  // flags. Unknown topics are ignored.
  // The message is taken over (its payload is moved into the record).
  AppResult<void> apply_message(nlohmann::json message);

  // The readings at `now`; the caller holds `mu` and passes the record.
  ports::ChargerTelemetry telemetry(const WarpRecord& record, ports::MonoTime now,
                                    ports::Duration stale_after) const;
  ports::ChargerIdentity identity() const;

  // Resets the readings under the lock.
  void reset_readings();

  // A receiver subscribed now sees every later store.
  runtime::watch::Receiver<std::uint64_t> subscribe_updates() { return updated_.subscribe(); }

  const std::shared_ptr<const ports::Clock>& clock() const { return clock_; }
  ports::Timer& timer() const { return *timer_; }
  std::uint8_t meter_index() const { return meter_index_; }

  mutable std::mutex mu;
  WarpRecord record;  // guarded by mu

  std::atomic<bool> link_up{false};
  std::atomic<bool> external_control{false};
  std::atomic<bool> phase_auto_switch_off{false};
  std::atomic<bool> checks_phase_auto_switch{false};

 private:
  void notify_updated();

  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<ports::Timer> timer_;
  std::uint8_t meter_index_;
  runtime::watch::Sender<std::uint64_t> updated_{0};
};

}  // namespace corvane::charger_adapters::warp
