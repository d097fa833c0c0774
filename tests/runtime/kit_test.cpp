// The runtime kit under single-threaded control (exact orderings, the fake
// clock) and under real worker threads (races; also built with TSan).

#include <atomic>
#include <latch>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/answer_gate.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/budget.hpp"
#include "runtime/compact_strand.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/queue.hpp"
#include "runtime/reactor_thread.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"

namespace corvane::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::FakeClock;
using testing::run_sync;

// Sets a flag when destroyed: shows that a cancelled task's clean-up ran.
struct Flag {
  explicit Flag(std::atomic<bool>& f) : f_(f) {}
  ~Flag() { f_ = true; }
  std::atomic<bool>& f_;
};

// Lets a coroutine give way to others that are ready.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class KitTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  FakeClock clock;
};

// ---------------------------------------------------------------- tasks

TEST_F(KitTest, JoinGivesTheValueOrTheFailure) {
  auto ok = spawn(ctx.get_executor(), []() -> asio::awaitable<int> { co_return 42; });
  auto r = run_sync(ctx, ok.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);

  std::string reported;
  set_task_failure_hook([&](std::string_view w) { reported = w; });
  auto bad = spawn(ctx.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  auto r2 = run_sync(ctx, bad.join());
  set_task_failure_hook(nullptr);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, JoinError::Kind::Failed);
  EXPECT_EQ(r2.error().message, "boom");
  EXPECT_EQ(reported, "boom");
}

TEST_F(KitTest, AbortCancelsTheWaitAndRunsCleanUp) {
  std::atomic<bool> cleaned{false};
  auto h = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    Flag f(cleaned);
    co_await clock.sleep(1h);
  });
  drain(ctx);
  EXPECT_EQ(clock.sleepers(), 1u);
  h.abort();
  auto r = run_sync(ctx, h.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Cancelled);
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(KitTest, DestroyingTheHandleCancelsDetachLetsItRun) {
  std::atomic<bool> cleaned{false};
  std::atomic<bool> finished{false};
  {
    auto h = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
      Flag f(cleaned);
      co_await clock.sleep(1h);
    });
    drain(ctx);
  }
  drain(ctx);
  EXPECT_TRUE(cleaned);

  spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    co_await clock.sleep(1s);
    finished = true;
  }).detach();
  drain(ctx);
  clock.advance(1s);
  drain(ctx);
  EXPECT_TRUE(finished);
}

TEST_F(KitTest, AbortBeforeTheTaskStartsNeverRunsIt) {
  bool ran = false;
  auto h = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  h.abort();
  auto r = run_sync(ctx, h.join());
  EXPECT_FALSE(ran);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Cancelled);
}

// ---------------------------------------------------------------- mutex

TEST_F(KitTest, MutexIsFairAndHeldAcrossWaits) {
  AsyncMutex mu;
  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(spawn(ctx.get_executor(), [&, i]() -> asio::awaitable<void> {
      auto g = co_await mu.lock();
      order.push_back(i);
      co_await clock.sleep(1s);  // held across a wait
      order.push_back(i);
    }));
    drain(ctx);  // queue them in a known order
  }
  EXPECT_TRUE(mu.is_locked());
  EXPECT_FALSE(mu.try_lock().has_value());
  // A late arrival must not overtake the queue even when the lock is free
  // for a moment.
  for (int step = 0; step < 3; ++step) {
    clock.advance(1s);
    drain(ctx);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2}));
  EXPECT_FALSE(mu.is_locked());
}

TEST_F(KitTest, CancelledLockWaiterLeavesTheQueue) {
  AsyncMutex mu;
  auto held = mu.try_lock();
  ASSERT_TRUE(held);
  bool second_got_it = false;
  auto first = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> { auto g = co_await mu.lock(); });
  drain(ctx);
  auto second = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    auto g = co_await mu.lock();
    second_got_it = true;
  });
  drain(ctx);
  first.abort();
  auto r = run_sync(ctx, first.join());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Cancelled);
  held->unlock();
  drain(ctx);
  EXPECT_TRUE(second_got_it);
  EXPECT_FALSE(mu.is_locked());
}

