// GET /api/logs/support-bundle: one zip file "corvane-support-bundle.zip"
// holding "corvane-support-bundle.json", a redacted picture of the
// installation for the maker's support.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The "logs" member as written into the document.
nlohmann::ordered_json write_logs_section(LogsSection section);

// Where the log's content goes in the document written with an empty one:
// the place between the quotes of the "content" of "logs", the document's
// last member, as the document is written (indented by 2, "content" and
// "error" the last members of "logs"). None when the document has another
// form: the log's content would land elsewhere.
std::optional<std::size_t> log_content_splice(std::string_view document);

// Whole milliseconds from `timestamp` to `now`; 0 when it is not RFC 3339
// text or lies after `now`.
std::uint64_t snapshot_age_ms(std::string_view timestamp, ports::UtcTime now);

// The bundle, its log a block at a time as its client takes the archive:
// the answer holds the block being made into the archive's next piece,
// never the archive whole. A log that cannot be opened or read from the
// start shows in the document; one whose reading fails later ends the
// download before the archive's end.
boost::asio::awaitable<http::Response> support_bundle(AppState state, const http::Request& req,
                                                      std::shared_ptr<const ports::Clock> clock);

}  // namespace corvane::web::logs
