// The process-wide subscriber: the global filter and the outputs that every
// event goes to. Installed once by the logging set-up; until then every event
// is dropped.
#pragma once

#include <memory>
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
};

// Installs the subscriber; false (and nothing changes) when one is installed.
bool install_subscriber(SubscriberSpec spec);
// Replaces the global filter of the installed subscriber; false when none is
// installed.
bool replace_global_filter(LogFilter filter);
bool subscriber_installed();
// Removes the subscriber (tests only; nothing else may log meanwhile).
void uninstall_subscriber();

// Standard output, one write per line under a lock of its own.
std::shared_ptr<LineSink> standard_output_sink();

}  // namespace corvane::logging
