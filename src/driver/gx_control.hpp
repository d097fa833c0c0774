// GX control of Auto and the settings the GX writes: the commands of the
// GX-facing producers that the driver core dispatches here, the watchdog
// that steps in when the GX's Auto targets stop, and the saving of
// GX-written settings that the main loop runs every turn.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "driver/commands.hpp"
#include "logging/recurring_failure.hpp"
#include "ports/clock.hpp"

namespace corvane::driver {

struct DriverRuntime;

// The outcome of the "config.yaml" saves that carried GX-written settings.
// The saves run off the driver lock, so their outcome comes back here; the
// next save_gx_settings reads it under the lock. Each offered save has a
// sequence number; a failure newer than the last written save keeps the
// settings unsaved.
struct GxSettingsSaves {
  std::mutex mu;
  std::uint64_t offered = 0;
  std::uint64_t written = 0;  // the newest save that was written
  std::uint64_t failed = 0;   // the newest save that failed
  logging::RecurringFailure failures;
};

// The minimum current under GX control: controls.min_set_current rounded up
// to a whole ampere and limited to 6..32 A; 6 A when it is not a number.
float gx_minimum_current(const DriverRuntime& rt);

// TakeAutoControl, GxLinkState, AutoTarget, ReleaseAutoControl and
// HandAutoBack on the locked runtime.
boost::asio::awaitable<void> apply_gx_control_command(DriverRuntime& rt, const DriverCommand& command);

// The GX control link as the producers report it (also reset to unknown
// when the GX connection's settings change); a link reported down again
// keeps the instant it went down.
void set_gx_link(DriverRuntime& rt, GxLink link);

// The GX hands Auto back to the driver's own Auto controller: GX control
// ends without a charger write, and the controller is seeded so that a
// charging vehicle goes on charging. Also used when the Auto mode type
// leaves gx_controlled.
boost::asio::awaitable<void> hand_auto_back_to_charger(DriverRuntime& rt);

// SetMinCurrent, SetChargerName, SetAutoModeType, SetAutoModeSetting,
// SetPhaseSetting and SetProtectionSetting on the locked runtime. Values
// the driver cannot take are ignored (a refused name with a warning).
boost::asio::awaitable<void> apply_gx_setting_command(DriverRuntime& rt, const DriverCommand& command);

// The watchdog of GX control, once per poll: a gap of more than 15 s since
// the last target drops to the minimum current (or keeps charging stopped),
// and 120 s at the minimum current stop charging. It changes the current
// the poll writes; it neither writes nor advances the revision.
void check_external_control_timeout(DriverRuntime& rt);

// Marks the configuration copy as holding a GX-written change, saves it
// (save_gx_settings) when the last save is 5 s or more ago and publishes a
// snapshot.
void mark_gx_setting_changed(DriverRuntime& rt);

// Offers a copy of the configuration to the "config.yaml" lane of the
// driver's saves when a GX change is unsaved: marked since the last save,
// or carried by a save that failed. The holder of the lock runs the saves
// once it has let go of it (run_saves). A failure warns at once and then at
// most every 600 s; the settings stay unsaved, and the main loop offers them
// again at the 5 s spacing.
void save_gx_settings(DriverRuntime& rt);

// Whether GX-written settings wait for a save (marked, or their save
// failed).
bool gx_settings_unsaved(const DriverRuntime& rt);

}  // namespace corvane::driver
