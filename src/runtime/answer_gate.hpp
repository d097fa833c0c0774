// The answers the service has taken on and not yet handed over, so that a
// restart of the process waits for them instead of cutting them off.
//
// The web listener holds each answer from its request's head until the
// answer is written (and, while a restart is announced, until its bytes have
// left the host); whoever replaces the process announces the restart when it
// schedules it and, once its own delay is over, waits for the answers in
// flight, within a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane::runtime {

// The longest a restart waits for answers in flight: a client that stops
// reading does not hold it for ever.
inline constexpr std::chrono::seconds kAnswerWaitLimit{10};

class AnswerGate {
 public:
  // One answer in flight until released or dropped. The gate outlives its
  // holds.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::exchange(o.gate_, nullptr);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    void release() noexcept {
      if (gate_) std::exchange(gate_, nullptr)->released();
    }
    explicit operator bool() const noexcept { return gate_ != nullptr; }

   private:
    friend class AnswerGate;
    explicit Hold(AnswerGate* gate) noexcept : gate_(gate) {}
    AnswerGate* gate_ = nullptr;
  };

  Hold hold() noexcept {
    held_.fetch_add(1);
    return Hold(this);
  }
  std::size_t in_flight() const noexcept { return held_.load(); }

  // A restart is scheduled: answers let go of their hold only once their
  // bytes have left. Each announcement is withdrawn when its restart does
  // not happen after all.
  void announce_restart() noexcept { announced_.fetch_add(1); }
  void withdraw_restart() noexcept;
  bool restart_announced() const noexcept { return announced_.load() > 0; }

  // Blocks until no answer is in flight (true), or `limit` has passed with
  // some still held (false). Answers begun while it waits count too, but a
  // moment without any is enough.
  bool wait_until_answered(std::chrono::nanoseconds limit);

 private:
  void released() noexcept;

  std::atomic<std::size_t> held_{0};
  std::atomic<std::uint32_t> announced_{0};
  std::mutex mu_;
  std::condition_variable idle_;
  std::uint64_t idle_times_ = 0;  // how often the count fell to zero; under mu_
};

// The process's gate: the web listener's answers and the restarts meet here.
const std::shared_ptr<AnswerGate>& process_answer_gate();

}  // namespace corvane::runtime
