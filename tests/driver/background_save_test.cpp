#include "driver/background_save.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"

namespace corvane::driver::test {
namespace {

// Saves of one file: one at a time, an offer that waits is replaced by a
// newer one, so the newest is written last; a failure is reported and
// holds back nothing offered after it.
TEST(SaveLane, WritesOneAtATimeTheNewestLastAndGoesOnAfterAFailure) {
  boost::asio::io_context io;
  runtime::BlockingPool pool(4);
  SaveLane lane;
  std::mutex mu;
  std::vector<int> written;
  int at_once = 0;
  int most_at_once = 0;
  std::vector<std::string> failures;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto save = [&](int n, bool fail) -> SaveLane::Save {
    return {[&, n, fail]() -> AppResult<void> {
              {
                std::lock_guard lk(mu);
                most_at_once = std::max(most_at_once, ++at_once);
              }
              if (n == 1) opened.wait();
              std::lock_guard lk(mu);
              --at_once;
              written.push_back(n);
              if (fail) return Err(AppError::io("No space left on device (os error 28)"));
              return {};
            },
            [&](const AppError& e) { failures.push_back(e.to_string()); }};
  };

  lane.offer(save(1, true));
  auto first = runtime::spawn(io.get_executor(), lane.run(pool));
  testing::drain(io);  // 1 is being written (it waits for the gate)
  lane.offer(save(2, false));
  lane.offer(save(3, false));  // replaces 2, which never started
  auto second = runtime::spawn(io.get_executor(), lane.run(pool));
  testing::drain(io);
  EXPECT_TRUE(lane.busy());
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());

  gate.set_value();
  ASSERT_TRUE(testing::run_until(
      io, [&] { return first.is_finished() && second.is_finished(); }, std::chrono::seconds(10)));
  EXPECT_EQ(written, (std::vector<int>{1, 3}));
  EXPECT_EQ(most_at_once, 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("No space left on device"), std::string::npos);
  EXPECT_FALSE(lane.busy());
}

// The order of the configuration writes follows the tickets, whatever order
// the writers come in; a failed write lets an older one through.
TEST(ConfigWriteOrder, AWriteOlderThanTheOneOnDiskIsSkipped) {
  ConfigWriteOrder order;
  std::vector<int> written;
  auto writer = [&](int n, bool fail = false) {
    return [&written, n, fail]() -> AppResult<void> {
      if (fail) return Err(AppError::io("No space left on device (os error 28)"));
      written.push_back(n);
      return {};
    };
  };
  const auto first = order.ticket();
  const auto second = order.ticket();
  const auto third = order.ticket();
  EXPECT_FALSE(order.write(third, writer(3, true)));
  EXPECT_TRUE(order.write(second, writer(2)));
  EXPECT_TRUE(order.write(first, writer(1)));  // skipped: 2 is on disk
  EXPECT_TRUE(order.write(second, writer(22)));  // the same copy again
  EXPECT_EQ(written, (std::vector<int>{2, 22}));
}

}  // namespace
}  // namespace corvane::driver::test
