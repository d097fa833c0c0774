// A Modbus TCP server that answers like a meter-equipped KEBA P30 or P40 on
// unit 255: 32-bit registers 1000-1602 (two words, high word first) with
// charging and cable state, currents, product type, firmware, power, energy,
// card, phase-switch source and state, and failsafe timeout; and echoed
// single writes of the set-point 5004 (one word, also read back), the P30
// enable 5014, the X2 phase switch 5052 and the failsafe renewal 5018.
//
// The charger follows its writes: with the cable plugged in (1004 bit value
// 4) it charges (1000 = 3) while it is allowed (P40: 5004 non-zero; P30:
// 5014 = 1) at 6 A or more, each phase in use (1552) drawing the set-point
// at 230 V; else 1000 reads 2 (plugged) or 1, and currents and power 0. A
// write of 5052 sets 1552 (P30 one phase 0, P40 one phase 1; three phases 1
// and 3). With a failsafe timeout (1602 non-zero) and the cable plugged, the
// charger falls back to 0 A (5004 = 0) once that many seconds pass without
// a 5018 write. Registers set directly are taken as they are.
//
// Tests script faults and refusals through the simulator core.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "modbus_sim/modbus_simulator.hpp"

namespace corvane::tools {

class KebaSimulator : public ModbusSimulator {
 public:
  static constexpr std::uint8_t kUnit = 255;
  enum class Model : std::uint8_t { P30, P40 };

  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    Model model = Model::P40;
    bool x2 = false;               // 1550 = 3: phases switched through contact X2 by Modbus
    std::uint32_t failsafe_s = 0;  // 1602
    bool cable = true;             // a vehicle plugged in
    // The length of one failsafe "second" (shorter in tests).
    std::chrono::milliseconds failsafe_second{1000};
  };

  KebaSimulator();
  explicit KebaSimulator(Options options);
  ~KebaSimulator() override;

  void set_u32(std::uint16_t address, std::uint32_t value);
  std::uint32_t u32(std::uint16_t address) const;
  // Plugs the cable in or out; the charging registers follow.
  void set_cable(bool plugged);
  // A charger that takes 5052 writes without changing its phases (false).
  void set_phase_switch_applies(bool applies);
  // How often the failsafe fell back to 0 A.
  std::size_t failsafe_trips() const;

  struct State;

 private:
  KebaSimulator(Options options, std::shared_ptr<State> state);
  void load_defaults();

  Options options_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::tools
