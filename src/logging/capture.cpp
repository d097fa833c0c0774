/*
 * Cleans each log line and sends it on one shared channel; the one-argument overload supplies that
 * channel.
 */
#include "logging/capture.hpp"

#include "core/text.hpp"

namespace corvane::logging {

runtime::broadcast::Sender<std::string> log_broadcast_channel() {
  // Never destroyed, so the channel never closes.
  static auto* sender = new runtime::broadcast::Sender<std::string>(kLogBroadcastCapacity);
  return *sender;
}

void capture_log_line(const runtime::broadcast::Sender<std::string>& channel, std::string_view line) {
  // Tested before the line ends are stripped, so a line of just "\n" is still sent, as an empty
  // string.
  if (line.empty()) return;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  channel.send(is_valid_utf8(line) ? std::string(line) : utf8_lossy(line));
}

void capture_log_line(std::string_view line) {
  capture_log_line(log_broadcast_channel(), line);
}

}  // namespace corvane::logging