TEST_F(KitTest, CancellingAWaiterInTheMiddleKeepsTheOthersIntact) {
  // Removing a waiter between others must leave their handlers untouched.
  AsyncMutex mu;
  auto held = mu.try_lock();
  std::vector<int> order;
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 4; ++i) {
    hs.push_back(spawn(ctx.get_executor(), [&, i]() -> asio::awaitable<void> {
      auto g = co_await mu.lock();
      order.push_back(i);
    }));
    drain(ctx);
  }
  hs[1].abort();
  hs[2].abort();
  drain(ctx);
  held->unlock();
  drain(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 3}));
  EXPECT_FALSE(mu.is_locked());
}

TEST_F(KitTest, LockIsReleasedWhenTheHolderFails) {
  Mutex<int> m(0);
  set_task_failure_hook([](std::string_view) {});
  auto h = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    *g = 7;
    throw std::runtime_error("holder failed");
  });
  (void)run_sync(ctx, h.join());
  set_task_failure_hook(nullptr);
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 7);
}

// ---------------------------------------------------------------- semaphore

TEST_F(KitTest, SemaphoreServesInArrivalOrder) {
  Semaphore sem(2);
  std::vector<std::string> got;
  auto big = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire(3);
    got.push_back("big");
  });
  drain(ctx);
  auto small = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire(1);
    got.push_back("small");
  });
  drain(ctx);
  // Two permits are free, but the large request came first and holds back
  // the small one; try_acquire does not jump the queue either.
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(sem.try_acquire(1).has_value());
  sem.add_permits(1);
  drain(ctx);
  EXPECT_EQ(got, (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST_F(KitTest, CancellingTheFrontWaiterServesThoseBehindIt) {
  Semaphore sem(1);
  bool small_done = false;
  auto big = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> { auto p = co_await sem.acquire(2); });
  drain(ctx);
  auto small = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire(1);
    small_done = p.has_value();
  });
  drain(ctx);
  EXPECT_FALSE(small_done);
  big.abort();
  drain(ctx);
  EXPECT_TRUE(small_done);
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(KitTest, ClosedSemaphoreWakesWaitersEmptyHanded) {
  Semaphore sem(0);
  std::optional<bool> got;
  auto h = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire();
    got = p.has_value();
  });
  drain(ctx);
  sem.close();
  drain(ctx);
  EXPECT_EQ(got, false);
  EXPECT_FALSE(sem.try_acquire().has_value());
}

// A budget always lets a taker in while nothing is held, however much it
// takes; others wait, in arrival order, until what is held with theirs stays
// within it. A share resized beyond it holds them back until shares shrink
// or go; a cancelled waiter leaves without room; force never waits.
TEST_F(KitTest, BudgetHoldsTakersBackWhileItIsSpent) {
  Budget budget(100);
  auto big = budget.try_take(500);
  ASSERT_TRUE(big);
  EXPECT_FALSE(budget.try_take(1));
  std::vector<std::string> got;
  std::optional<BudgetShare> first;
  std::optional<BudgetShare> second;
  auto a = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    first = co_await budget.take(60);
    got.push_back("a");
  });
  drain(ctx);
  auto b = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    second = co_await budget.take(30);
    got.push_back("b");
  });
  drain(ctx);
  auto c = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    auto share = co_await budget.take(10);
    got.push_back("c");
  });
  drain(ctx);
  big->resize(50);  // with a's 60: beyond the budget
  drain(ctx);
  EXPECT_TRUE(got.empty());
  big->resize(20);  // a fits; b (30 more) does not, and c waits behind b
  drain(ctx);
  EXPECT_EQ(got, (std::vector<std::string>{"a"}));
  c.abort();
  drain(ctx);
  big->release();
  drain(ctx);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(budget.held(), 90u);
  auto forced = budget.force(50);
  EXPECT_EQ(budget.held(), 140u);
  forced.release();
  first.reset();
  second.reset();
  EXPECT_EQ(budget.held(), 0u);
}

