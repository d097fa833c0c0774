// GET /api/logs/support-bundle: one zip file "corvane-support-bundle.zip"
// holding "corvane-support-bundle.json", a redacted picture of the
// installation for the maker's support.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ports/clock.hpp"
#include "web/http/message.hpp"
#include "web/state/app_state.hpp"

namespace corvane::web::logs {

// What the "logs" member shows of the newest log file.
struct LogsSection {
  std::string configured_path;               // redacted
  std::optional<std::string> resolved_path;  // redacted
  std::optional<std::string> modified_at;
  std::optional<std::uint64_t> size_bytes;
  bool truncated = false;
  std::optional<std::string> content;  // redacted
  std::optional<std::string> error;
};

// Finds and reads the newest log file of `log_path` and redacts its text.
// Blocks: run on the blocking pool.
LogsSection collect_logs_section_blocking(std::string log_path);

// The "logs" member as written into the document.
nlohmann::ordered_json write_logs_section(LogsSection section);

// Whole milliseconds from `timestamp` to `now`; 0 when it is not RFC 3339
// text or lies after `now`.
std::uint64_t snapshot_age_ms(std::string_view timestamp, ports::UtcTime now);

boost::asio::awaitable<http::Response> support_bundle(AppState state,
                                                      std::shared_ptr<const ports::Clock> clock);

}  // namespace corvane::web::logs
