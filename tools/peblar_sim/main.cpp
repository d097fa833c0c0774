// corvane_peblar_sim: the Peblar simulator as a program, for black-box tests
// and benchmarks. Listens on 127.0.0.1 (or --host) on a free port (or
// --port), prints "listening <port>", then takes commands on standard input,
// one a line, and answers each with "ok" (or its data, then "ok"):
//
// Options: --unit N (255), --phases 1|3 (3), --relays on|off (on),
// --vehicle on|off (off).
//
//   pilot <letter|number>          the control-pilot register 30110
//   vehicle <on|off>               a vehicle that follows the current limit
//   wiring <phases> <relays>       registers 30092 and 30093
//   text <address> <text>          twelve registers of text
//   u32 <address> <value>          two registers, high word first
//   quit
// and the simulator core's commands (tools/modbus_sim/commands.hpp).
#include <iostream>
#include <stdexcept>
#include <string>

#include "modbus_sim/commands.hpp"
#include "peblar_sim/peblar_simulator.hpp"

using corvane::tools::sim_number;

namespace {
bool on_off(const std::string& value) {
  if (value != "on" && value != "off") throw std::invalid_argument("expected on or off");
  return value == "on";
}
}  // namespace

int main(int argc, char** argv) {
  corvane::tools::PeblarSimulator::Options options;
  try {
    for (int i = 1; i + 1 < argc; i += 2) {
      std::string flag = argv[i];
      std::string value = argv[i + 1];
      if (flag == "--host")
        options.host = value;
      else if (flag == "--port")
        options.port = static_cast<std::uint16_t>(sim_number(value));
      else if (flag == "--unit")
        options.unit = static_cast<std::uint8_t>(sim_number(value));
      else if (flag == "--phases")
        options.phases = static_cast<std::uint16_t>(sim_number(value));
      else if (flag == "--relays")
        options.relays = on_off(value);
      else if (flag == "--vehicle")
        options.vehicle = on_off(value);
      else
        throw std::invalid_argument("unknown option " + flag);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  corvane::tools::PeblarSimulator sim(options);
  return corvane::tools::run_sim_console(sim, [&](const std::string& cmd, std::istream& in) {
    if (cmd == "pilot") {
      std::string value;
      in >> value;
      if (value.size() == 1 && value[0] >= 'A' && value[0] <= 'Z')
        sim.set_pilot(static_cast<std::uint16_t>(value[0]));
      else
        sim.set_pilot(static_cast<std::uint16_t>(sim_number(value)));
      return true;
    }
    if (cmd == "vehicle") {
      std::string state;
      in >> state;
      sim.set_vehicle(on_off(state));
      return true;
    }
    if (cmd == "wiring") {
      std::string phases, relays;
      in >> phases >> relays;
      sim.set_wiring(static_cast<std::uint16_t>(sim_number(phases)), sim_number(relays) == 1);
      return true;
    }
    if (cmd == "text") {
      std::string address, text;
      in >> address;
      std::getline(in >> std::ws, text);
      sim.set_text(static_cast<std::uint16_t>(sim_number(address)), 12, text);
      return true;
    }
    if (cmd == "u32") {
      std::string address, value;
      in >> address >> value;
      sim.set_u32(static_cast<std::uint16_t>(sim_number(address)),
                  static_cast<std::uint32_t>(sim_number(value)));
      return true;
    }
    return false;
  });
}
