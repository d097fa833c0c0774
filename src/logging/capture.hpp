// The capture output: every captured line goes to the process-wide log
// broadcast channel, from which each open live log stream takes its own copy.
// Sending never waits: with no receiver the line is dropped, and a receiver
// that falls more than 1024 lines behind loses the oldest ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/broadcast.hpp"

namespace corvane::logging {

inline constexpr std::size_t kLogBroadcastCapacity = 1024;

// The process-wide channel of captured lines, created on first use with no
// receiver; gives a sender of it. It lives as long as the process.
runtime::broadcast::Sender<std::string> log_broadcast_channel();

// Sends one formatted line on the log broadcast channel: an empty line is
// ignored; invalid UTF-8 is replaced; every trailing line feed and carriage
// return is removed.
void capture_log_line(std::string_view line);
void capture_log_line(const runtime::broadcast::Sender<std::string>& channel, std::string_view line);

}  // namespace corvane::logging
