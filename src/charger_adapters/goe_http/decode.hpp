// Reading a go-e charger's filtered "/api/status" answer (local HTTP API v2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ports/charger.hpp"

namespace corvane::charger_adapters::goe {

// The keys the status request asks for, in the order of the filter.
inline constexpr const char* kStatusFilter = "car,err,nrg,eto,amp,acu,frc,alw,pnp,psm,fwv,sse,modelStatus";
inline constexpr const char* kProductName = "go-e Charger";

// The phase-switch mode "psm": fixed at one phase (1) or three (2), or not
// fixed (automatic, unknown or missing).
struct PhaseModeReadback {
  bool fixed = false;
  std::uint8_t phases = 0;  // 1 or 3 when fixed

  friend bool operator==(const PhaseModeReadback&, const PhaseModeReadback&) = default;
};

struct GoeStatus {
  ports::ChargerTelemetry telemetry;
  std::optional<std::string> firmware;
  std::optional<std::string> serial;
  PhaseModeReadback phase_mode;
};

// Decodes a status object; every reading taken carries `valid_until`, the
// fault list always.
GoeStatus decode_status(const nlohmann::json& status, ports::MonoTime valid_until);

// Whether a status answer shows the command's value: the phase mode fixed at
// its count, "frc" 2 (on) or 1 (off), "amp" equal to its amperes.
bool confirms(const ports::ChargerCommand& command, const nlohmann::json& status,
              const PhaseModeReadback& mode);

}  // namespace corvane::charger_adapters::goe
