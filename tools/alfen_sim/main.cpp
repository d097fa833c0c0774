// corvane_alfen_sim: the Alfen simulator as a program, for black-box tests
// and benchmarks. Listens on 127.0.0.1 (or --host) on a free port (or
// --port), prints "listening <port>", then takes commands on standard input,
// one a line, and answers each with "ok" (or its data, then "ok"):
//
//   status <text>                      the socket unit's status text
//   set <unit> <address> <word>...     registers (decimal or 0x hex)
//   f32 <unit> <address> <value>       a 32-bit float, high word first
//   get <unit> <address> <count>       prints the words
//   refuse <unit> <address> <code> [reads]   exception for writes (and reads)
//   clear-refusals
//   fault <close|half|silent|short|long|echo|transaction> [count]
//   clear-faults
//   requests                           one line per request: unit fc address count [values]
//   clear-requests
//   connections                        accepted and open connection counts
//   quit
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "alfen_sim/alfen_simulator.hpp"

namespace {

unsigned long number(const std::string& text) {
  return std::stoul(text, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  corvane::tools::AlfenSimulator::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--host")
      options.host = argv[i + 1];
    else if (flag == "--port")
      options.port = static_cast<std::uint16_t>(number(argv[i + 1]));
    else if (flag == "--socket-unit")
      options.socket_unit = static_cast<std::uint8_t>(number(argv[i + 1]));
    else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  corvane::tools::AlfenSimulator sim(options);
  std::cout << "listening " << sim.port() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    try {
      if (cmd == "quit") break;
      if (cmd == "status") {
        std::string text;
        in >> text;
        sim.set_status(text);
      } else if (cmd == "set") {
        std::string unit, address, word;
        in >> unit >> address;
        std::vector<std::uint16_t> words;
        while (in >> word) words.push_back(static_cast<std::uint16_t>(number(word)));
        sim.set_words(static_cast<std::uint8_t>(number(unit)), static_cast<std::uint16_t>(number(address)),
                      words);
      } else if (cmd == "f32") {
        std::string unit, address;
        float value = 0;
        in >> unit >> address >> value;
        sim.set_f32(static_cast<std::uint8_t>(number(unit)), static_cast<std::uint16_t>(number(address)),
                    value);
      } else if (cmd == "get") {
        std::string unit, address, count;
        in >> unit >> address >> count;
        auto words =
            sim.words(static_cast<std::uint8_t>(number(unit)), static_cast<std::uint16_t>(number(address)),
                      static_cast<std::uint16_t>(number(count)));
        for (std::size_t i = 0; i < words.size(); ++i) std::cout << (i ? " " : "") << words[i];
        std::cout << "\n";
      } else if (cmd == "refuse") {
        std::string unit, address, code, reads;
        in >> unit >> address >> code >> reads;
        sim.refuse(static_cast<std::uint8_t>(number(unit)), static_cast<std::uint16_t>(number(address)),
                   static_cast<std::uint8_t>(number(code)), reads != "reads");
      } else if (cmd == "clear-refusals") {
        sim.clear_refusals();
      } else if (cmd == "fault") {
        std::string name;
        int count = 1;
        in >> name;
        if (!(in >> count)) count = 1;
        sim.fail_next(corvane::tools::sim_fault_from_name(name), count);
      } else if (cmd == "clear-faults") {
        sim.clear_faults();
      } else if (cmd == "requests") {
        for (const auto& r : sim.requests()) {
          std::cout << unsigned(r.unit) << " " << unsigned(r.function) << " " << r.address << " " << r.count;
          for (auto v : r.values) std::cout << " " << v;
          std::cout << "\n";
        }
      } else if (cmd == "clear-requests") {
        sim.clear_requests();
      } else if (cmd == "connections") {
        std::cout << sim.connections_accepted() << " " << sim.open_connections() << "\n";
      } else if (!cmd.empty()) {
        std::cout << "error unknown command " << cmd << "\n";
      }
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << "\n";
    }
    std::cout << "ok" << std::endl;
  }
  return EXIT_SUCCESS;
}
