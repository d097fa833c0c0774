/*
 * Turns directive text or a single level into a list of target prefixes with thresholds, and
 * judges events against it. Both for_level and parse build the list through add, which keeps
 * targets unique and longest first; enabled relies on that order and stops at the first match.
 * Thresholds compare as numbers that grow with severity, with kNothing standing for off.
 */
#include "logging/filter.hpp"

#include <algorithm>

#include "core/ascii_text.hpp"
#include "core/unicode_space.hpp"
#include "logging/level.hpp"

namespace corvane::logging {

namespace {

std::optional<std::uint8_t> parse_threshold(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "trace") return static_cast<std::uint8_t>(Level::Trace);
  if (lower == "debug") return static_cast<std::uint8_t>(Level::Debug);
  if (lower == "info") return static_cast<std::uint8_t>(Level::Info);
  if (lower == "warn") return static_cast<std::uint8_t>(Level::Warn);
  if (lower == "error") return static_cast<std::uint8_t>(Level::Error);
  if (lower == "off") return detail::kNothing;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

void LogFilter::add(std::string target, std::uint8_t threshold) {
  // A later directive for the same target replaces the earlier one.
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == target; });
  if (same != directives_.end()) {
    same->threshold = threshold;
    return;
  }
  // Sorting by length puts the empty target, which matches everything, last, where it acts as the
  // default.
  directives_.push_back({std::move(target), threshold});
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

LogFilter LogFilter::for_level(Level level) {
  LogFilter f;
  f.add("corvane", static_cast<std::uint8_t>(level));
  f.add(std::string(kModbusClientTarget), static_cast<std::uint8_t>(Level::Warn));
  return f;
}

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter f;
  while (true) {
    auto comma = directives.find(',');
    auto item = core::trim_unicode_space(directives.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        // Level words win over targets here: "info" sets the default level, while "corvane" opens
        // that target from trace up.
        if (auto threshold = parse_threshold(item)) {
          f.add("", *threshold);
        } else if (valid_target(item)) {
          f.add(std::string(item), static_cast<std::uint8_t>(Level::Trace));
        } else {
          return std::nullopt;
        }
      } else {
        auto target = core::trim_unicode_space(item.substr(0, eq));
        auto threshold = parse_threshold(core::trim_unicode_space(item.substr(eq + 1)));
        // An empty target before "=" is refused, so "=info" fails the whole parse, whereas empty
        // items between commas are skipped.
        if (!valid_target(target) || !threshold) return std::nullopt;
        f.add(std::string(target), *threshold);
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return f;
}

bool LogFilter::enabled(Level level, std::string_view target) const noexcept {
  // With for_level(Level::Info), an info event from "corvane::modbus_client" meets the longer
  // directive first and is refused at warn; the "corvane" entry is not consulted. The prefix is
  // plain text, so "corvane" also matches "corvanex".
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return static_cast<std::uint8_t>(level) >= d.threshold;
  }
  return false;
}

std::uint8_t LogFilter::most_verbose() const noexcept {
  // Starting from kNothing gives that value for an empty list. for_level(Level::Error) gives warn,
  // because of the Modbus directive.
  std::uint8_t v = detail::kNothing;
  for (const auto& d : directives_) v = std::min(v, d.threshold);
  return v;
}

}  // namespace corvane::logging
