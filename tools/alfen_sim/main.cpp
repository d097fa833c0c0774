// corvane_alfen_sim: the Alfen simulator as a program, for black-box tests
// and benchmarks. Listens on 127.0.0.1 (or --host) on a free port (or
// --port), prints "listening <port>", then takes commands on standard input,
// one a line, and answers each with "ok" (or its data, then "ok"):
//
// --vehicle on plugs in the vehicle from the start.
//
//   status <text>                      the socket unit's status text
//   vehicle <on|off>                   a vehicle that follows the set-point
//                                      (AlfenSimulator::set_vehicle)
//   f32 <unit> <address> <value>       a 32-bit float, high word first
//   after-write <unit> <address> <word>...
//                                      registers every accepted write of the
//                                      set-point (1210) leaves behind
//   clear-after-write                  no longer
//   quit
// and the simulator core's commands (tools/modbus_sim/commands.hpp).
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "alfen_sim/alfen_simulator.hpp"
#include "modbus_sim/commands.hpp"

using corvane::tools::sim_number;

int main(int argc, char** argv) {
  corvane::tools::AlfenSimulator::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--host")
      options.host = argv[i + 1];
    else if (flag == "--port")
      options.port = static_cast<std::uint16_t>(sim_number(argv[i + 1]));
    else if (flag == "--socket-unit")
      options.socket_unit = static_cast<std::uint8_t>(sim_number(argv[i + 1]));
    else if (flag == "--vehicle" && (std::string(argv[i + 1]) == "on" || std::string(argv[i + 1]) == "off"))
      options.vehicle = std::string(argv[i + 1]) == "on";
    else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  corvane::tools::AlfenSimulator sim(options);
  return corvane::tools::run_sim_console(sim, [&](const std::string& cmd, std::istream& in) {
    if (cmd == "status") {
      std::string text;
      in >> text;
      sim.set_status(text);
      return true;
    }
    if (cmd == "vehicle") {
      std::string state;
      in >> state;
      if (state != "on" && state != "off") throw std::invalid_argument("vehicle takes on or off");
      sim.set_vehicle(state == "on");
      return true;
    }
    if (cmd == "f32") {
      std::string unit, address;
      float value = 0;
      in >> unit >> address >> value;
      sim.set_f32(static_cast<std::uint8_t>(sim_number(unit)),
                  static_cast<std::uint16_t>(sim_number(address)), value);
      return true;
    }
    if (cmd == "after-write") {
      std::string unit, address, word;
      in >> unit >> address;
      std::vector<std::uint16_t> words;
      while (in >> word) words.push_back(static_cast<std::uint16_t>(sim_number(word)));
      if (words.empty()) throw std::invalid_argument("after-write takes at least one word");
      sim.leave_after_setpoint_write(static_cast<std::uint8_t>(sim_number(unit)),
                                     static_cast<std::uint16_t>(sim_number(address)), std::move(words));
      return true;
    }
    if (cmd == "clear-after-write") {
      sim.clear_after_write();
      return true;
    }
    return false;
  });
}
