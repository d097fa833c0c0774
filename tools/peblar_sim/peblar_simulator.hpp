// A Modbus TCP server that answers like a Peblar charger: input registers
// 30000-30110 (energy, power, phase voltages and currents, identity texts,
// the wiring registers 30092/30093 and the control-pilot letter at 30110)
// and holding registers 40000-40002 (the current limit in mA and the phase
// setting). Writes outside 40000-40002 are refused with "Illegal data
// address", a phase setting other than 0 or 1 with "Illegal data value".
// Tests script it through the simulator core: any register, refused
// registers, faults of the next requests, and its request log and
// connection counts (the idle close).
//
// With a vehicle (set_vehicle), the charger behaves as if a car were plugged
// in that follows the current limit: from 6000 mA the pilot reads "C" and
// each phase in use (one when the phase setting is 1 or one phase is wired,
// else three) draws the limit; below, the pilot reads "B" and nothing flows.
// Without a vehicle the pilot reads "A". The readings follow every write and
// every change of the vehicle; registers set directly are taken as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "modbus_sim/modbus_simulator.hpp"

namespace corvane::tools {

class PeblarSimulator : public ModbusSimulator {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    std::uint8_t unit = 255;
    std::uint16_t phases = 3;  // 30092
    bool relays = true;        // 30093
    bool vehicle = false;      // a vehicle from the start
  };

  static constexpr std::uint16_t kVoltsPerPhase = 230;

  PeblarSimulator();
  explicit PeblarSimulator(Options options);

  std::uint8_t unit() const { return options_.unit; }

  // Two characters per register, high byte first, padded with zero bytes.
  void set_text(std::uint16_t address, std::uint16_t count, std::string_view text);
  void set_u32(std::uint16_t address, std::uint32_t value);
  void set_u64(std::uint16_t address, std::uint64_t value);
  void set_pilot(std::uint16_t word);
  void set_wiring(std::uint16_t phases, bool relays);
  // The current limit in mA (40000-40001).
  std::uint32_t current_limit_ma() const;

  void set_vehicle(bool present);
  bool vehicle() const;

 private:
  PeblarSimulator(Options options, std::shared_ptr<std::atomic<bool>> vehicle);

  Options options_;
  std::shared_ptr<std::atomic<bool>> vehicle_;
};

}  // namespace corvane::tools
