/*
 * Plans and performs the reads for a list of data points, merging neighbouring ones into shared
 * requests. The planner sorts positions instead of the points themselves, and each group member
 * carries its original position, which lets the reader file the answers in the caller's order.
 * Requests run strictly one after another, and a failure in one does not stop the rest.
 */
#include "charger_adapters/register_engine/read_batch.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>

namespace corvane::charger_adapters {

namespace {

// Computed in 32 bits and capped, so the end cannot wrap to a small address: 65530 plus 10 gives
// 65535.
std::uint16_t saturating_end(std::uint16_t address, std::uint16_t count) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{address} + count, 0xFFFF));
}

}  // namespace

std::vector<ReadGroup> plan_read_groups(std::span<const DataPoint* const> points) {
  std::vector<std::size_t> order(points.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const DataPoint& pa = *points[a];
    const DataPoint& pb = *points[b];
    if (pa.unit_id != pb.unit_id) return pa.unit_id < pb.unit_id;
    return pa.address < pb.address;
  });

  std::vector<ReadGroup> groups;
  std::uint16_t end = 0;
  for (std::size_t index : order) {
    const DataPoint& p = *points[index];
    if (!groups.empty()) {
      ReadGroup& g = groups.back();
      // The maximum keeps the end from moving back when a point lies inside the group: after 100
      // to 110, a point at 102 with 2 words leaves it at 110.
      std::uint16_t new_end = std::max(end, saturating_end(p.address, p.count));
      // The end is exclusive, so equality means touching: points at 306 and 308 with 2 words each
      // become one request for 4 words from 306.
      if (p.unit_id == g.unit_id && p.address <= end && new_end - g.start <= kMaxReadRegisters) {
        g.members.push_back({index, static_cast<std::uint16_t>(p.address - g.start), p.count});
        end = new_end;
        g.count = static_cast<std::uint16_t>(end - g.start);
        continue;
      }
    }
    end = saturating_end(p.address, p.count);
    groups.push_back(ReadGroup{p.unit_id, p.address, p.count, {{index, 0, p.count}}});
  }
  return groups;
}

boost::asio::awaitable<BatchResult> read_batch(RegisterTransport& transport,
                                               std::span<const DataPoint* const> points,
                                               const ports::Clock& clock) {
  BatchResult result;
  result.values.resize(points.size());
  result.durations_ms.resize(points.size());
  const std::vector<ReadGroup> groups = plan_read_groups(points);
  for (const ReadGroup& g : groups) {
    const auto sent = clock.now_monotonic();
    auto answer = co_await transport.read_registers(g.unit_id, g.start, g.count);
    const auto elapsed = clock.now_monotonic() - sent;
    if (!answer) continue;
    // A negative difference is clamped, as the unsigned cast would turn it into a huge duration.
    const std::uint64_t ms =
        elapsed.count() < 0 ? 0
                            : static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const Words& words = *answer;
    for (const GroupMember& m : g.members) {
      // Checked per member, so a short answer still serves the points it covers fully.
      if (std::size_t{m.offset} + m.count > words.size()) continue;
      result.values[m.index].emplace(words.begin() + m.offset, words.begin() + m.offset + m.count);
      result.durations_ms[m.index] = ms;
    }
  }
  co_return result;
}

}  // namespace corvane::charger_adapters
