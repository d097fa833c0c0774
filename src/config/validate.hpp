// The checks a configuration passes before the service uses or stores it
// (Config::validate) and their parts. Every failure is AppError::Validation
// with the field path (sections joined by ".", list positions as numbers:
// schedule.items.0.min_battery_soc) and a message for the user; the charger
// checks of another module may return their own failure, passed on as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "config/integration_checks.hpp"
#include "config/model.hpp"
#include "config/retired_paths.hpp"
#include "config/setting_words.hpp"
#include "core/error.hpp"

namespace corvane::config {

// The words under an Alfen's socket and station settings.
inline constexpr std::string_view kAlfenSocketMessage = "Must be 1 or 2: the socket the Alfen charges on";
inline constexpr std::string_view kAlfenStationMessage =
    "Must be 200: an Alfen answers its charging settings as Modbus station 200";

// Config::validate with the place of the retired Alfen register map given.
AppResult<void> validate_config(const Config& config, const std::filesystem::path& retired_alfen_definition =
                                                          std::filesystem::path(kRetiredAlfenDefinitionFile));

// Each item's price limit (set: finite), then its battery minimum (set:
// needs a price limit and lies within 0..100), in list order.
AppResult<void> validate_schedule_prices(const std::vector<ScheduleItem>& items);

// INFO, WARN, WARNING, ERROR or CRITICAL, trimmed and with ASCII letters of
// any case; the failure names `field`.
AppResult<void> validate_log_level(std::string_view field, std::string_view level);

// At least 2 log files.
AppResult<void> validate_backup_count(std::uint32_t count);

// The most origins `web.cors_allowed_origins` takes, and the longest one:
// a panel or two and the addresses they are reached by, each a scheme, a
// host name of at most 253 characters and a port. The list goes out whole
// with every answer of GET /api/config.
inline constexpr std::size_t kMaxCorsOrigins = 32;
inline constexpr std::size_t kMaxCorsOriginLength = 300;

// An absolute http(s) origin: trimmed, "http://" or "https://" (lower case),
// a URI with a non-empty authority (a port is allowed), no query, and no
// path beyond "/".
bool is_http_origin(std::string_view text);

// The first Auto-mode row whose register word lies outside its range.
const config::EvcsRegisterSetting* check_evcs_setting_ranges(const AutoModeSettings& settings);

// The Manual-mode phase row when it is single_or_three_phase, else the first
// of the power, interval and delay rows whose value is 0.
const config::EvcsRegisterSetting* check_phase_settings(const PhaseSwitchSettings& settings);

// A save made on the GX itself may not take the GX's own Modbus TCP port.
AppResult<void> check_modbus_server_port(std::uint16_t port, bool on_gx);

}  // namespace corvane::config
