/*
 * Builds the Control Panel plan from one of two sources: the live configuration, whose identity
 * text is hashed, or the first line of a saved route record, which already holds the hash as hex.
 * Both take the address from the digest's first two bytes, so the same digest leads to the same
 * address either way. The hash cannot be turned back into its identity, so matching a plan against
 * a configuration means deriving a second plan and comparing. Status reporting only reads a
 * finished plan.
 */
#include "gx_management/plan.hpp"

#include <sys/stat.h>

#include <array>
#include <fstream>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "core/ascii_text.hpp"
#include "core/private_file.hpp"
#include "core/rfc3339.hpp"
#include "logging/log.hpp"
#include "ports/clock.hpp"

namespace corvane::gx_management {

namespace {

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

bool plain_device_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A digest beginning 0a ff gives 127.77.10.255. Two bytes leave 65536 addresses, so different
// identities can share one; the full digest is what tells them apart.
config::Ipv4Octets address_of(const std::array<unsigned char, 32>& digest) {
  return {127, 77, digest[0], digest[1]};
}

// Zero padding keeps each byte at two digits, so the text is 64 characters long and its first four
// digits are the two address bytes.
std::string hex(const std::array<unsigned char, 32>& digest) {
  std::string out;
  for (auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

config::Ipv4Octets control_panel_address(std::string_view identity) {
  return address_of(sha256(identity));
}

std::string identity_digest(std::string_view identity) {
  return hex(sha256(identity));
}

std::optional<ControlPanelPlan> ControlPanelPlan::for_backend(const std::filesystem::path& data_dir,
                                                              const config::Config& config, bool on_gx,
                                                              bool named_instance) {
  if (!on_gx) return std::nullopt;
  if (config.web.host != "127.0.0.1" && config.web.host != "0.0.0.0") return std::nullopt;
  std::string identity;
  bool modbus = false;
  const auto& mqtt = config.victron_mqtt;
  const auto& server = config.modbus_server;
  // Exactly one backend must be enabled: with both or neither on, control falls to the else
  // branch, which refuses. The named-instance bar applies to Modbus alone.
  if (mqtt.enabled && !server.enabled) {
    if (mqtt.broker_host != "127.0.0.1" || mqtt.broker_port != 1883 || !plain_device_id(mqtt.device_id)) {
      return std::nullopt;
    }
    identity = mqtt.device_id;
  } else {
    if (!server.enabled || mqtt.enabled || named_instance ||
        (server.host != "127.0.0.1" && server.host != "0.0.0.0")) {
      return std::nullopt;
    }
    // The colon cannot occur in a plain device id, so a Modbus identity never equals an MQTT one.
    // The path is hashed as spelled: another spelling of the same directory gives another digest.
    identity = "modbus:" + data_dir.string();
    modbus = true;
  }
  auto digest = sha256(identity);
  ControlPanelPlan plan;
  plan.digest = hex(digest);
  plan.data_dir = data_dir;
  plan.address = address_of(digest);
  plan.web_port = config.web.port;
  struct stat st {};
  // lstat does not follow links, so a dangling symlink with the marker's name still opts out.
  plan.enabled = ::lstat((data_dir / kControlPanelDisabledMarker).c_str(), &st) != 0;
  plan.modbus_identity = modbus;
  plan.named_instance = named_instance;
  return plan;
}

bool ControlPanelPlan::matches_backend(const config::Config& config) const {
  auto other = for_backend(data_dir, config, true, named_instance);
  // The address follows from the digest and needs no comparison. The enabled flag is left out, so
  // adding or removing the marker does not cause a mismatch.
  return other && other->modbus_identity == modbus_identity && other->digest == digest &&
         other->web_port == web_port;
}

AppResult<std::optional<ControlPanelPlan>> plan_from_route_record(const std::filesystem::path& data_dir,
                                                                  std::uint16_t web_port) {
  const auto path = data_dir / kControlPanelRouteRecord;
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<ControlPanelPlan>{};
    return Err(io_error_to_app_error(ec));
  }
  // The status is that of the path itself, so a symlink is refused even when it leads to a regular
  // file.
  if (!std::filesystem::is_regular_file(st)) {
    return Err(AppError::config(fmt::format("{} is not a regular file", path.string())));
  }
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Err(io_error_to_app_error(ec));
  // Checked before getline, which would otherwise take a file without a line break into memory
  // whole.
  if (size >= 16384) return Err(AppError::config(fmt::format("{} is too large", path.string())));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(last_os_error());
  std::string line;
  std::getline(in, line);
  // getline drops only the line feed; a carriage return left behind would make 65 characters and
  // fail the hex check.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The prefix test must come first: substr throws when its start lies beyond the end of a shorter
  // line.
  if (!line.starts_with(kRouteRecordPrefix) ||
      !is_hex64(std::string_view(line).substr(kRouteRecordPrefix.size()))) {
    return Err(AppError::config(fmt::format("{} is not a Corvane managed route record", path.string())));
  }
  // Plans are compared by exact digest text and hex() writes lower case, so upper-case digits are
  // folded here.
  const std::string digest_hex = ascii_lower(std::string_view(line).substr(kRouteRecordPrefix.size()));
  ControlPanelPlan plan;
  plan.digest = digest_hex;
  plan.data_dir = data_dir;
  // stoul cannot throw here, as the digits were checked above; "0a" becomes 10.
  plan.address = {127, 77, static_cast<std::uint8_t>(std::stoul(digest_hex.substr(0, 2), nullptr, 16)),
                  static_cast<std::uint8_t>(std::stoul(digest_hex.substr(2, 2), nullptr, 16))};
  plan.web_port = web_port;
  // The record does not tell which kind of identity was hashed, so modbus_identity and
  // named_instance keep their defaults.
  plan.enabled = false;
  return std::optional<ControlPanelPlan>(std::move(plan));
}

std::string dotted_address(const ControlPanelPlan& plan) {
  return fmt::format("{}.{}.{}.{}", plan.address[0], plan.address[1], plan.address[2], plan.address[3]);
}

void write_control_panel_status(const ControlPanelPlan& plan, std::string_view state,
                                std::optional<std::string> reason, const ports::Clock& clock) {
  if (reason) {
    // With a reason given, the state goes only into the file, not into this log line.
    LOG_WARN("corvane::gx_management", "GX Control Panel unavailable; local HTTPS remains available",
             logging::text("reason", *reason));
  } else {
    LOG_INFO("corvane::gx_management", "GX Control Panel route status", logging::text("state", state));
  }
  nlohmann::ordered_json doc;
  doc["state"] = state;
  doc["reason"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
  doc["address"] = dotted_address(plan);
  doc["web_port"] = plan.web_port;
  doc["checked_at"] = core::format_rfc3339_with_offset(clock.now_utc(), std::chrono::seconds(0));
  // The replace handler substitutes invalid UTF-8 in the reason, where the default one would make
  // dump throw.
  auto written =
      write_private_file(plan.data_dir / kControlPanelStatusFile,
                         doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (!written) {
    LOG_WARN("corvane::gx_management", "Cannot persist GX Control Panel status",
             logging::text("error", written.error().to_string()));
  }
}

}  // namespace corvane::gx_management
