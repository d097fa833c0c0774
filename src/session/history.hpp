// The charging-session history: the ended sessions the service remembers,
// kept by the driver in memory and in "sessions.json" in the data directory.
//
// Limits: at most 400 records, none that ended more than 400 days before the
// latest update, a file above 1 MiB is not read. The age limit is measured
// from the current wall-clock time only while that time is plausible: a
// clock that stands more than kClockJumpAllowance after the newest record
// already kept is not trusted on its own, and the age limit is then measured
// from that record's end plus the allowance. A clock that jumped far ahead
// therefore cannot empty the history at one stroke.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "logging/structured.hpp"
#include "ports/clock.hpp"
#include "session/session_types.hpp"

namespace corvane::session {

inline constexpr std::uint32_t kSessionHistorySchema = 1;
inline constexpr std::size_t kMaxSessions = 400;
inline constexpr std::chrono::seconds kMaxSessionAge{34'560'000};  // 400 days
inline constexpr std::uintmax_t kMaxHistoryFileBytes = 1'048'576;
inline constexpr std::chrono::seconds kClockJumpAllowance{31 * 86'400};
inline constexpr std::string_view kSessionsFileName = "sessions.json";

// One ended session as "sessions.json" keeps it; members in file order.
struct CompletedSessionRecord {
  std::string id;
  ports::UtcTime start_time{};
  ports::UtcTime end_time{};
  double energy_delivered_kwh = 0.0;
  double pv_energy_delivered_kwh = 0.0;
  double grid_energy_delivered_kwh = 0.0;
  std::optional<double> cost;
  std::optional<double> saved_cost;
  double peak_power_w = 0.0;
  double average_power_w = 0.0;
  std::string price_source;  // "vrm", "static" or "static_fallback"
  // The energy is summed from the charger's power readings; the file holds
  // "energy_estimated": true for such a session and nothing for a metered
  // one, so a record without the member is metered.
  bool energy_estimated = false;

  // Energies and powers finite and not negative, cost and saved cost finite
  // when present, the end not before the start.
  bool is_valid() const;

  // The record of an ended session; nothing while it has no end time.
  static std::optional<CompletedSessionRecord> from_session(const session::ChargingSession& session);

  friend bool operator==(const CompletedSessionRecord&, const CompletedSessionRecord&) = default;
};

// "static_fallback" when any slice has that source, else "vrm" when any slice
// has that one, else "static" (also without slices).
std::string session_price_source(const std::optional<std::vector<session::CostSlice>>& slices);

struct SessionHistory {
  std::uint32_t schema_version = kSessionHistorySchema;
  std::vector<CompletedSessionRecord> sessions;  // ascending end time
  std::optional<std::filesystem::path> path;     // none: memory only
};

// The history in "sessions.json" of `data_dir`, with that file's path. Never
// fails: a missing, oversized, unreadable, malformed or foreign file gives
// an empty list; records breaking a rule are dropped; the rest come sorted
// by end time (stable).
SessionHistory load_session_history(const std::filesystem::path& data_dir);

// The text of "sessions.json".
AppResult<std::string> serialize_session_history(const SessionHistory& history);
// Reads "sessions.json" text as it stands (no record checks, no sorting);
// the error is the reader's text with its position.
AppResult<SessionHistory> parse_session_history(std::string_view text);

// Adds an ended session (or replaces the one with its id) and applies the
// limits with `now` (the driver's wall clock); true when the list changed,
// so that "sessions.json" is due to be rewritten. An invalid record or an
// identical repeat changes nothing.
bool add_completed_session(SessionHistory& history, CompletedSessionRecord record, ports::UtcTime now);

// Writes the history to its file through the private-file writer; nothing
// for a history kept in memory only. Blocks: the driver runs it on the
// blocking pool.
AppResult<void> write_session_history(const SessionHistory& history);

// WARN "Unable to save completed session history: {}" through `log`.
void log_history_save_failure(const logging::LogContext& log, const AppError& error);

// add_completed_session, then, when the list changed, write_session_history
// at once; a failed write is logged (log_history_save_failure) and the list
// keeps the update. Blocks on the write.
void record_completed_session(SessionHistory& history, CompletedSessionRecord record, ports::UtcTime now,
                              const logging::LogContext& log);

}  // namespace corvane::session
