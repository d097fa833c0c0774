#include "persistence/subscriber.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "persistence/log_recorder.hpp"
#include "persistence/stop_save.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvane::persistence {
namespace {

namespace asio = boost::asio;
namespace ev = persistence::event;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeClock;
using testing::LogRecorder;
using testing::TempDir;

struct SaveStats {
  int attempts = 0;  // calls of save()
  int writes = 0;    // successful ones
  bool fail = false;
  std::vector<std::thread::id> threads;  // where each save ran
};

// The real store, with its saves counted and, on request, refused.
class CountingStore final : public StateStore {
 public:
  CountingStore(std::string path, std::shared_ptr<SaveStats> stats)
      : inner_(std::move(path)), stats_(stats) {}
  AppResult<void> load() override { return inner_.load(); }
  AppResult<void> save() override {
    ++stats_->attempts;
    stats_->threads.push_back(std::this_thread::get_id());
    if (stats_->fail) return Err(AppError::io("No space left on device (os error 28)"));
    auto r = inner_.save();
    if (r) ++stats_->writes;
    return r;
  }
  void set_mode(std::uint32_t v) override { inner_.set_mode(v); }
  void set_start_stop(std::uint32_t v) override { inner_.set_start_stop(v); }
  void set_auto_start(std::uint32_t v) override { inner_.set_auto_start(v); }
  void set_position(std::uint32_t v) override { inner_.set_position(v); }
  void set_set_current(float v) override { inner_.set_set_current(v); }
  std::optional<std::uint32_t> get_u32(std::string_view n) const override { return inner_.get_u32(n); }
  std::optional<float> get_f32(std::string_view n) const override { return inner_.get_f32(n); }
  std::optional<json> get_json(std::string_view n) const override { return inner_.get_json(n); }
  AppResult<void> set_json(std::string_view n, json v) override { return inner_.set_json(n, std::move(v)); }

 private:
  DataStore inner_;
  std::shared_ptr<SaveStats> stats_;
};

const persistence::PhaseVerification kVerified{1, std::string(64, 'a')};

class SubscriberTest : public ::testing::Test {
 protected:
  void start(SubscriberSettings settings = {}) {
    auto store = std::make_unique<CountingStore>(path(), stats);
    logging::LogContext context{"persistence_subscriber"};
    task = runtime::spawn(ctx.get_executor(),
                          run_persistence_subscriber(std::move(store), tx->subscribe(), std::move(context),
                                                     clock, clock, std::move(settings)));
    settle();
  }
  void send(persistence::DriverEvent e) {
    tx->send(std::move(e));
    settle();
  }
  void advance(std::chrono::nanoseconds d) {
    clock->advance(d);
    settle();
  }
  void close() {
    tx.reset();
    settle();
  }
  // Runs what is ready, saves on the blocking pool included, until the
  // subscriber waits for something the test must do.
  // The pool is asked before the poll: a job that ends between the poll and
  // the question has posted its completion, which only the next poll runs.
  void settle() {
    for (;;) {
      const bool pool_busy = runtime::BlockingPool::shared().busy();
      ctx.restart();
      std::size_t ran = 0;
      while (auto n = ctx.poll()) ran += n;
      if (pool_busy) {
        std::this_thread::yield();
        continue;
      }
      if (ran == 0) return;
    }
  }
  std::string path() const { return (dir / "state.json").string(); }
  // The saved file as read back by a fresh store.
  PersistentState on_disk() const {
    DataStore s(path());
    EXPECT_TRUE(s.load());
    return s.state();
  }

  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  TempDir dir;
  LogRecorder logs;
  std::shared_ptr<SaveStats> stats = std::make_shared<SaveStats>();
  std::optional<runtime::broadcast::Sender<persistence::DriverEvent>> tx{std::in_place,
                                                                         persistence::kDriverEventCapacity};
  runtime::JoinHandle<void> task;
};

TEST_F(SubscriberTest, ABurstIsWrittenOnceOneSecondAfterItsFirstChange) {
  dir.write("state.json", R"({"mode": 0, "start_stop": 0, "auto_start": 1, "set_current": 10,
                              "insufficient_solar_start": 0.25, "lifetime_energy_kwh": 3})");
  start();
  for (int i = 0; i < 10; ++i) {
    send(ev::SetCurrent{6.0f + static_cast<float>(i)});
    send(ev::Mode{persistence::ChargingMode::Manual,
                  i % 2 ? persistence::ChargingMode::Auto : persistence::ChargingMode::Scheduled});
    if (i < 9) advance(50ms);
  }
  EXPECT_EQ(stats->attempts, 0);
  advance(549ms);
  EXPECT_EQ(stats->attempts, 0);
  advance(1ms);
  EXPECT_EQ(stats->writes, 1);
  advance(10s);
  EXPECT_EQ(stats->attempts, 1);