// A share grows at once only where a taker of its new size would have room
// now (its own share given back): within the budget beside the others, or
// alone however large, and never past a waiter.
TEST_F(KitTest, ABudgetShareGrowsOnlyIntoRoomThereIsNow) {
  Budget budget(100);
  auto share = budget.force(10);
  EXPECT_TRUE(share.try_grow(5)) << "no growth";
  EXPECT_TRUE(share.try_grow(500)) << "alone";
  EXPECT_EQ(budget.held(), 500u);
  share.resize(10);
  auto other = budget.force(60);
  EXPECT_TRUE(share.try_grow(40));
  EXPECT_FALSE(share.try_grow(41));
  EXPECT_EQ(share.size(), 40u);
  EXPECT_EQ(budget.held(), 100u);
  auto waiting =
      spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> { auto s = co_await budget.take(60); });
  drain(ctx);
  other.resize(10);  // 60 beside the 50 held does not fit: it still waits
  drain(ctx);
  EXPECT_FALSE(share.try_grow(41)) << "41 beside 10 would fit, but not before the waiter";
  waiting.abort();
  drain(ctx);
  EXPECT_TRUE(share.try_grow(90));
  share.release();
  EXPECT_FALSE(share.try_grow(1)) << "given back";
  other.release();
  EXPECT_EQ(budget.held(), 0u);
}

// ---------------------------------------------------------------- notify

TEST_F(KitTest, NotifyWaitersWakesOnlyThoseWaitingAndNotifyOneIsStored) {
  Notify n;
  int woken = 0;
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 3; ++i) {
    hs.push_back(spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
      co_await n.notified();
      ++woken;
    }));
  }
  drain(ctx);
  n.notify_waiters();
  drain(ctx);
  EXPECT_EQ(woken, 3);

  // Nobody waits: notify_waiters is lost, notify_one is kept for the next.
  n.notify_waiters();
  n.notify_one();
  auto late = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    co_await n.notified();
    ++woken;
  });
  drain(ctx);
  EXPECT_EQ(woken, 4);
}

TEST_F(KitTest, CancelledNotifyWaiterDoesNotSwallowTheNotice) {
  Notify n;
  bool second = false;
  auto first = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> { co_await n.notified(); });
  auto other = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    co_await n.notified();
    second = true;
  });
  drain(ctx);
  first.abort();
  drain(ctx);
  n.notify_one();
  drain(ctx);
  EXPECT_TRUE(second);
}

// ---------------------------------------------------------------- watch

TEST_F(KitTest, WatchGivesTheLatestValueAndEndsWithTheSender) {
  auto [tx, rx] = watch::channel<int>(0);
  std::vector<int> seen;
  auto h = spawn(ctx.get_executor(), [&, rx = rx]() mutable -> asio::awaitable<void> {
    for (;;) {
      if (const bool changed = co_await rx.changed(); !changed) break;
      seen.push_back(*rx.borrow());
    }
  });
  drain(ctx);
  tx.send(1);
  tx.send(2);  // 1 is overwritten before the receiver looks
  drain(ctx);
  tx.send(3);
  drain(ctx);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  EXPECT_EQ(*rx.borrow(), 3);
  { auto gone = std::move(tx); }
  auto r = run_sync(ctx, h.join());
  EXPECT_TRUE(r.has_value());
}

TEST_F(KitTest, WatchReceiverCancelledWhileWaitingMissesNothing) {
  // Named members, not structured bindings, wherever a lambda captures the
  // ends of a channel: clang 14 cannot capture a structured binding.
  auto channel = watch::channel<std::string>("a");
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto h = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> { co_await rx.changed(); });
  drain(ctx);
  h.abort();
  drain(ctx);
  tx.send("b");
  EXPECT_TRUE(rx.has_changed());
  auto got = run_sync(ctx, rx.changed());
  EXPECT_TRUE(got);
  EXPECT_EQ(*rx.borrow_and_update(), "b");
  EXPECT_FALSE(rx.has_changed());
}

// A race whose other branch wins discards the watch's result: changed()
// has marked the value seen by then, wait_changed() has not.
TEST_F(KitTest, WatchWaitRacedAndLostKeepsTheValueUnseen) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto channel = watch::channel<int>(0);
  auto& tx = channel.first;
  auto& rx = channel.second;
  tx.send(1);
  const auto other_first = [&](auto wait) {
    return run_sync(ctx, [&]() -> asio::awaitable<std::size_t> {
      auto executor = co_await asio::this_coro::executor;
      auto won = co_await (asio::post(executor, asio::use_awaitable) || wait());
      co_return won.index();
    }());
  };
  EXPECT_EQ(other_first([&] { return rx.wait_changed(); }), 0u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(run_sync(ctx, rx.wait_changed()));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow_and_update(), 1);
  tx.send(2);
  EXPECT_EQ(other_first([&] { return rx.changed(); }), 0u);
  EXPECT_FALSE(rx.has_changed());  // the reason racing changed() loses wake-ups
  { auto gone = std::move(tx); }
  EXPECT_FALSE(run_sync(ctx, rx.wait_changed()));
}

