// A Modbus TCP server that answers like a Bender CC612/CC613 charge
// controller with the Ebee/Bender register set, on unit 255: the firmware
// (100-101) and model (142-151) texts, the status block (104-112) and
// control-pilot state (122), the family probe (120-121), a primary meter
// (212-227: currents in mA, lifetime energy in Wh, total power in W,
// voltages in V, each a 32-bit value high word first, 0xFFFF 0xFFFF where a
// value is missing), the probe registers 720-746, 1001 and 1002, and the
// current-limit set-point 1000, which takes writes of 0 or 6..32 with
// function 16 (or 6) and reads back what was written.
//
// With a vehicle (set_vehicle), the charger behaves as if a car were plugged
// in that follows the set-point: from 6 A the pilot reads C (3) and each
// phase draws the set-point at 230 V; below, the pilot reads B (2) and the
// meter reads no current.
//
// Tests script the rest through the simulator core: refused registers
// (exception 2 for 730 with `refuse 255 730 2 reads`), faults of the next
// requests, and "address" acknowledgements that name register 1001.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "modbus_sim/modbus_simulator.hpp"

namespace corvane::tools {

class BenderSimulator : public ModbusSimulator {
 public:
  static constexpr std::uint8_t kUnit = 255;
  static constexpr std::string_view kDefaultModel = "CC612_2S0R_CC";
  static constexpr std::string_view kBusinessModel = "CC613 4Business";

  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    std::string model = std::string(kDefaultModel);
    bool vehicle = false;  // a vehicle from the start
  };

  BenderSimulator();
  explicit BenderSimulator(Options options);

  // The model text (142-151); an empty text leaves every register 0 (NULs).
  void set_model(std::string_view text);
  // Two characters per register, high byte first, padded with zero bytes.
  void set_text(std::uint16_t address, std::uint16_t count, std::string_view text);
  // A 32-bit value, high word first.
  void set_u32(std::uint16_t address, std::uint32_t value);
  // The status word 104, the control-pilot state 122, error words 105-112
  // cleared.
  void set_status(std::uint16_t status_word, std::uint16_t pilot);
  std::uint16_t setpoint() const;

  void set_vehicle(bool present);
  bool vehicle() const;

 private:
  BenderSimulator(Options options, std::shared_ptr<std::atomic<bool>> vehicle);
  void load_defaults();

  Options options_;
  std::shared_ptr<std::atomic<bool>> vehicle_;
};

}  // namespace corvane::tools
