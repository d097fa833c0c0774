// Overload and inverter-temperature protection: keeps the charger from
// overloading the inverter or the grid connection and from loading a hot
// inverter, in every charging mode. It watches either the inverter's
// overload alarm (charger on the AC output) or the per-phase grid current
// against the input current limit (charger on the AC input), refuses starts
// that would overload, holds the minimum current while an overload is
// pending, stops when it persists, blocks restarts for a while and lowers
// the current limit after repeated overloads.
//
// Nothing here logs directly: the lines go to the deferred log list, which
// flush_deferred_logs writes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/evcs_config.hpp"
#include "driver/neighbours.hpp"
#include "driver/state_types.hpp"
#include "ports/clock.hpp"

namespace corvane::driver {

struct DriverRuntime;

// The label of the charging a supervision call protects.
enum class OverloadMode : std::uint8_t { Manual = 0, Scheduled = 1, Auto = 2 };

// "Manual", "Scheduled", "Auto".
std::string_view to_string(OverloadMode mode);

// What the protection reads in one poll.
struct ProtectionInputs {
  std::optional<GxSiteSnapshot> site;  // the latest site reading
  ports::MonoTime now{};
  config::OverloadSettings settings;
  float min_current = 6.0f;  // whole amperes, 6..32
  bool per_phase = false;    // position 1 (AC input); otherwise the inverter alarm
  std::uint8_t phases = 3;   // phases in use

  // A reading whose freshness is valid or outdated.
  const GxSiteSnapshot* usable_site() const { return site && site->valid_or_outdated() ? &*site : nullptr; }
};

// The mode label of a supervision call and how often its caller checks.
struct OverloadCheck {
  OverloadMode mode = OverloadMode::Manual;
  std::chrono::nanoseconds period{std::chrono::milliseconds(100)};
};

// The controller's minimum current: controls.min_set_current rounded up to
// a whole ampere and kept within 6..32 A; 6 A when not finite.
float auto_min_current(float min_set_current);

// The inputs of this poll from the locked runtime.
ProtectionInputs build_protection_inputs(const DriverRuntime& rt);

// The first of min(phases, 3) phases whose grid current (power / 230 V) is
// at least `limit_a`, as a per-phase description.
std::optional<OverloadDescription> find_overloaded_phase(std::uint8_t phases, const GxSiteSnapshot& site,
                                                         float limit_a);

// The first of the phases 1..min(phases, 3) where adding the minimum
// current would reach the limit.
std::optional<std::uint8_t> first_phase_at_limit(const std::array<float, 3>& currents_a, std::uint8_t phases,
                                                 float limit_a, float min_current_a);

// The inner text of the log lines for a description.
std::string describe_overload(const OverloadDescription& description);

// The restart window, run every poll while a vehicle is present: blocks
// starts while overload evidence is recent and consumes the operator-stop
// and mode-change marks once no window runs. Flushes the deferred logs.
void run_overload_restart_window(DriverRuntime& rt, const ProtectionInputs& in);

// Refuses a start that would overload: records the overload, blocks the
// start and queues "Can't start charging - ...". True when refused.
bool check_overload_before_start(OverloadState& st, const ProtectionInputs& in, DeferredLogList& logs);

// The supervision while charging. True orders a stop; while it holds, it
// writes the minimum current into `current`.
bool supervise_overload(OverloadState& st, const ProtectionInputs& in, OverloadCheck check, float& current,
                        DeferredLogList& logs);

// Counts an overload and lowers the current limit after repeated ones.
void record_overload(OverloadState& st, const ProtectionInputs& in, OverloadMode mode, float current,
                     DeferredLogList& logs);

// Stores the description, blocks starts and queues "Stop charging - ...".
void log_overload_stop(OverloadState& st, const OverloadDescription& description, DeferredLogList& logs);

// The reduced current limit while it is active and the last counted
// overload is younger than the reduction timeout; an expired limit is
// dropped.
std::optional<std::uint8_t> active_reduced_limit(OverloadState& st, const ProtectionInputs& in);

// Notes a high-temperature report and answers whether the temperature limit
// (charging at the minimum current) is active.
bool inverter_temperature_limit(OverloadState& st, const ProtectionInputs& in);

// The protection of Manual and Scheduled charging (and of Auto while the GX
// controls it), the last step of the current decision: gives the current to
// apply. In Auto without GX control only the bookkeeping runs and
// `requested` is returned. Does nothing without a vehicle.
float protect_charging_current(DriverRuntime& rt, const ProtectionInputs& in, float requested);

}  // namespace corvane::driver
