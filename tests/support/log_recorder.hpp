// Records every log line (DEBUG and up) in memory while it lives, for tests
// that check what a component logged.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/subscriber.hpp"
#include "ports/clock.hpp"

namespace corvane::testing {

// Installs itself as the process's log subscriber and collects the formatted lines in a sink it
// shares with the logging code. Tests then read the lines back as a copy or count those containing
// given texts. As the subscriber is process-wide, only one recorder can usefully live at a time.
class LogRecorder {
 public:
  LogRecorder() : sink_(std::make_shared<Sink>()) {
    logging::uninstall_subscriber();
    logging::SubscriberSpec spec;
    spec.outputs.push_back(
        logging::LogOutput{logging::LogOutput::Filter::Fixed, logging::Level::Debug, sink_});
    spec.clock = ports::SystemClock::shared();
    spec.filter = logging::LogFilter::for_level(logging::Level::Debug);
    logging::install_subscriber(std::move(spec));
  }
  // Leaves no subscriber installed; one that was there before the recorder is not put back.
  ~LogRecorder() { logging::uninstall_subscriber(); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }
  // Lines holding every one of the given parts.
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    // Searches a copy, so the sink is not locked meanwhile. An empty list of parts matches every
    // line.
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return std::all_of(parts.begin(), parts.end(),
                         [&](std::string_view p) { return l.find(p) != std::string::npos; });
    }));
  }
  void clear() {
    std::lock_guard lk(sink_->mu);
    sink_->lines.clear();
  }

 private:
  struct Sink final : logging::LineSink {
    void write_line(std::string_view line) override {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    }
    // Guards the lines, which may be written while a test reads them.
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace corvane::testing
