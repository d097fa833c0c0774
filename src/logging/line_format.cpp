#include "logging/line_format.hpp"

#include <chrono>
#include <cmath>
#include <iterator>

#include "core/ascii_text.hpp"
#include "core/float_text.hpp"

namespace corvane::logging {

namespace {

using Buffer = fmt::memory_buffer;

void append(Buffer& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

void append_two(Buffer& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second, micros;
};

CivilTime civil(ports::UtcTime t) {
  using namespace std::chrono;
  auto us = time_point_cast<microseconds>(t);
  if (us > t) us -= microseconds(1);  // floor for instants before the epoch
  auto day = floor<days>(us);
  year_month_day ymd{day};
  auto in_day = us - day;
  auto secs = duration_cast<seconds>(in_day);
  return CivilTime{int(ymd.year()),
                   unsigned(ymd.month()),
                   unsigned(ymd.day()),
                   static_cast<unsigned>(secs.count() / 3600),
                   static_cast<unsigned>(secs.count() / 60 % 60),
                   static_cast<unsigned>(secs.count() % 60),
                   static_cast<unsigned>((in_day - secs).count())};
}

void append_date(Buffer& out, const CivilTime& c) {
  fmt::format_to(std::back_inserter(out), "{:04}-", c.year);
  append_two(out, c.month);
  out.push_back('-');
  append_two(out, c.day);
}

void append_timestamp(Buffer& out, ports::UtcTime t) {
  auto c = civil(t);
  append_date(out, c);
  out.push_back('T');
  append_two(out, c.hour);
  out.push_back(':');
  append_two(out, c.minute);
  out.push_back(':');
  append_two(out, c.second);
  out.push_back('.');
  char digits[6];
  unsigned us = c.micros;
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
  out.append(digits, digits + 6);
  out.push_back('Z');
}

// A text the way a quoted value shows it (the debug form) and as a JSON string.
void append_quoted(Buffer& out, std::string_view s) {
  append_escaped(out, s, debug_escape);
}

void append_json_string(Buffer& out, std::string_view s) {
  append_escaped(out, s, json_escape);
}

void append_number(Buffer& out, const Field& f, bool json) {
  switch (f.kind) {
    case Field::Kind::Bool:
      append(out, f.number.b ? "true" : "false");
      break;
    case Field::Kind::Int:
      fmt::format_to(std::back_inserter(out), "{}", f.number.i);
      break;
    case Field::Kind::UInt:
      fmt::format_to(std::back_inserter(out), "{}", f.number.u);
      break;
    case Field::Kind::F32:
      append(out, json && !std::isfinite(f.number.f) ? "null" : float_debug(f.number.f));
      break;
    case Field::Kind::F64:
      append(out, json && !std::isfinite(f.number.d) ? "null" : float_debug(f.number.d));
      break;
    case Field::Kind::Text:
    case Field::Kind::Display:
      break;
  }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

void format_text(Buffer& out, const LogEvent& e, bool color) {
  if (color) append(out, kDim);
  append_timestamp(out, e.time);
  if (color) append(out, kReset);
  out.push_back(' ');
  if (color) append(out, level_colour(e.level));
  auto name = level_name(e.level);
  for (auto i = name.size(); i < 5; ++i) out.push_back(' ');
  append(out, name);
  if (color) append(out, kReset);
  out.push_back(' ');
  if (color) append(out, kDim);
  append(out, e.target);
  out.push_back(':');
  if (color) append(out, kReset);
  out.push_back(' ');
  append(out, e.message);
  for (const auto& f : e.fields) {
    out.push_back(' ');
    append(out, f.name);
    out.push_back('=');
    if (f.kind == Field::Kind::Text) {
      append_quoted(out, f.text);
    } else if (f.kind == Field::Kind::Display) {
      append(out, f.shown);
    } else {
      append_number(out, f, false);
    }
  }
  out.push_back('\n');
}

void format_json(Buffer& out, const LogEvent& e) {
  append(out, R"({"timestamp":")");
  append_timestamp(out, e.time);
  append(out, R"(","level":")");
  append(out, level_name(e.level));
  append(out, R"(","fields":{"message":)");
  append_json_string(out, e.message);
  for (const auto& f : e.fields) {
    out.push_back(',');
    append_json_string(out, f.name);
    out.push_back(':');
    if (f.kind == Field::Kind::Text) {
      append_json_string(out, f.text);
    } else if (f.kind == Field::Kind::Display) {
      append_json_string(out, f.shown);
    } else {
      append_number(out, f, true);
    }
  }
  append(out, R"(},"target":)");
  append_json_string(out, e.target);
  append(out, "}\n");
}

}  // namespace

void format_line(fmt::memory_buffer& out, const LogEvent& event, LineStyle style) {
  if (style.json) {
    format_json(out, event);
  } else {
    format_text(out, event, style.color);
  }
}

std::string format_line(const LogEvent& event, LineStyle style) {
  fmt::memory_buffer out;
  format_line(out, event, style);
  return fmt::to_string(out);
}

std::string format_timestamp(ports::UtcTime t) {
  Buffer out;
  append_timestamp(out, t);
  return fmt::to_string(out);
}

std::string format_utc_date(ports::UtcTime t) {
  Buffer out;
  append_date(out, civil(t));
  return fmt::to_string(out);
}

bool is_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  auto digits = [&](std::size_t from, std::size_t n, int& v) {
    v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, m, d;
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return false;
  using namespace std::chrono;
  return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}

}  // namespace corvane::logging
