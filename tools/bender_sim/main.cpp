// corvane_bender_sim: the Bender simulator as a program, for black-box tests
// and benchmarks. Listens on 127.0.0.1 (or --host) on a free port (or
// --port), prints "listening <port>", then takes commands on standard input,
// one a line, and answers each with "ok" (or its data, then "ok"):
//
// --model <text> sets the model text ("nul" for all NUL bytes); --vehicle on
// plugs in the vehicle from the start.
//
//   model [<text>]                   the model text (none: all NUL bytes)
//   status <word> <pilot>            status word 104 and pilot state 122, no error bits
//   u32 <address> <value>            a 32-bit value, high word first
//   vehicle <on|off>                 a vehicle that follows the set-point
//   quit
// and the simulator core's commands (tools/modbus_sim/commands.hpp); the
// charger's unit is 255.
#include <iostream>
#include <stdexcept>
#include <string>

#include "bender_sim/bender_simulator.hpp"
#include "modbus_sim/commands.hpp"

using corvane::tools::sim_number;

int main(int argc, char** argv) {
  corvane::tools::BenderSimulator::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port") {
      options.port = static_cast<std::uint16_t>(sim_number(value));
    } else if (flag == "--model") {
      options.model = value == "nul" ? "" : value;
    } else if (flag == "--vehicle" && (value == "on" || value == "off")) {
      options.vehicle = value == "on";
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  corvane::tools::BenderSimulator sim(options);
  return corvane::tools::run_sim_console(sim, [&](const std::string& cmd, std::istream& in) {
    if (cmd == "model") {
      std::string text;
      std::getline(in >> std::ws, text);
      sim.set_model(text);
      return true;
    }
    if (cmd == "status") {
      std::string word, pilot;
      in >> word >> pilot;
      sim.set_status(static_cast<std::uint16_t>(sim_number(word)),
                     static_cast<std::uint16_t>(sim_number(pilot)));
      return true;
    }
    if (cmd == "u32") {
      std::string address, value;
      in >> address >> value;
      sim.set_u32(static_cast<std::uint16_t>(sim_number(address)),
                  static_cast<std::uint32_t>(sim_number(value)));
      return true;
    }
    if (cmd == "vehicle") {
      std::string state;
      in >> state;
      if (state != "on" && state != "off") throw std::invalid_argument("vehicle takes on or off");
      sim.set_vehicle(state == "on");
      return true;
    }
    return false;
  });
}
