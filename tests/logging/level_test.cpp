#include "logging/level.hpp"

#include <gtest/gtest.h>

namespace corvane::logging {
namespace {

TEST(ParseLogLevel, AcceptsNamesInAnyCaseAndTheirAliases) {
  struct Case {
    std::string_view text;
    Level level;
  };
  for (auto [text, level] : std::initializer_list<Case>{
           {"TRACE", Level::Trace},
           {"debug", Level::Debug},
           {"Info", Level::Info},
           {"warn", Level::Warn},
           {"warning", Level::Warn},
           {"ERROR", Level::Error},
           {"Critical", Level::Error},
           {"\xC4\xB1nfo", Level::Info},  // dotless i upper-cases to I
       }) {
    auto parsed = parse_log_level(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, level) << text;
  }
}

// White space is part of the name: " info" is no level. (Configured levels
// are trimmed when the configuration is tidied, tests/config.)
TEST(ParseLogLevel, RefusesOtherNamesWithTheTextAsGiven) {
  for (std::string_view text : {"off", "verbose", "", " ", "in fo", "INFOS", "\xC3\xAFnfo", "\xFF",
                                "\xC0\xA0info", " info", "INFO ", "\twarning\n",
                                // overlong forms of "I" and of the dotless i
                                "\xC1\x89nfo", "\xE0\x84\xB1nfo", "\xF0\x80\x81\x89nfo",
                                "\xC2\xA0"
                                "debug\xE3\x80\x80"}) {
    auto parsed = parse_log_level(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), AppError::Kind::Config);
    EXPECT_EQ(parsed.error().message(), "Invalid log level: " + std::string(text));
  }
  EXPECT_EQ(parse_log_level(" verbose ").error().to_string(),
            "Configuration error: Invalid log level:  verbose ");
}

TEST(LevelNames, NameAndDebugForm) {
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_debug(Level::Info), "Level(Info)");
  EXPECT_EQ(level_debug(Level::Trace), "Level(Trace)");
}

TEST(LogLineLevel, FindsTheLevelOfTextAndJsonLines) {
  struct Case {
    std::string_view line;
    std::optional<Level> level;
  };
  for (const auto& [line, level] : std::initializer_list<Case>{
           {"2024-05-01T10:00:00.000000Z  INFO corvane: started", Level::Info},
           {"2024-05-01T10:00:00.000000Z ERROR corvane: failed", Level::Error},
           // Colour codes around the level word are removed first.
           {"2024-05-01T10:00:00.000000Z \x1b[32m INFO\x1b[0m corvane: started", Level::Info},
           // The table order decides, not the position in the line.
           {"x WARN y DEBUG z", Level::Debug},
           {R"({"timestamp":"t","level":"INFO","fields":{"message":"an ERROR here"}})", Level::Info},
           {"    continuation of a message", std::nullopt},
           {"INFO at the start has no blank before it", std::nullopt},
           // A sequence runs up to its final byte: here the W of WARN.
           {"text \x1b[32 WARN more", std::nullopt},
           // A lone ESC goes alone.
           {"a\x1b WARN b", Level::Warn},
       }) {
    EXPECT_EQ(log_line_level(line), level) << line;
  }
}

}  // namespace
}  // namespace corvane::logging
