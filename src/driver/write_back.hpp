// The charger write-back: every current the driver sends to the charger
// passes through here. The requested current becomes the current that may be
// written now, the write carries a permit bound to the state revision
// counter, each poll decides whether a write is due at all, and the outcome
// is booked with rate-limited log lines.
//
// Everything runs on the locked runtime, except the physical write of a
// planned poll write, which the poll cycle performs without the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ports/charger.hpp"

namespace corvane::driver {

struct DriverRuntime;

// One write that a poll planned: performed without the driver lock.
struct PlannedCurrentWrite {
  ports::SharedChargerPort adapter;
  ports::PreparedWrite permit;
  float current = 0.0f;  // amperes; the enable flag is current > 0
};

// The current that may be written now for `requested`: 0 before the
// adapter's resume instant, while required readings are missing or stale,
// while a single-phase installation lacks a valid verification, when the
// limits are not finite or Auto cannot reach the minimum current; otherwise
// limited by the station maximum and controls.max_set_current and floored
// onto the adapter's current grid (below its minimum: 0).
float effective_charge_current(const DriverRuntime& rt, float requested);

// The adapter's resume instant when it is what keeps `requested` at 0 now:
// without it, effective_charge_current would give a current above 0.
std::optional<ports::MonoTime> resume_holds_back(const DriverRuntime& rt, float requested);

// A permit bound to the present revision. Enabling writes expire with the
// earliest validity instant of the readings they depend on (and with the
// single-phase verification); disabling writes have no deadline.
ports::PreparedWrite prepare_charger_write(const DriverRuntime& rt, bool enable);

// Writes the enable state and the effective current in one adapter call
// while the lock is held; true only when the adapter call succeeded. No
// adapter, or a capability marked unsupported, skips the write (false).
boost::asio::awaitable<bool> write_back_charger(DriverRuntime& rt, float requested);

// The one step that writes a current outside the poll's planned write:
// write_back_charger, then record_current_write with the current that went
// to the charger. True when the write succeeded.
boost::asio::awaitable<bool> write_and_record_current(DriverRuntime& rt, float requested);

// The write this poll should make, if any: a changed or over-limit current,
// a set-point the charger needs refreshed, or any current once the update
// or watchdog interval has passed since the last successful write.
std::optional<PlannedCurrentWrite> plan_current_write(DriverRuntime& rt,
                                                      const ports::SetpointDiagnostics& setpoint_diagnostics,
                                                      float current, float pv_excess_w);

// Performs a planned write without the driver lock; the adapter's answer.
boost::asio::awaitable<AppResult<void>> perform_planned_write(const PlannedCurrentWrite& plan);

// Books a planned write's outcome back under the lock: a failed enabling
// write under GX control ends GX control and writes 0 A.
boost::asio::awaitable<void> book_planned_write(DriverRuntime& rt, float current,
                                                const AppResult<void>& result);

// Books the outcome of a current write: the applied current and write
// instants on success (with "Charger current active/stopped" lines when the
// threshold is crossed and a recovery line after failures); on failure the
// failure count, a warning at most every 600 s that carries the adapter's
// `error` when it gave one, and the refusal the status reason shows. An
// error that names the current the charger needs gets the steps that reach
// it (remedy_for) in both.
void record_current_write(DriverRuntime& rt, bool ok, float current, const AppError* error = nullptr);

// ": " and what the owner can change so that the current in force reaches
// the one `error` says the charger needs: the limits that hold it below
// (Station max current, Max set current, the set current in Manual), all of
// them, or the charger's own maximum where its family says how; empty when
// the error names no such current.
std::string remedy_for(const DriverRuntime& rt, const AppError& error);

// Ends GX control of Auto: stops, cancels a phase switch in progress, resets
// the adapter's cycle review and voids every permit. Nothing without
// active GX control.
void release_gx_control(DriverRuntime& rt);

// Pauses charging for a GX-requested phase change to `target_phases`; the
// caller then writes back 0 A.
void pause_for_gx_phase_change(DriverRuntime& rt, std::uint8_t target_phases);

// The mode name of the log lines: "manual", "pv_auto", "gx_auto", "scheduled".
std::string_view write_reason(const DriverRuntime& rt);

}  // namespace corvane::driver
