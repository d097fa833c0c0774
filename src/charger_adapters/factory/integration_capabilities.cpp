/*
 * Looks up what a configured integration offers through its family row, and judges a charging
 * limit against the station's and the integration's limits. The two functions share no state: the
 * check receives both limits as numbers, each with a flag that says whether it is known. It first
 * settles on one binding limit and only then compares, so the error names the one limit that
 * matters.
 */
#include "charger_adapters/factory/integration_capabilities.hpp"

#include <cmath>

#include <fmt/format.h>

#include "charger_adapters/factory/families.hpp"
#include "core/float_text.hpp"

namespace corvane::charger_adapters {

namespace {

// A limit that is unknown, NaN, infinite, zero or negative is treated as absent, not as a limit of
// 0 A.
bool counts(bool known, float limit) {
  return known && std::isfinite(limit) && limit > 0.0f;
}

}  // namespace

ports::ChargerCapabilities integration_capabilities(const config::Config& config,
                                                    const std::filesystem::path& retired_definition) {
  return family_capabilities(family_of(config.charger_integration), config, retired_definition);
}

AppResult<void> check_max_set_current(bool station_known, bool integration_known, float max_set_current,
                                      float station_max_current, float integration_max_current) {
  constexpr std::string_view kIntegrationReason = "the most the selected charger integration accepts";
  const bool station = counts(station_known, station_max_current);
  const bool integration = counts(integration_known, integration_max_current);
  float limit;
  std::string_view reason;
  std::string_view suffix;
  if (station) {
    // With a station at 32 A and an integration at 16 A, a request for 20 A is refused against 16
    // A. On a tie the station is named, and its message adds the advice to raise it.
    if (integration && station_max_current > integration_max_current) {
      limit = integration_max_current;
      reason = kIntegrationReason;
    } else {
      limit = station_max_current;
      reason = "the station max current";
      suffix = " or raise the station max current";
    }
  } else if (integration) {
    limit = integration_max_current;
    reason = kIntegrationReason;
  } else {
    // Neither limit counts, so there is nothing to compare with. Every path past this point has
    // set the limit and its reason.
    return {};
  }
  // A request equal to the limit passes.
  if (!(max_set_current > limit)) return {};
  return Err(AppError::validation(
      "controls.max_set_current",
      fmt::format("The charging limit of {} A is above {} A, {}. Lower the limit{}.",
                  float_display(max_set_current), float_display(limit), reason, suffix)));
}

}  // namespace corvane::charger_adapters
