// GET /api/health and GET /api/ready: whether the service is alive and ready
// to control charging, judged from the latest driver snapshot alone.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/snapshot.hpp"
#include "ports/clock.hpp"
#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::health {

inline constexpr std::uint64_t kMinStaleAfterMs = 5000;

// Wall-clock time minus the snapshot's RFC 3339 timestamp in whole
// milliseconds; 0 when the time lies in the future or cannot be read.
std::uint64_t snapshot_age_ms(std::string_view timestamp, ports::UtcTime now);
// max(5000, 3 × poll interval), saturating.
std::uint64_t stale_after_ms(std::uint64_t poll_interval_ms);

// The two answers' bodies and statuses, from a snapshot at `now`. The health
// answer is written as text directly (it is asked for often, by monitors
// and by pages waiting for a restart); health_body is that text read back.
std::string health_text(const driver::DriverSnapshot& snapshot, ports::UtcTime now);
nlohmann::json health_body(const driver::DriverSnapshot& snapshot, ports::UtcTime now);
nlohmann::json ready_body(const driver::DriverSnapshot& snapshot, ports::UtcTime now, bool& ready);

// GET /api/health: always 200.
http::Response health(const AppState& state, const ports::Clock& clock);
// GET /api/ready: 200 when ready, else 503, with the body either way.
http::Response ready(const AppState& state, const ports::Clock& clock);

}  // namespace corvane::web::health
