/*
 * Fills a register bank with a charger's values and, with a vehicle, derives currents, powers and
 * status from set-point, phase count and voltages. Modbus writes pass through the rule built by
 * alfen_writes, which changes the bank directly, while the object's own setters go through
 * set_words and do not run that rule. Both sides share the vehicle flag and the after-write list,
 * so a change made on the object takes effect at the next write.
 */
#include "alfen_sim/alfen_simulator.hpp"

#include <array>
#include <bit>
#include <mutex>

#include "modbus/codec.hpp"

namespace corvane::tools {

namespace {

constexpr float kVehicleMinimumA = 6.0f;

// High word first: 10.0f has the bits 0x41200000 and becomes {0x4120, 0x0000}.
std::vector<std::uint16_t> f32_words(float v) {
  auto bits = std::bit_cast<std::uint32_t>(v);
  return {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits & 0xFFFF)};
}

std::vector<std::uint16_t> f64_words(double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  return {static_cast<std::uint16_t>(bits >> 48), static_cast<std::uint16_t>(bits >> 32),
          static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits)};
}

// The result has count words whatever the text: a longer text is cut after 2 * count characters, a
// shorter one leaves zeros. "C2" with count 5 gives {0x4332, 0, 0, 0, 0}.
std::vector<std::uint16_t> text_words(std::string_view text, std::uint16_t count) {
  std::vector<std::uint16_t> words(count, 0);
  for (std::size_t i = 0; i < text.size() && i / 2 < count; ++i) {
    // Without this cast a negative char would sign-extend and spill ones into the other half of
    // the word.
    auto byte = static_cast<std::uint8_t>(text[i]);
    words[i / 2] |= (i % 2 == 0) ? static_cast<std::uint16_t>(byte << 8) : byte;
  }
  return words;
}

float f32_of(std::uint16_t high, std::uint16_t low) {
  return std::bit_cast<float>((std::uint32_t{high} << 16) | low);
}

// The vehicle's readings for the set-point and phase count in force, given
// the phase voltages: a vehicle draws the set-point on each phase in use
// from 6 A up ("C2"), and nothing below ("B2", with a zero applied current).
struct VehicleReadings {
  // First address and words of each block. They are collected instead of written because the write
  // rule stores them with bank.put and set_vehicle with set_words.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> registers;
};

// For 10 A on three phases at 230 V each phase gets 10 A and 2300 W, 6900 W in total; on one phase
// the total is 2300 W and the other two phases read 0. A NaN set-point fails the comparison and
// counts as not charging.
VehicleReadings vehicle_readings(float setpoint, std::uint16_t phases, const std::array<float, 3>& voltages) {
  const bool charging = setpoint >= kVehicleMinimumA;
  const int used = phases == 1 ? 1 : 3;
  VehicleReadings r;
  float total = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float amps = charging && i < used ? setpoint : 0.0f;
    const float watts = amps * voltages[static_cast<std::size_t>(i)];
    total += watts;
    r.registers.push_back({static_cast<std::uint16_t>(320 + 2 * i), f32_words(amps)});
    r.registers.push_back({static_cast<std::uint16_t>(338 + 2 * i), f32_words(watts)});
  }
  r.registers.push_back({344, f32_words(total)});
  r.registers.push_back({1201, text_words(charging ? "C2" : "B2", 5)});
  r.registers.push_back({1206, f32_words(charging ? setpoint : 0.0f)});
  return r;
}

// The readings of the vehicle from what `read(address)` gives for the socket
// unit's registers.
template <typename Read>
VehicleReadings vehicle_readings_of(Read read) {
  std::array<float, 3> voltages{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto a = static_cast<std::uint16_t>(306 + 2 * i);
    voltages[i] = f32_of(read(a), read(static_cast<std::uint16_t>(a + 1)));
  }
  return vehicle_readings(f32_of(read(1210), read(1211)), read(1215), voltages);
}

// The writes an Alfen socket unit takes: the set-point and the phase count;
// with a vehicle, its readings follow them. An accepted set-point write
// leaves the registers scripted with leave_after_setpoint_write behind.
ModbusSimulator::WriteRule alfen_writes(std::uint8_t socket_unit, std::shared_ptr<std::atomic<bool>> vehicle,
                                        std::shared_ptr<AlfenSimulator::AfterWrite> after_write) {
  // The lambda owns shared_ptr copies, so the flag and the list live as long as the rule does.
  // Each refusal returns before the first put and leaves the bank unchanged.
  return [socket_unit, vehicle, after_write](
             RegisterBank& bank, std::uint8_t unit, std::uint16_t address,
             const std::vector<std::uint16_t>& values) -> std::optional<std::uint8_t> {
    if (unit != socket_unit) return modbus::exception::kIllegalDataAddress;
    // Both halves of the float must come in one request; a write of one register alone is refused.
    if (address == 1210 && values.size() == 2) {
      bank.put(unit, 1210, values);
      bank.put(unit, 1206, values);  // the charger applies the new set-point
      bank.put(unit, 1208, {0, 60});
    } else if (address == 1215 && values.size() == 1) {
      if (values[0] != 1 && values[0] != 3) return modbus::exception::kIllegalDataValue;
      bank.put(unit, 1215, values);
    } else {
      return modbus::exception::kIllegalDataAddress;
    }
    // Runs after the puts above, so it reads the values just written. For a set-point of 5 A, 1206
    // first takes 5 and is then put back to 0 here.
    if (vehicle->load()) {
      auto r = vehicle_readings_of([&](std::uint16_t a) { return bank.get(unit, a); });
      for (const auto& [a, words] : r.registers) bank.put(unit, a, words);
    }
    // Comes last so that scripted words win over the set-point, the applied current and the
    // vehicle's readings. A phase count write does not trigger them.
    if (address == 1210) {
      std::lock_guard lk(after_write->mu);
      for (const auto& e : after_write->entries) bank.put(e.unit, e.address, e.words);
    }
    return std::nullopt;
  };
}

}  // namespace

