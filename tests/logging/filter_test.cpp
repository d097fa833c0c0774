/*
 * Checks how LogFilter decides whether a level and target pass, for filters built from a program
 * level, from nothing and from directive text. The most specific directive matching the target
 * decides, and a target that none matches is refused. most_verbose gives the loosest level any
 * directive lets through, or kNothing.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace corvane::logging {
namespace {

TEST(LogFilter, ProgramFilterPassesOwnTargetsAndTheModbusClientAtWarn) {
  auto f = LogFilter::for_level(Level::Debug);
  EXPECT_TRUE(f.enabled(Level::Debug, "corvane::driver"));
  EXPECT_TRUE(f.enabled(Level::Info, "corvane"));
  EXPECT_FALSE(f.enabled(Level::Trace, "corvane::driver"));
  EXPECT_FALSE(f.enabled(Level::Info, "corvane::modbus_client"));
  EXPECT_TRUE(f.enabled(Level::Warn, "corvane::modbus_client::transport"));
  // No directive covers this target, so even Error is refused.
  EXPECT_FALSE(f.enabled(Level::Error, "hyper::client"));
  EXPECT_EQ(f.most_verbose(), static_cast<std::uint8_t>(Level::Debug));

  auto quiet = LogFilter::for_level(Level::Error);
  EXPECT_FALSE(quiet.enabled(Level::Warn, "corvane::driver"));
  // The more specific directive wins, also when it is more verbose.
  EXPECT_TRUE(quiet.enabled(Level::Warn, "corvane::modbus_client"));
}

TEST(LogFilter, NothingPassesAnEmptyFilter) {
  LogFilter f;
  EXPECT_FALSE(f.enabled(Level::Error, "corvane"));
  EXPECT_EQ(f.most_verbose(), detail::kNothing);
}

TEST(LogFilter, ParsesDirectives) {
  // A bare level applies to targets without their own directive, a bare target passes every level,
  // and the blank and the trailing comma are ignored.
  auto f = LogFilter::parse("warn, corvane::driver=trace,corvane::web=OFF,corvane::gx,");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::Warn, "anything"));
  EXPECT_FALSE(f->enabled(Level::Info, "corvane::bootstrap"));
  EXPECT_TRUE(f->enabled(Level::Trace, "corvane::driver::session"));
  EXPECT_FALSE(f->enabled(Level::Error, "corvane::web::tls"));
  EXPECT_TRUE(f->enabled(Level::Trace, "corvane::gx"));
  EXPECT_EQ(f->most_verbose(), static_cast<std::uint8_t>(Level::Trace));

  EXPECT_EQ(LogFilter::parse("")->most_verbose(), detail::kNothing);
}

TEST(LogFilter, RefusesADirectiveThatDoesNotParse) {
  // One bad directive refuses the whole text, as the first case shows with its valid "info".
  for (std::string_view bad : {"info,corvane=loud", "=info", "corvane=", "bad target=info", "a=b=c"}) {
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::logging
