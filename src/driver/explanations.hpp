// What the snapshot tells the operator about the situation: the status
// reason, the GX-data warning in front of the configuration warnings, and
// the charger alarms of the EVCS view. Everything is recomputed from the
// locked driver state at every snapshot build; nothing is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/snapshot.hpp"
#include "driver/state_types.hpp"
#include "ports/charger.hpp"

namespace corvane::driver {

struct DriverRuntime;

// The words for a charger, or the cloud it is reached through, that refuses
// the user name or password Corvane signs in with: the status reason's
// title and first sentence, which the charger test says too.
inline constexpr std::string_view kSignInRefusedTitle = "Charger refused the sign-in";
inline constexpr std::string_view kSignInRefusedText =
    "The charger refused the user name or password Corvane signs in with, so Corvane cannot read or control "
    "it.";

// The words for a charger that closes its local API to Corvane (a go-e
// with its HTTP API v2 switched off, or protected by a password): what it
// refuses and what to turn on at the charger.
inline constexpr std::string_view kApiClosedTitle = "Charger API switched off";
inline constexpr std::string_view kApiClosedText =
    "The charger refused Corvane's requests to its local HTTP API, so Corvane cannot read or control it. "
    "In the go-e app, turn on the local HTTP API v2 (Internet, Advanced settings), without a password.";

// The words for a cloud account that holds no charger of the ID entered.
inline constexpr std::string_view kNoSuchChargerTitle = "No such charger in the account";
inline constexpr std::string_view kNoSuchChargerText =
    "The cloud account Corvane signs in with holds no charger of this ID, so Corvane cannot read or control "
    "it. Check the charger ID against the one the charger's own app shows.";

// "{} s" below a minute, else "{} min {} s", or "{} min" on whole minutes.
std::string duration_text(std::uint64_t seconds);

// The one explanation for the snapshot being built: the first of the
// status rules that applies, from the driver's life-cycle state through
// the charger link, faults, phases, overload, GX control, Auto and the
// schedule down to the plain Manual explanation.
std::optional<StatusReason> choose_status_reason(const DriverRuntime& rt, const DriverState& state,
                                                 ports::MonoTime now);

// The Auto explanations: only in Auto, started, without GX control.
std::optional<StatusReason> describe_auto_status(const DriverRuntime& rt, EvcsStatus status,
                                                 ports::MonoTime now);

// The explanations while the GX controls Auto.
StatusReason describe_gx_control_status(const DriverRuntime& rt, EvcsStatus status, ports::MonoTime now);

// The warning put in front of the adapter's configuration warnings while
// the GX sends no data, unless the reason already says so.
std::optional<ports::ConfigWarning> gx_data_warning(const DriverRuntime& rt,
                                                    const std::optional<StatusReason>& reason);

// The {code, title} entries of the set error bits, then of the set warning
// bits, each in ascending bit order.
std::vector<EvcsAlarms::Entry> describe_charger_notifications(std::uint64_t errors, std::uint64_t warnings);

// The alarms of the EVCS view: error bits from the charger's faults,
// warning bits from the driver state, their entries and the fault list.
EvcsAlarms build_evcs_alarms(const DriverRuntime& rt, const DriverState& state, ports::MonoTime now);

}  // namespace corvane::driver
