// A Modbus TCP server that answers like an Alfen charger: the socket unit's
// measurements, status text and set-point block, and the station unit's
// identity texts. Tests script it through the simulator core: the status
// text, any register, refused registers (Modbus exceptions) and faults of the
// next requests. It records every request it receives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "modbus_sim/modbus_simulator.hpp"

namespace corvane::tools {

class AlfenSimulator : public ModbusSimulator {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    std::uint8_t socket_unit = 1;
    std::uint8_t station_unit = 200;
  };

  AlfenSimulator();
  explicit AlfenSimulator(Options options);

  void set_f32(std::uint8_t unit, std::uint16_t address, float value);
  float f32(std::uint8_t unit, std::uint16_t address) const;
  void set_f64(std::uint8_t unit, std::uint16_t address, double value);
  // Two characters per register, high byte first, padded with zero bytes.
  void set_text(std::uint8_t unit, std::uint16_t address, std::uint16_t count, std::string_view text);
  // The socket unit's status registers 1201-1205.
  void set_status(std::string_view text);

 private:
  void load_defaults();

  Options options_;
};

}  // namespace corvane::tools
