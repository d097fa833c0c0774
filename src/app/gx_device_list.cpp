/*
 * Edits the GX device list through `dbus-send` commands and their printed replies. The list is one
 * comma-separated string, so a change is a read, an edit in memory and a write of the whole list,
 * which carries the entries of other devices along. register_gx_modbus_device does this when the
 * producer changes and reads the list back to check it; release_gx_modbus_registration does it
 * once, without a readback. Both find their entries by exact text, so port and address have to be
 * those the entry was written with.
 */
#include "app/gx_device_list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/producers.hpp"
#include "core/ascii_text.hpp"
#include "core/text.hpp"
#include "gx_management/plan.hpp"
#include "logging/log.hpp"

namespace corvane::app {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The common head of both commands. `dbus-send` expects the object path before the method name and
// the method's arguments, so callers append those in that order.
std::vector<std::string> base_command() {
  return {"dbus-send",
          "--system",
          "--print-reply",
          fmt::format("--reply-timeout={}", GX_REPLY_TIMEOUT_MS),
          fmt::format("--dest={}", kGxSettingsService),
          std::string(kGxModbusDevicesPath)};
}

std::string write_failure_text(const ChildOutcome& outcome) {
  // The status text brings its own wording, as in "(status: exit status: 1, stderr: ...)". The
  // error output is raw bytes, so it goes through utf8_lossy before it enters a log text.
  return fmt::format("Failed to update Corvane Modbus registration via D-Bus (status: {}, stderr: {})",
                     outcome.status_text(), utf8_lossy(outcome.stderr_text));
}

// On a GX the own Modbus server moves off the GX's port 502.
std::uint16_t gx_modbus_port(const config::Config& config) {
  return config.modbus_server.port == 502 ? 1502 : config.modbus_server.port;
}

}  // namespace

