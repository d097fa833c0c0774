// The log routes: GET /api/logs/tail, /api/logs/head, /api/logs/download and
// the live log /api/logs/stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "logging/log.hpp"
#include "ports/clock.hpp"
#include "runtime/broadcast.hpp"
#include "web/events/sse.hpp"
#include "web/http/message.hpp"
#include "web/logs/log_files.hpp"
#include "web/state/app_state.hpp"

namespace corvane::web::logs {

// The most lines a tail or head answer holds, and the count when none is asked.
inline constexpr std::uint64_t kMaxLogLines = 10000;
inline constexpr std::uint64_t kDefaultLogLines = 200;
// A tail or head answer reads only the part of the window that holds the
// lines asked for: it looks for where they begin (end) a block of the log
// at a time first, which it claims room for (this), then claims room for
// what it holds while the answer is made, that part and the answer made
// from it (no larger than the part for valid text), and reads it. So the
// room its answer claims follows the lines asked for, not the window.
inline constexpr std::size_t kLinesLookRoom = kLogBlock;

// The last (`from_end`) or first `count` lines of `text`, split at LF with a
// CR before the LF dropped; a final LF does not start an empty line.
std::vector<std::string_view> select_log_lines(std::string_view text, std::uint64_t count, bool from_end);

// The selected lines whose level is `min_level` or more severe, and those
// without a level, joined by LF, each read as UTF-8 with invalid sequences
// replaced.
std::string join_log_lines(const std::vector<std::string_view>& lines,
                           std::optional<logging::Level> min_level);

// The log path of the configuration in force, read under the driver's lock.
boost::asio::awaitable<std::string> configured_log_path(const AppState& state);

boost::asio::awaitable<http::Response> logs_tail(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> logs_head(AppState state, const http::Request& req);
// The newest file's window as an archive made as its client takes it, a
// block at a time (zip_stream_answer): 404 when there is no file or it
// cannot be opened; a read that fails later ends the download before the
// archive's end.
boost::asio::awaitable<http::Response> logs_download(AppState state, const http::Request& req);

// The live lines of one receiver as "log" events: a line below the current
// web log level is dropped, one without a level passes; lines missed while
// lagging are skipped without notice.
class LogLineSource final : public EventSource {
 public:
  explicit LogLineSource(runtime::broadcast::Receiver<std::string> rx) : rx_(std::move(rx)) {}
  boost::asio::awaitable<std::optional<SseEvent>> next_event() override;

 private:
  runtime::broadcast::Receiver<std::string> rx_;
};

// The live log: a receiver of its own on the log broadcast channel, served
// as server-sent events with the 15-second keep-alive; with an `end`, it
// ends with its last event once that has ended.
http::Response logs_stream(std::shared_ptr<ports::Timer> timer, std::shared_ptr<const ports::Clock> clock,
                           std::shared_ptr<StreamEnd> end = nullptr);

}  // namespace corvane::web::logs
