/*
 * Flattens a component's context into one comma-joined text and emits it as a single display
 * field; the four level functions differ only in the level they hand to log_with.
 */
#include "logging/structured.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace corvane::logging {

std::string LogContext::render() const {
  // The component is written even when empty, so each later part can put its own comma in front.
  std::string out = "component=" + component;
  if (session_id) {
    out += ",session_id=";
    out += *session_id;
  }
  if (device_instance) out += fmt::format(",device_instance={}", *device_instance);
  for (const auto& [key, value] : fields) {
    out += ',';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

void log_with(Level level, const LogContext& context, std::string_view message) {
  // Rendering waits until the event is known to be wanted.
  if (!enabled(level, kStructuredTarget)) return;
  // Calls emit_enabled directly because emit would repeat the level test just made.
  detail::emit_enabled(level, kStructuredTarget, message, {display("fields", context.render())});
}

void log_info(const LogContext& context, std::string_view message) {
  log_with(Level::Info, context, message);
}
void log_warn(const LogContext& context, std::string_view message) {
  log_with(Level::Warn, context, message);
}
void log_error(const LogContext& context, std::string_view message) {
  log_with(Level::Error, context, message);
}
void log_debug(const LogContext& context, std::string_view message) {
  log_with(Level::Debug, context, message);
}

}  // namespace corvane::logging
