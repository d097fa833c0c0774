/*
 * Maps the arguments to one CliCommand, or to an error message, without printing or running
 * anything. parse_command_line tests the first argument against each known flag in turn, and the
 * matching branch alone decides how many further arguments it accepts and copies their values into
 * the command. Help and version come back as Done with their text in output.
 */
#include "main/cli.hpp"

#include <charconv>

#include "core/version.hpp"

namespace corvane::app {

namespace {

// Ends without a line feed; both users, --help and command_line_error_text, add their own.
constexpr std::string_view kUsage =
    "Usage: corvane [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h, --help       Show this help text and exit\n"
    "  -V, --version    Show version information and exit\n"
    "  --init-instance NAME PORT [--demo]\n"
    "                   Initialize a fresh MQTT instance; legacy --demo preselects dummy on first boot\n"
    "  --demo-state STATE\n"
    "                   Set disconnected, connected, ready or offline for the dummy adapter\n"
    "  --control-panel status|enable|disable\n"
    "                   Inspect or manage this instance's GX Control Panel route\n"
    "  --uninstall      Remove Corvane from this GX after confirmation\n"
    "\n"
    "Configuration is stored in the app data directory as config.yaml and can be edited via the Web UI.";

// A decimal port of 0 to 65535 with an optional leading "+" and nothing else.
bool parse_port(std::string_view s, std::uint16_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot overflow: "99999999999"
    // is refused at its fifth digit, while "00080" gives 80.
    if (value > 65535) return false;
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

CliCommand of(CliCommand::Kind k) {
  CliCommand c;
  c.kind = k;
  return c;
}

}  // namespace

std::string command_line_error_text(std::string_view message) {
  std::string out = "Error: ";
  out += message;
  out += "\n\n";
  out += kUsage;
  out += "\n";
  return out;
}

Result<CliCommand, std::string> parse_command_line(const std::vector<std::string>& args) {
  using K = CliCommand::Kind;
  if (args.empty()) return of(K::Run);
  const std::string& first = args.front();
  const std::size_t rest = args.size() - 1;

  // A lone "--" means Run, like no arguments at all; anything after it is refused.
  if (first == "--") {
    if (rest > 0) return Err("unexpected positional argument: " + args[1]);
    return of(K::Run);
  }
  // Further arguments are ignored here and for --version: "--help x" still gives the help text.
  if (first == "-h" || first == "--help") {
    auto c = of(K::Done);
    c.output = std::string(kUsage) + "\n";
    return c;
  }
  if (first == "-V" || first == "--version") {
    auto c = of(K::Done);
    c.output = std::string(version_text()) + "\n";
    return c;
  }
  if (first == "-c" || first == "--config" || first.starts_with("--config=")) {
    return Err(std::string(
        "external config file flags are not supported; use config.yaml in the app data directory"));
  }
  if (first == "--uninstall") {
    if (rest > 0) return Err(std::string("--uninstall takes no arguments"));
    return of(K::Uninstall);
  }
  if (first == "--release-gx-modbus") {
    if (rest > 0) return Err(std::string("--release-gx-modbus takes no arguments"));
    return of(K::ReleaseGxModbus);
  }
  if (first == "--demo-state") {
    // A wrong count and an unknown state both fall through to the one error below.
    if (rest == 1) {
      const auto& s = args[1];
      if (s == "disconnected" || s == "connected" || s == "ready" || s == "offline") {
        auto c = of(K::SetDemoState);
        c.demo_state = s;
        return c;
      }
    }
    return Err(std::string("--demo-state requires disconnected, connected, ready or offline"));
  }
  if (first == "--control-panel") {
    if (rest == 1 && (args[1] == "status" || args[1] == "enable" || args[1] == "disable")) {
      auto c = of(K::ControlPanel);
      c.action = args[1];
      return c;
    }
    return Err(std::string("--control-panel requires status, enable or disable"));
  }
  if (first == "--init-instance") {
    auto c = of(K::InitInstance);
    // The count is tested first, so args[2] and args[3] exist when read. "--init-instance boat
    // 8080 --demo" has rest 3 and sets demo; a bad port or a different third word ends in the
    // error below.
    if ((rest == 2 || (rest == 3 && args[3] == "--demo")) && parse_port(args[2], c.port)) {
      c.name = args[1];
      c.demo = rest == 3;
      return c;
    }
    return Err(std::string("--init-instance requires NAME PORT [--demo]"));
  }
  return Err("unknown argument: " + first);
}

}  // namespace corvane::app
