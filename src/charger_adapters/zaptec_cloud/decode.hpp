// The Zaptec cloud's state answer: a list of observations {chargerId,
// stateId, timestamp, valueAsString} (or the same keys in PascalCase), read
// strictly into a map by state id, and what the adapter derives from it:
// readings, the model name and the flags.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"

namespace corvane::charger_adapters::zaptec {

// The state ids this adapter reads.
namespace state_id {
inline constexpr std::int64_t kOnline = -2;
inline constexpr std::int64_t kCapabilities = 100;
inline constexpr std::int64_t kVoltageL1 = 501;
inline constexpr std::int64_t kCurrentL1 = 507;
inline constexpr std::int64_t kSetpoint = 510;
inline constexpr std::int64_t kTotalPower = 513;
inline constexpr std::int64_t kAppliedCurrent = 708;
inline constexpr std::int64_t kOperatingMode = 710;
inline constexpr std::int64_t kFinalStop = 718;
inline constexpr std::int64_t kSessionId = 721;
inline constexpr std::int64_t kFirmware = 911;
}  // namespace state_id

struct Observation {
  ports::UtcTime timestamp;
  std::string value;

  friend bool operator==(const Observation&, const Observation&) = default;
};
using ObservationMap = std::map<std::int64_t, Observation>;

// The answer checked element by element against the configured charger (its
// canonical UUID text), the previous accepted answer and the wall clock;
// ids this adapter does not read are skipped. The first fault decides the
// AppError::Api.
AppResult<ObservationMap> decode_observations(const nlohmann::json& answer, std::string_view charger_uuid,
                                              const ObservationMap& previous, ports::UtcTime now_utc);

// "1"/"true" → true, "0"/"false" → false, anything else or absent → none.
std::optional<bool> observation_flag(const ObservationMap& map, std::int64_t id);
std::optional<std::string> observation_text(const ObservationMap& map, std::int64_t id);
// A finite, non-negative decimal number (-0 reads as 0).
std::optional<double> observation_number(const ObservationMap& map, std::int64_t id);
// Three consecutive ids as numbers, all or nothing.
std::optional<std::array<double, 3>> phase_triple(const ObservationMap& map, std::int64_t first);

// "Zaptec Go", "Zaptec Go 2" or "Zaptec Pro" from the capabilities of id
// 100; "Malformed Zaptec capabilities" / "Malformed Zaptec model fields".
AppResult<std::string> model_name(const ObservationMap& map);

// Every reading present, valid until `valid_until`.
ports::ChargerTelemetry build_zaptec_telemetry(const ObservationMap& map, ports::MonoTime valid_until);

}  // namespace corvane::charger_adapters::zaptec
