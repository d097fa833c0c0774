/*
 * Turns raw KEBA register values into model, scaling, phase count and card text, and turns
 * requested amps and phases into values to write. The functions keep no state and do no I/O; the
 * decoded model selects how the phase state is read.
 */
#include "charger_adapters/keba_modbus/decode.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace corvane::charger_adapters::keba {

std::string_view model_name(KebaModel model) {
  switch (model) {
    case KebaModel::P30:
      return "P30";
    case KebaModel::P40:
      return "P40";
    case KebaModel::Unknown:
      break;
  }
  return "";
}

AppResult<ProductType> decode_product_type(std::uint32_t value) {
  const std::string digits = std::to_string(value);
  ProductType out;
  if (digits.size() == 6 && digits.front() == '3') {
    out.model = KebaModel::P30;
  } else if (digits.size() == 7 && digits.front() == '4') {
    out.model = KebaModel::P40;
  } else {
    return Err(keba_error(ChargerIoClass::InvalidValue,
                          fmt::format("No KEBA P30 or P40 answered at this address: the device's product "
                                      "type reads {}, which is neither",
                                      value)));
  }
  // Positions count from the left and the length checks above keep them in range: 300001 is
  // refused here, 300011 passes with extended status.
  if (digits[4] == '0') {
    return Err(keba_error(ChargerIoClass::InvalidValue, "KEBA model has no supported energy meter"));
  }
  out.extended_status = digits[5] == '1';
  return out;
}

double p40_energy_divisor(std::uint32_t firmware) {
  return firmware <= 10200 ? 1000.0 : kDefaultEnergyDivisor;
}

AppResult<std::uint16_t> current_ma(float amps) {
  if (!std::isfinite(amps) || !(amps == 0.0f || (amps >= 6.0f && amps <= 32.0f))) {
    return Err(AppError::validation("current", "Current must be zero or 6–32 A").refusal());
  }
  double m = std::clamp(std::floor(static_cast<double>(amps) * 1000.0), 0.0, 65535.0);
  // Undoes float rounding: 8.2f lies just below 8.2, so floor gives 8199, but 8200 / 1000 as a
  // float equals amps, giving 8200.
  if (!(amps < static_cast<float>((m + 1.0) / 1000.0))) m += 1.0;
  return static_cast<std::uint16_t>(std::min(m, 65535.0));
}

std::uint8_t phase_count(KebaModel model, std::uint32_t raw) {
  // One phase reads as 1 on a P40, otherwise as 0; every other value counts as three.
  const std::uint32_t one_phase = model == KebaModel::P40 ? 1u : 0u;
  return raw == one_phase ? 1 : 3;
}

int phase_switch_value(std::uint8_t phases) {
  if (phases == 1) return 0;
  if (phases == 3) return 1;
  return kNoPhaseValue;
}

std::string card_identifier(std::uint32_t raw) {
  // Zero yields an empty string; 0x1a2b becomes "00001a2b".
  return raw == 0 ? std::string() : fmt::format("{:08x}", raw);
}

}  // namespace corvane::charger_adapters::keba