  auto s = on_disk();
  EXPECT_EQ(s.set_current, 15.0f);
  EXPECT_EQ(s.mode, 1u);
  // What no event touched comes from the file loaded at the start.
  EXPECT_EQ(s.insufficient_solar_start, 0.25);
  EXPECT_EQ(s.lifetime_energy_kwh, 3.0);
}

TEST_F(SubscriberTest, AFailingSaveIsRetriedEverySecondWithTheNewestValues) {
  start();
  stats->fail = true;
  send(ev::StartStop{true});
  advance(1s);
  EXPECT_EQ(stats->attempts, 1);
  EXPECT_EQ(
      logs.count({"WARN", "Failed to save persistent state: I/O error: No space left on device (os error 28)",
                  "component=persistence_subscriber"}),
      1u);
  advance(500ms);
  send(ev::AutoStart{false});  // does not move the retry
  advance(500ms);
  EXPECT_EQ(stats->attempts, 2);
  stats->fail = false;
  advance(1s);
  EXPECT_EQ(stats->attempts, 3);
  EXPECT_EQ(stats->writes, 1);
  auto s = on_disk();
  EXPECT_EQ(s.start_stop, 1u);
  EXPECT_EQ(s.auto_start, 0u);
  advance(5s);
  EXPECT_EQ(stats->attempts, 3);
}

TEST_F(SubscriberTest, EventsAreStoredWithTheStoresConversions) {
  start();
  send(ev::DesiredPhases{2});
  send(ev::Position{5});
  send(ev::PhaseVerification{kVerified});
  send(ev::LifetimeEnergy{1234.5});
  advance(1s);
  auto s = on_disk();
  EXPECT_EQ(s.desired_phases, 1u);
  EXPECT_EQ(s.position, 0u);
  EXPECT_EQ(s.phase_verification, (json{{"binding", kVerified.binding}, {"version", 1}}));
  EXPECT_EQ(s.lifetime_energy_kwh, 1234.5);

  send(ev::PhaseVerification{std::nullopt});
  advance(1s);
  EXPECT_EQ(TempDir::read(path()).find("phase_verification"), std::string::npos);
  EXPECT_EQ(stats->writes, 2);
}

TEST_F(SubscriberTest, StoredValuesFollowTheStoreForOtherReaders) {
  SubscriberSettings settings;
  auto stored = std::make_shared<StoredValues>();
  settings.stored_values = stored;
  start(std::move(settings));
  EXPECT_EQ(stored->desired_phases(), 3u);  // published after the load
  send(ev::DesiredPhases{1});
  EXPECT_EQ(stored->desired_phases(), 1u);  // before the save
  send(ev::DesiredPhases{3});
  EXPECT_EQ(stored->desired_phases(), 3u);
}

TEST_F(SubscriberTest, RefusedLifetimeEnergyIsLoggedAndSchedulesNothing) {
  start();
  send(ev::LifetimeEnergy{std::numeric_limits<double>::quiet_NaN()});
  send(ev::LifetimeEnergy{-1.0});
  EXPECT_EQ(logs.count({"WARN",
                        "Failed to persist lifetime energy: Validation error: lifetime_energy_kwh - expected "
                        "non-negative number"}),
            2u);
  advance(5s);
  EXPECT_EQ(stats->attempts, 0);
}

