/*
 * Runs the whole logging set-up against a private environment and checks what reaches the three
 * outputs: console, rolling file and live stream. A typical test fills in settings or variables,
 * calls init(), logs through the macros and compares the lines; console and file lines end in a
 * newline, stream lines do not. An event has to pass a global filter first and then the level of
 * the output, where file and stream share the capture level. The set-up takes effect once per
 * process, so a second run within a test needs reset_logging_for_tests() before it.
 */
#include "logging/setup.hpp"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "logging/runtime_level.hpp"
#include "logging/subscriber.hpp"
#include "logging_fixture.hpp"
#include "runtime/task.hpp"

namespace corvane::logging {
namespace {

using corvane::testing::TempDir;
using logtest::LoggingTest;

constexpr std::string_view kStamp = "2024-05-01T12:00:00.000000Z";

std::string text_line(std::string_view level, std::string_view target, std::string_view message) {
  // Levels are right-aligned to five columns, so INFO and WARN follow the stamp after two spaces
  // and ERROR after one.
  return fmt::format("{} {:>5} {}: {}\n", kStamp, level, target, message);
}

// Each message is the first letter of its level, so a list such as w, e shows at once where an
// output cuts off.
void log_each_level(std::string_view target = "corvane::test") {
  LOG_TRACE(target, "t");
  LOG_DEBUG(target, "d");
  LOG_INFO(target, "i");
  LOG_WARN(target, "w");
  LOG_ERROR(target, "e");
}

std::string chomp(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The messages of text lines (what follows the target), in order.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // The first colon followed by a space ends the target: the colons in 12:00:00 and in corvane::x
  // have no space after them. Lines must be in the text form; without that mark find() gives npos,
  // npos + 2 wraps to 1, and just the first character would be cut.
  for (const auto& l : lines) out.push_back(chomp(l.substr(l.find(": ") + 2)));
  return out;
}
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Takes complete lines: text after the last newline is dropped, so an unfinished last line does
  // not show up in the result.
  for (auto nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start + 1));
  }
  return messages(lines);
}

TEST_F(LoggingTest, FileModeWritesTheSummaryToEveryOutput) {
  ASSERT_EQ(init({}), std::nullopt);
  auto summary =
      text_line("INFO", "corvane::logging",
                fmt::format("Logging initialized - console_level: Level(Info), file_level: Level(Info), "
                            "capture_level: Level(Info), file: {}",
                            (dir / "data" / "corvane.log").string()));
  EXPECT_EQ(console->lines(), std::vector<std::string>{summary});
  EXPECT_EQ(file_text(), summary);
  // The summary names the configured path, corvane.log, while the bytes go to the file with the
  // UTC date in its name.
  EXPECT_EQ(TempDir::read(dir / "data" / "corvane.2024-05-01.log"), summary);
  EXPECT_EQ(captured(), std::vector<std::string>{chomp(summary)});
}

TEST_F(LoggingTest, ConsoleOnlyModeAlwaysHasAConsoleAndNoFile) {
  env["CORVANE_DISABLE_FILE_LOG"] = "";  // present, even empty
  LogSettings settings;
  // Has no effect here: without a file the console is kept on even when the settings turn it off.
  settings.console_output = false;
  settings.web_level = "warn";
  ASSERT_EQ(init(settings), std::nullopt);
  EXPECT_EQ(
      console->lines(),
      std::vector<std::string>{text_line(
          "INFO", "corvane::logging",
          "Logging initialized - console_level: Level(Info), capture_level: Level(Warn), console-only")});
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  EXPECT_TRUE(captured().empty());  // the capture output follows WARN
  LOG_WARN("corvane::x", "w");
  EXPECT_EQ(captured(), std::vector<std::string>{chomp(text_line("WARN", "corvane::x", "w"))});
}

TEST_F(LoggingTest, NoConsoleWhenFileModeTurnsItOff) {
  LogSettings settings;
  settings.console_output = false;
  ASSERT_EQ(init(settings), std::nullopt);
  LOG_ERROR("corvane::x", "e");
  EXPECT_TRUE(console->lines().empty());
  EXPECT_EQ(messages(file_text()).back(), "e");
}

