// Electrical constants shared by the driver's estimates and the pages.
#pragma once

namespace corvane {

// The nominal voltage of one phase, V: power estimated from a current (and
// a current from a power) where no voltage is measured.
inline constexpr double kNominalPhaseVoltage = 230.0;

}  // namespace corvane
