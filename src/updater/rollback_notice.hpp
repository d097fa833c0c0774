// What the owner is told of an update that the watchdog rolled back: the
// record "update-rollback.json" it left beside the program, the start-up
// warning given once for each rollback, and the notice of the Update view
// until the owner dismisses it or a later update is running. What was told
// and dismissed is kept in "update-rollback-notice.json" beside the record,
// which itself is only ever written by the watchdog. All calls block.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "updater/installation.hpp"

namespace corvane::updater {

inline constexpr std::string_view kRollbackNoticeFile = "update-rollback-notice.json";

// One rollback as its record tells it; members that are missing or no
// texts read "unknown". `time` is when the record was written.
struct RolledBackUpdate {
  std::string failed_release;
  std::string failed_version;
  std::string nonce;
  std::string reason;
  std::string restored_version;
  std::chrono::system_clock::time_point time;
};

// The record in the executable's directory; none when there is none.
std::optional<RolledBackUpdate> read_rolled_back_update(const Installation&);

// True at the first start after this rollback (the warning is due), which
// is then noted; false at every later one.
bool first_report_of(const Installation&, const RolledBackUpdate&);

// The rollback the Update view tells of: the record, while its notice is not
// dismissed and the running version is the one it restored.
std::optional<RolledBackUpdate> rollback_notice(const Installation&);

// The owner has read the notice of the rollback `nonce`. Errors:
// AppError::Validation when the record is gone or another rollback has
// replaced it; the writer's AppError::Io.
AppResult<void> dismiss_rollback_notice(const Installation&, std::string_view nonce);

}  // namespace corvane::updater
