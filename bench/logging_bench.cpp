// The cost of logging on the emitting thread: one INFO line with three fields
// through the console (to /dev/null), the log file queue and the live capture
// channel (with one listener); the same without the console; and one DEBUG
// line that the filter drops.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"

namespace {

namespace logging = corvane::logging;
namespace fs = std::filesystem;
using corvane::runtime::broadcast::RecvError;

class DevNullSink final : public logging::LineSink {
 public:
  DevNullSink() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNullSink() override { ::close(fd_); }
  void write_line(std::string_view line) override {
    std::lock_guard lk(mu_);
    if (::write(fd_, line.data(), line.size()) < 0) std::abort();
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Logging set up for one benchmark run, writing its file into a private
// temporary folder, with one live-stream listener.
class BenchLogging {
 public:
  explicit BenchLogging(bool console) {
    char tmpl[] = "/tmp/corvane-log-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto env = logging::LoggingEnvironment::system();
    env.env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "NO_COLOR") return "1";
      return std::nullopt;
    };
    env.data_dir = [this] { return dir_; };
    env.console = std::make_shared<DevNullSink>();
    corvane::config::LoggingConfig settings;
    settings.console_output = console;
    logging::reset_logging_for_tests();
    logging::run_logging_init(settings, env);
    if (logging::logging_init_failure()) std::abort();
  }
  ~BenchLogging() {
    logging::reset_logging_for_tests();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Lets the writer and the listener catch up, so that the queue never fills
  // (a dropped line would be cheaper than a written one).
  void catch_up() {
    logging::flush_log_file();
    for (;;) {
      auto r = listener_.try_recv();
      if (!r.has_value() && r.error().kind == RecvError::Kind::Empty) break;
    }
  }

 private:
  fs::path dir_;
  corvane::runtime::broadcast::Receiver<std::string> listener_ = logging::log_broadcast_channel().subscribe();
};

void info_lines(benchmark::State& state, bool console) {
  BenchLogging logs(console);
  std::int64_t i = 0;
  for (auto _ : state) {
    LOG_INFO("corvane::driver", "Charging current updated", logging::value("current", 16.0f),
             logging::value("phases", 3), logging::text("charger", "Alfen Eve"));
    if (++i % 4096 == 0) {
      state.PauseTiming();
      logs.catch_up();
      state.ResumeTiming();
    }
  }
}

void BM_InfoLineThreeFieldsAllOutputs(benchmark::State& state) {
  info_lines(state, true);
}
BENCHMARK(BM_InfoLineThreeFieldsAllOutputs);

void BM_InfoLineThreeFieldsFileAndCapture(benchmark::State& state) {
  info_lines(state, false);
}
BENCHMARK(BM_InfoLineThreeFieldsFileAndCapture);

void BM_DebugLineFilteredOut(benchmark::State& state) {
  BenchLogging logs(true);
  for (auto _ : state) {
    LOG_DEBUG("corvane::driver", "Charging current updated", logging::value("current", 16.0f),
              logging::value("phases", 3), logging::text("charger", "Alfen Eve"));
  }
}
BENCHMARK(BM_DebugLineFilteredOut);

}  // namespace