AlfenSimulator::AlfenSimulator() : AlfenSimulator(Options{}) {}

// The shared objects are made here because the base class, which needs them for its write rule, is
// constructed before the members.
AlfenSimulator::AlfenSimulator(Options options)
    : AlfenSimulator(std::move(options), std::make_shared<std::atomic<bool>>(false),
                     std::make_shared<AfterWrite>()) {}

AlfenSimulator::AlfenSimulator(Options options, std::shared_ptr<std::atomic<bool>> vehicle,
                               std::shared_ptr<AfterWrite> after_write)
    : ModbusSimulator(ModbusSimulator::Options{options.host, options.port},
                      alfen_writes(options.socket_unit, vehicle, after_write)),
      options_(std::move(options)),
      vehicle_(std::move(vehicle)),
      after_write_(std::move(after_write)) {
  // The vehicle's readings are computed from registers 306-311, 1210, 1211 and 1215, so the
  // defaults must be in place first.
  load_defaults();
  if (options_.vehicle) set_vehicle(true);
}

// The socket unit's values agree with each other: 10 A at 230 V on three phases, hence 2300 W per
// phase and 6900 W in total.
void AlfenSimulator::load_defaults() {
  auto s = options_.socket_unit;
  auto st = options_.station_unit;
  for (int i = 0; i < 3; ++i) {
    set_words(s, static_cast<std::uint16_t>(306 + 2 * i), f32_words(230.0f));
    set_words(s, static_cast<std::uint16_t>(320 + 2 * i), f32_words(10.0f));
    set_words(s, static_cast<std::uint16_t>(338 + 2 * i), f32_words(2300.0f));
  }
  set_words(s, 344, f32_words(6900.0f));
  set_words(s, 374, f64_words(123456.0));
  set_words(s, 1201, text_words("C2", 5));
  set_words(s, 1206, f32_words(10.0f));
  set_words(s, 1208, {0, 60});
  set_words(s, 1210, f32_words(10.0f));
  set_words(s, 1212, f32_words(6.0f));
  set_words(s, 1214, {1});
  set_words(s, 1215, {3});
  set_words(st, 117, text_words("ALF_1000", 5));
  set_words(st, 123, text_words("6.4.0-4210", 17));
  set_words(st, 140, text_words("NG910", 17));
  set_words(st, 157, text_words("ACE0123456", 11));
  set_words(st, 1100, f32_words(32.0f));
  set_words(st, 1201, text_words("C2", 5));
}

void AlfenSimulator::set_f32(std::uint8_t unit, std::uint16_t address, float value) {
  set_words(unit, address, f32_words(value));
}

float AlfenSimulator::f32(std::uint8_t unit, std::uint16_t address) const {
  auto w = words(unit, address, 2);
  return std::bit_cast<float>((std::uint32_t{w[0]} << 16) | w[1]);
}

void AlfenSimulator::set_f64(std::uint8_t unit, std::uint16_t address, double value) {
  set_words(unit, address, f64_words(value));
}

void AlfenSimulator::set_text(std::uint8_t unit, std::uint16_t address, std::uint16_t count,
                              std::string_view text) {
  set_words(unit, address, text_words(text, count));
}

// Rewrites all five registers, so nothing of a longer earlier text remains; ten characters fit.
void AlfenSimulator::set_status(std::string_view text) {
  set_text(options_.socket_unit, 1201, 5, text);
}

}  // namespace corvane::tools

namespace corvane::tools {

// The flag is set before the readings are computed, so that a write arriving meanwhile already
// applies its own.
void AlfenSimulator::set_vehicle(bool present) {
  vehicle_->store(present);
  if (!present) return;
  // A write of the set-point or phase count may come in between: it applies
  // the readings of its own values, which a stale pass here must not leave
  // overwritten. Repeat until the inputs read were still in force after.
  const auto s = options_.socket_unit;
  // Raw words are compared, not floats: a NaN set-point would never equal itself and the loop
  // would not end.
  auto inputs = [&] {
    auto w = words(s, 1210, 2);
    w.push_back(words(s, 1215, 1)[0]);
    return w;
  };
  for (auto before = inputs();;) {
    // Words are read one at a time, so a write may fall between the two halves of a float; the
    // comparison below then starts another pass.
    auto r = vehicle_readings_of([&](std::uint16_t a) { return words(s, a, 1)[0]; });
    for (auto& [a, w] : r.registers) set_words(s, a, std::move(w));
    auto after = inputs();
    if (after == before) break;
    before = std::move(after);
  }
}

bool AlfenSimulator::vehicle() const {
  return vehicle_->load();
}

// Changes no register at once. Entries are applied in the order added, so of two for the same
// register the later one wins.
void AlfenSimulator::leave_after_setpoint_write(std::uint8_t unit, std::uint16_t address,
                                                std::vector<std::uint16_t> words) {
  std::lock_guard lk(after_write_->mu);
  after_write_->entries.push_back({unit, address, std::move(words)});
}

void AlfenSimulator::clear_after_write() {
  std::lock_guard lk(after_write_->mu);
  after_write_->entries.clear();
}

}  // namespace corvane::tools
