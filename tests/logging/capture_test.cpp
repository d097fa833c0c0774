/*
 * Checks that capture_log_line sends each line, cleaned, to whoever is subscribed to the log
 * broadcast channel at that moment. The tests share the channel returned by
 * log_broadcast_channel(), so each subscribes its own receiver and sees only lines sent after
 * that. They read with try_recv, which reports Empty or Lagged instead of blocking.
 */
#include "logging/capture.hpp"

#include <gtest/gtest.h>

namespace corvane::logging {
namespace {

using runtime::broadcast::RecvError;

TEST(CaptureLogLine, SendsTheLineWithoutItsLineEndsAndWithValidText) {
  auto rx = log_broadcast_channel().subscribe();
  capture_log_line("one\n");
  capture_log_line("two\r\n\n\r");
  capture_log_line("");      // ignored
  capture_log_line("\r\n");  // only line ends: an empty text
  capture_log_line("bad \xFF byte\n");
  capture_log_line("inner\nbreak\n");
  for (std::string_view expected : {"one", "two", "", "bad \xEF\xBF\xBD byte", "inner\nbreak"}) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r.has_value()) << expected;
    EXPECT_EQ(*r, expected);
  }
  // Proves that the bare "" call sent nothing: six calls gave five texts.
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);
}

TEST(CaptureLogLine, LinesSentWithoutAReceiverAreNotKept) {
  capture_log_line("nobody listens\n");
  auto rx = log_broadcast_channel().subscribe();
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);
}

TEST(CaptureLogLine, ALaggingReceiverLosesTheOldestLinesAndTheSenderNeverWaits) {
  auto slow = log_broadcast_channel().subscribe();
  auto fast = log_broadcast_channel().subscribe();
  for (int i = 0; i < 1030; ++i) {
    capture_log_line(std::to_string(i) + "\n");
    auto r = fast.try_recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::to_string(i));
  }
  // The first read reports the gap: of 1030 lines the newest 1024 remain, so 0 to 5 are lost and
  // reading resumes at 6.
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, RecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 6u);
  for (int i = 6; i < 1030; ++i) {
    auto r = slow.try_recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::to_string(i));
  }
  EXPECT_EQ(slow.try_recv().error().kind, RecvError::Kind::Empty);
}

}  // namespace
}  // namespace corvane::logging