TEST_F(LoggingTest, EachOutputFollowsItsOwnLevel) {
  LogSettings settings;
  settings.console_level = "ERROR";
  settings.web_level = "INFO";
  ASSERT_EQ(init(settings), std::nullopt);
  // Takes the summary off the stream; in the file it stays, hence the begin() + 1 below. The
  // console, at ERROR, did not get it.
  captured();
  log_each_level();
  EXPECT_EQ(messages(console->lines()), std::vector<std::string>{"e"});
  auto file = messages(file_text());
  EXPECT_EQ(std::vector<std::string>(file.begin() + 1, file.end()),
            (std::vector<std::string>{"i", "w", "e"}));
  EXPECT_EQ(messages(captured()), (std::vector<std::string>{"i", "w", "e"}));
  // The global filter sits at the more verbose of the two.
  EXPECT_TRUE(enabled(Level::Info, "corvane::x"));
  EXPECT_FALSE(enabled(Level::Debug, "corvane::x"));
}

TEST_F(LoggingTest, TheFileLevelSeedsTheCaptureLevel) {
  LogSettings settings;
  settings.file_level = "WARN";
  ASSERT_EQ(init(settings), std::nullopt);
  // With no web level set, the file level becomes the runtime level, which then governs both the
  // file and the stream.
  EXPECT_EQ(current_runtime_log_level(), Level::Warn);
  log_each_level();
  EXPECT_EQ(messages(file_text()), (std::vector<std::string>{"w", "e"}));  // not even the summary
  EXPECT_EQ(messages(console->lines()),
            (std::vector<std::string>{"Logging initialized - console_level: Level(Info), file_level: "
                                      "Level(Warn), capture_level: Level(Warn), file: " +
                                          (dir / "data" / "corvane.log").string(),
                                      "i", "w", "e"}));
}

TEST_F(LoggingTest, TheWebLevelGovernsTheFileWhateverTheFileLevelSays) {
  LogSettings settings;
  settings.file_level = "ERROR";
  settings.web_level = "INFO";
  ASSERT_EQ(init(settings), std::nullopt);
  log_each_level();
  auto file = file_text();
  // The file level of ERROR appears in the summary but does not hold back INFO lines, since the
  // file follows the web level.
  EXPECT_NE(file.find("file_level: Level(Error), capture_level: Level(Info)"), std::string::npos);
  EXPECT_EQ(messages(file).size(), 4u);  // summary, i, w, e
}

TEST_F(LoggingTest, DerivedLevelsIgnoreOptionalLevelsThatDoNotParse) {
  LogSettings settings;
  settings.level = "warning";
  settings.console_level = "loud";
  settings.file_level = "debug";
  settings.web_level = "";
  // The base, warning, is read as Warn. The console level does not parse and falls back to the
  // base; the web level does not parse either and falls back to the file level, Debug. The filter
  // is the more verbose of console and capture, so Debug.
  auto levels = derive_log_levels(settings);
  ASSERT_TRUE(levels);
  EXPECT_EQ(levels->base, Level::Warn);
  EXPECT_EQ(levels->console, Level::Warn);
  EXPECT_EQ(levels->file, Level::Debug);
  EXPECT_EQ(levels->capture, Level::Debug);
  EXPECT_EQ(levels->filter, Level::Debug);
}

