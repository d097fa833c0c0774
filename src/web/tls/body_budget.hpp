// Bytes of request bodies being received at once, within a fixed budget
// shared by every connection of one listener.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace corvane::web::tls {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

  // The bytes taken until the value is dropped; none when they would exceed
  // the budget.
  class Share {
   public:
    Share(BodyBudget* budget, std::size_t n) : budget_(budget), n_(n) {}
    Share(Share&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), n_(o.n_) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        give_back();
        budget_ = std::exchange(o.budget_, nullptr);
        n_ = o.n_;
      }
      return *this;
    }
    ~Share() { give_back(); }

   private:
    void give_back() {
      if (budget_) budget_->used_.fetch_sub(n_);
      budget_ = nullptr;
    }
    BodyBudget* budget_;
    std::size_t n_;
  };

  std::optional<Share> take(std::size_t n) {
    auto used = used_.load();
    do {
      if (n > capacity_ - used) return std::nullopt;
    } while (!used_.compare_exchange_weak(used, used + n));
    return Share(this, n);
  }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace corvane::web::tls
