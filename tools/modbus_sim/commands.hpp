// The command lines every simulator program takes on standard input for its
// Modbus core (one a line; numbers decimal or 0x hex):
//
//   set <unit> <address> <word>...           registers
//   get <unit> <address> <count>             prints the words
//   refuse <unit> <address> <code> [reads]   exception for writes (and reads)
//   clear-refusals
//   pin <unit> <address>                     writes are answered but the value stays
//   clear-pins
//   hold <unit> <address> <value>            the next write of it is taken, its answer waits
//   held                                     prints how many answers wait
//   release                                  sends the waiting answers, drops the holds not met
//   slow <unit> <address> <ms>               every write of it is taken, answered <ms> later (0: at once)
//   fault <close|half|silent|short|long|echo|transaction|address> [count]   (count -1: every request)
//   clear-faults
//   units [<unit>...]                        only these units answer (none given: all)
//   stop-listening | listen                  refuse new connections (and close open ones) | accept again
//   requests                                 one line per request: unit fc address count [values]
//   clear-requests
//   connections                              accepted and open connection counts
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "modbus_sim/modbus_simulator.hpp"

namespace corvane::tools {

unsigned long sim_number(const std::string& text);

// Runs one core command, writing its data to `out`; false when `cmd` is not
// a core command. Throws on malformed numbers.
bool run_sim_command(ModbusSimulator& sim, const std::string& cmd, std::istream& in, std::ostream& out);

// The command loop of a simulator program: announces "listening <port>",
// then reads standard input a line at a time until "quit" or its end. `own`
// runs the program's own commands (false when it does not know `cmd`); the
// core commands come next. Every line is answered with "ok", after "error …"
// for an unknown command or a failed one. Gives the exit status.
using SimCommand = std::function<bool(const std::string& cmd, std::istream& in)>;
int run_sim_console(ModbusSimulator& sim, const SimCommand& own);

}  // namespace corvane::tools
