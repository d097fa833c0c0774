/*
 * Keeps the registers of a charge controller on one unit and accepts a single Modbus write, the
 * current-limit set-point. The rule from bender_writes checks and stores that value and, while the
 * shared vehicle flag is set, has apply_vehicle derive pilot state, currents and power from it.
 * The object's setters write registers through set_words, outside that rule, and set_vehicle
 * brings the readings in line with the set-point already stored.
 */
#include "bender_sim/bender_simulator.hpp"

#include "modbus/codec.hpp"

namespace corvane::tools {

namespace {

constexpr std::uint16_t kSetpoint = 1000;
constexpr std::uint32_t kVolts = 230;

// 1234567 is 0x0012D687 and becomes {0x0012, 0xD687}.
std::vector<std::uint16_t> u32_words(std::uint32_t v) {
  return {static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xFFFF)};
}

// Text beyond 2 * count characters is dropped: "5.22" just fills two words, {0x352E, 0x3232}.
std::vector<std::uint16_t> text_words(std::string_view text, std::uint16_t count) {
  std::vector<std::uint16_t> words(count, 0);
  for (std::size_t i = 0; i < text.size() && i / 2 < count; ++i) {
    auto byte = static_cast<std::uint8_t>(text[i]);
    words[i / 2] |= (i % 2 == 0) ? static_cast<std::uint16_t>(byte << 8) : byte;
  }
  return words;
}

// What a plugged-in vehicle shows for the set-point in force: it charges on
// three phases from 6 A.
void apply_vehicle(RegisterBank& bank, std::uint16_t setpoint) {
  const bool charging = setpoint >= 6;
  // At 16 A each phase reads 16000 mA and the power 3 * 16 * 230 = 11040 W; a set-point below 6
  // gives 0 for both.
  const std::uint32_t amps = charging ? setpoint : 0;
  bank.put(BenderSimulator::kUnit, 122, {static_cast<std::uint16_t>(charging ? 3 : 2)});
  for (std::uint16_t i = 0; i < 3; ++i) {
    bank.put(BenderSimulator::kUnit, static_cast<std::uint16_t>(212 + 2 * i), u32_words(amps * 1000));
  }
  bank.put(BenderSimulator::kUnit, 220, u32_words(3 * amps * kVolts));
}

ModbusSimulator::WriteRule bender_writes(std::shared_ptr<std::atomic<bool>> vehicle) {
  return [vehicle](RegisterBank& bank, std::uint8_t unit, std::uint16_t address,
                   const std::vector<std::uint16_t>& values) -> std::optional<std::uint8_t> {
    // A longer write that starts at the set-point is refused as well, as a whole.
    if (unit != BenderSimulator::kUnit || address != kSetpoint || values.size() != 1) {
      return modbus::exception::kIllegalDataAddress;
    }
    const auto v = values[0];
    // 0 is let through apart from the range; 1 to 5 and anything above 32 are refused before the
    // bank changes, so the old set-point stays in force.
    if (v != 0 && (v < 6 || v > 32)) return modbus::exception::kIllegalDataValue;
    bank.put(unit, kSetpoint, values);
    if (vehicle->load()) apply_vehicle(bank, v);
    return std::nullopt;
  };
}

}  // namespace

BenderSimulator::BenderSimulator() : BenderSimulator(Options{}) {}

BenderSimulator::BenderSimulator(Options options)
    : BenderSimulator(std::move(options), std::make_shared<std::atomic<bool>>(false)) {}

// The base takes host, port and a copy of the flag's pointer first; only then are the parameters
// moved into the members.
BenderSimulator::BenderSimulator(Options options, std::shared_ptr<std::atomic<bool>> vehicle)
    : ModbusSimulator(ModbusSimulator::Options{options.host, options.port}, bender_writes(vehicle)),
      options_(std::move(options)),
      vehicle_(std::move(vehicle)) {
  // set_vehicle reads the set-point, so the defaults go first. With the default of 0 a vehicle
  // starts at pilot state 2 without current.
  load_defaults();
  if (options_.vehicle) set_vehicle(true);
}

void BenderSimulator::load_defaults() {
  set_text(100, 2, "5.22");
  set_text(142, 10, options_.model);
  set_status(0, 1);  // available, no vehicle
  set_words(kUnit, 120, {1, 0});
  for (std::uint16_t i = 0; i < 3; ++i) {
    set_u32(static_cast<std::uint16_t>(212 + 2 * i), 0);           // mA
    // Gives 230, 231 and 232 V, while apply_vehicle reckons the power with 230 V on each phase.
    set_u32(static_cast<std::uint16_t>(222 + 2 * i), kVolts + i);  // V
  }
  set_u32(218, 1'234'567);  // Wh
  set_u32(220, 0);          // W
  set_words(kUnit, 720, std::vector<std::uint16_t>(10, 0));
  set_words(kUnit, 730, {0});
  set_words(kUnit, 740, {1});
  set_words(kUnit, 741, std::vector<std::uint16_t>(6, 0));
  set_words(kUnit, kSetpoint, {0});
  set_words(kUnit, 1001, {0});
  set_words(kUnit, 1002, {0});
}

void BenderSimulator::set_model(std::string_view text) {
  set_text(142, 10, text);
}

void BenderSimulator::set_text(std::uint16_t address, std::uint16_t count, std::string_view text) {
  set_words(kUnit, address, text_words(text, count));
}

void BenderSimulator::set_u32(std::uint16_t address, std::uint32_t value) {
  set_words(kUnit, address, u32_words(value));
}

void BenderSimulator::set_status(std::uint16_t status_word, std::uint16_t pilot) {
  std::vector<std::uint16_t> block(9, 0);
  block[0] = status_word;
  set_words(kUnit, 104, std::move(block));
  set_words(kUnit, 122, {pilot});
}

std::uint16_t BenderSimulator::setpoint() const {
  return words(kUnit, kSetpoint, 1)[0];
}

// The flag changes first, so a write arriving from here on already follows the new state.
void BenderSimulator::set_vehicle(bool present) {
  vehicle_->store(present);
  if (!present) {
    set_words(kUnit, 122, {1});
    return;
  }
  // A write may come in between; repeat until the set-point read was still
  // in force after the readings were applied.
  for (auto before = setpoint();;) {
    // A scratch bank lets apply_vehicle compute the readings here too; they are then copied over
    // with set_words.
    RegisterBank readings;
    apply_vehicle(readings, before);
    set_words(kUnit, 122, {readings.get(kUnit, 122)});
    // Must name each register that apply_vehicle puts besides 122: three currents and the power,
    // two words each. The energy at 218 and 219 is not among them.
    for (std::uint16_t a : {212, 213, 214, 215, 216, 217, 220, 221})
      set_words(kUnit, a, {readings.get(kUnit, a)});
    auto after = setpoint();
    if (after == before) break;
    before = after;
  }
}

bool BenderSimulator::vehicle() const {
  return vehicle_->load();
}

}  // namespace corvane::tools