TEST_F(SubscriberTest, AnEventTakenJustAsTheDeadlinePassesIsNotLost) {
  start();
  send(ev::SetCurrent{10.0f});
  // Both wake-ups are queued before the task runs: the deadline first.
  clock->advance(1s);
  tx->send(ev::SetCurrent{12.0f});
  settle();
  EXPECT_EQ(stats->writes, 1);
  EXPECT_EQ(on_disk().set_current, 12.0f);
}

TEST_F(SubscriberTest, LagWithoutDriverValuesClearsTheVerificationAndSavesAtOnce) {
  dir.write("state.json", R"({"mode": 0, "start_stop": 0, "auto_start": 1, "set_current": 10,
      "phase_verification": {"binding": "x", "version": 1}, "insufficient_solar_start": 0})");
  start();
  for (int i = 0; i < 200; ++i) tx->send(ev::SetCurrent{static_cast<float>(i)});
  settle();
  EXPECT_EQ(logs.count({"WARN", "Persistence subscriber lagged; dropped 72 event(s) \u2014 forcing save",
                        "component=persistence_subscriber"}),
            1u);
  EXPECT_EQ(stats->writes, 1);
  EXPECT_FALSE(on_disk().phase_verification.has_value());
  // The events still held arrive afterwards and are saved a second later.
  advance(1s);
  EXPECT_EQ(stats->writes, 2);
  EXPECT_EQ(on_disk().set_current, 199.0f);
}

TEST_F(SubscriberTest, LagWithDriverValuesPersistsWhatTheDriverHoldsNow) {
  DriverPersistedValues now_held;
  now_held.mode = persistence::ChargingMode::Scheduled;
  now_held.start_stop = true;
  now_held.auto_start = false;
  now_held.position = 1;
  now_held.desired_phases = 1;
  now_held.set_current = 13.0f;
  now_held.phase_verification = kVerified;
  now_held.lifetime_energy_kwh = 99.0;
  int asked = 0;
  SubscriberSettings settings;
  settings.current_values = [&]() -> asio::awaitable<std::optional<DriverPersistedValues>> {
    ++asked;
    co_return now_held;
  };
  start(std::move(settings));
  // The verification is among the lost events; the rest are stale by now.
  tx->send(ev::PhaseVerification{kVerified});
  for (int i = 0; i < 199; ++i) tx->send(ev::SetCurrent{static_cast<float>(i)});
  settle();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(stats->writes, 1);
  PersistentState expected;
  expected.mode = 2;
  expected.start_stop = 1;
  expected.auto_start = 0;
  expected.position = 1;
  expected.desired_phases = 1;
  expected.set_current = 13.0f;
  expected.phase_verification = json{{"binding", kVerified.binding}, {"version", 1}};
  expected.lifetime_energy_kwh = 99.0;
  EXPECT_EQ(on_disk(), expected);
  // The stale events still held were skipped; later ones arrive as usual.
  advance(2s);
  EXPECT_EQ(stats->writes, 1);
  send(ev::SetCurrent{14.0f});
  advance(1s);
  EXPECT_EQ(on_disk().set_current, 14.0f);
}

// An orderly stop: the count the driver serves (even less than the 1 kWh
// step above the broadcast one) and every change sent before the request
// are on disk when the stop's wait ends, without the second's delay.
TEST_F(SubscriberTest, AStopSaveWritesTheServedCountAndEarlierChangesAtOnce) {
  start();
  StopSave stop_save;
  stop_save.attach(*tx);
  send(ev::LifetimeEnergy{1234.0});
  send(ev::Mode{persistence::ChargingMode::Manual, persistence::ChargingMode::Auto});
  EXPECT_TRUE(stop_save.offer(1234.57));
  // The stop waits on a thread of its own, as it does on the blocking pool.
  auto stop = [&] {
    std::atomic<bool> ended{false};
    bool saved = false;
    std::thread waiter([&] {
      saved = stop_save.save(10s);
      ended = true;
    });
    while (!ended) settle();
    waiter.join();
    return saved;
  };
  EXPECT_TRUE(stop());
  EXPECT_EQ(stats->writes, 1);
  EXPECT_EQ(on_disk().lifetime_energy_kwh, 1234.57);
  EXPECT_EQ(on_disk().mode, 1u);
  EXPECT_FALSE(stop_save.offer(1234.6));  // sealed
  advance(5s);
  EXPECT_EQ(stats->attempts, 1);  // nothing left to write

  stats->fail = true;
  send(ev::AutoStart{false});
  EXPECT_FALSE(stop());  // the store refused the write
  EXPECT_EQ(stats->attempts, 2);
  EXPECT_FALSE(StopSave().save(0ms));  // no channel: nothing to wait for
}

