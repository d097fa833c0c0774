// The demo charger's vehicle state, chosen by the operator and kept in
// "demo-state.json" in the data directory: the state name as one JSON string
// ("ready" in double quotes), nothing else, no trailing newline, written
// privately and atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/charger_integration.hpp"
#include "core/error.hpp"

namespace corvane::charger_adapters {

inline constexpr std::string_view kDemoStateFile = "demo-state.json";

enum class DemoState : std::uint8_t { Disconnected = 0, Connected = 1, Ready = 2, Offline = 3 };

// "disconnected", "connected", "ready", "offline".
std::string_view to_string(DemoState state);

// The state of an exact name (case-sensitive, no trimming), or the JSON
// reader's unknown-variant error: "unknown variant `parked`, expected one of
// `disconnected`, `connected`, `ready`, `offline`".
Result<DemoState, std::string> demo_state_from_name(std::string_view name);
// The same for a command-line value.
Result<DemoState, std::string> parse_demo_state(std::string_view text);

// Writes "demo-state.json" in `data_dir`.
AppResult<void> save_demo_state(const std::filesystem::path& data_dir, DemoState state);

// Reads "demo-state.json" in `data_dir`; never fails: a missing file is
// Disconnected; a file that cannot be read, or is not a JSON string naming a
// state or an object with exactly one such key and a null value (white space
// around allowed, nothing after it), is Offline.
DemoState load_demo_state(const std::filesystem::path& data_dir);

// What the start-up command needs of the configuration and the named-instance
// record.
struct DemoStartupSources {
  // The charger integration of "config.yaml" at the path, none when the file
  // does not exist, or the load error.
  std::function<AppResult<std::optional<config::ChargerIntegration>>(
      const std::filesystem::path& config_file)>
      configured_integration;
  // Whether "instance.json" in the directory marks a demo instance; none when
  // there is no record, or the read error.
  std::function<AppResult<std::optional<bool>>(const std::filesystem::path& data_dir)> instance_demo_flag;
};

// The `--demo-state` command: saves the state when "config.yaml" in
// `data_dir` selects the dummy integration or the named instance is a demo
// instance; otherwise AppError::Config "Demo state requires the dummy
// adapter". Load and read errors are returned unchanged.
AppResult<void> apply_startup_demo_state(const std::filesystem::path& data_dir, DemoState state,
                                         const DemoStartupSources& sources);

}  // namespace corvane::charger_adapters
