// watch: a single-value channel. The sender replaces the value; receivers
// read the latest one without waiting (a shared, immutable snapshot) and can
// wait for the next change. Intermediate values may be skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/detail/wait_queue.hpp"

namespace corvane::runtime::watch {

namespace detail {

template <class T>
struct Core : runtime::detail::WaitCore {
  std::shared_ptr<const T> value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : core_(o.core_), seen_(o.seen_) { attach(); }
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(core_, o.core_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    --core_->receivers;
  }

  // The latest value; does not mark it seen.
  std::shared_ptr<const T> borrow() const {
    std::lock_guard lk(core_->mu);
    return core_->value;
  }
  // The latest value, marked seen.
  std::shared_ptr<const T> borrow_and_update() {
    std::lock_guard lk(core_->mu);
    seen_ = core_->version;
    return core_->value;
  }
  // Whether a value arrived that this receiver has not marked seen.
  bool has_changed() const {
    std::lock_guard lk(core_->mu);
    return core_->version != seen_;
  }

  // Waits until a value newer than the last one seen is present, without
  // marking it seen. Use this where the wait races others (`a || b`): a
  // result the race discards then loses no value, whereas changed() would
  // have marked it seen. Gives false when the sender is gone and nothing new
  // is left. Throws system_error(operation_aborted) when cancelled.
  boost::asio::awaitable<bool> wait_changed() const {
    auto core = core_;
    const auto seen = seen_;
    for (;;) {
      co_await runtime::detail::WaitCore::wait(core, 1,
                                               [&] { return core->version != seen || !core->sender_alive; });
      std::lock_guard lk(core->mu);
      if (core->version != seen) co_return true;
      if (!core->sender_alive) co_return false;
    }
  }

  // Waits until a value newer than the last one seen is present and marks it
  // seen. Gives false when the sender is gone and nothing new is left.
  // Throws system_error(operation_aborted) when cancelled.
  boost::asio::awaitable<bool> changed() {
    auto core = core_;
    for (;;) {
      bool result = false;
      co_await runtime::detail::WaitCore::wait(core, 1, [&] {
        if (core->version != seen_) {
          seen_ = core->version;
          return result = true;
        }
        return !core->sender_alive;
      });
      if (result) co_return true;
      std::lock_guard lk(core->mu);
      if (core->version != seen_) {
        seen_ = core->version;
        co_return true;
      }
      if (!core->sender_alive) co_return false;
    }
  }

 private:
  template <class U>
  friend class Sender;
  Receiver(std::shared_ptr<detail::Core<T>> c, std::uint64_t seen) : core_(std::move(c)), seen_(seen) {
    attach();
  }
  void attach() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    ++core_->receivers;
  }
  std::shared_ptr<detail::Core<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class Sender {
 public:
  explicit Sender(T initial) : core_(std::make_shared<detail::Core<T>>()) {
    core_->value = std::make_shared<const T>(std::move(initial));
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Replaces the value and wakes every waiting receiver. Works also when no
  // receiver exists; gives whether any receiver exists.
  bool send(T v) { return publish(std::make_shared<const T>(std::move(v))); }
  bool send(std::shared_ptr<const T> v) { return publish(std::move(v)); }

  // Copies the current value, lets `f` change the copy and publishes it, all
  // in one step: concurrent calls never lose each other's changes. `f` runs
  // under the channel's lock and must not use the channel. When `f` throws,
  // nothing is published.
  template <class F>
  bool send_modify(F&& f) {
    runtime::detail::Completions done;
    std::shared_ptr<const T> old;  // released outside the lock
    std::lock_guard lk(core_->mu);
    T copy = *core_->value;
    std::forward<F>(f)(copy);
    old = std::exchange(core_->value, std::make_shared<const T>(std::move(copy)));
    ++core_->version;
    core_->drain_into(done, {});
    return core_->receivers > 0;
  }

  std::shared_ptr<const T> borrow() const {
    std::lock_guard lk(core_->mu);
    return core_->value;
  }
  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const {
    std::uint64_t v;
    {
      std::lock_guard lk(core_->mu);
      v = core_->version;
    }
    return Receiver<T>(core_, v);
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(core_->mu);
    return core_->receivers;
  }
  // How many values have been published since the channel was made.
  std::uint64_t version() const {
    std::lock_guard lk(core_->mu);
    return core_->version;
  }

 private:
  bool publish(std::shared_ptr<const T> v) {
    runtime::detail::Completions done;
    std::shared_ptr<const T> old;  // released outside the lock
    std::lock_guard lk(core_->mu);
    old = std::exchange(core_->value, std::move(v));
    ++core_->version;
    core_->drain_into(done, {});
    return core_->receivers > 0;
  }
  void close() {
    if (!core_) return;
    runtime::detail::Completions done;
    std::lock_guard lk(core_->mu);
    core_->sender_alive = false;
    core_->drain_into(done, {});
  }
  std::shared_ptr<detail::Core<T>> core_;
};

// A channel holding `initial`; the receiver starts having seen it.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  Sender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace corvane::runtime::watch
