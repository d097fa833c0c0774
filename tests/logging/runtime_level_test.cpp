/*
 * Follows a temporary verbose level from the change to its automatic revert, with the clock and
 * the event loop both driven by hand. Each write of the level gets a new generation number, and
 * the revert task carries the number of the change that started it, so a later write turns that
 * task into a no-op. Tests move time with advance() rather than the bare clock, since the waiting
 * coroutine resumes when the loop is drained.
 */
#include "logging/runtime_level.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "logging_fixture.hpp"
#include "support/async.hpp"

namespace corvane::logging {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using logtest::LoggingTest;

constexpr std::string_view kReverted =
    "2024-05-01T12:15:00.000000Z  INFO corvane::web::logs: Temporary verbose logging expired; reverted to "
    "INFO";

class RuntimeLevelTest : public LoggingTest {
 protected:
  RuntimeLevelTest() {
    EXPECT_EQ(init({}), std::nullopt);
    // Discards the set-up's summary line, so that later counts on the stream start from zero.
    captured();
  }

  // A verbose change the way the web interface makes it, with its revert task.
  WebLogLevelState set_verbose(Level level) {
    auto state = set_runtime_log_level(level, clock->now_utc() + kTemporaryLogLevelDuration);
    asio::co_spawn(ctx, revert_temporary_log_level(state.generation, clock), asio::detached);
    // Nothing else runs ctx: without this the task would not have started to wait before the clock
    // moves.
    corvane::testing::drain(ctx);
    return state;
  }
  void advance(ports::Duration d) {
    clock->advance(d);
    corvane::testing::drain(ctx);
  }

  asio::io_context ctx;
};

TEST(RuntimeLevelState, InfoUntilFirstWrittenThenEveryWriteCounts) {
  // No fixture here, so the process-wide level is reset by hand, before and after.
  reset_logging_for_tests();
  EXPECT_EQ(web_log_level_state(), (WebLogLevelState{Level::Info, std::nullopt, 0}));
  EXPECT_EQ(current_runtime_log_level(), Level::Info);
  auto expiry = ports::UtcTime(std::chrono::seconds(1714565700));
  EXPECT_EQ(set_runtime_log_level(Level::Warn, std::nullopt),
            (WebLogLevelState{Level::Warn, std::nullopt, 1}));
  EXPECT_EQ(set_runtime_log_level(Level::Trace, expiry), (WebLogLevelState{Level::Trace, expiry, 2}));
  EXPECT_EQ(web_log_level_state(), (WebLogLevelState{Level::Trace, expiry, 2}));
  EXPECT_EQ(current_runtime_log_level(), Level::Trace);
  reset_logging_for_tests();
}

TEST_F(RuntimeLevelTest, AVerboseLevelReachesFileAndStreamUntilItExpires) {
  set_verbose(Level::Debug);
  LOG_DEBUG("corvane::x", "debug while verbose");
  EXPECT_EQ(captured().size(), 1u);
  EXPECT_EQ(console->lines().size(), 1u);  // the console stays at INFO

  advance(kTemporaryLogLevelDuration - 1ns);
  EXPECT_EQ(current_runtime_log_level(), Level::Debug);
  advance(1ns);
  // Generation 3: the set-up wrote the level first, the verbose change second and the revert
  // third.
  EXPECT_EQ(web_log_level_state(), (WebLogLevelState{Level::Info, std::nullopt, 3}));
  EXPECT_EQ(captured(), std::vector<std::string>{std::string(kReverted)});
  LOG_DEBUG("corvane::x", "debug after expiry");
  EXPECT_TRUE(captured().empty());
  EXPECT_FALSE(enabled(Level::Debug, "corvane::x"));
  auto file = file_text();
  EXPECT_NE(file.find("debug while verbose"), std::string::npos);
  EXPECT_EQ(file.find("debug after expiry"), std::string::npos);
  EXPECT_NE(file.find(kReverted), std::string::npos);
}

TEST_F(RuntimeLevelTest, ASecondVerboseChangeRestartsTheExpiry) {
  set_verbose(Level::Trace);
  advance(600s);
  set_verbose(Level::Debug);
  advance(300s);  // the first change's time is up, but it is no longer current
  EXPECT_EQ(current_runtime_log_level(), Level::Debug);
  EXPECT_TRUE(captured().empty());
  // Now at 1500 s, which is 900 s after the second change, made at 600 s.
  advance(600s);
  EXPECT_EQ(current_runtime_log_level(), Level::Info);
  EXPECT_EQ(captured().size(), 1u);
}

TEST_F(RuntimeLevelTest, ALastingLevelBeforeExpiryCancelsTheRevert) {
  set_verbose(Level::Debug);
  set_runtime_log_level(Level::Error, std::nullopt);
  // The Error write has moved the generation on, so the task neither changes the level nor logs.
  advance(kTemporaryLogLevelDuration);
  EXPECT_EQ(web_log_level_state().level, Level::Error);
  EXPECT_TRUE(captured().empty());
}

}  // namespace
}  // namespace corvane::logging
