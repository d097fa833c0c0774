/*
 * Exercises NonBlockingWriter against a write function that the test can block and release.
 * Offered lines pass through a bounded queue to that function, which records them in GatedWrites.
 * The gate must outlive the writer because the function keeps a pointer to it, so each test
 * declares it first.
 */
#include "logging/file_writer.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::logging {
namespace {

using namespace std::chrono_literals;

// A write function that can be held up, as a stuck disk would.
struct GatedWrites {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  // Never reset, so wait_entered only waits for the first write.
  bool entered = false;
  std::vector<std::string> lines;

  std::function<void(const std::string&)> fn() {
    return [this](const std::string& line) {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      // Waiting gives up mu, so release() can lock it and open the gate while a write is held
      // here.
      cv.wait(lk, [&] { return open; });
      lines.push_back(line);
    };
  }
  void close() {
    std::lock_guard lk(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  void wait_entered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
};

TEST(NonBlockingWriter, WritesEveryLineInOrder) {
  GatedWrites w;
  NonBlockingWriter writer(w.fn());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer.offer(std::to_string(i)));
  ASSERT_TRUE(writer.flush(10s));
  // Reading lines without mu relies on the successful flush: nothing is left to be written.
  ASSERT_EQ(w.lines.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(w.lines[i], std::to_string(i));
  EXPECT_EQ(writer.dropped(), 0u);
}

TEST(NonBlockingWriter, DropsLinesWhileTheQueueIsFullAndNeverWaits) {
  GatedWrites w;
  w.close();
  NonBlockingWriter writer(w.fn(), 3);
  ASSERT_TRUE(writer.offer("a"));
  w.wait_entered();  // the writer holds "a" and is stuck on it
  EXPECT_TRUE(writer.offer("b"));
  EXPECT_TRUE(writer.offer("c"));
  // With a limit of 3, "a", "b" and "c" fill it.
  EXPECT_FALSE(writer.offer("d"));  // "a" still counts until written
  EXPECT_FALSE(writer.flush(1ms));
  EXPECT_EQ(writer.dropped(), 1u);
  w.release();
  ASSERT_TRUE(writer.flush(10s));
  EXPECT_TRUE(writer.offer("e"));
  ASSERT_TRUE(writer.flush(10s));
  EXPECT_EQ(w.lines, (std::vector<std::string>{"a", "b", "c", "e"}));
}

TEST(NonBlockingWriter, WritesWhatIsQueuedWhenItStops) {
  GatedWrites w;
  {
    NonBlockingWriter writer(w.fn());
    for (int i = 0; i < 100; ++i) writer.offer("x");
  }
  // The inner block has destroyed the writer, which wrote all 100 lines first without a flush.
  EXPECT_EQ(w.lines.size(), 100u);
}

}  // namespace
}  // namespace corvane::logging
