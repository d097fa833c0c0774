/*
 * Models a charger on top of the Modbus server core by seeding its registers, limiting which ones
 * a client may write, and deriving pilot, currents and power from the limit, phases and vehicle
 * flag. That derivation is apply_vehicle, reached from two sides: the write rule runs it on the
 * live bank after an accepted write, and set_vehicle runs it on a scratch bank and copies the
 * results back. Both sides share one atomic vehicle flag, which has to exist before the base class
 * is constructed.
 */
#include "peblar_sim/peblar_simulator.hpp"

#include "modbus/codec.hpp"

namespace corvane::tools {

namespace {

constexpr std::uint16_t kEnergy = 30000;
constexpr std::uint16_t kPower = 30014;
constexpr std::uint16_t kVoltages = 30016;
constexpr std::uint16_t kCurrents = 30022;
constexpr std::uint16_t kSerial = 30050;
constexpr std::uint16_t kModel = 30062;
constexpr std::uint16_t kFirmware = 30074;
constexpr std::uint16_t kTextWords = 12;
constexpr std::uint16_t kPhaseCount = 30092;
constexpr std::uint16_t kPilot = 30110;
constexpr std::uint16_t kCurrentLimit = 40000;
constexpr std::uint16_t kPhaseSetting = 40002;
constexpr std::uint32_t kVehicleMinimumMa = 6000;

// High word first: 70000 becomes {1, 4464}.
std::vector<std::uint16_t> u32_words(std::uint32_t v) {
  return {static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xFFFF)};
}

std::vector<std::uint16_t> text_words(std::string_view text, std::uint16_t count) {
  std::vector<std::uint16_t> words(count, 0);
  // Two characters fill a word, the first in the high byte, so "1.6.2" gives 0x312E, 0x362E,
  // 0x3200. Text beyond 2 * count bytes is cut, and unused words stay 0, which clears the rest of
  // a longer earlier text.
  for (std::size_t i = 0; i < text.size() && i / 2 < count; ++i) {
    auto byte = static_cast<std::uint8_t>(text[i]);
    words[i / 2] |= (i % 2 == 0) ? static_cast<std::uint16_t>(byte << 8) : byte;
  }
  return words;
}

// The pilot, currents and power that the vehicle (or its absence) shows for
// the limit and phases in force.
void apply_vehicle(RegisterBank& bank, std::uint8_t unit, bool present) {
  const std::uint32_t limit =
      (std::uint32_t{bank.get(unit, kCurrentLimit)} << 16) | bank.get(unit, kCurrentLimit + 1);
  // A limit of exactly 6000 mA charges; at 5999 a present vehicle draws nothing and the pilot
  // shows 'B'.
  const bool charging = present && limit >= kVehicleMinimumMa;
  // Either the wiring or the client's phase setting can force one phase; any other combination
  // counts as three.
  const bool one_phase = bank.get(unit, kPhaseCount) == 1 || bank.get(unit, kPhaseSetting) == 1;
  const int used = one_phase ? 1 : 3;
  std::uint64_t milliwatts = 0;
  for (int i = 0; i < 3; ++i) {
    const auto a = static_cast<std::uint16_t>(kVoltages + 2 * i);
    const std::uint32_t volts = (std::uint32_t{bank.get(unit, a)} << 16) | bank.get(unit, a + 1);
    const std::uint32_t ma = charging && i < used ? limit : 0;
    // Volts times milliamps gives milliwatts, summed in 64 bits because large limits overflow 32.
    // At 230 V and 16000 mA, three phases give 11,040,000 mW, stored as 11040 W.
    milliwatts += std::uint64_t{volts} * ma;
    bank.put(unit, static_cast<std::uint16_t>(kCurrents + 2 * i), u32_words(ma));
  }
  bank.put(unit, kPower, u32_words(static_cast<std::uint32_t>(milliwatts / 1000)));
  bank.put(unit, kPilot, {static_cast<std::uint16_t>(!present ? 'A' : charging ? 'C' : 'B')});
}

ModbusSimulator::WriteRule peblar_writes(std::uint8_t own_unit, std::shared_ptr<std::atomic<bool>> vehicle) {
  return [own_unit, vehicle](RegisterBank& bank, std::uint8_t unit, std::uint16_t address,
                             const std::vector<std::uint16_t>& values) -> std::optional<std::uint8_t> {
    // The end is exclusive: three words at 40000 reach 40003 and pass, three at 40001 reach 40004
    // and are refused.
    if (unit != own_unit || address < kCurrentLimit || address + values.size() > kPhaseSetting + 1u) {
      return modbus::exception::kIllegalDataAddress;
    }
    // Values are checked before anything is stored, so a refused write leaves the limit unchanged
    // too.
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (address + i == kPhaseSetting && values[i] > 1) return modbus::exception::kIllegalDataValue;
    }
    bank.put(unit, address, values);
    apply_vehicle(bank, unit, vehicle->load());
    return std::nullopt;
  };
}

}  // namespace

