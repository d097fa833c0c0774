// The shared service slot: where the running GX-facing producer is kept so
// that the GX Control Panel can ask it who it is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace corvane::gx_management {

struct ProducerIdentity {
  std::string serial;
  std::string name;
  std::uint32_t firmware = 0;
  std::uint16_t product_id = 0;

  friend bool operator==(const ProducerIdentity&, const ProducerIdentity&) = default;
};

// The identity object of a producer.
class ProducerIdentitySource {
 public:
  virtual ~ProducerIdentitySource() = default;
  virtual std::optional<ProducerIdentity> identity() const = 0;
};

// A running producer: its identity object and a way to see whether its task
// has finished. Dropping it never stops the task.
struct ProducerHandle {
  std::shared_ptr<const ProducerIdentitySource> source;
  std::function<bool()> finished;

  // None once the task has ended, for whatever reason.
  std::optional<ProducerIdentity> query() const {
    if (!source || (finished && finished())) return std::nullopt;
    return source->identity();
  }
};

class SharedServiceSlot {
 public:
  void set(std::shared_ptr<const ProducerHandle> handle) {
    std::shared_ptr<const ProducerHandle> old;
    {
      std::unique_lock lk(mu_);
      old = std::exchange(handle_, std::move(handle));
    }
    // `old` is released outside the lock.
  }

  // The stored producer's identity; the query runs outside the lock.
  std::optional<ProducerIdentity> query() const {
    std::shared_ptr<const ProducerHandle> h;
    {
      std::shared_lock lk(mu_);
      h = handle_;
    }
    if (!h) return std::nullopt;
    return h->query();
  }

  // The closure handed to the GX Control Panel.
  static std::function<std::optional<ProducerIdentity>()> query_fn(std::shared_ptr<SharedServiceSlot> slot) {
    return [slot = std::move(slot)] { return slot->query(); };
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ProducerHandle> handle_;
};

}  // namespace corvane::gx_management
