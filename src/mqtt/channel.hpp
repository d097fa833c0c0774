// A bounded channel from sending tasks to one receiving task, for the
// events of an MQTT event loop: the sender waits while the channel is full,
// so a session that falls behind holds back the network loop instead of
// letting events pile up.
//
// ready() waits for an item without taking it, so that it can be raced
// against a timer without losing an item; try_recv() then takes it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/notify.hpp"

namespace corvane::mqtt {

namespace detail {
template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity;
  bool sender_alive = true;  // some sender is left
  std::size_t senders = 1;
  bool receiver_alive = true;
  runtime::Notify readable;
  runtime::Notify writable;
};
}  // namespace detail

template <class T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(BoundedSender&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~BoundedSender() { close(); }

  // Another sender of the same channel; the receiver sees the channel
  // closed once every sender is gone.
  BoundedSender clone() const {
    {
      std::lock_guard lk(core_->mu);
      ++core_->senders;
    }
    return BoundedSender(core_);
  }

  // Queues `v`, waiting while the channel is full. Gives false when the
  // receiver is gone.
  boost::asio::awaitable<bool> send(T v) {
    auto core = core_;
    for (;;) {
      {
        std::lock_guard lk(core->mu);
        if (!core->receiver_alive) co_return false;
        if (core->items.size() < core->capacity) {
          core->items.push_back(std::move(v));
          break;
        }
      }
      co_await core->writable.notified();
    }
    core->readable.notify_one();
    co_return true;
  }

  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return !core_->receiver_alive;
  }

 private:
  void close() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      if (--core_->senders == 0) core_->sender_alive = false;
    }
    core_->readable.notify_one();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class BoundedReceiver {
 public:
  explicit BoundedReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~BoundedReceiver() { close(); }

  // The next item, or nothing once the sender is gone and the channel is
  // empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return item;
      if (closed_and_empty()) co_return std::nullopt;
      co_await core_->readable.notified();
    }
  }

  // Completes once an item is waiting or the sender is gone; takes nothing.
  boost::asio::awaitable<void> ready() {
    while (!has_item_or_closed()) co_await core_->readable.notified();
  }

  std::optional<T> try_recv() {
    std::optional<T> out;
    {
      std::lock_guard lk(core_->mu);
      if (core_->items.empty()) return out;
      out.emplace(std::move(core_->items.front()));
      core_->items.pop_front();
    }
    core_->writable.notify_one();
    return out;
  }

  // The sender is gone and nothing is left to take.
  bool closed_and_empty() const {
    std::lock_guard lk(core_->mu);
    return !core_->sender_alive && core_->items.empty();
  }

 private:
  bool has_item_or_closed() const {
    std::lock_guard lk(core_->mu);
    return !core_->items.empty() || !core_->sender_alive;
  }
  void close() {
    if (!core_) return;
    std::deque<T> dropped;  // released outside the lock
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_->writable.notify_one();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {BoundedSender<T>(core), BoundedReceiver<T>(core)};
}

}  // namespace corvane::mqtt
