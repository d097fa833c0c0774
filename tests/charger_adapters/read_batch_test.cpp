// Request planning and batched reads over an in-memory transport.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "charger_adapters/register_engine/read_batch.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_register_transport.hpp"

namespace corvane::charger_adapters {
namespace {

using testing::MemoryRegisterTransport;
using Request = MemoryRegisterTransport::Request;

// The default unit of 1 means a case names a unit only when it mixes several.
DataPoint at(std::uint16_t address, std::uint16_t count, std::uint8_t unit = 1) {
  DataPoint p;
  p.address = address;
  p.count = count;
  p.unit_id = unit;
  p.value_type = ValueType::U16;
  return p;
}

// The pointers go in the order of the points, so a member's position in a planned group is also
// its index in this vector. They point into the caller's vector, which has to stay alive and
// unresized during the call.
std::vector<ReadGroup> plan(const std::vector<DataPoint>& points) {
  std::vector<const DataPoint*> refs;
  for (const auto& p : points) refs.push_back(&p);
  return plan_read_groups(refs);
}

// Leaves out the members of a group, so the table can compare pure request shapes. The defaulted
// equality is what lets EXPECT_EQ compare whole vectors.
struct Range {
  std::uint8_t unit;
  std::uint16_t start;
  std::uint16_t count;
  friend bool operator==(const Range&, const Range&) = default;
};

std::vector<Range> ranges(const std::vector<ReadGroup>& groups) {
  std::vector<Range> out;
  for (const auto& g : groups) out.push_back({g.unit_id, g.start, g.count});
  return out;
}

TEST(PlanReadGroups, Table) {
  struct Case {
    const char* name;
    std::vector<DataPoint> points;
    std::vector<Range> expected;
  };
  // Merging needs two things: the next point starts no later than the current end, and the whole
  // span stays within 125 registers. 1000 to 1099 plus 25 more is exactly 125 and fits. A single
  // point of 130 is not split, and its neighbour at 140 stays apart because the limit is already
  // passed. With 300 to 309 read, the point at 302 must not pull the end back to 304, or 310 would
  // no longer touch the group.
  const Case cases[] = {
      {"adjacent points share a request, a gap starts a new one",
       {at(306, 2), at(308, 2), at(310, 2), at(320, 2)},
       {{1, 306, 6}, {1, 320, 2}}},
      {"same address on two units, lower unit first",
       {at(300, 2, 2), at(300, 2, 1)},
       {{1, 300, 2}, {2, 300, 2}}},
      {"status, block and phases merge", {at(1201, 5), at(1206, 9), at(1215, 1)}, {{1, 1201, 15}}},
      {"a span beyond 125 registers starts a new request",
       {at(1201, 5), at(1206, 9), at(1215, 1), at(1310, 17)},
       {{1, 1201, 15}, {1, 1310, 17}}},
      {"exactly 125 registers still fit", {at(1000, 100), at(1100, 25)}, {{1, 1000, 125}}},
      {"overlapping points are read once", {at(300, 4), at(302, 2)}, {{1, 300, 4}}},
      {"a point inside a group does not shrink it", {at(300, 10), at(302, 2), at(310, 1)}, {{1, 300, 11}}},
      {"caller order does not matter", {at(320, 2), at(306, 2), at(308, 2)}, {{1, 306, 4}, {1, 320, 2}}},
      {"one point above the limit forms its own request",
       {at(10, 130), at(140, 1)},
       {{1, 10, 130}, {1, 140, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranges(plan(c.points)), c.expected);
  }
  // The 131-register span: 1201..1331 would not fit.
  EXPECT_EQ(ranges(plan({at(1201, 5), at(1206, 9), at(1215, 1), at(1330, 2)})),
            (std::vector<Range>{{1, 1201, 15}, {1, 1330, 2}}));
}

TEST(PlanReadGroups, MembersKeepCallerPositionsAndOffsets) {
  auto groups = plan({at(302, 2), at(300, 4), at(300, 1)});
  // Stops here on a wrong count, because the next check indexes the first group.
  ASSERT_EQ(groups.size(), 1u);
  // Sorted by address, stable for equal addresses (positions 1 then 2).
  EXPECT_EQ(groups[0].members, (std::vector<GroupMember>{{1, 0, 4}, {2, 0, 1}, {0, 2, 2}}));
}

class ReadBatchTest : public ::testing::Test {
 protected:
  // Runs the coroutine to its end before returning, so the local pointers and the caller's points
  // outlive every use of them.
  BatchResult read(const std::vector<DataPoint>& points) {
    std::vector<const DataPoint*> refs;
    for (const auto& p : points) refs.push_back(&p);
    return corvane::testing::run_sync(ctx, read_batch(transport, refs, clock));
  }

  boost::asio::io_context ctx;
  corvane::testing::FakeClock clock;
  MemoryRegisterTransport transport;
};

TEST_F(ReadBatchTest, EveryPointGetsItsOwnWords) {
  transport.set(1, 300, {10, 11, 12, 13});
  transport.set(2, 300, {20, 21});
  // Unit 1 is asked once for 300 to 303, and the point at 302 takes the words from offset 2. The
  // results follow the order of the call, not that of the requests.
  auto result = read({at(302, 2), at(300, 4), at(300, 2, 2)});
  ASSERT_EQ(result.values.size(), 3u);
  EXPECT_EQ(result.values[0], (Words{12, 13}));
  EXPECT_EQ(result.values[1], (Words{10, 11, 12, 13}));
  EXPECT_EQ(result.values[2], (Words{20, 21}));
  EXPECT_EQ(transport.requests(), (std::vector<Request>{{Request::Kind::Read, 1, 300, 4, {}},
                                                        {Request::Kind::Read, 2, 300, 2, {}}}));
}

TEST_F(ReadBatchTest, ShortAnswerLeavesOnlyUncoveredMembersAbsent) {
  transport.set(1, 306, {1, 2, 3, 4, 5, 6});
  // Five of the six words arrive. The point at 310 needs offsets 4 and 5, so it is absent as a
  // whole instead of holding one word.
  transport.shorten_reads_at(1, 306, 1);
  auto result = read({at(306, 2), at(308, 2), at(310, 2)});
  EXPECT_EQ(result.values[0], (Words{1, 2}));
  EXPECT_EQ(result.values[1], (Words{3, 4}));
  EXPECT_FALSE(result.values[2].has_value());
  EXPECT_FALSE(result.durations_ms[2].has_value());
  EXPECT_TRUE(result.durations_ms[1].has_value());
}

TEST_F(ReadBatchTest, FailedRequestLeavesOnlyItsGroupAbsent) {
  transport.set(1, 330, {7});
  transport.fail_reads_at(1, 306, AppError::modbus("boom"));
  auto result = read({at(306, 2), at(308, 2), at(320, 2), at(330, 1)});
  EXPECT_FALSE(result.values[0].has_value());
  EXPECT_FALSE(result.values[1].has_value());
  // Nothing was set at 320, yet the value is present: the transport answers registers that were
  // never set.
  EXPECT_TRUE(result.values[2].has_value());
  EXPECT_EQ(result.values[3], (Words{7}));
  EXPECT_EQ(transport.requests().size(), 3u);  // later groups are still read
}

TEST_F(ReadBatchTest, DurationIsTheTimeOfTheDeliveringRequest) {
  transport.on_request([this](const Request& r) {
    // Time moves only inside a request, so each duration comes from the request itself. The second
    // must be 120 ms, not the running sum of about 127 ms.
    clock.advance(r.address == 306 ? std::chrono::microseconds(7900) : std::chrono::milliseconds(120));
  });
  auto result = read({at(306, 2), at(320, 2)});
  EXPECT_EQ(result.durations_ms[0], 7u);  // whole milliseconds, truncated
  EXPECT_EQ(result.durations_ms[1], 120u);
}

}  // namespace
}  // namespace corvane::charger_adapters
