// A Modbus TCP server that answers like a GX device's own Modbus server for
// the site data: the system registers 808-850 on the system unit (100), and
// one inverter/charger on its unit (227, VE.Bus block 22-61, by default; a
// unit of the Multi list gets the block 4522-4538). Other units answer
// "Gateway target device failed to respond", as a GX does for a unit it does
// not know. The faults, refusals, the refused connect and the request log
// are the simulator core's.
#pragma once

#include <cstdint>
#include <string>

#include "modbus_sim/modbus_simulator.hpp"

namespace corvane::tools {

class GxSimulator : public ModbusSimulator {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    std::uint8_t system_unit = 100;
    std::uint8_t inverter_unit = 227;  // 0: no inverter
  };

  GxSimulator();
  explicit GxSimulator(Options options);

  // Whether the inverter's unit answers.
  void set_inverter_answers(bool answers);

  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace corvane::tools
