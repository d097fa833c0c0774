// Writes of the EVCS register map: the commands they queue, the exceptions
// they answer and the pending entries they leave.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "evcs_fixture.hpp"

namespace corvane::modbus_server::test {
namespace {

using namespace std::chrono_literals;
namespace cmd = driver::command;

class RegisterWrites : public EvcsFixture {};

// Gives the single queued command as type T, or fails the test on any other count or type. The
// reference points into the vector passed in, so with a temporary such as take_commands() a caller
// has to read a field, or copy the command, within the same expression. The static default keeps
// the failure path from returning a dangling reference.
template <class T>
const T& only(const std::vector<driver::DriverCommand>& commands) {
  EXPECT_EQ(commands.size(), 1u);
  static const T none{};
  if (commands.size() != 1 || !std::holds_alternative<T>(commands[0])) {
    ADD_FAILURE() << "unexpected command";
    return none;
  }
  return std::get<T>(commands[0]);
}

TEST_F(RegisterWrites, CommandRegisters) {
  ASSERT_EQ(write(5009, 1), ModbusAnswer(modbus::WriteSingleRegisterResponse{5009, 1}));
  EXPECT_EQ(only<cmd::SetMode>(take_commands()).mode, 1);
  EXPECT_EQ(word(5009), 1) << "shown until the snapshot catches up";

  // 257 is 0x0101, whose low byte is 1. The 0x0101 written to the start register next is cut the
  // same way.
  write(5009, 257);
  EXPECT_EQ(only<cmd::SetMode>(take_commands()).mode, 1) << "low byte only";
  write(5010, 0x0101);
  EXPECT_EQ(only<cmd::StartStop>(take_commands()).start, 1);
  write(5016, 13);
  EXPECT_FLOAT_EQ(only<cmd::SetCurrent>(take_commands()).current, 13.0f);
  write(5017, 25);
  EXPECT_FLOAT_EQ(only<cmd::SetMaxCurrent>(take_commands()).current, 25.0f);
  write(5026, 1);
  EXPECT_EQ(only<cmd::SetPosition>(take_commands()).position, 1);
  write(5049, 0);
  EXPECT_FALSE(only<cmd::SetAutoStart>(take_commands()).enabled);
}

TEST_F(RegisterWrites, Answers) {
  struct Row {
    const char* what;
    std::uint16_t reg;
    std::uint16_t value;
    std::uint8_t code;
    bool pending;
  };
  const Row rows[] = {
      {"register 11", 11, 5, 0, false},
      {"outside the map", 6000, 1, 0x02, false},
      {"read-only errors", 5095, 1, 0, false},
      {"read-only car phases", 5109, 1, 0, false},
      {"identity register", 5000, 1, 0, true},
      {"min current too high", 5062, 40, 0x03, false},
      {"min current", 5062, 10, 0, true},
      {"enable display", 5050, 0, 0, true},
  };
  // Each row gets an empty store, so an entry left by an earlier row cannot pass for its own. Code
  // 0 stands for a normal answer, which a row may have without leaving a pending entry: such a
  // write is accepted and has no effect on later reads.
  for (const auto& r : rows) {
    ctx.pending = std::make_shared<PendingRegisterWrites>();
    EXPECT_EQ(code(write(r.reg, r.value)), r.code) << r.what;
    EXPECT_EQ(ctx.pending->get(r.reg).has_value(), r.pending) << r.what;
    take_commands();
  }
  // Only bit 16 is set, and it shows up as bit 0 of register 5095. The accepted write of 0 does
  // not hide it.
  modify([](auto& s) { s.evcs.alarms.errors = 0x10000; });
  write(5095, 0);
  EXPECT_EQ(word(5095), 1) << "reads still show the snapshot's error bits";
}

TEST_F(RegisterWrites, MinimumCurrentAgainstTheLimit) {
  modify([](auto& s) { s.max_set_current = 8.0f; });
  EXPECT_EQ(code(write(5062, 10)), 0x03);
  EXPECT_TRUE(take_commands().empty());
  EXPECT_FALSE(ctx.pending->get(5062));
  // A value equal to the limit is accepted; only one above it, like the 10 before, is refused, and
  // then neither a command nor a pending entry remains.
  EXPECT_EQ(code(write(5062, 8)), 0);
  EXPECT_FLOAT_EQ(only<cmd::SetMinCurrent>(take_commands()).current, 8.0f);
}

TEST_F(RegisterWrites, SettingsConvertedInOrder) {
  ASSERT_EQ(write_many(5066, {0, 0}), ModbusAnswer(modbus::WriteMultipleRegistersResponse{5066, 2}));
  auto c = take_commands();
  ASSERT_EQ(c.size(), 2u);
  // One command per register, in register order: 5066 is setting 0 and 5067 is setting 1. The
  // zeros written are not passed on; 90 and 20 take their place.
  EXPECT_EQ(std::get<cmd::SetAutoModeSetting>(c[0]).setting, 0);
  EXPECT_EQ(std::get<cmd::SetAutoModeSetting>(c[0]).value, 90u);
  EXPECT_EQ(std::get<cmd::SetAutoModeSetting>(c[1]).setting, 1);
  EXPECT_EQ(std::get<cmd::SetAutoModeSetting>(c[1]).value, 20u);

  // A signed setting carries its negative value.
  write(5071, 0xFF38);
  // 0xFF38 is 65336, and 65336 - 65536 = -200. The cast gives -200 only if the sign was extended
  // through all 32 bits of the value.
  auto s = only<cmd::SetAutoModeSetting>(take_commands());
  EXPECT_EQ(static_cast<std::int32_t>(s.value), -200);

  // Multiple relay charging off: the phase setting keeps its value.
  write(5101, 33);
  auto p = only<cmd::SetPhaseSetting>(take_commands());
  EXPECT_EQ(p.setting, 6);
  EXPECT_EQ(p.value, 10u);
  // The register reads back the converted 10, not the 33 that was written.
  EXPECT_EQ(word(5101), 10);

  // A pending write is laid over the snapshot for the next conversion: the
  // off-grid minimum written first makes a start SoC below it fall back.
  write(5067, 50);
  // Emptied here because only() accepts exactly one command, and the write to 5067 has queued its
  // own.
  take_commands();
  write(5066, 40);
  EXPECT_EQ(only<cmd::SetAutoModeSetting>(take_commands()).value, 90u);
}

TEST_F(RegisterWrites, CustomName) {
  modify([](auto& s) { s.evcs.custom_name = "Garage charger"; });
  // Each register holds two characters, low byte first: 0x4241 is "AB", and 0x0043 is "C" followed
  // by the zero that ends the name.
  ASSERT_EQ(code(write_many(5027, {0x4241, 0x0043})), 0);
  EXPECT_EQ(only<cmd::SetChargerName>(take_commands()).name, "ABC");

  // A single register changes those two bytes and keeps the rest.
  ASSERT_EQ(code(write(5028, 'r' | ('X' << 8))), 0);
  // Register 5028 holds bytes 2 and 3, the "ra" of "Garage", which become "rX". The rest comes
  // from the snapshot's name, not from the "ABC" written just before.
  EXPECT_EQ(only<cmd::SetChargerName>(take_commands()).name, "GarXge charger");

  ASSERT_EQ(code(write(5027, 0)), 0);
  EXPECT_EQ(only<cmd::SetChargerName>(take_commands()).name, "");

  // The low byte comes first, so the name would start with 0x07. In the next write 0xC3 opens a
  // two-byte UTF-8 sequence that 0x41 cannot continue.
  EXPECT_EQ(code(write(5027, 0x4107)), 0x03) << "control character";
  EXPECT_EQ(code(write(5027, 0x41C3)), 0x03) << "broken UTF-8";
  EXPECT_TRUE(take_commands().empty());
  ASSERT_TRUE(ctx.pending->get(5027));
  EXPECT_EQ(ctx.pending->get(5027)->value, 0) << "a refused name leaves nothing behind";
}

TEST_F(RegisterWrites, MultipleWriteChecks) {
  EXPECT_EQ(code(write_many(5000, {})), 0x03);
  EXPECT_EQ(code(write_many(5198, {1, 2, 3})), 0x02);
  // Register 11 accepts a single write, but a range starting there is refused.
  EXPECT_EQ(code(write_many(11, {1, 2})), 0x02);
  // A refused setting word stops the whole write before anything applies.
  EXPECT_EQ(code(write_many(5061, {1, 40})), 0x03);
  EXPECT_FALSE(ctx.pending->get(5061));
  EXPECT_TRUE(take_commands().empty());
}

TEST_F(RegisterWrites, ClosedQueue) {
  // With the receiver gone a command cannot be queued, so writes that need one answer 0x04.
  commands_rx.reset();
  EXPECT_EQ(code(write(5010, 1)), 0x04);
  EXPECT_EQ(code(write_many(5027, {0x4241})), 0x04);
  // Words that need no command still succeed.
  EXPECT_EQ(code(write(5000, 1)), 0);
}

}  // namespace
}  // namespace corvane::modbus_server::test
