// The RAII handle of what a primitive's core hands out in units (a
// semaphore's permits, a budget's bytes): held until given back with
// release() or dropped, also when the holder is cancelled or fails. The
// core gives them back with give_back(n).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace corvane::runtime::detail {

template <class Core>
class Held {
 public:
  Held() = default;
  Held(Held&& o) noexcept : core_(std::move(o.core_)), n_(std::exchange(o.n_, 0)) {}
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }

  // Gives the units back now.
  void release() {
    if (core_ && n_ > 0) core_->give_back(n_);
    core_.reset();
    n_ = 0;
  }

 protected:
  Held(std::shared_ptr<Core> core, std::size_t n) : core_(std::move(core)), n_(n) {}
  std::shared_ptr<Core> core_;
  std::size_t n_ = 0;
};

}  // namespace corvane::runtime::detail