// ---------------------------------------------------------------- broadcast

TEST(WatchTest, ConcurrentSendModifyNeverLosesAnUpdate) {
  auto [tx, rx] = watch::channel<long>(0);
  constexpr int kThreads = 4, kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, tx = &tx] {
      for (int i = 0; i < kRounds; ++i) tx->send_modify([](long& v) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*rx.borrow(), long{kThreads} * kRounds);
}

TEST_F(KitTest, BroadcastReportsLagAndContinuesWithTheOldestHeld) {
  auto [tx, slow] = broadcast::channel<int>(4);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 1u);  // never waits
  auto r = slow.try_recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, broadcast::RecvError::Kind::Lagged);
  EXPECT_EQ(r.error().missed, 6u);
  std::vector<int> rest;
  while (auto v = slow.try_recv()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{6, 7, 8, 9}));
}

TEST_F(KitTest, BroadcastReachesEveryReceiverThenCloses) {
  auto [tx, a] = broadcast::channel<std::string>(8);
  auto b = tx.subscribe();
  std::vector<std::string> got_a, got_b;
  auto reader = [](broadcast::Receiver<std::string> rx,
                   std::vector<std::string>& out) -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        EXPECT_EQ(r.error().kind, broadcast::RecvError::Kind::Closed);
        co_return;
      }
      out.push_back(*r);
    }
  };
  auto ha = spawn(ctx.get_executor(), reader(std::move(a), got_a));
  auto hb = spawn(ctx.get_executor(), reader(std::move(b), got_b));
  drain(ctx);
  tx.send("x");
  tx.send("y");
  { auto gone = std::move(tx); }
  (void)run_sync(ctx, ha.join());
  (void)run_sync(ctx, hb.join());
  EXPECT_EQ(got_a, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(got_b, got_a);
}

TEST_F(KitTest, BroadcastWithoutReceiversDropsAndCancelledRecvLosesNothing) {
  broadcast::Sender<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  auto h = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> { (void)co_await rx.recv(); });
  drain(ctx);
  h.abort();
  drain(ctx);
  tx.send(2);
  auto v = rx.try_recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 2);
}

// ---------------------------------------------------------------- queue

TEST_F(KitTest, QueueKeepsOrderAndEndsWhenSendersAreGone) {
  auto channel = mpsc::unbounded_channel<int>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto tx2 = tx;
  std::vector<int> got;
  auto h = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      got.push_back(*v);
    }
  });
  drain(ctx);
  tx.send(1);
  tx2.send(2);
  tx.send(3);
  drain(ctx);
  { auto a = std::move(tx); }
  drain(ctx);
  EXPECT_FALSE(h.is_finished());  // tx2 still alive
  { auto b = std::move(tx2); }
  (void)run_sync(ctx, h.join());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST_F(KitTest, QueueReceiverCancelledWhileWaitingLosesNothing) {
  auto channel = mpsc::unbounded_channel<int>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto h = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> { (void)co_await rx.recv(); });
  drain(ctx);
  h.abort();
  drain(ctx);
  EXPECT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_recv(), 5);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(6));
}

// ---------------------------------------------------------------- timeout

