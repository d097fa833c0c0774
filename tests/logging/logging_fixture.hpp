// A fixture for tests of the logging set-up: a private environment (variables,
// data directory, fake clock), the console recorded in memory, a receiver on
// the log broadcast channel, and the process-wide logging state reset before
// and after each test.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "logging/setup.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvane::logging::logtest {

class RecordingSink final : public LineSink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class LoggingTest : public ::testing::Test {
 protected:
  LoggingTest() { reset_logging_for_tests(); }
  ~LoggingTest() override { reset_logging_for_tests(); }

  LoggingEnvironment environment() {
    LoggingEnvironment e;
    e.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    e.data_dir = [this] { return dir / "data"; };
    e.clock = clock;
    e.console = console;
    return e;
  }
  // Runs the set-up; gives the failure text, if any.
  std::optional<std::string> init(const LogSettings& settings) {
    run_logging_init(settings, environment());
    return logging_init_failure();
  }

  // Everything written to the log files so far, in file-name order.
  std::string file_text() {
    EXPECT_TRUE(flush_log_file());
    std::string out;
    for (const auto& e : scan_log_directory_sorted()) out += corvane::testing::TempDir::read(e);
    return out;
  }
  std::vector<std::filesystem::path> scan_log_directory_sorted() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path(), ec)) {
      if (e.is_regular_file() && e.path().extension() == ".log") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The lines captured for the live log stream since the last call.
  std::vector<std::string> captured() {
    std::vector<std::string> out;
    for (auto r = live.try_recv(); r.has_value(); r = live.try_recv()) out.push_back(*r);
    return out;
  }

  corvane::testing::TempDir dir;
  std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
  std::shared_ptr<corvane::testing::FakeClock> clock = std::make_shared<corvane::testing::FakeClock>();
  std::shared_ptr<RecordingSink> console = std::make_shared<RecordingSink>();
  runtime::broadcast::Receiver<std::string> live = log_broadcast_channel().subscribe();
};

}  // namespace corvane::logging::logtest
