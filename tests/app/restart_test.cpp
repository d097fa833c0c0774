#include "web/restart/restart.hpp"

#include <gtest/gtest.h>

namespace corvane::web::restart {
namespace {

// The driver stops for a restart and stays stopped until the process is
// replaced: a restart that can neither exec nor spawn must end the process
// with a failure status so that the service manager starts it again.
TEST(RestartDeathTest, ExecAndSpawnBothFailingEndTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(restart_executable("/nonexistent/corvane-restart-target"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace corvane::web::restart