TEST_F(KitTest, TimeoutLetsTheFasterSideWin) {
  auto fast = spawn(ctx.get_executor(), [&]() -> asio::awaitable<Result<std::monostate, Elapsed>> {
    co_return co_await timeout(clock.sleep(10s), clock.sleep(1s));
  });
  drain(ctx);
  clock.advance(1s);
  auto r = run_sync(ctx, fast.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(clock.sleepers(), 0u);  // the limit was withdrawn

  std::atomic<bool> cleaned{false};
  auto slow = spawn(ctx.get_executor(), [&]() -> asio::awaitable<Result<int, Elapsed>> {
    co_return co_await timeout(clock.sleep(2s), [&]() -> asio::awaitable<int> {
      Flag f(cleaned);
      co_await clock.sleep(1h);
      co_return 1;
    }());
  });
  drain(ctx);
  clock.advance(2s);
  auto r2 = run_sync(ctx, slow.join());
  ASSERT_TRUE(r2.has_value());
  EXPECT_FALSE(r2->has_value());
  EXPECT_TRUE(cleaned);
}

// The limit and the operation end at the same moment: the limit, as it ends,
// hands the queue its item, so the receive completes while the limit's win is
// on its way. The item must come back, not be dropped with the lost race.
TEST_F(KitTest, RaceKeepsAResultThatCompletedAsTheLimitFired) {
  auto channel = mpsc::unbounded_channel<int>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto r = run_sync(ctx, [&]() -> asio::awaitable<Result<std::optional<int>, Elapsed>> {
    auto limit = [&]() -> asio::awaitable<void> {
      co_await yield();  // the receive is waiting by now
      tx.send(7);
    };
    co_return co_await race(limit(), rx.recv());
  }());
  ASSERT_TRUE(r.has_value()) << "the received item was dropped";
  EXPECT_EQ(*r, std::optional<int>(7));
  EXPECT_EQ(rx.size(), 0u);
}

// Two waits joined with || that are cancelled together end in one
// exception holding both cancellations: still a cancellation, not a
// failure of the operation.
TEST_F(KitTest, ALimitThatEndsWaitsJoinedWithOrGivesElapsed) {
  using namespace boost::asio::experimental::awaitable_operators;
  Notify a;
  Notify b;
  Notify limit;
  auto both = [&]() -> asio::awaitable<int> {
    auto first = a.notified();
    auto second = b.notified();
    co_await (std::move(first) || std::move(second));
    co_return 1;
  };
  std::optional<bool> elapsed;
  auto h = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    auto raced = co_await timeout(limit.notified(), both());
    elapsed = !raced;
  });
  drain(ctx);
  limit.notify_one();
  drain(ctx);
  ASSERT_TRUE(elapsed.has_value()) << "the race ended in an exception";
  EXPECT_TRUE(*elapsed);
}

// Both forms share the rules for failures and cancellation.
TEST_F(KitTest, RaceAndTimeoutPassFailuresThroughAndEndBothWhenCancelled) {
  using Form = asio::awaitable<Result<int, Elapsed>> (*)(asio::awaitable<void>, asio::awaitable<int>);
  for (Form form : {static_cast<Form>(&race<int>), static_cast<Form>(&timeout<int>)}) {
    // The operation's own exception comes back at once, not as a time-out
    // once the limit has passed; the limit is withdrawn.
    auto failing = [&]() -> asio::awaitable<int> {
      co_await yield();
      throw std::runtime_error("broken reply");
    };
    bool failed = false;
    auto f = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
      try {
        (void)co_await form(clock.sleep(1h), failing());
      } catch (const std::runtime_error&) {
        failed = true;
      }
    });
    drain(ctx);
    EXPECT_TRUE(failed) << "the failure waited for the limit";
    EXPECT_EQ(clock.sleepers(), 0u);
    f.abort();
    drain(ctx);

    // Cancelling the race cancels both sides and ends it with
    // operation_aborted.
    Notify never;
    std::optional<boost::system::error_code> code;
    auto h = spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
      try {
        (void)co_await form(clock.sleep(1h), [&]() -> asio::awaitable<int> {
          co_await never.notified();
          co_return 1;
        }());
      } catch (const boost::system::system_error& e) {
        code = e.code();
        throw;
      }
    });
    drain(ctx);
    EXPECT_EQ(clock.sleepers(), 1u);
    h.abort();
    auto joined = run_sync(ctx, h.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind, JoinError::Kind::Cancelled);
    EXPECT_EQ(code, std::optional(boost::system::error_code(asio::error::operation_aborted)));
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

// ---------------------------------------------------------------- blocking pool

TEST(BlockingPoolTest, RunsWorkOffTheLoopAndPassesResultsAndExceptions) {
  asio::io_context ctx;
  BlockingPool pool(4);
  auto caller = std::this_thread::get_id();
  auto r = run_sync(ctx, spawn_blocking(pool, [&] { return std::this_thread::get_id() != caller; }));
  EXPECT_TRUE(r);
  EXPECT_THROW(run_sync(ctx, spawn_blocking(pool, []() -> int { throw std::runtime_error("x"); })),
               std::runtime_error);
}

