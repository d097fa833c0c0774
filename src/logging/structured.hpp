// Structured log events: a long-lived component describes itself once with a
// LogContext and logs through log_info/log_warn/log_error/log_debug, which
// put the rendered context on every line:
//
//   2024-05-01T10:00:00.123456Z  INFO corvane::logging::structured: Charger connected
//   fields=component=driver,device_instance=40
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logging/log.hpp"

namespace corvane::logging {

// The target of every line of the four emitters, whoever calls them.
inline constexpr std::string_view kStructuredTarget = "corvane::logging::structured";

struct LogContext {
  std::string component;
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> device_instance;
  // Further pairs, rendered in the map's own (unspecified) order.
  std::unordered_map<std::string, std::string> fields;

  // "component=driver,session_id=...,device_instance=40,key=value": the parts
  // that are present, joined by ",", without blanks or escaping.
  std::string render() const;
};

// One event at the emitter's level with the fields `message` (the message)
// and `fields` (the rendered context), both recorded by their display text.
void log_info(const LogContext& context, std::string_view message);
void log_warn(const LogContext& context, std::string_view message);
void log_error(const LogContext& context, std::string_view message);
void log_debug(const LogContext& context, std::string_view message);
// The same at a level chosen at run time.
void log_with(Level level, const LogContext& context, std::string_view message);

}  // namespace corvane::logging
