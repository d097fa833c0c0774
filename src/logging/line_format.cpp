#include "logging/line_format.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "core/ascii_text.hpp"
#include "core/float_text.hpp"
#include "core/utf8.hpp"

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

// How a text goes into a line: bare (the message, values recorded by their
// display form, the target), quoted in its debug form, or as a JSON string.
enum class Form : std::uint8_t { Bare, Quoted, Json };

// Whether a character that some readers of a log take as a line break or a
// terminal command: a C1 control (U+0080 to U+009F) or the line or
// paragraph separator (U+2028, U+2029).
constexpr bool is_breaking(char32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029;
}

constexpr char kHex[] = "0123456789abcdef";

// \u{2028} in a text line, \u2028 in a JSON string.
std::string_view unicode_escape(char32_t code, bool json, char (&buf)[8]) {
  std::size_t n = 0;
  buf[n++] = '\\';
  buf[n++] = 'u';
  if (!json) buf[n++] = '{';
  bool digits = json;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (code >> shift) & 0xf;
    digits = digits || d != 0 || shift == 0;
    if (digits) buf[n++] = kHex[d];
  }
  if (!json) buf[n++] = '}';
  return {buf, n};
}

// A byte that is not part of valid UTF-8: the text \xNN, which a JSON
// string holds as \\xNN, so that a parsed JSON line shows what a text line
// shows.
std::string_view byte_escape(unsigned char byte, bool json, char (&buf)[8]) {
  std::size_t n = 0;
  buf[n++] = '\\';
  if (json) buf[n++] = '\\';
  buf[n++] = 'x';
  buf[n++] = kHex[byte >> 4];
  buf[n++] = kHex[byte & 0xf];
  return {buf, n};
}

// Appends `s` so that it stays within its line and the line stays UTF-8,
// whatever it holds (a name or an answer from outside among them): control
// characters, DEL, C1 controls and the Unicode line and paragraph
// separators show as escapes, \n or \u{2028} in text lines (quotation marks
// and backslashes too when quoted), \n or \u2028 in JSON strings; each byte
// of a sequence that is not UTF-8 shows as \xNN. Other text goes as it is.
void append_text(Buffer& out, std::string_view s, Form form) {
  if (form != Form::Bare) out.push_back('"');
  const bool json = form == Form::Json;
  char buf[8];
  std::size_t plain = 0;  // start of the bytes not yet appended
  const auto escaped = [&](std::size_t at, std::size_t size, std::string_view escape) {
    append(out, s.substr(plain, at - plain));
    append(out, escape);
    plain = at + size;
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Utf8Char u = utf8_decode_at(s, i);
      if (!u.valid()) {
        for (std::size_t k = 0; k < u.length; ++k) {
          escaped(i + k, 1, byte_escape(static_cast<unsigned char>(s[i + k]), json, buf));
        }
      } else if (is_breaking(u.code_point)) {
        escaped(i, u.length, unicode_escape(u.code_point, json, buf));
      }
      i += u.length;
      continue;
    }
    std::string_view escape;
    if (json) {
      escape = c == 0x7f ? std::string_view("\\u007f") : json_escape(c, buf);
    } else if (form == Form::Quoted || c < 0x20 || c == 0x7f) {
      escape = debug_escape(c, buf);
    }
    if (!escape.empty()) escaped(i, 1, escape);
    ++i;
  }
  append(out, s.substr(plain));
  if (form != Form::Bare) out.push_back('"');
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
  append_text(out, e.target, Form::Bare);
  out.push_back(':');
  if (color) append(out, kReset);
  out.push_back(' ');
  append_text(out, e.message, Form::Bare);
  for (const auto& f : e.fields) {
    out.push_back(' ');
    append(out, f.name);
    out.push_back('=');
    if (f.kind == Field::Kind::Text) {
      append_text(out, f.text, Form::Quoted);
    } else if (f.kind == Field::Kind::Display) {
      append_text(out, f.shown, Form::Bare);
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
  append_text(out, e.message, Form::Json);
  for (const auto& f : e.fields) {
    out.push_back(',');
    append_text(out, f.name, Form::Json);
    out.push_back(':');
    if (f.kind == Field::Kind::Text) {
      append_text(out, f.text, Form::Json);
    } else if (f.kind == Field::Kind::Display) {
      append_text(out, f.shown, Form::Json);
    } else {
      append_number(out, f, true);
    }
  }
  append(out, R"(},"target":)");
  append_text(out, e.target, Form::Json);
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