TEST(BlockingPoolTest, GrowsOnDemandUpToItsLimit) {
  asio::io_context ctx;
  BlockingPool pool(3);
  std::latch started(3);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(ctx,
                   spawn_blocking(pool,
                                  [&] {
                                    started.count_down();
                                    while (!release) std::this_thread::yield();
                                  }),
                   [&](std::exception_ptr) { ++done; });
  }
  drain(ctx);      // start the coroutines: they hand their work to the pool
  started.wait();  // three ran at the same time: the pool grew
  EXPECT_EQ(pool.thread_count(), 3u);
  release = true;
  while (done < 5) ctx.run_one();
  EXPECT_LE(pool.thread_count(), 3u);
}

TEST(BlockingPoolTest, AJobOutlivingItsContextNeverTouchesIt) {
  BlockingPool pool(1);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> resumed{false};
  std::latch started(1);
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await spawn_blocking(pool, [&] {
            started.count_down();
            while (!release) std::this_thread::yield();
            finished = true;
          });
          resumed = true;
        },
        asio::detached);
    drain(ctx);  // the coroutine hands the job over and waits for it
    started.wait();
  }  // the context is gone, the waiting coroutine with it
  release = true;
  pool.drain();  // the job ends after its context: it must find nobody to resume
  EXPECT_TRUE(finished);
  EXPECT_FALSE(resumed);
}

// A job queued while the only idle thread is still waking up must not end up
// behind the job that woke it: here the first job waits for the second.
TEST(BlockingPoolTest, AJobNeverWaitsBehindAnotherWhileThePoolMayGrow) {
  BlockingPool pool(8);
  pool.execute([] {});
  for (int i = 0; i < 10000 && pool.busy(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(pool.busy());  // its one thread is idle now
  std::binary_semaphore second_ran(0);
  std::latch both(2);
  std::atomic<bool> met{false};
  pool.execute([&] {
    met = second_ran.try_acquire_for(20s);  // generous: only a fault waits this long
    both.count_down();
  });
  pool.execute([&] {
    second_ran.release();
    both.count_down();
  });
  both.wait();
  EXPECT_TRUE(met) << "the second job waited behind the first";
}

// ---------------------------------------------------------------- threads

TEST(RuntimeTest, BlockOnGivesTheResultAndShutdownDropsWaitingTasks) {
  std::atomic<bool> cleaned{false};
  Notify never;
  {
    auto rt = Runtime::build(2);
    ASSERT_TRUE(rt.has_value());
    int v = (*rt)->block_on([&]() -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      spawn_detached(ex, [&]() -> asio::awaitable<void> {
        Flag f(cleaned);
        co_await never.notified();
      });
      co_return 5;
    }());
    EXPECT_EQ(v, 5);
    EXPECT_THROW((*rt)->block_on([]() -> asio::awaitable<void> {
      throw std::logic_error("main failed");
      co_return;
    }()),
                 std::logic_error);
  }
  EXPECT_TRUE(cleaned);
}

TEST(RuntimeTest, MutexAndQueueHoldUnderManyThreads) {
  auto rt = Runtime::build(4);
  ASSERT_TRUE(rt.has_value());
  auto& runtime = **rt;
  constexpr int kTasks = 8, kRounds = 300;
  auto counter = std::make_shared<Mutex<long>>(0);
  auto channel = mpsc::unbounded_channel<int>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto wchannel = watch::channel<int>(0);  // its receiver stays open in wchannel
  auto& wtx = wchannel.first;
  long total = runtime.block_on([&]() -> asio::awaitable<long> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<JoinHandle<void>> hs;
    for (int t = 0; t < kTasks; ++t) {
      hs.push_back(spawn(ex, [&, t, tx = tx]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await counter->lock();
          long before = *g;
          co_await yield();  // others run while we hold the lock
          *g = before + 1;
          g.unlock();
          tx.send(t);
          wtx.send(i);
        }
      }));
    }
    { auto gone = std::move(tx); }
    long received = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      ++received;
    }
    for (auto& h : hs) {
      auto joined = co_await h.join();
      EXPECT_TRUE(joined.has_value());
    }
    auto g = co_await counter->lock();
    EXPECT_EQ(*g, kTasks * kRounds);
    co_return received;
  }());
  EXPECT_EQ(total, kTasks * kRounds);
}

