// mpsc: an unbounded queue from many senders to one receiver. Sending never
// waits; the receiver waits for the next item and learns when every sender
// is gone.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/detail/wait_queue.hpp"

namespace corvane::runtime::mpsc {

namespace detail {

template <class T>
struct Core : runtime::detail::WaitCore {
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel();

template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& o) : core_(o.core_) {
    std::lock_guard lk(core_->mu);
    ++core_->senders;
  }
  UnboundedSender(UnboundedSender&& o) noexcept : core_(std::move(o.core_)) {}
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~UnboundedSender() {
    if (!core_) return;
    runtime::detail::Completions done;
    std::lock_guard lk(core_->mu);
    if (--core_->senders == 0) core_->drain_into(done, {});
  }

  // Queues `v`. Gives false (and drops `v`) when the receiver is gone.
  bool send(T v) const {
    runtime::detail::Completions done;
    std::lock_guard lk(core_->mu);
    if (!core_->receiver_alive) return false;
    core_->items.push_back(std::move(v));
    if (core_->has_waiters()) done.add(core_->pop_front());
    return true;
  }
  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return !core_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  template <class U>
  friend class UnboundedReceiver;
  explicit UnboundedSender(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {
    std::lock_guard lk(core_->mu);
    ++core_->senders;
  }
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  ~UnboundedReceiver() {
    if (!core_) return;
    std::deque<T> dropped;  // released outside the lock
    std::lock_guard lk(core_->mu);
    core_->receiver_alive = false;
    dropped.swap(core_->items);
  }

  // The next item; nothing once every sender is gone and the queue is empty.
  // Throws system_error(operation_aborted) when cancelled; no item is lost.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto core = core_;
    for (;;) {
      std::optional<T> out;
      bool done = false;
      co_await runtime::detail::WaitCore::wait(core, 1, [&] {
        if (!core->items.empty()) {
          out.emplace(std::move(core->items.front()));
          core->items.pop_front();
          return done = true;
        }
        return done = core->senders == 0;
      });
      if (done) co_return out;
      std::lock_guard lk(core->mu);
      if (!core->items.empty()) {
        out.emplace(std::move(core->items.front()));
        core->items.pop_front();
        co_return out;
      }
      if (core->senders == 0) co_return std::nullopt;
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(core_->mu);
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(core_->items.front()));
    core_->items.pop_front();
    return out;
  }

  std::size_t size() const {
    std::lock_guard lk(core_->mu);
    return core_->items.size();
  }

  // A sender for this queue (for example for a later subscriber).
  UnboundedSender<T> sender() const { return UnboundedSender<T>(core_); }

  // Refuses further items; items already queued can still be taken.
  void close() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    core_->receiver_alive = false;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::Core<T>>();
  UnboundedSender<T> tx(core);
  UnboundedReceiver<T> rx(core);
  return {std::move(tx), std::move(rx)};
}

}  // namespace corvane::runtime::mpsc
