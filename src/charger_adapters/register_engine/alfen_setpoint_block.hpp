// The Alfen extension of the register engine: the set-point block (nine
// registers from 1206 on the socket unit: applied current, remaining
// validity, requested current, safe current, set-point accounted) and the
// idle check that recognises a connected charger drawing no current.
#pragma once

#include <memory>

#include "charger_adapters/register_engine/register_io.hpp"

namespace corvane::charger_adapters {

inline constexpr std::uint16_t kAlfenSetpointBlockStart = 1206;
inline constexpr std::uint16_t kAlfenSetpointBlockCount = 9;

class AlfenSetpointExtension final : public RegisterExtension {
 public:
  // The block lies on `unit_id` (the unit of the profile's amps_config point).
  explicit AlfenSetpointExtension(std::uint8_t unit_id) : unit_id_(unit_id) {}

  RegisterBlock block() const override;
  // With fewer than nine words every field is absent. Otherwise the applied,
  // requested and safe currents (f32, present when finite), the validity
  // (u32) and whether the set-point was accounted (word 8 equals 1);
  // charging_allowed stays absent.
  ports::SetpointDiagnostics decode_block(std::span<const std::uint16_t> words) const override;
  // True only when the phase powers read with at least one NaN and the rest
  // (and their sum) within 25 W, the phase currents finite within 0.1 A, the
  // status mapped to 0 or 1, and the requested and applied currents present
  // within 0.1 A.
  bool idle_check(const IdleCheckInputs& inputs) const override;

 private:
  std::uint8_t unit_id_;
};

std::shared_ptr<const RegisterExtension> alfen_setpoint_extension(const ChargerProfile& profile);

}  // namespace corvane::charger_adapters
