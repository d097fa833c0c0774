/*
 * Hands the stored phase count to other threads through one 64-bit atomic, whose all-ones value
 * means none and lies outside the range of 32-bit counts.
 */
#include "persistence/stored_values.hpp"

#include "persistence/state_store.hpp"

namespace corvane::persistence {

std::optional<std::uint32_t> StoredValues::desired_phases() const {
  const auto v = desired_phases_.load(std::memory_order_acquire);
  if (v == kNone) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

void StoredValues::publish(const StateStore& store) {
  const auto phases = store.get_u32("desired_phases");
  desired_phases_.store(phases ? *phases : kNone, std::memory_order_release);
}

}  // namespace corvane::persistence
