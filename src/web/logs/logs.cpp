#include "web/logs/logs.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time_zone.hpp"
#include "driver/access.hpp"
#include "logging/capture.hpp"
#include "logging/level.hpp"
#include "logging/runtime_level.hpp"
#include "runtime/blocking_pool.hpp"
#include "web/http/json_response.hpp"
#include "web/http/query.hpp"
#include "web/logs/log_files.hpp"
#include "web/logs/zip_archive.hpp"

namespace corvane::web::logs {

namespace {

constexpr std::string_view kNotAvailable = "Log file not available";
constexpr std::string_view kDownloadDisposition = "attachment; filename=\"corvane-logs.zip\"";

struct LogQuery {
  std::optional<std::uint64_t> lines;
  std::optional<std::string> level;

  static Result<LogQuery, std::string> from_query(http::QueryFields& q) {
    auto lines = q.optional<std::uint64_t>("lines");
    if (!lines) return Err(std::move(lines).error());
    auto level = q.optional<std::string>("level");
    if (!level) return Err(std::move(level).error());
    return LogQuery{*lines, std::move(level).value()};
  }
};

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

boost::asio::awaitable<http::Response> lines_answer(AppState state, const http::Request& req, bool from_end) {
  auto query = http::read_query<LogQuery>(req);
  if (!query) co_return query.error().response();
  const auto path = co_await configured_log_path(state);
  const std::uint64_t count = std::min(query->lines.value_or(kDefaultLogLines), kMaxLogLines);
  std::optional<logging::Level> min_level;
  if (query->level) {
    auto level = logging::parse_log_level(*query->level);
    if (!level) co_return http::text_response(400, "Invalid log level");
    min_level = *level;
  }
  auto file = co_await find_latest_log_file(path);
  if (!file) co_return http::text_response(404, std::string(kNotAvailable));
  auto open = [file = std::move(*file), from_end] { return LogWindowReader::open(file, from_end); };
  auto reader = co_await runtime::spawn_blocking(std::move(open));
  if (!reader) co_return http::text_response(404, std::string(kNotAvailable));
  // Only the part of the window that holds the lines asked for is read,
  // the work of the blocking pool: where they begin (end, for the head) is
  // looked for a block at a time first, and room claimed for what the
  // answer then holds while it is made: that part, and the answer made from
  // it (no larger than it for valid text).
  std::string bytes;
  if (count > 0) {
    co_await http::claim_answer_room(req, kLinesLookRoom);
    auto look = [&reader, count]() -> std::optional<std::uint64_t> {
      try {
        auto span = reader->span_of_lines(count, kLogBlock);
        if (!span) return std::nullopt;
        return *span;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    const auto span = co_await runtime::spawn_blocking(std::move(look));
    if (!span) co_return http::text_response(404, std::string(kNotAvailable));
    const auto part = static_cast<std::size_t>(*span);
    co_await http::claim_answer_room(req, 2 * part);
    auto read = [&reader, &bytes, part]() -> bool {
      try {
        return reader->read_more(bytes, part).has_value();
      } catch (const std::exception&) {
        return false;
      }
    };
    const bool read_it = co_await runtime::spawn_blocking(std::move(read));
    if (!read_it) co_return http::text_response(404, std::string(kNotAvailable));
  }
  auto build = [&bytes, count, from_end, min_level]() -> std::optional<std::string> {
    try {
      auto text = join_log_lines(select_log_lines(bytes, count, from_end), min_level);
      std::string().swap(bytes);
      return text;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto text = co_await runtime::spawn_blocking(std::move(build));
  if (!text) co_return http::text_response(404, std::string(kNotAvailable));
  co_return http::text_response(200, std::move(*text));
}

}  // namespace

std::vector<std::string_view> select_log_lines(std::string_view text, std::uint64_t count, bool from_end) {
  std::vector<std::string_view> out;
  if (text.empty() || count == 0) return out;
  // The lines are the pieces of `body` between LFs; each but a last one
  // without a final LF had an LF after it, so its CR goes.
  const bool final_lf = text.back() == '\n';
  const std::string_view body = final_lf ? text.substr(0, text.size() - 1) : text;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1024)));
  if (!from_end) {
    std::size_t start = 0;
    while (out.size() < count) {
      const auto lf = body.find('\n', start);
      if (lf == std::string_view::npos) {
        const auto last = body.substr(start);
        out.push_back(final_lf ? without_cr(last) : last);
        break;
      }
      out.push_back(without_cr(body.substr(start, lf - start)));
      start = lf + 1;
    }
    return out;
  }
  std::size_t end = body.size();
  bool last = true;
  while (out.size() < count) {
    const auto lf = end == 0 ? std::string_view::npos : body.rfind('\n', end - 1);
    const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    const auto line = body.substr(start, end - start);
    out.push_back(last && !final_lf ? line : without_cr(line));
    last = false;
    if (lf == std::string_view::npos) break;
    end = lf;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string join_log_lines(const std::vector<std::string_view>& lines,
                           std::optional<logging::Level> min_level) {
  std::string out;
  if (!min_level) {
    // Exact for valid text; bytes that are not UTF-8 grow it.
    std::size_t room = 0;
    for (const auto line : lines) room += line.size() + 1;
    out.reserve(room);
  }
  std::string replaced;
  bool first = true;
  for (const auto bytes : lines) {
    std::string_view line = bytes;
    if (!is_valid_utf8(bytes)) {
      replaced = utf8_lossy(bytes);
      line = replaced;
    }
    if (min_level) {
      const auto level = logging::log_line_level(line);
      if (level && *level < *min_level) continue;
    }
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  // The answer is held until it is out: room it grew and does not use goes.
  if (out.capacity() - out.size() > out.size() / 8) out.shrink_to_fit();
  return out;
}

boost::asio::awaitable<std::string> configured_log_path(const AppState& state) {
  std::optional<std::string> file;
  if (state.driver) {
    co_await driver::read_config(state.driver,
                                 [&file](const config::Config& in_force) { file = in_force.logging.file; });
  }
  co_return log_file_path(file);
}

boost::asio::awaitable<http::Response> logs_tail(AppState state, const http::Request& req) {
  return lines_answer(std::move(state), req, true);
}

boost::asio::awaitable<http::Response> logs_head(AppState state, const http::Request& req) {
  return lines_answer(std::move(state), req, false);
}

boost::asio::awaitable<http::Response> logs_download(AppState state, const http::Request&) {
  std::optional<std::string> configured;
  std::string zone;
  if (state.driver) {
    co_await driver::read_config(state.driver, [&](const config::Config& in_force) {
      configured = in_force.logging.file;
      zone = in_force.timezone;
    });
  }
  const auto path = log_file_path(configured);
  // The file is found and opened on the blocking pool; its window is then
  // read, deflated and sent a block at a time as the client takes the
  // archive (zip_stream_answer), so that the download holds a block of the
  // log, not the archive whole, whatever the file's size.
  struct Opened {
    std::shared_ptr<LogWindowReader> window;
    std::optional<ZipWriter> zip;
    std::optional<http::Response> refusal;
  };
  auto open = [path, zone]() -> Opened {
    Opened out;
    auto file = find_latest_log_file_blocking(path);
    if (!file) {
      out.refusal = http::text_response(404, std::string(kNotAvailable));
      return out;
    }
    auto window = LogWindowReader::open(*file, true);
    if (!window) {
      out.refusal = http::text_response(404, std::string(kNotAvailable));
      return out;
    }
    // The entry carries the file's own time, as the installation's clock
    // shows it (UTC where its zone is not known here).
    ZipEntryTime modified{window->modified(), 0};
    if (const auto* tz = core::locate_zone(zone))
      modified.utc_offset = tz->period_at(window->modified()).offset;
    auto zip = ZipWriter::begin_streamed("corvane.log", modified);
    if (!zip) {
      out.refusal = http::text_response(500, fmt::format("Could not create log zip: {}", zip.error()));
      return out;
    }
    out.window = std::make_shared<LogWindowReader>(std::move(*window));
    out.zip.emplace(std::move(*zip));
    return out;
  };
  auto opened = co_await runtime::spawn_blocking(std::move(open));
  if (opened.refusal) co_return std::move(*opened.refusal);
  EntryPart next = [window = std::move(opened.window)]() -> Result<std::optional<std::string>, std::string> {
    auto lines = window->next_lines(kLogBlock);
    if (!lines) return Err(lines.error().message());
    return std::move(*lines);
  };
  co_return zip_stream_answer(std::move(*opened.zip), std::move(next), kDownloadDisposition);
}

boost::asio::awaitable<std::optional<SseEvent>> LogLineSource::next_event() {
  for (;;) {
    auto got = co_await rx_.recv();
    if (!got) {
      if (got.error().kind == runtime::broadcast::RecvError::Kind::Closed) co_return std::nullopt;
      continue;  // lagged: the lines still held follow
    }
    const auto level = logging::log_line_level(*got);
    if (level && *level < logging::current_runtime_log_level()) continue;
    auto event = SseEvent::data(*got);
    event.event("log");
    co_return event;
  }
}

http::Response logs_stream(std::shared_ptr<ports::Timer> timer, std::shared_ptr<const ports::Clock> clock,
                           std::shared_ptr<StreamEnd> end) {
  return sse_response(std::make_shared<LogLineSource>(logging::log_broadcast_channel().subscribe()),
                      std::move(timer), std::move(clock), std::move(end));
}

}  // namespace corvane::web::logs