TEST(RuntimeTest, AbortFromAnotherThreadRacesCompletionSafely) {
  auto rt = Runtime::build(4);
  ASSERT_TRUE(rt.has_value());
  auto& runtime = **rt;
  Notify n;
  std::atomic<int> finished{0};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 200; ++round) {
      auto h = spawn(ex, [&]() -> asio::awaitable<void> { co_await n.notified(); });
      co_await yield();
      // Notice and abort race; either way the task must end exactly once.
      std::thread t([&] { n.notify_waiters(); });
      h.abort();
      auto r = co_await h.join();
      (void)r;
      t.join();
      ++finished;
    }
  }());
  EXPECT_EQ(finished, 200);
}

// A connection's compact strand runs its handlers one at a time, is taken
// apart to the pool's executor as spawn's strands are (tasks spawned from
// it get strands of their own, not stacked ones), and a failure escaping a
// task on it is reported.
TEST(RuntimeTest, CompactStrandRunsAloneAndIsTakenApart) {
  auto rt = Runtime::build(4);
  ASSERT_TRUE(rt.has_value());
  auto& runtime = **rt;
  std::vector<std::string> failures;
  std::mutex failures_mu;
  Notify reported;
  set_task_failure_hook([&](std::string_view what) {
    {
      std::lock_guard lk(failures_mu);
      failures.emplace_back(what);
    }
    reported.notify_one();
  });
  constexpr int kPosts = 2000;
  int counted = 0;  // touched on the strand only
  Notify done;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto compact = compact_strand(ex);
    EXPECT_TRUE(base_executor(compact) == base_executor(ex));
    EXPECT_FALSE(compact == base_executor(ex));
    for (int i = 0; i < kPosts; ++i) {
      asio::post(compact, [&] {
        if (++counted == kPosts) done.notify_one();
      });
    }
    co_await done.notified();
    spawn_compact_detached(ex, []() -> asio::awaitable<void> {
      co_await yield();
      throw std::runtime_error("compact task failed");
    }());
    co_await reported.notified();
  }());
  set_task_failure_hook({});
  EXPECT_EQ(counted, kPosts);
  EXPECT_EQ(failures, std::vector<std::string>{"compact task failed"});
}

// A task on a reactor thread runs there alone, waits on primitives that the
// pool's tasks complete (and the other way round), and is dropped with its
// clean-up when the reactor goes.
TEST(RuntimeTest, ReactorTasksStayOnTheirThreadAndMeetThePool) {
  auto rt = Runtime::build(2);
  ASSERT_TRUE(rt.has_value());
  auto reactor = ReactorThread::start("test-reactor");
  ASSERT_TRUE(reactor.has_value());
  std::atomic<bool> cleaned{false};
  Notify never;
  const int on_reactor = (*rt)->block_on([&]() -> asio::awaitable<int> {
    EXPECT_FALSE((*reactor)->running_in_this_thread());
    auto [to_reactor, from_pool] = mpsc::unbounded_channel<int>();
    auto [to_pool, from_reactor] = mpsc::unbounded_channel<int>();
    constexpr int kRounds = 2000;
    auto h = spawn((*reactor)->executor(),
                   [&, rx = std::move(from_pool), tx = std::move(to_pool)]() mutable -> asio::awaitable<int> {
                     int here = 0;
                     for (;;) {
                       auto v = co_await rx.recv();
                       if (!v) break;
                       here += (*reactor)->running_in_this_thread() ? 1 : 0;
                       tx.send(*v + 1);
                     }
                     co_return here;
                   });
    spawn_detached((*reactor)->executor(), [&]() -> asio::awaitable<void> {
      Flag f(cleaned);
      co_await never.notified();
    });
    int sum = 0;
    for (int i = 0; i < kRounds; ++i) {
      to_reactor.send(i);
      sum += *co_await from_reactor.recv() - i;
      co_await yield();
    }
    EXPECT_EQ(sum, kRounds);
    { auto gone = std::move(to_reactor); }
    auto r = co_await h.join();
    EXPECT_TRUE(r.has_value());
    co_return r ? *r : -1;
  }());
  EXPECT_EQ(on_reactor, 2000);
  EXPECT_FALSE(cleaned);
  reactor->reset();
  EXPECT_TRUE(cleaned);
}

