// corvane_keba_sim: the KEBA simulator as a program, for black-box tests and
// benchmarks. Listens on 127.0.0.1 (or --host) on a free port (or --port),
// prints "listening <port>", then takes commands on standard input, one a
// line, and answers each with "ok" (or its data, then "ok"):
//
// --model p30|p40 (p40), --x2 on|off (off), --failsafe <seconds> (0),
// --cable on|off (on).
//
//   u32 <address> <value>       a 32-bit register of unit 255, high word first
//   u32? <address>              prints a 32-bit register
//   cable <on|off>              plugs the cable in or out
//   phase-switch <applies|ignored>
//   trips                       how often the failsafe fell back to 0 A
//   quit
// and the simulator core's commands (tools/modbus_sim/commands.hpp).
#include <iostream>
#include <stdexcept>
#include <string>

#include "keba_sim/keba_simulator.hpp"
#include "modbus_sim/commands.hpp"

using corvane::tools::KebaSimulator;
using corvane::tools::sim_number;

namespace {

bool on_off(const std::string& text) {
  if (text != "on" && text != "off") throw std::invalid_argument("expected on or off");
  return text == "on";
}

}  // namespace

int main(int argc, char** argv) {
  KebaSimulator::Options options;
  try {
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string flag = argv[i];
      const std::string value = argv[i + 1];
      if (flag == "--host") {
        options.host = value;
      } else if (flag == "--port") {
        options.port = static_cast<std::uint16_t>(sim_number(value));
      } else if (flag == "--model" && (value == "p30" || value == "p40")) {
        options.model = value == "p30" ? KebaSimulator::Model::P30 : KebaSimulator::Model::P40;
      } else if (flag == "--x2") {
        options.x2 = on_off(value);
      } else if (flag == "--failsafe") {
        options.failsafe_s = static_cast<std::uint32_t>(sim_number(value));
      } else if (flag == "--cable") {
        options.cable = on_off(value);
      } else {
        std::cerr << "unknown option " << flag << "\n";
        return 2;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  KebaSimulator sim(options);
  return corvane::tools::run_sim_console(sim, [&](const std::string& cmd, std::istream& in) {
    if (cmd == "u32") {
      std::string address, value;
      in >> address >> value;
      sim.set_u32(static_cast<std::uint16_t>(sim_number(address)),
                  static_cast<std::uint32_t>(sim_number(value)));
      return true;
    }
    if (cmd == "u32?") {
      std::string address;
      in >> address;
      std::cout << sim.u32(static_cast<std::uint16_t>(sim_number(address))) << "\n";
      return true;
    }
    if (cmd == "cable") {
      std::string state;
      in >> state;
      sim.set_cable(on_off(state));
      return true;
    }
    if (cmd == "phase-switch") {
      std::string mode;
      in >> mode;
      if (mode != "applies" && mode != "ignored") throw std::invalid_argument("expected applies or ignored");
      sim.set_phase_switch_applies(mode == "applies");
      return true;
    }
    if (cmd == "trips") {
      std::cout << sim.failsafe_trips() << "\n";
      return true;
    }
    return false;
  });
}
