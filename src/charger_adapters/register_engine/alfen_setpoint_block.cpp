/*
 * Turns the nine set-point words into diagnostics and judges from them, with the phase readings
 * and the status, whether a connected charger is idle. In a telemetry read decode_block comes
 * first, and its result reaches idle_check through the setpoint pointer of the inputs. The only
 * state is the unit id, which block() hands out with the register range so that the caller can
 * fetch it.
 */
#include "charger_adapters/register_engine/alfen_setpoint_block.hpp"

#include <bit>
#include <cmath>

namespace corvane::charger_adapters {

namespace {

constexpr double kIdlePowerW = 25.0;
constexpr double kIdleCurrentA = 0.1;

std::optional<double> finite_f32(std::uint16_t hi, std::uint16_t lo) {
  // The words are the raw bits of a float, high word first: 0x4180 and 0x0000 give 16.0.
  auto v = static_cast<double>(std::bit_cast<float>((std::uint32_t{hi} << 16) | lo));
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

bool small(const std::optional<double>& v, double limit) {
  return v && std::isfinite(*v) && std::fabs(*v) <= limit;
}

}  // namespace

RegisterBlock AlfenSetpointExtension::block() const {
  return RegisterBlock{kAlfenSetpointBlockStart, kAlfenSetpointBlockCount, unit_id_};
}

ports::SetpointDiagnostics AlfenSetpointExtension::decode_block(std::span<const std::uint16_t> w) const {
  ports::SetpointDiagnostics d;
  if (w.size() < kAlfenSetpointBlockCount) return d;
  d.actual_applied_current_a = finite_f32(w[0], w[1]);
  // High word first as well: words 1 and 0 mean 65536 s.
  d.valid_time_s = (std::uint32_t{w[2]} << 16) | w[3];
  d.requested_current_a = finite_f32(w[4], w[5]);
  d.safe_current_a = finite_f32(w[6], w[7]);
  d.setpoint_accounted = w[8] == 1;
  return d;
}

bool AlfenSetpointExtension::idle_check(const IdleCheckInputs& in) const {
  // Phase powers: all read, at least one NaN, the others finite and small,
  // and so is their sum. Three finite powers never count as idle.
  bool any_nan = false;
  double sum = 0.0;
  for (const auto& p : in.phase_powers) {
    if (!p) return false;
    if (std::isnan(*p)) {
      any_nan = true;
      continue;
    }
    if (!small(p, kIdlePowerW)) return false;
    sum += *p;
  }
  // The sum is tested too because small parts can add up: 20 W, 20 W and NaN pass one by one, yet
  // 40 W is not idle.
  if (!any_nan || std::fabs(sum) > kIdlePowerW) return false;

  for (const auto& a : in.phase_currents) {
    if (!small(a, kIdleCurrentA)) return false;
  }
  if (!in.status_matched || !in.status_code || *in.status_code > 1) return false;
  if (in.setpoint == nullptr) return false;
  return small(in.setpoint->requested_current_a, kIdleCurrentA) &&
         small(in.setpoint->actual_applied_current_a, kIdleCurrentA);
}

std::shared_ptr<const RegisterExtension> alfen_setpoint_extension(const ChargerProfile& profile) {
  return std::make_shared<AlfenSetpointExtension>(profile.point(Point::AmpsConfig).unit_id);
}

}  // namespace corvane::charger_adapters
