// Reading a list of data points with as few Modbus requests as possible:
// points on one unit whose registers touch or overlap share a request of at
// most 125 registers, and every point gets its own words with the duration
// of the request that brought them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "charger_adapters/definition/charger_definition.hpp"
#include "charger_adapters/modbus_transport/register_transport.hpp"
#include "ports/clock.hpp"

namespace corvane::charger_adapters {

// The most holding registers one request may read.
inline constexpr std::uint16_t kMaxReadRegisters = 125;

struct GroupMember {
  std::size_t index = 0;     // position of the point in the caller's list
  std::uint16_t offset = 0;  // of the point's first register from the group's start
  std::uint16_t count = 0;   // the point's count

  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

// One request of a batch.
struct ReadGroup {
  std::uint8_t unit_id = 0;
  std::uint16_t start = 0;
  std::uint16_t count = 0;
  std::vector<GroupMember> members;

  friend bool operator==(const ReadGroup&, const ReadGroup&) = default;
};

// One entry per requested point, in the caller's order.
struct BatchResult {
  std::vector<std::optional<Words>> values;                // exactly the point's count words
  std::vector<std::optional<std::uint64_t>> durations_ms;  // of the request that delivered them
};

// The requests for the points, in the order they are sent: points sorted
// by unit and address (stable), a point joining the group before it when it
// is on the same unit, starts no later than the group's end (no gap is ever
// read) and keeps the group within 125 registers.
std::vector<ReadGroup> plan_read_groups(std::span<const DataPoint* const> points);

// Sends the planned requests one after the other on a transport whose lock
// the caller holds. Never fails: a failed request leaves its points absent,
// a short answer the points it does not cover. The link state is the
// caller's to record. `points` is read before the first request only.
boost::asio::awaitable<BatchResult> read_batch(RegisterTransport& transport,
                                               std::span<const DataPoint* const> points,
                                               const ports::Clock& clock);

}  // namespace corvane::charger_adapters
