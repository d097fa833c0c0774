// The two line forms shared by every output, and the UTC date and time texts.
//
//   text: 2024-05-01T10:00:00.123456Z  INFO corvane::driver: Charger connected current=16.0 model="Eve"
//   json: {"timestamp":"2024-05-01T10:00:00.123456Z","level":"INFO",
//          "fields":{"message":"Charger connected","current":16.0,"model":"Eve"},"target":"corvane::driver"}
//
// In colour, the timestamp and the target are dimmed and the level carries a
// colour of its own. JSON lines never carry colour codes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "ports/clock.hpp"

namespace corvane::logging {

struct LineStyle {
  bool json = false;
  bool color = false;
};

struct LogEvent {
  ports::UtcTime time;
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Appends the event as one line, ending with a line feed.
void format_line(fmt::memory_buffer& out, const LogEvent& event, LineStyle style);
std::string format_line(const LogEvent& event, LineStyle style);

// "2024-05-01T10:00:00.123456Z" (microseconds, cut, not rounded).
std::string format_timestamp(ports::UtcTime t);
// "2024-05-01".
std::string format_utc_date(ports::UtcTime t);
// Whether `text` is a calendar date written "%Y-%m-%d" (four-digit year,
// two-digit month and day, a day that exists).
bool is_calendar_date(std::string_view text);

}  // namespace corvane::logging
