// The GX Control Panel plan: whether this installation may answer the GX's
// "Control Panel" link through the GX's nginx, its identity digest and its
// loopback address 127.77.b0.b1, the opt-out marker and the status file
// "gx-management-status.json" that the command line and support read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/model.hpp"
#include "core/error.hpp"
#include "gx_management/service_slot.hpp"
#include "ports/clock.hpp"

namespace corvane::gx_management {

inline constexpr std::string_view kControlPanelDisabledMarker = "gx-management.disabled";
inline constexpr std::string_view kControlPanelStatusFile = "gx-management-status.json";
inline constexpr std::string_view kControlPanelRouteRecord = "gx-management.site";
inline constexpr std::string_view kRouteRecordPrefix = "# Corvane managed route v1 ";

// 127.77.b0.b1 from the first two bytes of the SHA-256 digest of `identity`.
config::Ipv4Octets control_panel_address(std::string_view identity);
// The lower-case hex SHA-256 digest of `identity`.
std::string identity_digest(std::string_view identity);

struct ControlPanelPlan {
  std::string digest;
  std::filesystem::path data_dir;
  config::Ipv4Octets address{};
  // The management listener serves on `address` at this port: 1 as derived,
  // the bound port in the Control Panel task's copy.
  std::uint16_t listener_port = 1;
  std::shared_ptr<SharedServiceSlot> service_slot = std::make_shared<SharedServiceSlot>();
  std::uint16_t web_port = 0;
  bool enabled = false;          // managed: the opt-out marker was absent
  bool modbus_identity = false;  // false: the MQTT identity
  bool named_instance = false;

  // The plan for the local backend, none when the installation is not
  // eligible (off a GX, a web host other than 127.0.0.1/0.0.0.0, an MQTT
  // backend not on 127.0.0.1:1883 with a plain device id, a Modbus backend
  // of a named instance or not on 127.0.0.1/0.0.0.0). Never fails.
  static std::optional<ControlPanelPlan> for_backend(const std::filesystem::path& data_dir,
                                                     const config::Config& config, bool on_gx,
                                                     bool named_instance);
  // Whether `config` yields the same identity and web port.
  bool matches_backend(const config::Config& config) const;
};

// The plan a route record "gx-management.site" stands for: its first line
// must be kRouteRecordPrefix and 64 hex digits; the file regular and below
// 16384 bytes. None when the record does not exist.
AppResult<std::optional<ControlPanelPlan>> plan_from_route_record(const std::filesystem::path& data_dir,
                                                                  std::uint16_t web_port);

// The plan's address in dotted decimal.
std::string dotted_address(const ControlPanelPlan& plan);

// Logs the state (INFO without a reason, WARN with one) and writes
// "gx-management-status.json" (state, reason, address, web_port,
// checked_at at the clock's time); failures are logged, never returned.
void write_control_panel_status(const ControlPanelPlan& plan, std::string_view state,
                                std::optional<std::string> reason, const ports::Clock& clock);

}  // namespace corvane::gx_management
