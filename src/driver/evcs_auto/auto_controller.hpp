// The Auto controller: in Auto mode without GX control it decides when
// charging starts and stops and which current the charger gets, from the
// GX site readings (solar, grid, consumption, home battery) and the evcs
// settings. Two regulation kinds (solar feed-in and battery-powered), start
// and stop delays with a growing back-off, a state-of-charge guard and a
// recorded reason why it waits. The whole state is the AutoController
// record of DriverRuntime; the current decision drives it once per poll.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/evcs_config.hpp"
#include "driver/evcs_auto/overload.hpp"
#include "driver/state_types.hpp"
#include "ports/clock.hpp"

namespace corvane::driver {

struct DriverRuntime;

// What the controller reads in one poll; powers in whole watts.
struct AutoInputs {
  ports::MonoTime now{};
  std::int32_t pv_w = 0;
  std::int32_t grid_w = 0;  // positive = import
  std::int32_t consumption_w = 0;
  std::int32_t battery_w = 0;  // positive = charging
  std::uint8_t soc = 0;
  bool gx_data = false;             // a site reading exists
  bool link_valid = false;          // valid or outdated
  bool link_fresh = false;          // valid
  bool communication_lost = false;  // stale
  bool on_grid = false;
  bool pv_detected = false;
  bool feed_in_detected = false;
  float min_current = 6.0f;
  float max_allowed = 0.0f;
  std::uint8_t phase_setting = 0;
  config::AutoModeType auto_mode_type = config::AutoModeType::FeedIn;
};

// What the controller works with besides its record and inputs.
struct AutoEnvironment {
  const config::EvcsConfig& evcs;
  OverloadState& overload;
  const ProtectionInputs& protection;
  DeferredLogList& logs;
};

// "Connected", "WaitingForSun", "LowSoc", "Charging", "WaitingForStart".
std::string_view to_string(AutoState state);

// The debug form of an optional reason: "None", or for example
// "Some(FeedInGrid { grid_w: -300, threshold_w: -500, multi_phase: false })".
std::string auto_reason_debug(const std::optional<AutoReason>& reason);

// The start delay in seconds for a base delay and back-off exponent:
// base x 2^backoff or base + 30 s x backoff, whichever is larger (an
// overflow counts as the largest u32). `uncapped_start_delay_s` is that
// value; `start_delay_s` caps it at the larger of base and
// start_delay_max_s.
std::uint64_t uncapped_start_delay_s(std::uint64_t base_s, std::uint8_t backoff);
std::uint64_t start_delay_s(std::uint64_t base_s, std::uint8_t backoff, std::uint64_t start_delay_max_s);

// The feed-in detection, run every poll before the controller: sets
// auto_controller.feed_in_detected once the grid power has stayed below
// feed_in_detection_grid_w for more than start_abort_delay_s within one
// sample.
void run_feed_in_detection(DriverRuntime& rt, ports::MonoTime now);

// The controller's inputs of this poll from the locked runtime.
AutoInputs build_auto_inputs(const DriverRuntime& rt, ports::MonoTime now);

// The start decision of the not-charging states. With `commit` false
// (Connected) a permitted start happens at once; with `commit` true the
// start delay applies.
void evaluate_auto_start(AutoController& c, const AutoInputs& in, bool commit, const AutoEnvironment& env);

// The charging pass: moves the set-point in steps, stops when the surplus
// is gone for longer than the stop delay, ends with the overload
// supervision.
void run_auto_charging_pass(AutoController& c, const AutoInputs& in, const AutoEnvironment& env);

// Whether the stop delay has run out; adjusts the back-off.
bool auto_stop_due(AutoController& c, const AutoInputs& in, const config::AutoModeSettings& settings);

// Back to Connected with set-point 0 (the reason stays), for polls in
// which Auto does not run.
void reset_auto_controller(AutoController& c);

// One Auto pass of the current decision: the regulation kind, a phase
// setting change, the car's phase count, the overload start block, up to
// three dispatches and the state-change line. Returns the Auto current.
// The protection lines it queues are left for flush_deferred_logs.
float run_auto_controller(DriverRuntime& rt, const AutoInputs& in, const ProtectionInputs& protection);

// The Auto phase count under single_or_three_phase: sets
// rt.auto_target_phases from the EV power after its two timers ran out.
void run_auto_phase_count(DriverRuntime& rt, ports::MonoTime now);

// Writes the queued protection lines in order and empties the list.
void flush_deferred_logs(DriverRuntime& rt);

}  // namespace corvane::driver
