// The value of every VREG register the station answers, from the latest
// driver snapshot, and the readiness check that decides whether the live
// values and GX control writes may be trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/model.hpp"
#include "core/result.hpp"
#include "driver/snapshot.hpp"
#include "ports/clock.hpp"
#include "victron_mqtt/vreg_codec.hpp"
#include "victron_mqtt/vreg_errors.hpp"

namespace corvane::victron_mqtt {

// Register ids with a rule of their own.
inline constexpr std::uint16_t kIdHeartbeat = 0x0082;
inline constexpr std::uint16_t kIdProduct = 0x0100;
inline constexpr std::uint16_t kIdFirmware = 0x0102;
inline constexpr std::uint16_t kIdSerial = 0x010A;
inline constexpr std::uint16_t kIdCustomName = 0x010C;
inline constexpr std::uint16_t kIdWarnings = 0xE36E;
inline constexpr std::uint16_t kIdErrors = 0xE36F;
inline constexpr std::uint16_t kIdMode = 0xE3B5;
inline constexpr std::uint16_t kIdNotification = 0xE3BF;

// The snapshot's charging modes.
inline constexpr std::uint8_t kModeManual = 0;
inline constexpr std::uint8_t kModeAuto = 1;

inline constexpr std::uint16_t kProductId = 0xC024;
inline constexpr std::uint32_t kFirmware = 0x000122FF;
inline constexpr std::uint32_t kManagedFirmware = 0x000129FF;
inline constexpr std::string_view kDefaultName = "Corvane EVCS";
inline constexpr std::string_view kDemoProductName = "Corvane demo (zero load)";

// Nothing when GX control is safe on this snapshot at `now`, else the
// first reason (the texts the GX's refusals are logged with).
std::optional<std::string_view> control_readiness_reason(const driver::DriverSnapshot& snapshot,
                                                         bool check_phases, ports::UtcTime now);

// The readiness of the live registers and of the simple control writes:
// with the phase check when `active_phases` is 1 or 3; otherwise without
// it, and then a charger status that is not read back fails.
std::optional<std::string_view> simple_readiness_reason(const driver::DriverSnapshot& snapshot,
                                                        ports::UtcTime now);

// The per-phase powers P1-P3 the GX sees (the phase split).
struct PhasePowers {
  double p1 = 0.0, p2 = 0.0, p3 = 0.0;
};
PhasePowers phase_split(const driver::DriverSnapshot& snapshot);

// The whole amperes of a current: cut toward zero, 0 for zero, negative,
// infinite or NaN, saturating at the largest u64.
std::uint64_t whole_amperes(double current);

// The station maximum the GX sees: min(max_current, station_max_current),
// a NaN side ignored; max_current is the snapshot's max_set_current when
// set (above zero), else `configured_max_set_current`.
float effective_max_current(const driver::DriverSnapshot& snapshot, float configured_max_set_current);

// The texts the station identifies itself with.
struct VregIdentity {
  std::string_view device_id;
  std::string_view management_ip;
  std::optional<std::string_view> display_name;

  static VregIdentity of(const config::VictronMqttConfig& settings);
};

// Status (2 bytes) and value of `id`, without any readiness rule; status
// 0x8001 alone for an unsupported id.
std::string encode_vreg_value(const driver::DriverSnapshot& snapshot, const VregIdentity& identity,
                              std::uint32_t firmware, std::uint16_t id);
std::string encode_vreg_value(const config::VictronMqttConfig& settings,
                              const driver::DriverSnapshot& snapshot, std::uint32_t firmware,
                              std::uint16_t id);

// What the live values of one answer depend on besides the snapshot.
struct VregReadContext {
  const config::VictronMqttConfig& settings;
  float configured_max_set_current = 16.0f;  // controls.max_set_current
  ports::UtcTime now{};
  bool confirmed = false;  // the session holds confirmed GX control
  std::uint8_t last_target_mode = 0;
};

// The reply payload (status, then value) of `id` with the readiness,
// confirmation and configuration rules. Fails with UnsafeSnapshot when the
// device id or the management IP is empty.
Result<std::string, VregRequestError> encode_vreg_get_value(const VregReadContext& ctx,
                                                            const driver::DriverSnapshot& snapshot,
                                                            std::uint16_t id);

// The same, appended to `out` (unchanged on failure).
Result<void, VregRequestError> append_vreg_get_value(const VregReadContext& ctx,
                                                     const driver::DriverSnapshot& snapshot, std::uint16_t id,
                                                     std::string& out);

// The reply payload of `id` outside a broker session (no GX control held,
// the built-in maximum current), as the GX would read it now.
Result<std::string, VregRequestError> encode_vreg_reply(const config::VictronMqttConfig& settings,
                                                        std::uint16_t id,
                                                        const driver::DriverSnapshot& snapshot,
                                                        const ports::Clock& clock);

}  // namespace corvane::victron_mqtt
