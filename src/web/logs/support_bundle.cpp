#include "web/logs/support_bundle.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <variant>

#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "core/time_zone.hpp"
#include "core/version.hpp"
#include "driver/access.hpp"
#include "logging/log.hpp"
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

namespace {

// The newest log file of `log_path` and what its metadata shows, without
// its content.
struct FoundLog {
  LogsSection section;
  std::optional<std::filesystem::path> file;
  std::string found;  // the file's path as text
};

FoundLog find_log_blocking(const std::string& log_path) {
  FoundLog out;
  out.section.configured_path = redact_log_path(log_path);
  out.file = find_latest_log_file_blocking(log_path);
  if (!out.file) {
    out.section.error = "Log file not available";
    return out;
  }
  struct stat st {};
  if (::stat(out.file->c_str(), &st) == 0) {
    out.section.size_bytes = static_cast<std::uint64_t>(st.st_size);
    out.section.modified_at = utc_text(ports::UtcTime(std::chrono::duration_cast<ports::UtcTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
  }
  out.found = path_display(*out.file);
  out.section.resolved_path = redact_log_path(out.found);
  return out;
}

// The redacted content of the log a block at a time: the log's folders
// shown as its path is, then the text redaction. The folders are looked for
// within a block, which ends with a line end; one whose name holds a line
// end is looked for in the window whole.
class ContentRedactor {
 public:
  ContentRedactor(std::string log_path, std::string found)
      : log_path_(std::move(log_path)), found_(std::move(found)) {}

  std::size_t block_size() const {
    const bool folder_spans_lines =
        log_path_.find('\n') != std::string::npos || found_.find('\n') != std::string::npos;
    return folder_spans_lines ? static_cast<std::size_t>(kLogReadWindow) : kLogBlock;
  }
  std::string block(std::string_view bytes) {
    return text_.block(redact_log_folders(utf8_lossy(bytes), {log_path_, found_}));
  }

 private:
  std::string log_path_;
  std::string found_;
  LogTextRedactor text_;
};

}  // namespace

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

std::optional<std::size_t> log_content_splice(std::string_view document) {
  // The document as written with an indent of 2: "logs" its last member,
  // "content" and "error" the last two of that.
  constexpr std::string_view kContent = "\n    \"content\": \"\"";
  constexpr std::string_view kError = ",\n    \"error\": ";
  constexpr std::string_view kEnd = "\n  }\n}";
  const auto at = document.rfind(kContent);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = document.substr(at + kContent.size());
  if (!rest.starts_with(kError) || !rest.ends_with(kEnd) || rest.size() < kError.size() + kEnd.size())
    return std::nullopt;
  // The error's value: null or a string, on one line.
  const auto error = rest.substr(kError.size(), rest.size() - kError.size() - kEnd.size());
  if (error.empty() || error.find('\n') != std::string_view::npos) return std::nullopt;
  return at + kContent.size() - 1;
}

namespace {

// What goes into the document besides the log.
struct BundleParts {
  std::string log_path;
  nlohmann::ordered_json correlation;
  nlohmann::json context;
  nlohmann::json snapshot;
  nlohmann::json diagnostics;
  // When the bundle was made, and the installation's zone, whose clock the
  // archive's entry shows it by.
  std::int64_t created_unix_seconds = 0;
  std::string zone;
};

// The entry's date: the bundle's making as the installation's clock shows
// it (UTC where its zone is not known here). Looking the zone up may read
// the zone files, so this runs on the blocking pool.
ZipEntryTime created_time(const BundleParts& parts) {
  ZipEntryTime t{parts.created_unix_seconds, 0};
  if (const auto* tz = core::locate_zone(parts.zone)) t.utc_offset = tz->period_at(t.unix_seconds).offset;
  return t;
}

constexpr std::string_view kEntryName = "corvane-support-bundle.json";

// The document, its members in order; throws what the JSON writer throws.
std::string document_text(const BundleParts& parts, LogsSection logs) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["schema_version"] = 3;
  doc["app"] = {{"name", "corvane"}, {"version", std::string(version())}};
  doc["privacy"] = {{"redacted", true}, {"note", kPrivacyNote}};
  doc["correlation"] = parts.correlation;
  doc["context"] = nlohmann::ordered_json(parts.context);
  doc["snapshot"] = nlohmann::ordered_json(parts.snapshot);
  doc["diagnostics"] = nlohmann::ordered_json(parts.diagnostics);
  doc["logs"] = write_logs_section(std::move(logs));
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

http::Response bundle_failed(std::string_view error) {
  return http::json_status_response(500, nlohmann::json{{"error", error}});
}

// The archive of the document whole.
http::Response whole_bundle(const BundleParts& parts, LogsSection logs) {
  std::string document;
  try {
    document = document_text(parts, std::move(logs));
  } catch (const std::exception& e) {
    return bundle_failed(e.what());
  }
  auto answer = build_zip_archive(kEntryName, document, kBundleDisposition, created_time(parts));
  if (!answer) return bundle_failed(answer.error());
  return std::move(answer).value();
}

// The document with the log's content written into it a block at a time,
// as the streamed archive asks for its entry's parts: the document is
// written with an empty content, and the log's redacted text, written as a
// JSON string's characters are, goes between its quotes.
class BundleEntry {
 public:
  BundleEntry(std::string document, std::size_t content_at, std::shared_ptr<LogWindowReader> reader,
              ContentRedactor redactor, std::optional<std::string> first)
      : document_(std::move(document)),
        content_at_(content_at),
        reader_(std::move(reader)),
        redactor_(std::move(redactor)),
        first_(std::move(first)) {}

  Result<std::optional<std::string>, std::string> next() {
    switch (stage_) {
      case Stage::Opening:
        stage_ = Stage::Content;
        return std::optional<std::string>(document_.substr(0, content_at_));
      case Stage::Content: {
        std::optional<std::string> bytes = std::move(first_);
        first_.reset();
        if (!bytes) {
          auto lines = reader_->next_lines(redactor_.block_size());
          if (!lines) return Err(lines.error().message());
          bytes = std::move(*lines);
        }
        if (!bytes) {
          stage_ = Stage::Closing;
          return next();
        }
        const auto quoted = nlohmann::json(redactor_.block(*bytes))
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return std::optional<std::string>(quoted.substr(1, quoted.size() - 2));
      }
      case Stage::Closing:
        stage_ = Stage::Done;
        return std::optional<std::string>(document_.substr(content_at_));
      case Stage::Done:
        break;
    }
    return std::optional<std::string>();
  }

 private:
  enum class Stage { Opening, Content, Closing, Done };
  std::string document_;
  std::size_t content_at_;
  std::shared_ptr<LogWindowReader> reader_;
  ContentRedactor redactor_;
  std::optional<std::string> first_;  // the log's first block, read before the answer
  Stage stage_ = Stage::Opening;
};

// How the bundle goes out: whole (small: there is no log content in it), or
// its archive streamed from its parts.
struct BundleStart {
  std::optional<http::Response> whole;
  std::optional<ZipWriter> zip;
  std::shared_ptr<BundleEntry> parts;
};

BundleStart start_bundle_blocking(BundleParts parts) {
  BundleStart out;
  auto found = find_log_blocking(parts.log_path);
  auto& logs = found.section;
  if (!found.file) {
    out.whole = whole_bundle(parts, std::move(logs));
    return out;
  }
  auto reader = LogWindowReader::open(*found.file, true);
  if (!reader) {
    logs.error = reader.error().message();
    out.whole = whole_bundle(parts, std::move(logs));
    return out;
  }
  logs.truncated = reader->truncated();
  ContentRedactor redactor(parts.log_path, found.found);
  // The log's first block is read before the answer: a log that cannot be
  // read shows in the document, as one that cannot be opened does.
  auto first = reader->next_lines(redactor.block_size());
  if (!first) {
    logs.truncated = false;
    logs.error = first.error().message();
    out.whole = whole_bundle(parts, std::move(logs));
    return out;
  }
  LogsSection placeholder = logs;
  placeholder.content = "";
  std::string document;
  try {
    document = document_text(parts, std::move(placeholder));
  } catch (const std::exception& e) {
    out.whole = bundle_failed(e.what());
    return out;
  }
  const auto splice = log_content_splice(document);
  if (!splice) {
    LOG_ERROR("corvane::web::logs", "support bundle document has no place for the log content");
    out.whole = bundle_failed("The support bundle could not be made: its document has no place for the log");
    return out;
  }
  auto zip = ZipWriter::begin_streamed(kEntryName, created_time(parts));
  if (!zip) {
    out.whole = bundle_failed(zip.error());
    return out;
  }
  out.zip.emplace(std::move(*zip));
  out.parts = std::make_shared<BundleEntry>(std::move(document), *splice,
                                            std::make_shared<LogWindowReader>(std::move(*reader)),
                                            std::move(redactor), std::move(*first));
  return out;
}

}  // namespace

boost::asio::awaitable<http::Response> support_bundle(AppState state, const http::Request&,
                                                      std::shared_ptr<const ports::Clock> clock) {
  std::optional<std::string> configured_file;
  std::string zone;
  nlohmann::json context = nlohmann::json::object();
  nlohmann::json diagnostics = nlohmann::json::object();
  if (state.driver) {
    co_await driver::read_config(state.driver, [&](const config::Config& in_force) {
      configured_file = in_force.logging.file;
      zone = in_force.timezone;
      context = build_support_context(in_force);
    });
    diagnostics = build_support_diagnostics(co_await driver::support_diagnostics(state.driver));
  }
  redact_support_value(diagnostics);
  redact_support_value(context);
  const std::string log_path = log_file_path(configured_file);

  const auto snapshot = state.snapshots.borrow();
  nlohmann::ordered_json correlation = nlohmann::ordered_json::object();
  const auto now = clock->now_utc();
  correlation["generated_at"] = utc_text(now);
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
  // thread, so all of it on the blocking pool, a block of the log at a time
  // as the client takes the archive (zip_stream_answer), which holds that
  // block and what is made of it, never the archive whole.
  BundleParts parts{log_path,
                    std::move(correlation),
                    std::move(context),
                    std::move(snapshot_block),
                    std::move(diagnostics),
                    std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count(),
                    std::move(zone)};
  auto build = [parts = std::move(parts)]() mutable { return start_bundle_blocking(std::move(parts)); };
  auto started = co_await runtime::spawn_blocking(std::move(build));
  if (started.whole) co_return std::move(*started.whole);
  EntryPart next = [parts = std::move(started.parts)] { return parts->next(); };
  co_return zip_stream_answer(std::move(*started.zip), std::move(next), kBundleDisposition);
}

}  // namespace corvane::web::logs
