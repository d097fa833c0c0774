// The blocks of the support bundle built from the driver state under its
// lock: the configuration that matters for diagnosis (without addresses,
// names or credentials) and the phase-switching and set-point diagnostics.
#pragma once

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "config/model.hpp"

namespace corvane::driver {
struct SupportDiagnostics;
}

namespace corvane::web::logs {

// The "context" block, before redaction.
nlohmann::json build_support_context(const config::Config& config);

// The "diagnostics" block, before redaction.
nlohmann::json build_support_diagnostics(const driver::SupportDiagnostics& driver);

// The phases in use as the currents show them: two or three phases above
// 0.5 A count as 3, one as 1; with none, the applied count (1, or 3 when
// above 2), else 3 when the desired count is at least 3, else 1.
std::uint8_t observed_active_phases(const std::array<double, 3>& currents_a, std::uint8_t applied_phases,
                                    std::uint8_t desired_phases);

}  // namespace corvane::web::logs