PeblarSimulator::PeblarSimulator() : PeblarSimulator(Options{}) {}

PeblarSimulator::PeblarSimulator(Options options)
    : PeblarSimulator(options, std::make_shared<std::atomic<bool>>(options.vehicle)) {}

// The base is initialised before the members, so the rule takes its own copy of the pointer before
// vehicle_ takes over the parameter.
PeblarSimulator::PeblarSimulator(Options options, std::shared_ptr<std::atomic<bool>> vehicle)
    : ModbusSimulator(ModbusSimulator::Options{options.host, options.port},
                      peblar_writes(options.unit, vehicle)),
      options_(std::move(options)),
      vehicle_(std::move(vehicle)) {
  set_u64(kEnergy, 1'234'567);
  for (int i = 0; i < 3; ++i) set_u32(static_cast<std::uint16_t>(kVoltages + 2 * i), kVoltsPerPhase);
  set_text(kSerial, kTextWords, "PB-SIM-000001");
  set_text(kModel, kTextWords, "Peblar Home Plus");
  set_text(kFirmware, kTextWords, "1.6.2");
  set_wiring(options_.phases, options_.relays);
  set_words(options_.unit, kCurrentLimit, {0, 0, 0});
  // Must come last, as it reads the voltages, wiring and limit set above. With the limit at 0, a
  // present vehicle starts at pilot 'B'.
  set_vehicle(vehicle_->load());
}

void PeblarSimulator::set_text(std::uint16_t address, std::uint16_t count, std::string_view text) {
  set_words(options_.unit, address, text_words(text, count));
}

void PeblarSimulator::set_u32(std::uint16_t address, std::uint32_t value) {
  set_words(options_.unit, address, u32_words(value));
}

void PeblarSimulator::set_u64(std::uint16_t address, std::uint64_t value) {
  set_words(options_.unit, address,
            {static_cast<std::uint16_t>(value >> 48), static_cast<std::uint16_t>(value >> 32),
             static_cast<std::uint16_t>(value >> 16), static_cast<std::uint16_t>(value)});
}

// Holds only until the next accepted write or set_vehicle call, which derives the pilot again.
void PeblarSimulator::set_pilot(std::uint16_t word) {
  set_words(options_.unit, kPilot, {word});
}

// Leaves currents and power as they were until the next accepted write or set_vehicle call.
void PeblarSimulator::set_wiring(std::uint16_t phases, bool relays) {
  set_words(options_.unit, kPhaseCount, {phases, static_cast<std::uint16_t>(relays ? 1 : 0)});
}

std::uint32_t PeblarSimulator::current_limit_ma() const {
  auto w = words(options_.unit, kCurrentLimit, 2);
  return (std::uint32_t{w[0]} << 16) | w[1];
}

void PeblarSimulator::set_vehicle(bool present) {
  vehicle_->store(present);
  // The readings worked out on a copy of the registers they depend on.
  const auto unit = options_.unit;
  // Unset registers read 0, so every input of apply_vehicle has to be copied in; without the
  // voltages, power would come out as 0.
  RegisterBank bank;
  bank.put(unit, kVoltages, words(unit, kVoltages, 6));
  bank.put(unit, kPhaseCount, words(unit, kPhaseCount, 1));
  bank.put(unit, kCurrentLimit, words(unit, kCurrentLimit, 3));
  apply_vehicle(bank, unit, present);
  auto copy = [&](std::uint16_t address, std::uint16_t count) {
    std::vector<std::uint16_t> out;
    for (std::uint16_t i = 0; i < count; ++i)
      out.push_back(bank.get(unit, static_cast<std::uint16_t>(address + i)));
    set_words(unit, address, std::move(out));
  };
  // Only derived registers go back, so the client's limit and phase setting are not overwritten
  // from the copy.
  copy(kCurrents, 6);
  copy(kPower, 2);
  copy(kPilot, 1);
}

bool PeblarSimulator::vehicle() const {
  return vehicle_->load();
}

}  // namespace corvane::tools