// A task spawned without a strand on a reactor runs there, races an
// operation against a signal that the pool sends, and is aborted from the
// pool like any task.
TEST(RuntimeTest, SerialTasksOnAReactorRaceAndAbort) {
  auto rt = Runtime::build(2);
  ASSERT_TRUE(rt.has_value());
  auto reactor = ReactorThread::start("test-reactor");
  ASSERT_TRUE(reactor.has_value());
  Notify stop, never;
  std::atomic<bool> cleaned{false};
  const bool ok = (*rt)->block_on([&]() -> asio::awaitable<bool> {
    // The lambdas outlive their coroutines (a coroutine lambda's captures
    // live in the lambda object).
    auto racing = [&]() -> asio::awaitable<bool> {
      auto r = co_await race(stop.notified(), never.notified());
      co_return !r && (*reactor)->running_in_this_thread();
    };
    auto waiting_forever = [&]() -> asio::awaitable<void> {
      Flag f(cleaned);
      co_await never.notified();
    };
    auto raced = spawn_serial((*reactor)->executor(), racing());
    auto waiting = spawn_serial((*reactor)->executor(), waiting_forever());
    co_await yield();
    stop.notify_one();
    auto r = co_await raced.join();
    waiting.abort();
    auto w = co_await waiting.join();
    co_return r&&* r && !w && w.error().kind == JoinError::Kind::Cancelled;
  }());
  EXPECT_TRUE(ok);
  EXPECT_TRUE(cleaned);
}

// The main body under block_on races operations against limits like any
// task; with several workers both sides must stay on one strand.
TEST(RuntimeTest, TimeLimitsInsideBlockOnHoldUnderManyWorkers) {
  auto rt = Runtime::build(4);
  ASSERT_TRUE(rt.has_value());
  Notify never;
  int elapsed = (*rt)->block_on([&]() -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < 5000; ++i) {
      auto quick = [&]() -> asio::awaitable<int> {
        co_await yield();
        co_return i;
      };
      auto stuck = [&]() -> asio::awaitable<int> {
        co_await never.notified();
        co_return -1;
      };
      // A real timer that is due at once: its completion comes from
      // whichever worker runs the reactor.
      auto limit = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
        co_await t.async_wait(asio::use_awaitable);
      };
      Result<int, Elapsed> r = Err(Elapsed{});
      if (i % 2) {
        r = co_await timeout(limit(), quick());
      } else {
        r = co_await timeout(limit(), stuck());
      }
      if (!r) ++n;
    }
    co_return n;
  }());
  EXPECT_GE(elapsed, 2500);
}

// --- answer gate

TEST(AnswerGateTest, AWaitEndsWhenTheAnswersAreOutOrAtItsBound) {
  AnswerGate gate;
  EXPECT_TRUE(gate.wait_until_answered(0ms)) << "nothing in flight";
  auto first = gate.hold();
  auto second = gate.hold();
  EXPECT_EQ(gate.in_flight(), 2u);
  EXPECT_FALSE(gate.wait_until_answered(20ms)) << "a client that never reads does not hold it for ever";

  std::atomic<bool> answered{false};
  std::thread waiter([&] { answered = gate.wait_until_answered(60s); });
  first.release();
  first.release();  // a hold goes once
  EXPECT_EQ(gate.in_flight(), 1u);
  second = AnswerGate::Hold();
  waiter.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(gate.in_flight(), 0u);

  // Under steady traffic a moment without an answer in flight is enough,
  // even when the next one has begun before the waiter looks again.
  auto busy = gate.hold();
  std::atomic<bool> done{false};
  std::thread restart([&] {
    answered = gate.wait_until_answered(60s);
    done = true;
  });
  while (!done) {
    busy.release();
    busy = gate.hold();
  }
  restart.join();
  EXPECT_TRUE(answered);

  // Announcements are counted, and a withdrawal never goes below none.
  gate.announce_restart();
  gate.announce_restart();
  gate.withdraw_restart();
  EXPECT_TRUE(gate.restart_announced());
  gate.withdraw_restart();
  gate.withdraw_restart();
  EXPECT_FALSE(gate.restart_announced());
  gate.announce_restart();
  EXPECT_TRUE(gate.restart_announced());
}

}  // namespace
}  // namespace corvane::runtime
