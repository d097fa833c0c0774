// The process-wide subscriber: the global filter and the outputs that every
// event goes to. Installed once by the logging set-up; until then every event
// is dropped, unless early events are held (hold_early_events).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/filter.hpp"
#include "logging/line_format.hpp"
#include "logging/log.hpp"
#include "ports/clock.hpp"

namespace corvane::logging {

// Where an output writes its lines. Called on the emitting thread, possibly
// from several threads at once.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // One formatted line, ending with its line feed.
  virtual void write_line(std::string_view line) = 0;
};

struct LogOutput {
  enum class Filter {
    Fixed,    // `level`, chosen at set-up
    Runtime,  // the runtime log level, read for every event
  };
  Filter filter = Filter::Fixed;
  Level level = Level::Info;
  std::shared_ptr<LineSink> sink;
};

struct SubscriberSpec {
  std::vector<LogOutput> outputs;
  LineStyle style;
  std::shared_ptr<const ports::Clock> clock;  // the time stamps
  LogFilter filter;
  // An INFO event written first, before the held early events (the set-up's
  // summary): `target` and `message`; none when the message is empty.
  std::string opening_target;
  std::string opening_message;
};

// Installs the subscriber; false (and nothing changes) when one is installed.
// Its opening event and then the held early events are written through it
// before any other event.
bool install_subscriber(SubscriberSpec spec);

// Events of the start-up that come before the logging set-up: from this call
// until install_subscriber, events of kHeldLevel and above are kept (at most
// kEarlyEventLimit, the rest counted) with their time stamps from `clock`
// (the system clock when null), and written then, in order, through the
// installed filter and outputs, after the subscriber's opening event. Nothing happens once a subscriber is
// installed or while events are held already.
inline constexpr Level kHeldLevel = Level::Debug;
inline constexpr std::size_t kEarlyEventLimit = 1000;
void hold_early_events(std::shared_ptr<const ports::Clock> clock = nullptr);
// Replaces the global filter of the installed subscriber; false when none is
// installed.
bool replace_global_filter(LogFilter filter);
bool subscriber_installed();
// Removes the subscriber and any held events (tests only; nothing else may
// log meanwhile).
void uninstall_subscriber();

// Standard output, one write per line under a lock of its own.
std::shared_ptr<LineSink> standard_output_sink();

}  // namespace corvane::logging
