#include "runtime/blocking_pool.hpp"

#include <thread>

namespace corvane::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  drain();
  std::unique_lock lk(mu_);
  // Idle threads leave at once when the pool goes away.
  closing_ = true;
  work_cv_.notify_all();
  idle_cv_.wait(lk, [&] { return threads_ == 0; });
}

BlockingPool& BlockingPool::shared() {
  // Never destroyed: threads may still be idling when the process exits.
  static auto* pool = new BlockingPool(kProcessLimit);
  return *pool;
}

void BlockingPool::execute(std::function<void()> job) {
  std::lock_guard lk(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ > wakeups_) {
    ++wakeups_;
    work_cv_.notify_one();
    return;
  }
  if (threads_ < max_) {
    ++threads_;
    std::thread([this] { worker_loop(); }).detach();
  }
}

void BlockingPool::worker_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lk.unlock();
      job();
      job = nullptr;  // release what the job holds outside the lock
      lk.lock();
      --running_;
      idle_cv_.notify_all();
      continue;
    }
    if (closing_) break;
    ++idle_;
    const bool woke = work_cv_.wait_for(lk, keep_alive_, [&] { return wakeups_ > 0 || closing_; });
    --idle_;
    if (wakeups_ > 0) {
      --wakeups_;
      continue;  // the job may have gone to a thread that was quicker: then wait again
    }
    if (!woke) break;
  }
  --threads_;
  idle_cv_.notify_all();
}

void BlockingPool::drain() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lk(mu_);
  dropped.swap(jobs_);
  idle_cv_.wait(lk, [&] { return running_ == 0; });
  lk.unlock();
  dropped.clear();
}

bool BlockingPool::busy() const {
  std::lock_guard lk(mu_);
  return running_ > 0 || !jobs_.empty();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lk(mu_);
  return threads_;
}

}  // namespace corvane::runtime
