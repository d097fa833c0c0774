// The coded driver states keep the numbers and names they have on the wire:
// Modbus registers, the JSON documents and "state.json".
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

#include "driver/control_codes.hpp"
#include "driver/phase_codes.hpp"
#include "driver/state_types.hpp"

namespace corvane::driver::test {
namespace {

// Going through the underlying type to int makes gtest print a failed row as a number, where a
// byte-sized value would come out as a character.
template <class E>
int number(E e) {
  return static_cast<int>(static_cast<std::underlying_type_t<E>>(e));
}

TEST(StateCodes, Position) {
  const std::pair<Position, int> rows[] = {{Position::AcOutput, 0}, {Position::AcInput, 1}};
  for (const auto& [value, n] : rows) {
    EXPECT_EQ(to_number(value), n);
    // The number is also turned back, so a code that was written must name the same position when
    // it is read.
    EXPECT_EQ(position_from_number(static_cast<std::uint32_t>(n)), value);
  }
  // Retired wiring positions and numbers past a byte name no position.
  for (std::uint32_t n : {2u, 255u, 256u, 257u}) EXPECT_FALSE(position_from_number(n)) << n;
}

TEST(StateCodes, GxLink) {
  const struct {
    GxLink value;
    int n;
    std::string_view text;
  } rows[] = {{GxLink::Down, 0, "down"}, {GxLink::Up, 1, "up"}, {GxLink::Unknown, 2, "unknown"}};
  for (const auto& r : rows) {
    EXPECT_EQ(number(r.value), r.n);
    EXPECT_EQ(to_text(r.value), r.text);
  }
}

TEST(StateCodes, ScheduleRestoreAndSupport) {
  // No texts are checked for these three enums, so number() strips their types and one table of
  // int pairs serves them all. Each enum starts again at 0.
  const std::pair<int, int> rows[] = {
      {number(ScheduleState::NotAllowed), 0},   {number(ScheduleState::Allowed), 1},
      {number(ScheduleState::NotScheduled), 2}, {number(Restore3p::Due), 0},
      {number(Restore3p::Attempted), 1},        {number(Restore3p::NothingToDo), 2},
      {number(PhaseSupport::Refused), 0},       {number(PhaseSupport::Proven), 1},
      {number(PhaseSupport::Unproven), 2},
  };
  // The index tells which enumerator failed, since the values repeat between the enums: row 4 is
  // Restore3p::Attempted.
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].first, rows[i].second) << "row " << i;
}

TEST(StateCodes, AutoAlgorithmAndState) {
  EXPECT_EQ(number(AutoAlgorithm::FeedIn), 0);
  EXPECT_EQ(to_text(AutoAlgorithm::FeedIn), "feed_in");
  EXPECT_EQ(number(AutoAlgorithm::BatteryPowered), 1);
  EXPECT_EQ(to_text(AutoAlgorithm::BatteryPowered), "battery_powered");

  // The numbers identify states and give no ranking: WaitingForStart is 4, above Charging at 3.
  const struct {
    AutoState value;
    int n;
    std::string_view text;
  } rows[] = {{AutoState::Connected, 0, "connected"},
              {AutoState::WaitingForSun, 1, "waiting_for_sun"},
              {AutoState::LowSoc, 2, "low_soc"},
              {AutoState::Charging, 3, "charging"},
              {AutoState::WaitingForStart, 4, "waiting_for_start"}};
  for (const auto& r : rows) {
    EXPECT_EQ(number(r.value), r.n);
    EXPECT_EQ(to_text(r.value), r.text);
  }
}

TEST(StateCodes, GxDataFreshnessAndInverterKind) {
  const struct {
    GxDataFreshness value;
    int n;
    std::string_view text;
  } rows[] = {{GxDataFreshness::NotReady, 0, "not_ready"},
              {GxDataFreshness::Valid, 1, "valid"},
              {GxDataFreshness::Outdated, 2, "outdated"},
              {GxDataFreshness::Stale, 3, "stale"}};
  for (const auto& r : rows) {
    EXPECT_EQ(number(r.value), r.n);
    EXPECT_EQ(to_text(r.value), r.text);
  }
  // None has a number but no text. An empty string would fail here, because an optional that holds
  // a value never equals nullopt.
  const struct {
    InverterKind value;
    int n;
    std::optional<std::string_view> text;
  } kinds[] = {{InverterKind::None, 0, std::nullopt},
               {InverterKind::VeBus, 1, "ve_bus"},
               {InverterKind::MultiRs, 2, "multi_rs"}};
  for (const auto& k : kinds) {
    EXPECT_EQ(number(k.value), k.n);
    EXPECT_EQ(to_text(k.value), k.text);
  }
}

