// corvane_gx_sim: the GX Modbus simulator as a program, for black-box tests
// and benchmarks. Listens on 127.0.0.1 (or --host) on a free port (or
// --port), prints "listening <port>", then takes commands on standard input,
// one a line, and answers each with "ok" (or its data, then "ok"):
//
//   inverter <on|off>                  whether the inverter's unit answers
//   quit
// and the simulator core's commands (tools/modbus_sim/commands.hpp).
#include <cstdlib>
#include <iostream>
#include <string>

#include "gx_sim/gx_simulator.hpp"
#include "modbus_sim/commands.hpp"

using corvane::tools::sim_number;

int main(int argc, char** argv) {
  corvane::tools::GxSimulator::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--host")
      options.host = argv[i + 1];
    else if (flag == "--port")
      options.port = static_cast<std::uint16_t>(sim_number(argv[i + 1]));
    else if (flag == "--unit")
      options.system_unit = static_cast<std::uint8_t>(sim_number(argv[i + 1]));
    else if (flag == "--inverter-unit")
      options.inverter_unit = static_cast<std::uint8_t>(sim_number(argv[i + 1]));
    else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  corvane::tools::GxSimulator sim(options);
  return corvane::tools::run_sim_console(sim, [&](const std::string& cmd, std::istream& in) {
    if (cmd != "inverter") return false;
    std::string state;
    in >> state;
    sim.set_inverter_answers(state == "on");
    return true;
  });
}
