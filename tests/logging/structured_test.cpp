/*
 * Checks the emitters that attach a context to a log event, and the one-line text the context is
 * turned into. render() joins the parts that are present as key=value pairs with commas, and
 * log_info() and its siblings pass that text on as a single field named fields. From there the
 * events meet the same levels and outputs as those of the macros.
 */
#include "logging/structured.hpp"

#include <gtest/gtest.h>

#include "logging_fixture.hpp"

namespace corvane::logging {
namespace {

using logtest::LoggingTest;

TEST(LogContext, RendersThePresentPartsInOrder) {
  EXPECT_EQ(LogContext{"persistence"}.render(), "component=persistence");
  EXPECT_EQ((LogContext{"driver", std::nullopt, 40}.render()), "component=driver,device_instance=40");
  EXPECT_EQ((LogContext{"session", "s-1"}.render()), "component=session,session_id=s-1");
  // Values go in without quoting or escaping, and an instance of 0 counts as present. The text is
  // for reading: it cannot be split back into its parts for certain.
  EXPECT_EQ((LogContext{"driver", "s=1,x", 0, {{"k", "v=w"}}}.render()),
            "component=driver,session_id=s=1,x,device_instance=0,k=v=w");
}

TEST(LogContext, ExtraFieldsFollowTheFixedPartsInAnyOrder) {
  auto text = LogContext{"updater", std::nullopt, std::nullopt, {{"a", "1"}, {"b", "2"}}}.render();
  EXPECT_TRUE(text == "component=updater,a=1,b=2" || text == "component=updater,b=2,a=1") << text;
}

TEST_F(LoggingTest, EmittersLogUnderTheirOwnTargetWithTheContext) {
  ASSERT_EQ(init({}), std::nullopt);
  LogContext ctx{"driver", std::nullopt, 40};
  log_info(ctx, "Charger connected");
  log_warn(ctx, "Low");
  log_error(ctx, "Failed");
  log_debug(ctx, "filtered out");
  auto lines = console->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1],
            "2024-05-01T12:00:00.000000Z  INFO corvane::logging::structured: Charger connected "
            "fields=component=driver,device_instance=40\n");
  // Column 28 is right after the 27-character stamp and its space.
  EXPECT_EQ(lines[2].substr(28, 40), " WARN corvane::logging::structured: Low ");
  EXPECT_EQ(lines[3].substr(28, 43), "ERROR corvane::logging::structured: Failed ");
}

TEST_F(LoggingTest, EmittersInJsonCarryBothFields) {
  LogSettings settings;
  settings.json_format = true;
  ASSERT_EQ(init(settings), std::nullopt);
  log_warn(LogContext{"modbus_server"}, "Client gone");
  // The context is a string named fields inside the JSON object of the same name.
  EXPECT_EQ(console->lines().back(),
            R"({"timestamp":"2024-05-01T12:00:00.000000Z","level":"WARN","fields":{"message":"Client gone",)"
            R"("fields":"component=modbus_server"},"target":"corvane::logging::structured"})"
            "\n");
}

TEST_F(LoggingTest, EmittersBeforeTheSetUpLeaveNoLine) {
  log_error(LogContext{"driver"}, "early");
  ASSERT_EQ(init({}), std::nullopt);
  EXPECT_EQ(console->lines().size(), 1u);
  EXPECT_EQ(file_text().find("early"), std::string::npos);
}

}  // namespace
}  // namespace corvane::logging