TEST(StateCodes, PhaseAvailability) {
  // Available blocks nothing, so blocked_by_text() has no text for it. Its 255 is the top of an
  // unsigned byte, which leaves room for a further reason at 6 without moving it.
  const struct {
    PhaseAvailability value;
    int n;
    std::optional<std::string_view> text;
  } rows[] = {{PhaseAvailability::Off, 0, "off"},
              {PhaseAvailability::SinglePhaseOnly, 1, "single_phase_only"},
              {PhaseAvailability::Unsupported, 2, "unsupported"},
              {PhaseAvailability::Refused, 3, "refused"},
              {PhaseAvailability::Failed, 4, "failed"},
              {PhaseAvailability::StopUnconfirmed, 5, "stop_unconfirmed"},
              {PhaseAvailability::Available, 255, std::nullopt}};
  for (const auto& r : rows) {
    EXPECT_EQ(number(r.value), r.n);
    EXPECT_EQ(blocked_by_text(r.value), r.text);
  }
}

TEST(StateCodes, SinglePhaseState) {
  // A state inserted in the middle would shift those after it: one placed before Retry without
  // explicit numbers would turn Retry from 4 into 5 and fail here.
  const struct {
    SinglePhaseState value;
    int n;
    std::string_view text;
  } rows[] = {{SinglePhaseState::WaitingForZero, 0, "waiting_for_zero"},
              {SinglePhaseState::WaitingForStopped, 1, "waiting_for_stopped"},
              {SinglePhaseState::Settling, 2, "settling"},
              {SinglePhaseState::WaitingForPhase, 3, "waiting_for_phase"},
              {SinglePhaseState::Retry, 4, "retry"},
              {SinglePhaseState::Rejected, 5, "rejected"},
              {SinglePhaseState::Verified, 6, "verified"}};
  for (const auto& r : rows) {
    EXPECT_EQ(number(r.value), r.n);
    EXPECT_EQ(to_text(r.value), r.text);
  }
}

TEST(StateCodes, PhaseCommandOutcome) {
  // The text of Refused is "failed", unlike its name, so texts cannot be derived from the
  // enumerators.
  const struct {
    PhaseCommandResult value;
    int n;
    std::string_view text;
  } rows[] = {{PhaseCommandResult::Applied, 0, "applied"},
              {PhaseCommandResult::Deferred, 1, "deferred"},
              {PhaseCommandResult::Refused, 2, "failed"}};
  for (const auto& r : rows) {
    EXPECT_EQ(number(r.value), r.n);
    EXPECT_EQ(to_text(r.value), r.text);
  }
  // Three answers, not a flag: a cast to bool would turn NotKnownYet, 2, into true, the same as
  // Yes.
  EXPECT_EQ(number(PhaseApplied::No), 0);
  EXPECT_EQ(number(PhaseApplied::Yes), 1);
  EXPECT_EQ(number(PhaseApplied::NotKnownYet), 2);
}

TEST(StateCodes, AppliedPhases) {
  // Two is a valid count that one_or_three() still turns down.
  const struct {
    AppliedPhases value;
    int n;
    bool one_or_three;
  } rows[] = {{AppliedPhases::Unknown, 0, false},
              {AppliedPhases::One, 1, true},
              {AppliedPhases::Two, 2, false},
              {AppliedPhases::Three, 3, true}};
  for (const auto& r : rows) {
    EXPECT_EQ(to_number(r.value), r.n);
    EXPECT_EQ(to_count(r.value), r.n);
    EXPECT_EQ(applied_phases_from_count(static_cast<std::uint8_t>(r.n)), r.value);
    EXPECT_EQ(one_or_three(r.value), r.one_or_three) << r.n;
  }
  // A count past three is kept as the charger reported it.
  EXPECT_EQ(to_count(applied_phases_from_count(4)), 4);
  // 4 has no enumerator, so an AppliedPhases can hold a value outside the four names and a switch
  // over them has to cope with it.
  EXPECT_FALSE(one_or_three(applied_phases_from_count(4)));
}

}  // namespace
}  // namespace corvane::driver::test
