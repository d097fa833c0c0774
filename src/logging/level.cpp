#include "logging/level.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::logging {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::array<std::string_view, 5> kDebugNames = {"Trace", "Debug", "Info", "Warn", "Error"};

// The upper-case form of `name` as far as it can spell a level name: ASCII
// letters are upper-cased, and the two non-ASCII letters whose upper case is
// an ASCII letter (dotless i, long s) become that letter. Any other
// non-ASCII character makes the name unusable (nullopt).
std::optional<std::string> upper_ascii_form(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const Utf8Char decoded = utf8_decode_at(name, 0);
    const char32_t cp = decoded.code_point;
    name.remove_prefix(decoded.length);
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    } else if (cp == 0x0131) {
      out.push_back('I');
    } else if (cp == 0x017F) {
      out.push_back('S');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  return kNames[static_cast<std::size_t>(level)];
}

std::string level_debug(Level level) {
  return fmt::format("Level({})", kDebugNames[static_cast<std::size_t>(level)]);
}

AppResult<Level> parse_log_level(std::string_view name) {
  if (auto upper = upper_ascii_form(name)) {
    const std::string& u = *upper;
    if (u == "TRACE") return Level::Trace;
    if (u == "DEBUG") return Level::Debug;
    if (u == "INFO") return Level::Info;
    if (u == "WARN" || u == "WARNING") return Level::Warn;
    if (u == "ERROR" || u == "CRITICAL") return Level::Error;
  }
  return Err(AppError::config(fmt::format("Invalid log level: {}", name)));
}

std::optional<Level> log_line_level(std::string_view line) {
  // Remove ANSI escape sequences: ESC '[' ... final byte 0x40-0x7E; a lone
  // ESC goes alone; an unfinished sequence takes the rest of the line.
  std::string clean;
  if (line.find('\x1b') != std::string_view::npos) {
    clean.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] != '\x1b') {
        clean.push_back(line[i++]);
        continue;
      }
      if (i + 1 < line.size() && line[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7E)) ++j;
        i = j < line.size() ? j + 1 : line.size();
      } else {
        ++i;
      }
    }
    line = clean;
  }
  static constexpr std::array<std::pair<std::string_view, Level>, 10> kMarks = {{
      {R"("level":"TRACE")", Level::Trace},
      {R"("level":"DEBUG")", Level::Debug},
      {R"("level":"INFO")", Level::Info},
      {R"("level":"WARN")", Level::Warn},
      {R"("level":"ERROR")", Level::Error},
      {" TRACE ", Level::Trace},
      {" DEBUG ", Level::Debug},
      {" INFO ", Level::Info},
      {" WARN ", Level::Warn},
      {" ERROR ", Level::Error},
  }};
  for (const auto& [mark, level] : kMarks) {
    if (line.find(mark) != std::string_view::npos) return level;
  }
  return std::nullopt;
}

}  // namespace corvane::logging
