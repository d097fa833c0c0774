#include "runtime/answer_gate.hpp"

namespace corvane::runtime {

void AnswerGate::withdraw_restart() noexcept {
  auto n = announced_.load();
  while (n > 0 && !announced_.compare_exchange_weak(n, n - 1)) {
  }
}

void AnswerGate::released() noexcept {
  if (held_.fetch_sub(1) != 1) return;
  {
    std::lock_guard lk(mu_);
    ++idle_times_;
  }
  idle_.notify_all();
}

bool AnswerGate::wait_until_answered(std::chrono::nanoseconds limit) {
  std::unique_lock lk(mu_);
  const auto seen = idle_times_;
  return idle_.wait_for(lk, limit, [&] { return held_.load() == 0 || idle_times_ != seen; });
}

const std::shared_ptr<AnswerGate>& process_answer_gate() {
  // Never destroyed: detached threads and connection tasks may still use it
  // while the process ends.
  static const auto* gate = new std::shared_ptr<AnswerGate>(std::make_shared<AnswerGate>());
  return *gate;
}

}  // namespace corvane::runtime
