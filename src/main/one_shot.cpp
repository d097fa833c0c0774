/*
 * Does jobs that end without starting the service. run_one_shot picks a handler by the command's
 * kind; a handler returns a Failure for the caller to report, or prints its outcome and returns an
 * empty result. The Control Panel preference is a marker file in the data directory: enabling
 * removes it and waits for a restart, while disabling writes it and takes the route away at once.
 * Uninstalling asks on standard input first.
 */
#include "main/one_shot.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/gx_device_list.hpp"
#include "charger_adapters/demo/demo_state.hpp"
#include "config/effective.hpp"
#include "config/instance.hpp"
#include "config/io/load.hpp"
#include "config/model.hpp"
#include "core/ascii_text.hpp"
#include "core/private_file.hpp"
#include "gx_instances/named_instance.hpp"
#include "gx_instances/runner.hpp"
#include "gx_management/nginx/route.hpp"
#include "gx_management/plan.hpp"
#include "updater/installation.hpp"

namespace corvane::app {

namespace {

constexpr const char* kMachineFile = "/etc/venus/machine";

// The flush matters when standard output is a pipe, where the text would otherwise wait in the
// buffer.
void print_line(std::string_view text) {
  std::string out(text);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// A failed stat for whatever reason, not just a missing file, counts as not being on a GX.
bool on_gx() {
  struct stat st {};
  return ::stat(kMachineFile, &st) == 0;
}

// The name is parsed first, so a misspelt state changes nothing. The two callbacks keep three
// outcomes apart: an error, no file (an empty optional) and a value.
MainResult<void> set_demo_state(const std::string& name, const std::filesystem::path& data_dir) {
  auto state = charger_adapters::parse_demo_state(name);
  if (!state) return Err(Failure("--demo-state requires disconnected, connected, ready or offline"));
  charger_adapters::DemoStartupSources sources;
  sources.configured_integration =
      [](const std::filesystem::path& file) -> AppResult<std::optional<config::ChargerIntegration>> {
    auto loaded = config::Config::load(file);
    if (!loaded) return Err(std::move(loaded).error());
    if (!*loaded) return std::optional<config::ChargerIntegration>{};
    return std::optional<config::ChargerIntegration>((*loaded)->charger_integration);
  };
  sources.instance_demo_flag = [](const std::filesystem::path& dir) -> AppResult<std::optional<bool>> {
    auto instance = config::read_instance_file(dir);
    if (!instance) return Err(std::move(instance).error());
    if (!*instance) return std::optional<bool>{};
    return std::optional<bool>((*instance)->demo);
  };
  if (auto applied = charger_adapters::apply_startup_demo_state(data_dir, *state, sources); !applied) {
    return Err(Failure(applied.error()));
  }
  print_line(fmt::format("Demo state set to {}; actual power remains zero", demo_state_display_name(name)));
  return {};
}

// Builds a plan merely to check that this installation can have a Control Panel, then drops it.
// The marker is removed after that check, so a refused command leaves the preference as it was.
MainResult<void> control_panel_enable(const std::filesystem::path& data_dir) {
  auto instance = config::read_instance_file(data_dir);
  if (!instance) return Err(Failure(instance.error()));
  auto loaded = config::Config::load(data_dir / "config.yaml");
  if (!loaded) return Err(Failure(loaded.error()));
  config::Config config = *loaded ? std::move(**loaded) : config::Config::default_config();
  const bool gx = on_gx();
  config::RuntimeOverrides overrides;
  overrides.on_gx = gx;
  config.apply_runtime_overrides(overrides);
  if (*instance) config.apply_instance(**instance, data_dir);
  auto plan = gx_management::ControlPanelPlan::for_backend(data_dir, config, gx, instance->has_value());
  if (!plan) {
    return Err(Failure("Managed Control Panel requires a supported local Modbus or MQTT installation on GX"));
  }
  const auto marker = data_dir / gx_management::kControlPanelDisabledMarker;
  std::error_code ec;
  // symlink_status looks at the link itself, where status would follow it. A missing marker is no
  // symlink and passes on to the removal, which counts it as success.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(marker, ec))) {
    return Err(Failure("Control Panel preference is a symlink"));
  }
  std::filesystem::remove(marker, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Err(Failure(io_error_to_app_error(ec)));
  print_line("Control Panel enabled. Restart Corvane to apply.");
  return {};
}

// Writes the marker before the rest, so the preference holds even when a later step fails and the
// command reports an error. The steps after it find a plan for the route and remove it.
boost::asio::awaitable<MainResult<void>> control_panel_disable(const std::filesystem::path& data_dir) {
  if (auto written = write_private_file(data_dir / gx_management::kControlPanelDisabledMarker, "disabled\n");
      !written) {
    co_return Err(Failure(written.error()));
  }
  auto instance = config::read_instance_file(data_dir);
  if (!instance) co_return Err(Failure(instance.error()));
  config::Config config = config::Config::default_config();
  // Unlike enabling, a config file that cannot be loaded does not stop the command: the defaults
  // stay in place so that the route can still be removed.
  if (auto loaded = config::Config::load(data_dir / "config.yaml"); loaded && *loaded)
    config = std::move(**loaded);
  config.web.host = "127.0.0.1";
  config.victron_mqtt.broker_host = "127.0.0.1";
  config.victron_mqtt.broker_port = 1883;
  // Without an instance file exactly one backend ends up enabled: MQTT if the configuration has it
  // on, with Modbus switched off, otherwise Modbus on loopback. These changes live in the local
  // copy and are not saved.
  if (*instance) {
    config.apply_instance(**instance, data_dir);
  } else if (config.victron_mqtt.enabled) {
    config.modbus_server.enabled = false;
  } else {
    config.modbus_server.enabled = true;
    config.modbus_server.host = "127.0.0.1";
  }
  const bool gx = on_gx();
  std::optional<gx_management::ControlPanelPlan> plan;
  bool from_record = false;
  if (gx) {
    // A recorded route wins over one worked out from the configuration. A record that cannot be
    // read ends the command instead of falling back to the configuration.
    auto record = gx_management::plan_from_route_record(data_dir, config.web.port);
    if (!record) co_return Err(Failure(record.error()));
    if (*record) {
      plan = std::move(*record);
      from_record = true;
    }
  }
  if (!from_record)
    plan = gx_management::ControlPanelPlan::for_backend(data_dir, config, gx, instance->has_value());
  if (plan) {
    auto paths = gx_management::nginx::GxRoutePaths::defaults();
    auto clock = ports::SystemClock::shared();
    // The status changes to disabled after the removal has succeeded; on a failure it is not
    // rewritten here.
    auto removed = co_await gx_management::nginx::make_route_manager(paths)->remove(*plan);
    if (!removed) co_return Err(Failure(removed.error().to_string()));
    gx_management::write_control_panel_status(*plan, "disabled", std::nullopt, *clock);
  }
  print_line("Control Panel disabled; owned route removed. Restart Corvane to refresh GX metadata.");
  co_return MainResult<void>{};
}

MainResult<void> control_panel_status(const std::filesystem::path& data_dir) {
  // A missing file, and one that cannot be read (a directory in its place,
  // no permission), both mean that nothing has started.
  auto text = config::read_whole_file(data_dir / gx_management::kControlPanelStatusFile);
  if (!text || !*text) {
    print_line("Control Panel has not started on this deployment.");
    return {};
  }
  print_line(**text);
  return {};
}

// Compares component by component without touching the disk: "/data//corvane/corvane" matches
// "/data/corvane/corvane", but a path through a symlink or with ".." does not.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The runner is not started until the typed word, the executable's path and the GX check have all
// passed.
boost::asio::awaitable<MainResult<void>> uninstall() {
  std::fwrite(uninstall_warning().data(), 1, uninstall_warning().size(), stdout);
  std::fflush(stdout);
  std::string line;
  // End of input without a word is not a read error: the line stays empty and the command ends
  // below with nothing changed.
  if (!std::getline(std::cin, line) && std::cin.bad())
    co_return Err(Failure("Failed to read the confirmation"));
  // The match is exact after trimming, so "Uninstall" cancels. Cancelling counts as success.
  if (trim_ascii_space(line) != "uninstall") {
    print_line("Nothing was changed.");
    co_return MainResult<void>{};
  }
  auto exe = updater::process_installation().executable;
  if (!exe) co_return Err(Failure("Cannot find the path of the running executable"));
  if (!on_gx() || !same_path(*exe, "/data/corvane/corvane")) {
    co_return Err(Failure("Run /data/corvane/corvane --uninstall on the GX itself"));
  }
  auto runner = gx_instances::make_manager_runner({.root = "/data", .executable = *exe});
  auto answer = co_await runner->run(gx_instances::InstanceAction::uninstall());
  if (!answer) co_return Err(Failure(std::move(answer).error()));
  std::string text =
      "Corvane was removed from this GX. The GX drops it from its device list within a minute.";
  if (answer->is_object()) {
    auto released = answer->find("modbus_released");
    // The extra advice needs an explicit false; a missing member or one that is not a boolean
    // leaves the text as it is.
    if (released != answer->end() && released->is_boolean() && !released->get<bool>()) {
      text += " Remove its saved entry from the GX list of Modbus TCP devices if it is still shown.";
    }
  }
  print_line(text);
  co_return MainResult<void>{};
}

}  // namespace

std::string demo_state_display_name(std::string_view cli_name) {
  std::string out(cli_name);
  // toupper is undefined for most negative values, which a plain char may hold, hence the cast.
  // "ready" becomes "Ready".
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string uninstall_warning() {
  return "This stops Corvane and deletes its settings, accounts and charging history from this GX.\n"
         "Remove a Corvane USB installer stick first.\n"
         "Type uninstall to continue:\n";
}

boost::asio::awaitable<MainResult<void>> run_one_shot(const CliCommand& command,
                                                      const std::filesystem::path& data_dir) {
  using K = CliCommand::Kind;
  switch (command.kind) {
    case K::InitInstance: {
      auto made = gx_instances::init_named_instance(data_dir, command.name, command.port, command.demo);
      if (!made) co_return Err(Failure(made.error()));
      print_line(fmt::format("Initialized MQTT instance {} in {} (web port {})", command.name,
                             data_dir.string(), command.port));
      co_return MainResult<void>{};
    }
    case K::SetDemoState:
      co_return set_demo_state(command.demo_state, data_dir);
    case K::ReleaseGxModbus: {
      auto dbus = system_dbus_runner();
      auto released = co_await release_gx_modbus_registration(data_dir, dbus);
      if (!released) co_return Err(Failure(released.error()));
      print_line(*released);
      co_return MainResult<void>{};
    }
    case K::ControlPanel:
      if (command.action == "status") co_return control_panel_status(data_dir);
      if (command.action == "enable") co_return control_panel_enable(data_dir);
      if (command.action == "disable") co_return co_await control_panel_disable(data_dir);
      co_return Err(Failure("Use --control-panel status, enable or disable"));
    case K::Uninstall:
      co_return co_await uninstall();
    // run_main deals with these two kinds before it comes here, so they do nothing and succeed.
    case K::Run:
    case K::Done:
      break;
  }
  co_return MainResult<void>{};
}

}  // namespace corvane::app
