// GX control of Auto and the settings the GX writes: the commands of the
// GX-facing producers that the driver core dispatches here, and the saving
// of GX-written settings that the main loop runs every turn.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "driver/commands.hpp"

namespace corvane::driver {

struct DriverRuntime;

// TakeAutoControl, GxLinkState, AutoTarget, ReleaseAutoControl and
// HandAutoBack on the locked runtime. AutoTarget and HandAutoBack stand in
// for GX control of Auto until it is built: they are dropped with a DEBUG
// line, so the charger stays at 0 A while the GX holds control.
boost::asio::awaitable<void> apply_gx_control_command(DriverRuntime& rt, const DriverCommand& command);

// SetMinCurrent, SetChargerName, SetAutoModeType, SetAutoModeSetting,
// SetPhaseSetting and SetProtectionSetting. Stands in for the GX setting
// changes until they are built: the command is dropped with a DEBUG line.
boost::asio::awaitable<void> apply_gx_setting_command(DriverRuntime& rt, const DriverCommand& command);

// The watchdog of GX control, once per poll: what happens when the GX's
// Auto targets stop. Stands in for GX control of Auto until it is built:
// no target is ever taken, so there is nothing to watch.
void check_external_control_timeout(DriverRuntime& rt);

// Marks the configuration copy as holding a GX-written change, saves it
// (save_gx_settings) when the last save is 5 s or more ago and publishes a
// snapshot.
void mark_gx_setting_changed(DriverRuntime& rt);

// Offers a copy of the configuration to the "config.yaml" lane of the
// driver's saves when a GX change is unsaved; the holder of the lock runs
// the saves once it has let go of it (run_saves). A failure is logged and
// not retried by itself.
void save_gx_settings(DriverRuntime& rt);

}  // namespace corvane::driver
