// What a configured charger integration offers before any adapter exists,
// and the check of the charging limit against what the station and the
// integration accept.
#pragma once

#include <filesystem>

#include "charger_adapters/definition/charger_definition.hpp"
#include "config/model.hpp"
#include "core/error.hpp"
#include "ports/charger.hpp"

namespace corvane::charger_adapters {

inline constexpr std::string_view kAlfenPhaseGuidance =
    "In Alfen Service Installer, enable \"Allow 1- and 3-phased charging\" if the installation supports it.";

// The capabilities of the configured integration, without any charger I/O.
// For Alfen the built-in map is loaded (looking at `retired_definition`):
// when it is the "alfen-eve" map with its current register at 1210 as a
// 32-bit float, the phase guidance is given and the status is required.
ports::ChargerCapabilities integration_capabilities(
    const config::Config& config,
    const std::filesystem::path& retired_definition = std::filesystem::path(kRetiredAlfenDefinitionPath));

// Succeeds unless `max_set_current` lies above the binding limit: the
// station's, or the integration's when it is lower (a limit counts only when
// known, positive and finite). The failure is AppError::Validation on
// "controls.max_set_current" naming the limit and what to do.
AppResult<void> check_max_set_current(bool station_known, bool integration_known, float max_set_current,
                                      float station_max_current, float integration_max_current);

}  // namespace corvane::charger_adapters
