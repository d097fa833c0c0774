#include "web/logs/support_bundle.hpp"

#include <sys/stat.h>

#include <exception>

#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "driver/access.hpp"
#include "runtime/blocking_pool.hpp"
#include "web/http/json_response.hpp"
#include "web/logs/log_files.hpp"
#include "web/logs/redaction.hpp"
#include "web/logs/support_context.hpp"
#include "web/logs/zip_archive.hpp"
#include "web/status/document.hpp"

namespace corvane::web::logs {

namespace {

constexpr std::string_view kPrivacyNote =
    "Exported support bundles redact paths, emails, secrets, and full device identifiers.";
constexpr std::string_view kBundleDisposition = "attachment; filename=\"corvane-support-bundle.zip\"";

std::string utc_text(ports::UtcTime t) {
  return core::format_rfc3339_with_offset(t, std::chrono::seconds(0));
}

template <class T>
nlohmann::ordered_json optional_json(std::optional<T> v) {
  return v ? nlohmann::ordered_json(std::move(*v)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::uint64_t snapshot_age_ms(std::string_view timestamp, ports::UtcTime now) {
  const auto at = core::parse_rfc3339(timestamp);
  if (!at || *at > now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count());
}

LogsSection collect_logs_section_blocking(std::string log_path) {
  LogsSection out;
  out.configured_path = redact_log_path(log_path);
  auto file = find_latest_log_file_blocking(log_path);
  if (!file) {
    out.error = "Log file not available";
    return out;
  }
  struct stat st {};
  if (::stat(file->c_str(), &st) == 0) {
    out.size_bytes = static_cast<std::uint64_t>(st.st_size);
    out.modified_at = utc_text(ports::UtcTime(std::chrono::duration_cast<ports::UtcTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
  }
  const std::string found = path_display(*file);
  out.resolved_path = redact_log_path(found);
  auto window = read_log_file_blocking(*file, true);
  if (!window) {
    out.error = window.error().message();
    return out;
  }
  out.truncated = window->truncated;
  try {
    out.content = redact_support_text(redact_log_folders(utf8_lossy(window->bytes), {log_path, found}));
  } catch (const std::exception&) {
    out.truncated = false;
    out.error = "background task failed";
  }
  return out;
}

nlohmann::ordered_json write_logs_section(LogsSection s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["configured_path"] = std::move(s.configured_path);
  out["resolved_path"] = optional_json(std::move(s.resolved_path));
  out["modified_at"] = optional_json(std::move(s.modified_at));
  out["size_bytes"] = optional_json(s.size_bytes);
  out["truncated"] = s.truncated;
  out["content"] = optional_json(std::move(s.content));
  out["error"] = optional_json(std::move(s.error));
  return out;
}

boost::asio::awaitable<http::Response> support_bundle(AppState state,
                                                      std::shared_ptr<const ports::Clock> clock) {
  std::optional<std::string> configured_file;
  nlohmann::json context = nlohmann::json::object();
  nlohmann::json diagnostics = nlohmann::json::object();
  if (state.driver) {
    co_await driver::read_config(state.driver, [&](const config::Config& in_force) {
      configured_file = in_force.logging.file;
      context = build_support_context(in_force);
    });
    diagnostics = build_support_diagnostics(co_await driver::support_diagnostics(state.driver));
  }
  redact_support_value(diagnostics);
  redact_support_value(context);
  const std::string log_path = log_file_path(configured_file);

  const auto snapshot = state.snapshots.borrow();
  nlohmann::ordered_json correlation = nlohmann::ordered_json::object();
  correlation["generated_at"] = utc_text(clock->now_utc());
  correlation["snapshot_timestamp"] = snapshot->timestamp;
  correlation["snapshot_age_ms"] = snapshot_age_ms(snapshot->timestamp, clock->now_utc());

  nlohmann::json snapshot_block;
  try {
    snapshot_block = status::write_status_fields(*snapshot);
    redact_support_value(snapshot_block);
  } catch (const std::exception&) {
    snapshot_block = nullptr;
  }

  // The log's newest 4 MiB read, redacted, written into the document and
  // deflated: work that would hold up every other connection on this
  // thread, so all of it on the blocking pool.
  auto build = [log_path, correlation = std::move(correlation), context = std::move(context),
                snapshot_block = std::move(snapshot_block),
                diagnostics = std::move(diagnostics)]() mutable -> http::Response {
    auto logs = collect_logs_section_blocking(log_path);
    std::string document;
    try {
      nlohmann::ordered_json doc = nlohmann::ordered_json::object();
      doc["schema_version"] = 3;
      doc["app"] = {{"name", "corvane"}, {"version", std::string(version())}};
      doc["privacy"] = {{"redacted", true}, {"note", kPrivacyNote}};
      doc["correlation"] = std::move(correlation);
      doc["context"] = nlohmann::ordered_json(context);
      doc["snapshot"] = nlohmann::ordered_json(snapshot_block);
      doc["diagnostics"] = nlohmann::ordered_json(diagnostics);
      doc["logs"] = write_logs_section(std::move(logs));
      document = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return http::json_status_response(500, nlohmann::json{{"error", e.what()}});
    }
    auto answer = build_zip_archive("corvane-support-bundle.json", document, kBundleDisposition);
    if (!answer) return http::json_status_response(500, nlohmann::json{{"error", answer.error()}});
    return std::move(answer).value();
  };
  co_return co_await runtime::spawn_blocking(std::move(build));
}

}  // namespace corvane::web::logs
