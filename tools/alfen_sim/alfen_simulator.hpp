// A Modbus TCP server that answers like an Alfen charger: the socket unit's
// measurements, status text and set-point block, and the station unit's
// identity texts. Tests script it through the simulator core: the status
// text, any register, refused registers (Modbus exceptions) and faults of the
// next requests. It records every request it receives.
//
// With a vehicle (set_vehicle), the socket unit behaves as if a car were
// plugged in that follows the set-point: while register 1210 holds 6 A or
// more the status reads "C2", each phase in use (register 1215: 1, else 3)
// draws the set-point at its voltage, and the applied current (1206) reads
// it back; below 6 A the status reads "B2" and currents, powers and the
// applied current read 0. The readings follow every write of 1210 and 1215
// through Modbus; registers set directly are taken as they are.
//
// leave_after_setpoint_write scripts registers that every accepted write of
// the set-point (1210) leaves behind, after its own effects: a charger that
// reads back another set-point, lets its validity time run out or does not
// account for the set-point.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "modbus_sim/modbus_simulator.hpp"

namespace corvane::tools {

class AlfenSimulator : public ModbusSimulator {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    std::uint8_t socket_unit = 1;
    std::uint8_t station_unit = 200;
    bool vehicle = false;  // a vehicle from the start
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

  // Plugs in the vehicle (its readings apply at once) or takes it away (the
  // readings stay as they are until set again).
  void set_vehicle(bool present);
  bool vehicle() const;

  void leave_after_setpoint_write(std::uint8_t unit, std::uint16_t address, std::vector<std::uint16_t> words);
  void clear_after_write();

  struct AfterWrite {
    struct Entry {
      std::uint8_t unit;
      std::uint16_t address;
      std::vector<std::uint16_t> words;
    };
    std::mutex mu;
    std::vector<Entry> entries;
  };

 private:
  AlfenSimulator(Options options, std::shared_ptr<std::atomic<bool>> vehicle,
                 std::shared_ptr<AfterWrite> after_write);
  void load_defaults();

  Options options_;
  std::shared_ptr<std::atomic<bool>> vehicle_;
  std::shared_ptr<AfterWrite> after_write_;
};

}  // namespace corvane::tools
