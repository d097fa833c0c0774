// Reads of the EVCS register map: identity, encodings and saturation,
// session values, the custom name, address checks and the pending-write
// rules.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "evcs_fixture.hpp"

namespace corvane::modbus_server::test {
namespace {

using namespace std::chrono_literals;

// Checks what a master sees when it reads the register map, mostly by comparing table rows with
// the words that come back. A test changes the snapshot, the service context or the fake clock and
// then reads through the fixture, which passes the request to handle_modbus_request without a
// socket. One connection state lives as long as the test, so a later read must show the change and
// not words kept from an earlier one. Written values go through the pending-write table in the
// context and take precedence over the snapshot until their rule drops them.
class RegisterReads : public EvcsFixture {};

TEST_F(RegisterReads, IdentityBlock) {
  ctx.model = config::EvcsModel::Ac22ns;
  auto w = words(5000, 9);
  ASSERT_EQ(w.size(), 9u);
  EXPECT_EQ(w[0], 0xC026);
  // "CORVANE00001", first character of each pair in the low byte.
  EXPECT_EQ(w[1], 'C' | ('O' << 8));
  EXPECT_EQ(w[6], '0' | ('1' << 8));
  EXPECT_EQ(decode_register_string(std::span(w).subspan(1, 6)), "CORVANE00001");
  // The firmware version spans 5007 and 5008, high word first: 0x0001 and 0x22FF together are
  // 0x000122FF, the value the identity reader returns.
  EXPECT_EQ(w[7], 0x0001);
  EXPECT_EQ(w[8], 0x22FF);

  // No new snapshot is sent here, so words kept from the first read must not hide a change in the
  // context.
  ctx.firmware_version = kControlPanelFirmwareVersion;
  EXPECT_EQ(word(5008), 0x29FF);
}

TEST_F(RegisterReads, AddressChecks) {
  struct Row {
    std::uint16_t start, count;
    std::uint8_t code;
  };
  // Register 11 stands alone, and the block runs from 5000 to 5199, so 5199+1 is the last read
  // that fits. The end of 65535+2 does not fit in 16 bits and must not wrap round to a low
  // address. The handler accepts 200 registers; it is the connection layer that closes on an
  // answer too large for a frame.
  const Row rows[] = {
      {11, 1, 0},     {11, 2, 0x02},    {4999, 2, 0x02}, {5199, 2, 0x02}, {65535, 2, 0x02},
      {5000, 0, 0x03}, {5000, 200, 0},  {10, 1, 0x02},   {5199, 1, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(code(read(r.start, r.count)), r.code) << r.start << "+" << r.count;
  }
  EXPECT_EQ(words(11, 1), std::vector<std::uint16_t>{0});
  // Read input registers and other functions: illegal function, with the
  // request's function code.
  auto a = handle_modbus_request(ctx, modbus::ReadInputRegisters{5000, 1});
  // The response holds the plain function code; on the wire it carries the high bit, 0x41 becoming
  // 0xC1.
  EXPECT_EQ(std::get<modbus::ExceptionResponse>(a), (modbus::ExceptionResponse{0x04, 0x01}));
  a = handle_modbus_request(ctx, modbus::CustomRequest{0x41, {}});
  EXPECT_EQ(std::get<modbus::ExceptionResponse>(a), (modbus::ExceptionResponse{0x41, 0x01}));
}

TEST_F(RegisterReads, Encodings) {
  struct Row {
    const char* what;
    // A plain function pointer, so the lambdas in the rows cannot capture anything.
    void (*set)(driver::DriverSnapshot&);
    std::uint16_t reg;
    std::uint16_t expected;
  };
  // Energy counts in 0.01 kWh over two registers: 1234.56 kWh is 123456, or 0x0001E240, while
  // 50,000,000 kWh would be 5,000,000,000 and sticks at 0xFFFFFFFF. Session time wraps instead:
  // 0x100000005 s keeps its low 32 bits, 5, so the high word is 0. Rounding differs by register
  // too: 15.87 A is cut to 158, but a step of 2.25 A is rounded up from 22.5 to 23.
  const Row rows[] = {
      {"power truncated", [](auto& s) { s.l1_power = 1234.9; }, 5011, 1234},
      {"negative power", [](auto& s) { s.l2_power = -5.0; }, 5012, 0},
      {"NaN power", [](auto& s) { s.ac_power = std::numeric_limits<double>::quiet_NaN(); }, 5014, 0},
      {"power saturates", [](auto& s) { s.l3_power = 70000.0; }, 5013, 65535},
      {"actual current in 0.1 A", [](auto& s) { s.ac_current = 15.87; }, 5018, 158},
      {"set current", [](auto& s) { s.set_current = 10.5f; }, 5016, 10},
      {"energy high word", [](auto& s) { s.total_energy_kwh = 1234.56; }, 5023, 0x0001},
      {"energy low word", [](auto& s) { s.total_energy_kwh = 1234.56; }, 5024, 0xE240},
      {"energy saturates high", [](auto& s) { s.total_energy_kwh = 50'000'000.0; }, 5023, 0xFFFF},
      {"energy saturates low", [](auto& s) { s.total_energy_kwh = 50'000'000.0; }, 5024, 0xFFFF},
      {"session time high", [](auto& s) { s.session.charging_time_s = 70000; }, 5019, 0x0001},
      {"session time low", [](auto& s) { s.session.charging_time_s = 70000; }, 5020, 0x1170},
      {"session time wraps at 32 bits", [](auto& s) { s.session.charging_time_s = 0x1'0000'0005; }, 5019, 0},
      {"session energy", [](auto& s) { s.session.current.emplace().energy_delivered_kwh = 12.345; }, 5021,
       1234},
      {"session energy not finite",
       [](auto& s) { s.session.current.emplace().energy_delivered_kwh = std::nan(""); }, 5021, 0},
      {"session cost", [](auto& s) { s.session.current.emplace().cost = 3.0; }, 5022, 300},
      {"session cost unknown", [](auto& s) { s.session.current.emplace(); }, 5022, 0},
      {"no running session", [](auto& s) { s.session.last.emplace().cost = 3.0; }, 5022, 0},
      {"status", [](auto& s) { s.status = driver::EvcsStatus::Charging; }, 5015, 2},
      {"first real fault",
       [](auto& s) {
         // Fault 7 does not set the status, as the next row shows, so the 9 comes from the entries
         // behind it.
         s.evcs.alarms.faults = {7, 1, 0};
       },
       5015, 9},
      {"only other faults",
       [](auto& s) {
         s.status = driver::EvcsStatus::Charged;
         s.evcs.alarms.faults = {7};
       },
       5015, 3},
      {"status saturates", [](auto& s) { s.status = driver::evcs_status_from_number(70000); }, 5015, 65535},
      {"CP voltage disconnected", [](auto& s) { s.status = driver::EvcsStatus::Disconnected; }, 5025, 1225},
      {"CP voltage charging", [](auto& s) { s.status = driver::EvcsStatus::Charging; }, 5025, 626},
      {"CP voltage from status, not faults",
       [](auto& s) {
         // Register 5015 would let a fault replace the status; 5025 must still give the voltage
         // that belongs to WaitingForStart.
         s.status = driver::EvcsStatus::WaitingForStart;
         s.evcs.alarms.faults = {0};
       },
       5025, 626},
      {"CP voltage otherwise", [](auto& s) { s.status = driver::EvcsStatus::Connected; }, 5025, 900},
      {"errors low", [](auto& s) { s.evcs.alarms.errors = 0x0001'0003; }, 5094, 0x0003},
      {"errors high", [](auto& s) { s.evcs.alarms.errors = 0x0001'0003; }, 5095, 0x0001},
      {"warnings high", [](auto& s) { s.evcs.alarms.warnings = 0x8000'0000; }, 5097, 0x8000},
      {"car phases", [](auto& s) { s.evcs.phases.car_phases = 3; }, 5109, 3},
      {"position AC output", [](auto& s) { s.position = driver::Position::AcOutput; }, 5026, 0},
      {"position AC input", [](auto& s) { s.position = driver::Position::AcInput; }, 5026, 1},
      {"feed-in step in 0.1 A", [](auto& s) { s.evcs.auto_mode.feed_in_current_step_a = 2.25f; }, 5076, 23},
      {"signed setting", [](auto& s) { s.evcs.auto_mode.feed_in_start_grid_1p_w = -200; }, 5071, 0xFF38},
      {"input current limit", [](auto& s) { s.evcs.protection.input_current_limit_a = 15.0f; }, 5105, 150},
      {"min current", [](auto& s) { s.evcs.min_current = 8; }, 5062, 8},
      {"enable display default", [](auto&) {}, 5050, 0},
      {"register without source", [](auto&) {}, 5150, 0},
  };
  for (const auto& r : rows) {
    // Starts every row from the same base. Without it the row without a running session would
    // still find the one set by the row before.
    snapshots.send(base_snapshot());
    modify(r.set);
    EXPECT_EQ(word(r.reg), r.expected) << r.what;
  }
}

TEST_F(RegisterReads, CustomNameTruncation) {
  struct Row {
    const char* what;
    std::optional<std::string> name;
    std::string expected;
  };
  // Thirty characters of two bytes make 60 bytes; the 22 registers hold 44, which ends exactly
  // after the 22nd character.
  std::string thirty_two_byte;
  for (int i = 0; i < 30; ++i) thirty_two_byte += "\xC3\xA9";  // é
  // With the last character the name is 45 bytes long. Cutting at 44 would leave two bytes of it,
  // so it is dropped whole and 42 bytes remain.
  std::string three_byte_at_end(42, 'a');
  three_byte_at_end += "\xE2\x82\xAC";  // € would take bytes 43-45
  const Row rows[] = {
      {"default", std::nullopt, "Corvane EVCS"},
      {"22 two-byte characters", thirty_two_byte, thirty_two_byte.substr(0, 44)},
      {"no partial character", three_byte_at_end, std::string(42, 'a')},
  };
  for (const auto& r : rows) {
    modify([&](auto& s) { s.evcs.custom_name = r.name; });
    auto w = words(5027, 22);
    EXPECT_EQ(decode_register_string(w), r.expected) << r.what;
  }
  modify([&](auto& s) { s.evcs.custom_name = "AB"; });
  EXPECT_EQ(word(5027), 'A' | ('B' << 8));
  // The last register of the name: a short name is padded with zeros to the end of its block.
  EXPECT_EQ(word(5048), 0);
}

TEST_F(RegisterReads, DecodeRegisterStringReplacesInvalidUtf8) {
  // Low byte first this gives 0x41, 0xFF, 0x42, then the zeros that end the text. 0xFF cannot
  // occur in UTF-8 and becomes U+FFFD.
  const std::vector<std::uint16_t> w = {0xFF41, 0x0042, 0};
  // The literal is split because B is a hex digit and would otherwise be taken into the escape
  // before it.
  EXPECT_EQ(decode_register_string(w), "A\xEF\xBF\xBD" "B");
}

// StartStop shows the GX's write for 5 s whatever the snapshot says;
// SetCurrent until the snapshot catches up or 30 s pass; EnableDisplay for
// as long as the server runs.
TEST_F(RegisterReads, PendingWriteRules) {
  // The snapshot keeps giving 0 for this register, so a 1 can only come from the pending write.
  ASSERT_EQ(code(write(5010, 1)), 0);
  EXPECT_EQ(word(5010), 1);
  clock->advance(4900ms);
  EXPECT_EQ(word(5010), 1);
  // Now 5.1 s after the write, just past the limit that 4.9 s had not reached.
  clock->advance(200ms);
  EXPECT_EQ(word(5010), 0);
  EXPECT_FALSE(ctx.pending->get(5010));

  ASSERT_EQ(code(write(5016, 10)), 0);
  EXPECT_EQ(word(5016), 10);
  clock->advance(29s);
  EXPECT_EQ(word(5016), 10);
  // The word is 10 from either source now, so only the check on the pending entry shows that the
  // write was dropped.
  modify([](auto& s) { s.set_current = 10.0f; });
  EXPECT_EQ(word(5016), 10);
  EXPECT_FALSE(ctx.pending->get(5016)) << "dropped once the snapshot shows it";

  ASSERT_EQ(code(write(5017, 20)), 0);
  // Exactly 30 s is already too late: the read falls back to the snapshot's 32.
  clock->advance(30s);
  EXPECT_EQ(word(5017), 32) << "at most 30 s";

  // This model shows 1 before any write, where the fixture's own model shows 0. Writing 0
  // therefore differs from the default, and the read an hour later proves that the write is kept.
  ctx.model = config::EvcsModel::Evcs32aV2;
  EXPECT_EQ(word(5050), 1);
  ASSERT_EQ(code(write(5050, 0)), 0);
  clock->advance(3600s);
  EXPECT_EQ(word(5050), 0);

  // Nothing in the snapshot feeds 5150, so the written value is kept without a time limit as well.
  ASSERT_EQ(code(write(5150, 77)), 0);
  clock->advance(3600s);
  EXPECT_EQ(word(5150), 77);
}

// Until the driver knows the lifetime energy only register 11 answers.
TEST_F(RegisterReads, LifetimeEnergyPending) {
  modify([](auto& s) { s.evcs.lifetime_energy_pending = true; });
  EXPECT_EQ(code(read(11, 1)), 0);
  // The address is valid, so the answer is the Modbus code for a busy server, which invites a
  // retry, and not 0x02.
  EXPECT_EQ(code(read(5000, 9)), 0x06);
  EXPECT_FALSE(modbus_identity_reader(ctx));
  modify([](auto& s) { s.evcs.lifetime_energy_pending = false; });
  EXPECT_EQ(code(read(5000, 9)), 0);
}

TEST_F(RegisterReads, IdentityReader) {
  ctx.model = config::EvcsModel::Ac22e;
  modify([](auto& s) { s.evcs.custom_name = "Garage"; });
  auto id = modbus_identity_reader(ctx);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (EvcsIdentity{0xC025, "CORVANE00001", 0x000122FF, "Garage"}));
}

TEST(DescribeEvcsRegister, Texts) {
  struct Row {
    std::uint16_t reg, word;
    const char* text;
  };
  // Registers without a name here get several readings side by side, since their scale is not
  // known: 65336 is also 65336 - 65536 = -200. That includes 5071, although the map serves it.
  // Unknown product ids are shown in hex, unknown modes in decimal.
  const Row rows[] = {
      {5000, 0xC025, "ProductID[5000] = AC22E (raw=49189)"},
      {5000, 0x1234, "ProductID[5000] = 0x1234 (raw=4660)"},
      {5009, 1, "Mode[5009] = Auto (raw=1)"},
      {5009, 7, "Mode[5009] = Unknown(7) (raw=7)"},
      {5015, 22, "Status[5015] = SwitchTo3P (raw=22)"},
      {5018, 158, "ActualCurrent[5018] = 15.8 A (raw=158)"},
      {5014, 7000, "PowerTotal[5014] = 7000 W (raw=7000)"},
      {5065, 2, "AutoModeType[5065] = GxControlled (raw=2)"},
      {11, 65535, "UNKNOWN[11] = raw=65535 (signed=-1, /10=6553.5, /100=655.35)"},
      {5071, 0xFF38, "UNKNOWN[5071] = raw=65336 (signed=-200, /10=6533.6, /100=653.36)"},
  };
  for (const auto& r : rows) EXPECT_EQ(describe_evcs_register(r.reg, r.word), r.text);
}

}  // namespace
}  // namespace corvane::modbus_server::test
