// broadcast: a channel with a fixed capacity where every receiver gets
// every value. The sender never waits: when a receiver falls more than
// `capacity` values behind, the oldest values are overwritten and that
// receiver is told how many it missed before it continues with the oldest
// value still held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "runtime/detail/wait_queue.hpp"

namespace corvane::runtime::broadcast {

struct RecvError {
  enum class Kind { Closed, Lagged, Empty };
  Kind kind;
  std::uint64_t missed = 0;  // for Lagged: how many values were overwritten
};

namespace detail {

template <class T>
struct Core : runtime::detail::WaitCore {
  explicit Core(std::size_t cap) : ring(cap) {}
  std::vector<std::optional<T>> ring;
  std::uint64_t next = 0;  // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;

  std::uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : core_(o.core_), pos_(o.pos_) { attach(); }
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)), pos_(o.pos_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(core_, o.core_);
    std::swap(pos_, o.pos_);
    return *this;
  }
  ~Receiver() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    --core_->receivers;
  }

  // The next value, or Lagged (then the next call continues with the oldest
  // value still held), or Closed once every sender is gone and everything
  // was read. Throws system_error(operation_aborted) when cancelled; no value
  // is lost then.
  boost::asio::awaitable<Result<T, RecvError>> recv() {
    auto core = core_;
    for (;;) {
      std::optional<Result<T, RecvError>> out;
      co_await runtime::detail::WaitCore::wait(core, 1, [&] {
        auto r = take_locked();
        if (r.has_value() || r.error().kind != RecvError::Kind::Empty) {
          out.emplace(std::move(r));
          return true;
        }
        return false;
      });
      if (out) co_return std::move(*out);
      std::lock_guard lk(core->mu);
      auto r = take_locked();
      if (r.has_value() || r.error().kind != RecvError::Kind::Empty) co_return r;
    }
  }

  // Like recv() without waiting: Empty when nothing is there yet.
  Result<T, RecvError> try_recv() {
    std::lock_guard lk(core_->mu);
    return take_locked();
  }

  // A new receiver that starts with the next value sent.
  Receiver resubscribe() const {
    std::lock_guard lk(core_->mu);
    return Receiver(core_, core_->next, /*locked=*/true);
  }

 private:
  template <class U>
  friend class Sender;
  Receiver(std::shared_ptr<detail::Core<T>> c, std::uint64_t pos, bool locked)
      : core_(std::move(c)), pos_(pos) {
    if (locked) {
      ++core_->receivers;
    } else {
      attach();
    }
  }
  void attach() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    ++core_->receivers;
  }
  // Called under mu.
  Result<T, RecvError> take_locked() {
    auto& c = *core_;
    if (pos_ < c.oldest()) {
      std::uint64_t missed = c.oldest() - pos_;
      pos_ = c.oldest();
      return Err(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (pos_ < c.next) {
      const auto& slot = c.ring[pos_ % c.ring.size()];
      ++pos_;
      return T(*slot);
    }
    if (c.senders == 0) return Err(RecvError{RecvError::Kind::Closed});
    return Err(RecvError{RecvError::Kind::Empty});
  }

  std::shared_ptr<detail::Core<T>> core_;
  std::uint64_t pos_ = 0;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::size_t capacity)
      : core_(std::make_shared<detail::Core<T>>(capacity == 0 ? 1 : capacity)) {
    core_->senders = 1;
  }
  Sender(const Sender& o) : core_(o.core_) {
    std::lock_guard lk(core_->mu);
    ++core_->senders;
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() {
    if (!core_) return;
    runtime::detail::Completions done;
    std::lock_guard lk(core_->mu);
    if (--core_->senders == 0) core_->drain_into(done, {});
  }

  // Sends to every current receiver without waiting. Gives how many
  // receivers there are; with none the value is dropped.
  std::size_t send(T v) const {
    runtime::detail::Completions done;
    std::optional<T> old;  // released outside the lock
    std::lock_guard lk(core_->mu);
    if (core_->receivers == 0) return 0;
    auto& slot = core_->ring[core_->next % core_->ring.size()];
    old = std::exchange(slot, std::optional<T>(std::move(v)));
    ++core_->next;
    core_->drain_into(done, {});
    return core_->receivers;
  }

  Receiver<T> subscribe() const {
    std::lock_guard lk(core_->mu);
    return Receiver<T>(core_, core_->next, /*locked=*/true);
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(core_->mu);
    return core_->receivers;
  }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  Sender<T> tx(capacity);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace corvane::runtime::broadcast
