/*
 * Keeps a wallbox's charging registers consistent with the setpoint, enable and phase writes that
 * reach it over Modbus. Each write goes through State::write, which checks it, stores it and,
 * except for a renewal on 5018, calls follow to recompute state, currents and power. A watchdog
 * thread edits the same registers and drops the setpoint to 0 when renewals stop. State is shared
 * by the write handler, the watchdog and the public setters, with mu guarding the renewal time and
 * the stop flag.
 */
#include "keba_sim/keba_simulator.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "modbus/codec.hpp"

namespace corvane::tools {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t kUnit = KebaSimulator::kUnit;
constexpr std::uint32_t kVolts = 230;
constexpr std::uint16_t kMinimumMa = 6000;
constexpr std::uint16_t kMaximumMa = 63000;

// Values span two registers, high word first: 4111110 is held as 62 and 47878.
std::uint32_t get_u32(const RegisterBank& bank, std::uint16_t address) {
  return (std::uint32_t{bank.get(kUnit, address)} << 16) |
         bank.get(kUnit, static_cast<std::uint16_t>(address + 1));
}

void put_u32(RegisterBank& bank, std::uint16_t address, std::uint32_t value) {
  bank.put(kUnit, address,
           {static_cast<std::uint16_t>(value >> 16), static_cast<std::uint16_t>(value & 0xFFFF)});
}

}  // namespace

struct KebaSimulator::State {
  Model model = Model::P40;
  std::chrono::milliseconds failsafe_second{1000};
  std::atomic<bool> phase_switch_applies{true};
  std::atomic<std::size_t> trips{0};

  std::mutex mu;
  Clock::time_point last_renewal = Clock::now();  // under mu
  bool stopping = false;                          // under mu
  std::condition_variable wake;
  std::thread watchdog;

  // The value 1552 shows for a switch setting: P30 shows it unchanged (0 or 1), the other model
  // shows 1 or 3. one_phase must stay in step with this mapping.
  std::uint16_t phase_state(std::uint16_t switch_value) const {
    if (model == Model::P30) return switch_value;
    return switch_value == 0 ? 1 : 3;
  }
  bool one_phase(std::uint32_t state) const { return state == (model == Model::P30 ? 0u : 1u); }

  // The charging registers for the writes in force.
  void follow(RegisterBank& bank) const {
    const bool plugged = (get_u32(bank, 1004) & 4u) != 0;
    const std::uint16_t setpoint = bank.get(kUnit, 5004);
    // P40 ignores 5014 and is enabled by a nonzero setpoint alone; P30 needs 5014 to be 1 as well.
    const bool allowed = model == Model::P40 ? setpoint != 0 : bank.get(kUnit, 5014) == 1;
    const bool charging = plugged && allowed && setpoint >= kMinimumMa;
    put_u32(bank, 1000, charging ? 3 : (plugged ? 2 : 1));
    const int used = one_phase(get_u32(bank, 1552)) ? 1 : 3;
    std::uint32_t total = 0;
    for (int i = 0; i < 3; ++i) {
      const std::uint32_t ma = charging && i < used ? setpoint : 0;
      total += ma;
      put_u32(bank, static_cast<std::uint16_t>(1008 + 2 * i), ma);
    }
    // Milliamps times volts gives milliwatts: 16000 mA on three phases is 48000 * 230 =
    // 11,040,000. The maximum setpoint gives 43,470,000, well within 32 bits.
    put_u32(bank, 1020, total * kVolts);
  }

  std::optional<std::uint8_t> write(RegisterBank& bank, std::uint16_t address,
                                    const std::vector<std::uint16_t>& values) {
    using namespace modbus::exception;
    if (values.size() != 1) return kIllegalFunction;
    const std::uint16_t v = values[0];
    switch (address) {
      case 5004:
        if (v != 0 && (v < kMinimumMa || v > kMaximumMa)) return kIllegalDataValue;
        bank.put(kUnit, 5004, {v});
        break;
      case 5014:
        if (v > 1) return kIllegalDataValue;
        bank.put(kUnit, 5014, {v});
        break;
      case 5052:
        // Checked before the value, so without switching support even 0 or 1 gets an address
        // error.
        if (get_u32(bank, 1550) != 3) return kIllegalDataAddress;
        if (v > 1) return kIllegalDataValue;
        bank.put(kUnit, 5052, {v});
        // When switching is held back, 5052 still takes the value but 1552 does not change, and
        // follow goes by 1552.
        if (phase_switch_applies.load()) put_u32(bank, 1552, phase_state(v));
        break;
      case 5018: {
        // Whatever value is written counts as a renewal. No charging register depends on it, so
        // follow is skipped.
        bank.put(kUnit, 5018, {v});
        std::lock_guard lk(mu);
        last_renewal = Clock::now();
        return std::nullopt;
      }
      default:
        return kIllegalDataAddress;
    }
    follow(bank);
    return std::nullopt;
  }

