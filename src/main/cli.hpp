// The command line: only the first argument chooses the command; the
// arguments after it are read only as that command says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::app {

struct CliCommand {
  enum class Kind { Run, Done, InitInstance, SetDemoState, ControlPanel, Uninstall, ReleaseGxModbus };
  Kind kind = Kind::Run;
  std::string output;         // Done: the text to print on standard output
  std::string name;           // InitInstance
  std::uint16_t port = 0;     // InitInstance
  bool demo = false;          // InitInstance
  std::string demo_state;     // SetDemoState: disconnected, connected, ready or offline
  std::string action;         // ControlPanel: status, enable or disable
};

// Reads the arguments after the program name. An error is the message that
// goes after "Error: " (the caller adds the usage text and exits with 2).
Result<CliCommand, std::string> parse_command_line(const std::vector<std::string>& args);

// What a command-line error writes to standard error, in one piece.
std::string command_line_error_text(std::string_view message);

}  // namespace corvane::app
