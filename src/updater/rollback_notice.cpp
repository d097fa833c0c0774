/*
 * Joins two small JSON files in the program's directory: the rollback record, which is only read
 * here, and the notice file, which is also written. The record's nonce ties them together, so a
 * notice entry counts only for the rollback it names and a new rollback starts undismissed.
 * first_report_of writes the entry at the first report, rollback_notice consults it, and
 * dismiss_rollback_notice overwrites it with the dismissed flag set.
 */
#include "updater/rollback_notice.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "persistence/text_file.hpp"
#include "updater/versions.hpp"

namespace corvane::updater {

namespace fs = std::filesystem;

namespace {

// The notice file's record: the rollback last told of, and whether the
// owner dismissed its notice.
struct Told {
  std::string nonce;
  bool dismissed = false;
};

// Parsing without exceptions turns malformed text into a value that is no object, so a damaged
// file counts like an absent one. A member of the wrong type keeps its default: an empty nonce, or
// not dismissed.
std::optional<Told> read_told(const fs::path& dir) {
  auto bytes = persistence::read_file_bytes(dir / kRollbackNoticeFile);
  if (!bytes) return std::nullopt;
  auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  Told out;
  if (auto it = doc.find("nonce"); it != doc.end() && it->is_string()) out.nonce = it->get<std::string>();
  if (auto it = doc.find("dismissed"); it != doc.end() && it->is_boolean()) out.dismissed = it->get<bool>();
  return out;
}

AppResult<void> write_told(const fs::path& dir, const Told& told) {
  return write_json_file(dir / kRollbackNoticeFile,
                         nlohmann::json{{"dismissed", told.dismissed}, {"nonce", told.nonce}});
}

}  // namespace

std::optional<RolledBackUpdate> read_rolled_back_update(const Installation& inst) {
  auto dir = executable_dir(inst);
  if (!dir) return std::nullopt;
  const fs::path path = *dir / kRollbackRecordFile;
  struct stat st {};
  // The file's modification time serves as the time of the rollback, so no time member is read
  // from the JSON.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto bytes = persistence::read_file_bytes(path);
  if (!bytes) return std::nullopt;
  auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  // Falls back per member, so even a record that is not valid JSON still reports a rollback, with
  // "unknown" in its texts.
  auto member = [&](const char* key) -> std::string {
    if (!doc.is_object()) return "unknown";
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return "unknown";
    return it->get<std::string>();
  };
  RolledBackUpdate out;
  out.failed_release = member("failed_release");
  out.failed_version = member("failed_version");
  out.nonce = member("nonce");
  out.reason = member("reason");
  out.restored_version = member("restored_version");
  out.time =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

bool first_report_of(const Installation& inst, const RolledBackUpdate& rollback) {
  auto dir = executable_dir(inst);
  if (!dir) return true;
  if (auto told = read_told(*dir); told && told->nonce == rollback.nonce) return false;
  // A notice that cannot be noted is warned of again at the next start.
  (void)write_told(*dir, Told{rollback.nonce, false});
  return true;
}

std::optional<RolledBackUpdate> rollback_notice(const Installation& inst) {
  auto rollback = read_rolled_back_update(inst);
  if (!rollback) return std::nullopt;
  // A different running version means a later update has taken over, which ends the notice. With
  // "unknown" there is nothing to compare, so the notice stays until dismissed.
  if (rollback->restored_version != "unknown" &&
      bare_version(rollback->restored_version) != current_version())
    return std::nullopt;
  auto dir = executable_dir(inst);
  if (auto told = read_told(*dir); told && told->nonce == rollback->nonce && told->dismissed)
    return std::nullopt;
  return rollback;
}

AppResult<void> dismiss_rollback_notice(const Installation& inst, std::string_view nonce) {
  auto rollback = read_rolled_back_update(inst);
  // The record is read afresh, so a dismissal sent from a page that shows an older rollback cannot
  // silence a newer one.
  if (!rollback || rollback->nonce != nonce) {
    return Err(AppError::validation("nonce", "no such rollback notice; reload the Update view"));
  }
  return write_told(*executable_dir(inst), Told{rollback->nonce, true});
}

}  // namespace corvane::updater
