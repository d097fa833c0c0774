// Decoding of KEBA P30/P40 register values: the product type, the current
// set-point in milliamperes, the phase state and the card identifier. Pure
// functions, shared by the adapter and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvane::charger_adapters::keba {

// A charger I/O error of this adapter, without a Modbus code.
inline AppError keba_error(ChargerIoClass cls, std::string message) {
  return AppError::charger_io(ChargerIoError{cls, std::nullopt, std::move(message)});
}

enum class KebaModel : std::uint8_t { Unknown = 0, P30 = 1, P40 = 2 };

// "P30", "P40"; "" for Unknown.
std::string_view model_name(KebaModel model);

struct ProductType {
  KebaModel model = KebaModel::Unknown;
  bool extended_status = false;  // status reason and card identifier are readable
};

// Register 1016 as decimal text: six digits starting "3" are a P30, seven
// starting "4" a P40 (else "Unsupported KEBA model; expected P30 or P40");
// a fifth digit "0" means no energy meter ("KEBA model has no supported
// energy meter"); a sixth digit "1" means extended status. Both refusals are
// InvalidValue.
AppResult<ProductType> decode_product_type(std::uint32_t value);

// The P40 energy divisor to kWh for the firmware number of register 1018.
double p40_energy_divisor(std::uint32_t firmware);
inline constexpr double kDefaultEnergyDivisor = 10000.0;

// Amperes to the set-point in mA: 0 or 6..32 A (else the validation error of
// field "current" "Current must be zero or 6–32 A"), floor of the product in
// double precision, corrected upwards where the float lies on the next whole
// milliampere (6.001 A -> 6001 although 6.001f × 1000 is just below).
AppResult<std::uint16_t> current_ma(float amps);

// Register 1552 as a phase count: the one-phase value is 0 on a P30 and 1 on
// a P40; any other value is three phases.
std::uint8_t phase_count(KebaModel model, std::uint32_t raw);

// Register 5052's value for a phase count: 0 for 1, 1 for 3, none otherwise.
inline constexpr int kNoPhaseValue = -1;
int phase_switch_value(std::uint8_t phases);

// Register 1500 as eight lower-case hex digits; 0 gives "".
std::string card_identifier(std::uint32_t raw);

// Register 1004: the cable is plugged into the vehicle.
constexpr bool cable_plugged(std::uint32_t cable_state) {
  return (cable_state & 4u) != 0;
}

}  // namespace corvane::charger_adapters::keba
