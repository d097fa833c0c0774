// Stands in for the GX Control Panel module (plan, preference, status file and nginx route removal) until the
// GX integration services are built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/service_slot.hpp"
#include "config/model.hpp"
#include "core/error.hpp"

namespace corvane::app::standins {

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

// Removes the nginx route of a plan. No route is ever installed by this
// build, so there is nothing to remove.
AppResult<void> remove_control_panel_route(const ControlPanelPlan& plan);

// Writes "gx-management-status.json" (state, reason, address, web_port,
// checked_at); failures are logged, never returned.
void write_control_panel_status(const ControlPanelPlan& plan, std::string_view state,
                                std::optional<std::string> reason);

}  // namespace corvane::app::standins
