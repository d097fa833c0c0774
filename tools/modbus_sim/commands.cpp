/*
 * Turns text lines into calls on a running simulator, so that another process can script it
 * through pipes. The console loop splits off the first word and offers the rest of the line to the
 * program's own commands, then to the core ones. Numbers that cannot be parsed throw, and the loop
 * turns the exception into an error line and carries on.
 */
#include "modbus_sim/commands.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <istream>
#include <ostream>
#include <sstream>

namespace corvane::tools {

// Base 0 lets the prefix choose: "16" and "0x10" both give 16, and a leading 0 means octal. Text
// without a number throws std::invalid_argument.
unsigned long sim_number(const std::string& text) {
  return std::stoul(text, nullptr, 0);
}

namespace {
std::uint8_t unit_of(const std::string& text) {
  return static_cast<std::uint8_t>(sim_number(text));
}
std::uint16_t word_of(const std::string& text) {
  return static_cast<std::uint16_t>(sim_number(text));
}
}  // namespace

bool run_sim_command(ModbusSimulator& sim, const std::string& cmd, std::istream& in, std::ostream& out) {
  if (cmd == "set") {
    std::string unit, address, word;
    in >> unit >> address;
    std::vector<std::uint16_t> words;
    while (in >> word) words.push_back(word_of(word));
    sim.set_words(unit_of(unit), word_of(address), words);
  } else if (cmd == "get") {
    std::string unit, address, count;
    in >> unit >> address >> count;
    auto words = sim.words(unit_of(unit), word_of(address), word_of(count));
    for (std::size_t i = 0; i < words.size(); ++i) out << (i ? " " : "") << words[i];
    out << "\n";
  } else if (cmd == "refuse") {
    std::string unit, address, code, reads;
    in >> unit >> address >> code >> reads;
    // With the last word left out, `reads` is empty and the refusal covers writes alone.
    sim.refuse(unit_of(unit), word_of(address), unit_of(code), reads != "reads");
  } else if (cmd == "clear-refusals") {
    sim.clear_refusals();
  } else if (cmd == "pin") {
    std::string unit, address;
    in >> unit >> address;
    sim.pin(unit_of(unit), word_of(address));
  } else if (cmd == "clear-pins") {
    sim.clear_pins();
  } else if (cmd == "hold") {
    std::string unit, address, value;
    in >> unit >> address >> value;
    sim.hold_answer(unit_of(unit), word_of(address), word_of(value));
  } else if (cmd == "held") {
    out << sim.held_answers() << "\n";
  } else if (cmd == "release") {
    sim.release_answers();
  } else if (cmd == "slow") {
    std::string unit, address, ms;
    in >> unit >> address >> ms;
    sim.answer_slowly(unit_of(unit), word_of(address), std::chrono::milliseconds(sim_number(ms)));
  } else if (cmd == "fault") {
    std::string name;
    int count = 1;
    in >> name;
    // A failed extraction sets count to 0, so the default has to be put back.
    if (!(in >> count)) count = 1;
    // An unknown name gives SimFault::None, which queues an ordinary answer.
    sim.fail_next(sim_fault_from_name(name), count);
  } else if (cmd == "clear-faults") {
    sim.clear_faults();
  } else if (cmd == "units") {
    std::vector<std::uint8_t> units;
    std::string unit;
    while (in >> unit) units.push_back(unit_of(unit));
    sim.set_units(std::move(units));
  } else if (cmd == "stop-listening") {
    sim.stop_listening();
  } else if (cmd == "listen") {
    sim.listen();
  } else if (cmd == "requests") {
    for (const auto& r : sim.requests()) {
      // Without the conversion the 8-bit fields would print as characters.
      out << unsigned(r.unit) << " " << unsigned(r.function) << " " << r.address << " " << r.count;
      for (auto v : r.values) out << " " << v;
      out << "\n";
    }
  } else if (cmd == "clear-requests") {
    sim.clear_requests();
  } else if (cmd == "connections") {
    out << sim.connections_accepted() << " " << sim.open_connections() << "\n";
  } else {
    return false;
  }
  return true;
}

int run_sim_console(ModbusSimulator& sim, const SimCommand& own) {
  // std::endl flushes, so a parent reading a pipe gets the port before it sends anything.
  std::cout << "listening " << sim.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    try {
      if (cmd == "quit") break;
      // Both handlers read from the same stream, so `own` must leave it untouched when it gives
      // false. An empty line falls through to a plain "ok".
      if (!own(cmd, in) && !run_sim_command(sim, cmd, in, std::cout) && !cmd.empty()) {
        std::cout << "error unknown command " << cmd << "\n";
      }
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << "\n";
    }
    // Also sent after an error, so a driver can read up to "ok" whatever happened; the flush
    // pushes out the data lines before it.
    std::cout << "ok" << std::endl;
  }
  return EXIT_SUCCESS;
}

}  // namespace corvane::tools