  // Falls back to 0 A once the failsafe timeout passes without a renewal
  // while the cable is plugged in.
  void watch(KebaSimulator& sim) {
    std::unique_lock lk(mu);
    while (!stopping) {
      wake.wait_for(lk, std::chrono::milliseconds(10));
      if (stopping) break;
      // mu is released before the edit and taken again inside it, matching write, which locks mu
      // while already working on the bank.
      lk.unlock();
      sim.edit([&](RegisterBank& bank) {
        const std::uint32_t timeout = get_u32(bank, 1602);
        const bool plugged = (get_u32(bank, 1004) & 4u) != 0;
        std::lock_guard inner(mu);
        if (timeout == 0 || !plugged) {
          // The period keeps restarting while it is disabled or unplugged, so plugging in grants a
          // full timeout.
          last_renewal = Clock::now();
          return;
        }
        // A shorter failsafe_second speeds this up: at 10 ms, a timeout of 30 expires after 300
        // ms.
        if (Clock::now() - last_renewal < failsafe_second * timeout) return;
        last_renewal = Clock::now();
        // Later expiries with the setpoint already at 0 are not counted as trips.
        if (bank.get(kUnit, 5004) != 0) {
          bank.put(kUnit, 5004, {0});
          follow(bank);
          ++trips;
        }
      });
      lk.lock();
    }
  }
};

KebaSimulator::KebaSimulator() : KebaSimulator(Options{}) {}

KebaSimulator::KebaSimulator(Options options) : KebaSimulator(options, std::make_shared<State>()) {}

// The base is built before state_, so the handler captures its own shared reference, which also
// keeps State alive while the base is destroyed.
KebaSimulator::KebaSimulator(Options options, std::shared_ptr<State> state)
    : ModbusSimulator(ModbusSimulator::Options{options.host, options.port},
                      [state](RegisterBank& bank, std::uint8_t unit, std::uint16_t address,
                              const std::vector<std::uint16_t>& values) -> std::optional<std::uint8_t> {
                        if (unit != kUnit) return modbus::exception::kGatewayTargetDevice;
                        return state->write(bank, address, values);
                      }),
      options_(std::move(options)),
      state_(std::move(state)) {
  state_->model = options_.model;
  state_->failsafe_second = options_.failsafe_second;
  load_defaults();
  // Started last, since the thread uses the model, the timing and the registers set above.
  state_->watchdog = std::thread([this] { state_->watch(*this); });
}

KebaSimulator::~KebaSimulator() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->watchdog.join();
}

void KebaSimulator::load_defaults() {
  const bool p30 = options_.model == Model::P30;
  edit([&](RegisterBank& bank) {
    put_u32(bank, 1004, options_.cable ? 7 : 0);
    put_u32(bank, 1016, p30 ? 311010 : 4111110);
    put_u32(bank, 1018, p30 ? 30410 : 10307);
    put_u32(bank, 1036, 12'345'000);  // 1234.5 kWh
    put_u32(bank, 1500, 0);
    put_u32(bank, 1550, options_.x2 ? 3 : 0);
    put_u32(bank, 1552, state_->phase_state(1));
    put_u32(bank, 1602, options_.failsafe_s);
    // Neither model charges at first: P30 has a setpoint but 5014 is 0, P40 has no setpoint.
    bank.put(kUnit, 5004, {static_cast<std::uint16_t>(p30 ? 16000 : 0)});
    bank.put(kUnit, 5014, {0});
    state_->follow(bank);
  });
}

// Does not call follow, so dependent registers keep their old values until the next recomputation,
// which may also overwrite a derived register set here.
void KebaSimulator::set_u32(std::uint16_t address, std::uint32_t value) {
  edit([&](RegisterBank& bank) { put_u32(bank, address, value); });
}

std::uint32_t KebaSimulator::u32(std::uint16_t address) const {
  auto w = words(kUnit, address, 2);
  return (std::uint32_t{w[0]} << 16) | w[1];
}

void KebaSimulator::set_cable(bool plugged) {
  edit([&](RegisterBank& bank) {
    put_u32(bank, 1004, plugged ? 7 : 0);
    state_->follow(bank);
  });
}

// Affects later writes to 5052 only; one already held back is not applied afterwards.
void KebaSimulator::set_phase_switch_applies(bool applies) {
  state_->phase_switch_applies.store(applies);
}

std::size_t KebaSimulator::failsafe_trips() const {
  return state_->trips.load();
}

}  // namespace corvane::tools
