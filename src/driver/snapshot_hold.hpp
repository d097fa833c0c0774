// The GX's view across an orderly restart. A process going away is no
// vehicle leaving: from the start of an orderly stop (SIGTERM or SIGINT,
// the restart for saved settings, an update's stop save) the GX is answered
// from what it read then, on the EVCS Modbus server and over VREG alike, and
// that view is kept in "gx-stop-view.json". The next start of the same
// charger answers the GX from it until the charger's first reading of the
// run (at most kGxHoldLimit), and the GX's session then goes on from the
// totals it read while the vehicle stays, though the history records the
// session as ended at the stop. A start after a crash finds no view and
// waits for the charger as ever.
#pragma once

#include <chrono>
#include <optional>

#include "persistence/gx_stop_view.hpp"
#include "ports/clock.hpp"

namespace corvane::driver {

struct DriverRuntime;
struct DriverSnapshot;

// The longest a start answers the GX from the kept view without a reading.
inline constexpr auto kGxHoldLimit = std::chrono::seconds(60);
// A view kept longer ago than this is not taken up.
inline constexpr auto kGxStopViewMaxAge = std::chrono::minutes(10);

// At construction: takes up a view kept at the last orderly stop when it
// is of the charger in force and recent.
void take_up_gx_stop_view(DriverRuntime& rt, std::optional<persistence::GxStopView> view);

// At the start of an orderly stop, before the running session ends: the GX
// is answered from what it reads now until the process ends, and the view is
// handed to the stop save, which writes it for the next start. What it reads
// now is this run's last reading or, when the charger has not answered in
// this run, the view the start took up (with its own time). `update` is the
// stop save of an update, which may be called off (held while it is sealed).
// Once per stop; nothing without a charger reading or a held view.
void hold_gx_view_for_stop(DriverRuntime& rt, bool update = false);

// Whether the GX is answered from the held view now.
bool gx_view_held(const DriverRuntime& rt, ports::MonoTime now);

// Drops a held view that is over (a start's at the first reading or its
// limit, an update's once its stop was called off); true when one went.
bool end_gx_hold_when_over(DriverRuntime& rt);

// After each poll: a held view that is over goes, and the carried session
// goes with the first session of the run, and ends with it (or when the
// first reading finds no vehicle).
void follow_gx_session_carry(DriverRuntime& rt);

// In the snapshot: the held view's status, power and session, or the
// carried session totals.
void apply_gx_hold(const DriverRuntime& rt, DriverSnapshot& s, ports::MonoTime now);

}  // namespace corvane::driver