std::string dotted(const config::Ipv4Octets& address) {
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

DbusRunner system_dbus_runner() {
  return [](std::vector<std::string> argv) { return run_child(std::move(argv)); };
}

std::vector<std::string> dbus_read_command() {
  auto cmd = base_command();
  cmd.push_back(fmt::format("{}.GetValue", kGxBusItem));
  return cmd;
}

std::vector<std::string> dbus_write_command(const std::vector<std::string>& entries) {
  auto cmd = base_command();
  cmd.push_back(fmt::format("{}.SetValue", kGxBusItem));
  // An entry must not contain a comma, because the reader splits there. An empty list is written
  // as an empty string.
  cmd.push_back("variant:string:" + join(entries, ","));
  return cmd;
}

std::optional<std::vector<std::string>> parse_device_list_reply(std::string_view reply_bytes) {
  const std::string reply = utf8_lossy(reply_bytes);
  constexpr std::string_view kMarker = "string \"";
  auto start = reply.find(kMarker);
  if (start == std::string::npos) return std::nullopt;
  start += kMarker.size();
  auto end = reply.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  std::string_view value = trim_ascii_space(std::string_view(reply).substr(start, end - start));
  std::vector<std::string> out;
  while (!value.empty()) {
    auto comma = value.find(',');
    auto piece = trim_ascii_space(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // This has to come before remove_prefix: without a comma, npos + 1 wraps to 0 and the loop
    // would never advance.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::string ModbusRegistration::localhost_entry() const {
  return fmt::format("tcp:127.0.0.1:{}:1", port);
}

std::optional<std::string> ModbusRegistration::address_entry() const {
  if (!address) return std::nullopt;
  return fmt::format("tcp:{}:{}:1", dotted(*address), port);
}

std::string ModbusRegistration::own_entry() const {
  auto a = address_entry();
  return a ? *a : localhost_entry();
}

ModbusRegistration new_registration(const config::Config& config) {
  return ModbusRegistration{config.modbus_server.port,
                            config.modbus_server.enabled && !config.victron_mqtt.enabled,
                            config.modbus_server.control_panel_address};
}

void remove_deployment_entries(std::vector<std::string>& list, const ModbusRegistration& registration) {
  const auto local = registration.localhost_entry();
  const auto addr = registration.address_entry();
  // The whole text is compared, so an entry with the same address and another port stays.
  // Duplicates of a matching entry all go.
  std::erase_if(list, [&](const std::string& e) { return e == local || (addr && e == *addr); });
}

boost::asio::awaitable<std::optional<std::vector<std::string>>> read_gx_modbus_devices(
    const DbusRunner& dbus) {
  auto command = dbus_read_command();
  auto outcome = co_await dbus(std::move(command));
  // A failed start, a signal, a non-zero exit status and a reply without a string all become none.
  // Callers then write nothing, since a list built without the old content would drop the entries
  // of other devices.
  if (!outcome || !outcome->success()) co_return std::nullopt;
  co_return parse_device_list_reply(outcome->stdout_text);
}

boost::asio::awaitable<Result<ChildOutcome, SpawnError>> write_gx_modbus_devices(
    const DbusRunner& dbus, const std::vector<std::string>& entries) {
  auto command = dbus_write_command(entries);
  co_return co_await dbus(std::move(command));
}

boost::asio::awaitable<bool> register_gx_modbus_device(const RuntimeServices& services,
                                                       const config::Config* previous,
                                                       const config::Config& next, ProducerKind kind) {
  const auto current = new_registration(next);
  std::optional<ModbusRegistration> prior;
  if (previous) {
    // Removal looks only at port and address, so `enabled` has no effect here.
    prior = ModbusRegistration{previous->modbus_server.port, false,
                               previous->modbus_server.control_panel_address};
  }
  // The saved entry may carry the plan's address although `previous` lacks it, because
  // restart_gx_producers sets that address on its own copy only. This also removes the entry when
  // `next` has lost the address after a failed bind.
  if (services.control_panel_plan && services.control_panel_plan->modbus_identity) {
    if (!prior) prior = ModbusRegistration{next.modbus_server.port, false, std::nullopt};
    prior->address = services.control_panel_plan->address;
  }
  if (!services.register_in_gx_device_list) co_return true;

  const DbusRunner& dbus = services.dbus;
  bool verified = false;
  std::optional<std::string> failure;
  auto list = co_await read_gx_modbus_devices(dbus);
  if (!list) {
    LOG_DEBUG(kRuntimeServicesTarget, "Unable to read Victron Modbus devices via D-Bus");
  } else {
    if (prior) remove_deployment_entries(*list, *prior);
    remove_deployment_entries(*list, current);
    if (current.enabled) {
      const auto own = current.own_entry();
      if (std::find(list->begin(), list->end(), own) == list->end()) list->push_back(own);
      std::vector<std::string> others;
      // These entries are only named in the warning; they stay in the list that is written.
      for (const auto& e : *list) {
        if (e.starts_with("tcp:") && e != own) others.push_back(e);
      }
      if (!others.empty()) {
        LOG_WARN(
            kRuntimeServicesTarget,
            fmt::format("GX Modbus TCP device list contains additional entries while Corvane is configured "
                        "for one charger: {}. If an old or second EVSE is still registered, it can confuse "
                        "GX discovery and support analysis; remove stale GX Modbus entries or disconnect the "
                        "old charger.",
                        join(others, ", ")));
      }
    }
    // The list is written even if the edit changed nothing, so `verified` rests on a write and a
    // readback of this call.
    auto written = co_await write_gx_modbus_devices(dbus, *list);
    if (!written) {
      failure = written.error().not_found
                    ? std::string("dbus-send not found; skipping Victron Modbus registration")
                    : fmt::format("Failed to update Corvane Modbus registration via D-Bus: {}",
                                  written.error().message);
    } else if (!written->success()) {
      failure = write_failure_text(*written);
    } else {
      auto readback = co_await read_gx_modbus_devices(dbus);
      if (!readback) {
        failure = "Unable to verify Victron Modbus registration through D-Bus readback";
      } else if (*readback != *list) {
        failure = "Victron Modbus registration write did not match D-Bus readback";
      } else {
        LOG_INFO(kRuntimeServicesTarget, "Updated Victron Modbus registration for Corvane");
        verified = true;
      }
    }
    if (failure) LOG_WARN(kRuntimeServicesTarget, *failure);
  }
  // `verified` is also false when the list could not be read, so an unreadable list stops
  // MQTT/VREG as well, while the other kinds go on.
  if (kind == ProducerKind::MqttVreg && !verified) {
    LOG_ERROR(kRuntimeServicesTarget,
              "Refusing to start MQTT/VREG before legacy Modbus registration removal is verified");
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<Result<std::string, std::string>> release_gx_modbus_registration(
    const std::filesystem::path& data_dir, const DbusRunner& dbus) {
  config::Config config;
  auto loaded = config::Config::load(data_dir / "config.yaml");
  // load() answers a result that holds an optional. An error and an empty optional both lead to
  // the default configuration, and with it to the default port.
  if (loaded && *loaded) {
    config = std::move(**loaded);
  } else {
    config = config::Config::default_config();
  }
  // A configured port 502 is looked up as 1502; another port, such as 5020, is used as it is.
  const std::uint16_t port = gx_modbus_port(config);

  auto list = co_await read_gx_modbus_devices(dbus);
  if (!list) co_return Err(std::string("Unable to read the GX Modbus device list"));
  const auto before = list->size();
  remove_deployment_entries(*list, ModbusRegistration{port, false, std::nullopt});
  // The address is derived from the data directory's path, not read from the configuration, so the
  // release needs the same path as the running deployment.
  const auto address = gx_management::control_panel_address("modbus:" + data_dir.string());
  remove_deployment_entries(*list, ModbusRegistration{port, false, address});
  // Entries are only removed here, so an equal size means an unchanged list and the write is
  // skipped. The answer is the same text in both cases.
  if (list->size() != before) {
    auto written = co_await write_gx_modbus_devices(dbus, *list);
    if (!written) co_return Err(written.error().message);
    if (!written->success()) co_return Err(write_failure_text(*written));
  }
  co_return std::string("Saved GX Modbus devices of this deployment were removed.");
}

}  // namespace corvane::app
