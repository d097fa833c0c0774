// A read handle on what "state.json" holds, for readers outside the
// persistence subscriber. The subscriber owns the only store that follows
// the file and publishes its values here after loading and after every
// change it takes; any thread reads them without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace corvane::persistence {

class StateStore;

class StoredValues {
 public:
  // The stored desired phase count; none before the first publication.
  std::optional<std::uint32_t> desired_phases() const;

  // Takes the values `store` holds now.
  void publish(const StateStore& store);

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::atomic<std::uint64_t> desired_phases_{kNone};
};

}  // namespace corvane::persistence
