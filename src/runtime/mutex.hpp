// AsyncMutex: a fair mutex for coroutines that may be held across waits.
// Mutex<T> keeps the data it guards beside it. Lockers are served in
// arrival order; a lock is released by its guard, also when the holder is
// cancelled or fails.
#pragma once

#include <optional>
#include <utility>

#include "runtime/semaphore.hpp"

namespace corvane::runtime {

class MutexGuard {
 public:
  MutexGuard() = default;
  explicit MutexGuard(SemaphorePermit p) : permit_(std::move(p)) {}
  bool owns_lock() const { return permit_.count() > 0; }
  void unlock() { permit_.release(); }

 private:
  SemaphorePermit permit_;
};

class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}

  // Waits for the lock. Throws system_error(operation_aborted) when the wait
  // is cancelled; the lock is then not held.
  boost::asio::awaitable<MutexGuard> lock() {
    auto p = co_await sem_.acquire();
    co_return MutexGuard(std::move(*p));
  }
  std::optional<MutexGuard> try_lock() {
    auto p = sem_.try_acquire();
    if (!p) return std::nullopt;
    return MutexGuard(std::move(*p));
  }
  bool is_locked() const { return sem_.available_permits() == 0; }

 private:
  Semaphore sem_;
};

// The guard of a Mutex<T>: access to the data while the lock is held.
template <class T>
class MutexLock {
 public:
  MutexLock(MutexGuard g, T& v) : guard_(std::move(g)), value_(&v) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  void unlock() {
    guard_.unlock();
    value_ = nullptr;
  }

 private:
  MutexGuard guard_;
  T* value_;
};

template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<MutexLock<T>> lock() {
    auto g = co_await mu_.lock();
    co_return MutexLock<T>(std::move(g), value_);
  }
  std::optional<MutexLock<T>> try_lock() {
    auto g = mu_.try_lock();
    if (!g) return std::nullopt;
    return MutexLock<T>(std::move(*g), value_);
  }

 private:
  AsyncMutex mu_;
  T value_;
};

}  // namespace corvane::runtime