TEST_F(LoggingTest, AnInvalidBaseLevelInstallsNothing) {
  LogSettings settings;
  settings.level = "verbose";
  EXPECT_EQ(init(settings), "Configuration error: Invalid log level: verbose");
  LOG_ERROR("corvane::x", "lost");
  EXPECT_TRUE(console->lines().empty());
  EXPECT_TRUE(captured().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  // Once failed, later calls do nothing either.
  EXPECT_EQ(init({}), "Configuration error: Invalid log level: verbose");
  EXPECT_FALSE(subscriber_installed());
}

// The set-up reads level names exactly; the configuration stores them
// trimmed (tests/config), so blanks only reach here from elsewhere.
TEST_F(LoggingTest, ALevelWithSurroundingBlanksIsRefused) {
  LogSettings settings;
  settings.level = " info ";
  // Two spaces before info: one belongs to the message, the other to the refused value.
  EXPECT_EQ(init(settings), "Configuration error: Invalid log level:  info ");
  EXPECT_FALSE(subscriber_installed());
}

TEST_F(LoggingTest, AnUnusableLogFolderInstallsNothing) {
  // A regular file in place of a parent folder fails with ENOTDIR even for root, which missing
  // permissions would not.
  dir.write("blocker", "x");
  LogSettings settings;
  settings.file = (dir / "blocker" / "logs").string();
  EXPECT_EQ(init(settings), "I/O error: Failed to create log file appender: Not a directory (os error 20)");
  LOG_ERROR("corvane::x", "lost");
  EXPECT_TRUE(console->lines().empty());
  EXPECT_TRUE(captured().empty());
}

TEST_F(LoggingTest, AnUnopenableLogFileInstallsNothing) {
  std::filesystem::create_directories(dir / "logs" / "ev.2024-05-01.log");  // a directory where the file goes
  LogSettings settings;
  settings.file = (dir / "logs" / "ev.log").string();
  // The set-up opens the day's file itself, so the failure shows at init() and not at the first
  // line logged.
  EXPECT_EQ(init(settings), "I/O error: Failed to create log file appender: Is a directory (os error 21)");
  EXPECT_FALSE(subscriber_installed());
}

TEST_F(LoggingTest, LogPathFromTheSettings) {
  struct Case {
    std::optional<std::string> file;
    std::string written;  // relative to the test directory
    std::string shown;
  };
  for (const auto& c : std::vector<Case>{
           {"  " + (dir / "x" / "service.txt").string() + " ", "x/service.2024-05-01.txt",
            (dir / "x" / "service.txt").string()},
           {(dir / "x" / "logs").string(), "x/logs/corvane.2024-05-01.log", (dir / "x" / "logs").string()},
           {" \t", "data/corvane.2024-05-01.log", (dir / "data" / "corvane.log").string()},
       }) {
    reset_logging_for_tests();
    LogSettings settings;
    settings.file = c.file;
    ASSERT_EQ(init(settings), std::nullopt);
    ASSERT_TRUE(flush_log_file());
    auto text = TempDir::read(dir / c.written);
    // The newline right after the path shows that the blanks around the setting were cut.
    EXPECT_NE(text.find(", file: " + c.shown + "\n"), std::string::npos) << c.written << ": " << text;
  }
}

TEST_F(LoggingTest, ColourUnlessNoColorIsNonEmptyAndNeverInJson) {
  env["NO_COLOR"] = "";
  ASSERT_EQ(init({}), std::nullopt);
  ASSERT_EQ(console->lines().size(), 1u);
  EXPECT_EQ(console->lines()[0].substr(0, 4), "\x1b[2m");
  EXPECT_EQ(file_text().substr(0, 4), "\x1b[2m");  // every output has the same form

  reset_logging_for_tests();
  env["NO_COLOR"] = "1";
  // A new recorder, so that lines()[0] is this run's summary and not the first run's.
  console = std::make_shared<logtest::RecordingSink>();
  ASSERT_EQ(init({}), std::nullopt);
  EXPECT_EQ(console->lines()[0].substr(0, 4), "2024");

  reset_logging_for_tests();
  env.erase("NO_COLOR");
  console = std::make_shared<logtest::RecordingSink>();
  LogSettings settings;
  settings.json_format = true;
  ASSERT_EQ(init(settings), std::nullopt);
  EXPECT_EQ(console->lines()[0].substr(0, 41), R"({"timestamp":"2024-05-01T12:00:00.000000Z)");
  EXPECT_EQ(console->lines()[0].find('\x1b'), std::string::npos);
}

TEST_F(LoggingTest, JsonLinesThroughTheOutputs) {
  LogSettings settings;
  settings.json_format = true;
  ASSERT_EQ(init(settings), std::nullopt);
  captured();
  LOG_WARN("corvane::driver", "Low current", value("current", 6.0f), text("id", "A1"));
  // The message comes first among the fields and the others follow in call order; 6.0f keeps its
  // decimal point.
  const std::string expected =
      R"({"timestamp":"2024-05-01T12:00:00.000000Z","level":"WARN","fields":{"message":"Low current",)"
      R"("current":6.0,"id":"A1"},"target":"corvane::driver"})";
  EXPECT_EQ(console->lines().back(), expected + "\n");
  EXPECT_EQ(captured(), std::vector<std::string>{expected});
}

TEST_F(LoggingTest, FilterDirectivesFromTheEnvironmentGovernOnlyTheSummary) {
  env["CORVANE_LOG"] = "warn";
  ASSERT_EQ(init({}), std::nullopt);
  EXPECT_TRUE(console->lines().empty());  // the summary is INFO
  LOG_INFO("corvane::x", "i");            // the configured filter is back
  EXPECT_EQ(messages(console->lines()), std::vector<std::string>{"i"});

  reset_logging_for_tests();
  env["CORVANE_LOG"] = "warn,corvane=loud";  // does not parse: the default filter
  ASSERT_EQ(init({}), std::nullopt);
  // The i of the first run and the new summary: one bad directive makes the whole value unused,
  // warn included.
  EXPECT_EQ(console->lines().size(), 2u);
}

TEST_F(LoggingTest, OnlyTheProgramsTargetsAndTheModbusClientWarningsPass) {
  LogSettings settings;
  settings.level = "TRACE";
  ASSERT_EQ(init(settings), std::nullopt);
  auto before = console->lines().size();
  log_each_level("corvane::modbus_client");
  log_each_level("other_library");
  auto lines = console->lines();
  // other_library leaves nothing even at TRACE, while the Modbus client passes from WARN up, so w
  // and e are its lines.
  EXPECT_EQ(messages(std::vector<std::string>(lines.begin() + before, lines.end())),
            (std::vector<std::string>{"w", "e"}));
}

TEST_F(LoggingTest, TheSetUpRunsOnce) {
  ASSERT_EQ(init({}), std::nullopt);
  LogSettings settings;
  settings.level = "nonsense";
  EXPECT_EQ(init(settings), std::nullopt);
  EXPECT_EQ(console->lines().size(), 1u);
}

TEST_F(LoggingTest, EventsBeforeTheSetUpGoNowhere) {
  bool evaluated = false;
  auto message = [&] {
    evaluated = true;
    return std::string("early");
  };
  // The macro evaluates the message expression just for events it will use; with no
  // hold_early_events() call before it, this one is gone for good.
  LOG_ERROR("corvane::x", message());
  EXPECT_FALSE(evaluated);
  ASSERT_EQ(init({}), std::nullopt);
  EXPECT_EQ(console->lines().size(), 1u);
  EXPECT_EQ(file_text().find("early"), std::string::npos);
}

TEST_F(LoggingTest, HeldEarlyEventsAreWrittenInOrderWithTheirOwnTimeOnceSetUp) {
  // Holding starts here; the clock is passed in so that an event keeps the time it was logged, not
  // that of the set-up.
  hold_early_events(clock);
  const std::string path = "/data/gx-pairing.json";
  LOG_WARN("corvane::gx_broker", "The GX pairing file is invalid; pair with the GX again",
           text("path", path));
  LOG_DEBUG("corvane::bootstrap", "below the console level");
  clock->advance(std::chrono::milliseconds(1500));
  LOG_INFO("corvane::bootstrap", "second", value("n", 7), display("shown", "x y"));
  LOG_TRACE("corvane::bootstrap", "never held");
  clock->advance(std::chrono::seconds(3));
  ASSERT_EQ(init({}), std::nullopt);
  LOG_INFO("corvane::bootstrap", "after");

  // The set-up's summary opens the log; the held events follow it.
  const auto lines = console->lines();
  // The summary, two held events and "after": the DEBUG event does not pass the default level, and
  // the TRACE one was not held.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(messages({lines[0]}).front().rfind("Logging initialized", 0), 0u);
  EXPECT_EQ(lines[1], text_line("WARN", "corvane::gx_broker",
                                "The GX pairing file is invalid; pair with the GX again path=\"/data/gx-pairing.json\""));
  // Noon plus 1.5 s, although the set-up ran at noon plus 4.5 s; display() writes its value
  // without quotes, text() with them.
  EXPECT_EQ(lines[2], "2024-05-01T12:00:01.500000Z  INFO corvane::bootstrap: second n=7 shown=x y\n");
  EXPECT_EQ(messages({lines[3]}), std::vector<std::string>{"after"});
  // The file and the live stream get them as well.
  const auto file = messages(file_text());
  EXPECT_EQ(file, messages(lines));
  EXPECT_EQ(messages(captured()), file);
}

TEST_F(LoggingTest, HeldEarlyEventsAreBoundedAndTheRestCounted) {
  hold_early_events(clock);
  for (std::size_t i = 0; i < kEarlyEventLimit + 3; ++i) LOG_INFO("corvane::x", fmt::format("e{}", i));
  ASSERT_EQ(init({}), std::nullopt);
  const auto got = messages(console->lines());
  // The summary, kEarlyEventLimit held events and one notice. The earliest events are kept and the
  // last 3 dropped; index 0 is the summary, so event number n is at n + 1.
  ASSERT_EQ(got.size(), kEarlyEventLimit + 2);
  EXPECT_EQ(got[kEarlyEventLimit], fmt::format("e{}", kEarlyEventLimit - 1));
  EXPECT_EQ(got[kEarlyEventLimit + 1], "3 log events from before the logging set-up were not kept");
}

TEST_F(LoggingTest, FilteredEventsAreNotFormatted) {
  ASSERT_EQ(init({}), std::nullopt);
  int evaluated = 0;
  auto field = [&] {
    ++evaluated;
    return value("n", 1);
  };
  // Refused by its level, the next one by its target. Field expressions must not have side effects
  // the program relies on, as they may not run.
  LOG_DEBUG("corvane::x", "d", field());
  LOG_INFO("other", "i", field());
  EXPECT_EQ(evaluated, 0);
  LOG_INFO("corvane::x", "i", field());
  EXPECT_EQ(evaluated, 1);
}

TEST_F(LoggingTest, TaskFailuresAreLoggedOnceLoggingIsSetUp) {
  ASSERT_EQ(init({}), std::nullopt);
  runtime::report_task_failure("boom");
  EXPECT_EQ(console->lines().back(), text_line("ERROR", "corvane::runtime", "Task failed: boom"));
}

TEST_F(LoggingTest, LinesFromManyThreadsStayWhole) {
  ASSERT_EQ(init({}), std::nullopt);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) LOG_INFO("corvane::x", "line", value("thread", t), value("i", i));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = messages(file_text());
  ASSERT_EQ(lines.size(), 2001u);
  std::map<std::string, int> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].substr(0, 12), "line thread=") << lines[i];
    ++seen[lines[i]];
  }
  // Each pair of thread and i is logged once, so 2000 different texts among 2000 lines rule out a
  // lost, doubled or mixed line.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(console->lines().size(), 2001u);
}

TEST_F(LoggingTest, MaxFileSizeZeroMeansOneMebibyte) {
  LogSettings settings;
  settings.max_file_size_mb = 0;
  settings.console_output = false;
  ASSERT_EQ(init(settings), std::nullopt);
  const std::string big(1000, 'x');
  // Each line is 1047 bytes: 27 of stamp, 1000 of message and 20 for level, target, separators and
  // newline. 1100 of them make 1151700, past the 1048576 of one mebibyte.
  for (int i = 0; i < 1100; ++i) LOG_INFO("corvane::x", big);  // about 1.1 MB
  ASSERT_TRUE(flush_log_file());
  auto first = std::filesystem::file_size(dir / "data" / "corvane.2024-05-01.log");
  EXPECT_LE(first, 1048576u);
  // The switch comes when the next line would not fit, so less than one line, 1047 bytes, is left
  // unused.
  EXPECT_GT(first, 1048576u - 1100);
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "corvane.2024-05-01.1.log"));
}

}  // namespace
}  // namespace corvane::logging
