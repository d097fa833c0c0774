/*
 * Drops the waiters of an execution context that shuts down, while the cores they wait in may live
 * on. The registry is a service of the context and holds cores weakly; shutdown() has abandon()
 * take this context's waiters out of each live core.
 */
#include "runtime/detail/wait_queue.hpp"

#include <algorithm>

namespace corvane::runtime::detail {

asio::execution_context::id WaitRegistry::id;

WaitRegistry::WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

void WaitRegistry::add(std::weak_ptr<WaitCore> core) {
  std::lock_guard lk(mu_);
  // Sweeping waits for a threshold of twice the survivors, at least 16: 40 live cores give 80.
  if (cores_.size() >= prune_at_) {
    std::erase_if(cores_, [](const std::weak_ptr<WaitCore>& w) { return w.expired(); });
    prune_at_ = std::max<std::size_t>(16, cores_.size() * 2);
  }
  cores_.push_back(std::move(core));
}

void WaitRegistry::shutdown() {
  std::vector<std::weak_ptr<WaitCore>> cores;
  {
    std::lock_guard lk(mu_);
    // Swapped out so that mu_ is free while handlers are destroyed.
    cores.swap(cores_);
  }
  for (auto& weak : cores) {
    auto core = weak.lock();
    if (!core) continue;
    // Destroyed here, outside the core's lock: destroying a handler destroys
    // the waiting coroutine, whose clean-up may use the same primitive.
    auto dropped = core->abandon(context());
    dropped.clear();
  }
}

std::vector<Waiter> WaitCore::abandon(asio::execution_context& ctx) {
  std::vector<Waiter> out;
  std::lock_guard lk(mu);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    // Waiters of other contexts stay queued.
    if (&asio::query(it->executor, asio::execution::context) == &ctx) {
      out.push_back(std::move(*it));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase(contexts_, &ctx);
  return out;
}

}  // namespace corvane::runtime::detail