// One limit for the whole stop: the session step is given it, and what the
// step took is not waited for the file again. The subscriber runs only
// while the test settles, so here nothing but the limit ends the wait.
TEST_F(SubscriberTest, AStopSaveWaitsOneLimitForTheSessionAndTheFileTogether) {
  start();
  StopSave stop_save(clock);
  stop_save.attach(*tx);
  std::vector<std::chrono::milliseconds> given;
  std::chrono::milliseconds takes = 0ms;
  stop_save.attach_session_end([&](std::chrono::milliseconds left) {
    given.push_back(left);
    clock->advance(std::min(takes, left));
  });
  // A session step that waits out all its time leaves none for the file.
  takes = 1h;
  EXPECT_FALSE(stop_save.save(1h));
  EXPECT_EQ(given, std::vector{std::chrono::milliseconds(1h)});
  settle();

  // One that takes part of it leaves the rest, in which the file is written.
  takes = 20min;
  bool saved = false;
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    saved = stop_save.save(1h);
    ended = true;
  });
  while (!ended) settle();
  waiter.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(given.size(), 2u);
}

TEST_F(SubscriberTest, ClosingWritesAPendingSaveBeforeTheTaskEnds) {
  start();
  send(ev::Mode{persistence::ChargingMode::Manual, persistence::ChargingMode::Auto});
  close();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(stats->writes, 1);
  EXPECT_EQ(on_disk().mode, 1u);
}

TEST_F(SubscriberTest, ClosingWhileCleanWritesNothing) {
  start();
  send(ev::Mode{persistence::ChargingMode::Manual, persistence::ChargingMode::Auto});
  advance(1s);
  close();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(stats->attempts, 1);

  stats->attempts = 0;
  tx.emplace(persistence::kDriverEventCapacity);
  start();
  close();
  EXPECT_EQ(stats->attempts, 0);
}

TEST_F(SubscriberTest, AFailedFinalSaveIsLogged) {
  start();
  stats->fail = true;
  send(ev::AutoStart{false});
  close();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(logs.count({"WARN", "Failed to save persistent state on shutdown: I/O error: No space left"}),
            1u);
}

TEST_F(SubscriberTest, AbortingWritesAPendingSaveToo) {
  start();
  send(ev::Position{1});
  task.abort();
  settle();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(stats->writes, 1);
  EXPECT_EQ(on_disk().position, 1u);
}

// Saves are file work: they run on the blocking pool, never on the thread
// that runs the subscriber, the final one on abort included.
TEST_F(SubscriberTest, SavesRunOffTheSubscribersThread) {
  start();
  send(ev::SetCurrent{9.0f});
  advance(1s);
  send(ev::Position{1});
  task.abort();
  settle();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(stats->writes, 2);
  EXPECT_EQ(on_disk().position, 1u);
  for (auto id : stats->threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(SubscriberTest, AFileThatFailsToLoadIsReportedAndKeptWhenTheFirstSaveReplacesIt) {
  const std::string newer = R"({"schema_version": 2, "mode": 1, "start_stop": 1, "auto_start": 1,
      "set_current": 6, "insufficient_solar_start": 0})";
  dir.write("state.json", newer);
  start();
  EXPECT_EQ(
      logs.count({"WARN",
                  "Failed to load persistent state: Error: Persistent state schema 2 is newer than supported "
                  "schema 1",
                  "component=persistence_subscriber"}),
      1u);
  EXPECT_EQ(TempDir::read(path()), newer);
  send(ev::SetCurrent{8.0f});
  advance(1s);
  EXPECT_EQ(TempDir::read(dir / "state.json.rejected"), newer);
  auto s = on_disk();
  EXPECT_EQ(s.set_current, 8.0f);
  EXPECT_EQ(s.mode, 0u);  // the defaults, not the refused file's values
}

}  // namespace
}  // namespace corvane::persistence
