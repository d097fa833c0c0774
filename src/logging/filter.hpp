// The global filter: which targets pass at which level.
//
// A filter is a list of directives, each a level for a target prefix (or for
// every target). An event's target is judged by the directive with the
// longest matching prefix; with none, the event is off.
//
// Written form (the CORVANE_LOG environment variable): directives separated
// by commas, each "level" (every target), "target=level" or "target" (every
// level of that target). Levels: trace, debug, info, warn, error, off, in any
// letter case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace corvane::logging {

// The target under which the Modbus client library logs; its events pass at
// WARN and above whatever the program's own level is.
inline constexpr std::string_view kModbusClientTarget = "corvane::modbus_client";
// The environment variable that may hold filter directives at set-up.
inline constexpr const char* kLogFilterEnv = "CORVANE_LOG";

class LogFilter {
 public:
  // Nothing passes.
  LogFilter() = default;

  // The program's own targets (every target that begins with "corvane") at
  // `level`, the Modbus client library at WARN, everything else off.
  static LogFilter for_level(Level level);
  // The filter written in `directives`; nullopt when any directive does not
  // parse.
  static std::optional<LogFilter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level that passes for some target, as a number
  // (Level's value, or detail::kNothing when nothing passes).
  std::uint8_t most_verbose() const noexcept;

 private:
  struct Directive {
    std::string target;      // empty: every target
    std::uint8_t threshold;  // Level's value, or kNothing for off
  };
  void add(std::string target, std::uint8_t threshold);

  std::vector<Directive> directives_;  // longest target first
};

}  // namespace corvane::logging
