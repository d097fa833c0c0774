/*
 * Keeps a wall time and a monotonic nanosecond count in one mutex-guarded core, which also holds
 * the waiting sleepers, each tagged with its monotonic deadline. Sleeps and interval ticks both
 * end up in sleep_until, which waits on that core until advance moves the count to the tag. The
 * wall time never decides who wakes, so set_utc can jump it freely. Destroying the clock drains
 * the remaining sleepers with the closed result.
 */
#include "support/fake_clock.hpp"

#include <algorithm>

#include "runtime/detail/wait_queue.hpp"

namespace corvane::testing {

namespace {
constexpr std::int64_t kMonoStart = 1'000'000'000'000;  // 1000 s after an arbitrary origin
}

struct FakeClock::Core : runtime::detail::WaitCore {
  ports::UtcTime utc;
  std::int64_t mono_ns = kMonoStart;
  std::int64_t read_step_ns = 0;
};

class FakeInterval final : public ports::Interval {
 public:
  // A period of zero or less becomes one tick of Duration, since otherwise the due time would
  // never move on. The first tick is due at once.
  FakeInterval(FakeClock& clock, ports::Duration period)
      : clock_(clock), period_(period <= ports::Duration::zero() ? ports::Duration(1) : period),
        next_(clock.now_monotonic()) {}

  boost::asio::awaitable<void> tick() override {
    auto due = next_;
    co_await clock_.sleep_until(due);
    // Counts from the due time, not from the wake-up, so late ticks are caught up. With a 10 s
    // period and a tick due at 1010 s, advancing to 1025 s lets the ticks for 1010 and 1020
    // through back to back.
    next_ = due + period_;
  }

 private:
  FakeClock& clock_;
  ports::Duration period_;
  ports::MonoTime next_;
};

FakeClock::FakeClock() : FakeClock(ports::UtcTime(std::chrono::seconds(1'714'564'800))) {}

FakeClock::FakeClock(ports::UtcTime start) : core_(std::make_shared<Core>()) { core_->utc = start; }

FakeClock::~FakeClock() {
  // Declared before the lock guard, so it is destroyed after the mutex is released.
  runtime::detail::Completions done;
  std::lock_guard lk(core_->mu);
  core_->drain_into(done, runtime::detail::closed);
}

ports::UtcTime FakeClock::now_utc() const {
  std::lock_guard lk(core_->mu);
  return core_->utc;
}

ports::MonoTime FakeClock::now_monotonic() const {
  std::lock_guard lk(core_->mu);
  const auto now = ports::MonoTime(std::chrono::nanoseconds(core_->mono_ns));
  core_->mono_ns += core_->read_step_ns;
  return now;
}

double FakeClock::unix_seconds() const { return ports::unix_seconds_of(now_utc()); }

void FakeClock::advance(ports::Duration d) {
  runtime::detail::Completions done;
  std::lock_guard lk(core_->mu);
  core_->utc += std::chrono::duration_cast<ports::UtcTime::duration>(d);
  core_->mono_ns += d.count();
  auto now = static_cast<std::uint64_t>(core_->mono_ns);
  // A deadline equal to the new time counts as reached.
  core_->extract_if([now](const runtime::detail::Waiter& w) { return w.tag <= now; }, done);
}

void FakeClock::set_read_step(ports::Duration step) {
  std::lock_guard lk(core_->mu);
  core_->read_step_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
}

void FakeClock::set_utc(ports::UtcTime t) {
  std::lock_guard lk(core_->mu);
  core_->utc = t;
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lk(core_->mu);
  return core_->waiter_count();
}

std::vector<ports::Duration> FakeClock::remaining() const {
  std::vector<ports::Duration> out;
  runtime::detail::Completions none;
  std::lock_guard lk(core_->mu);
  // The predicate always answers false, so this only visits the waiters and removes none.
  core_->extract_if(
      [&](const runtime::detail::Waiter& w) {
        // Can be negative: a read step may carry the clock past a deadline without waking its
        // sleeper.
        out.push_back(ports::Duration(static_cast<std::int64_t>(w.tag) - core_->mono_ns));
        return false;
      },
      none);
  std::sort(out.begin(), out.end());
  return out;
}

boost::asio::awaitable<void> FakeClock::sleep_until(ports::MonoTime deadline) {
  // The coroutine holds its own reference, so the core outlives the clock while this sleep is
  // suspended.
  auto core = core_;
  auto tag = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
  co_await runtime::detail::WaitCore::wait(
      core, tag, [&] { return static_cast<std::uint64_t>(core->mono_ns) >= tag; });
}

boost::asio::awaitable<void> FakeClock::sleep_for(ports::Duration d) {
  // Not a coroutine itself, so the deadline is fixed when sleep_for is called, not when the result
  // is awaited.
  return sleep_until(now_monotonic() + d);
}

std::unique_ptr<ports::Interval> FakeClock::interval_every(ports::Duration period) {
  return std::make_unique<FakeInterval>(*this, period);
}

}  // namespace corvane::testing
