/*
 * Builds the metrics collector from the configuration. The dimensions are computed once in
 * make_product_metrics, so a later configuration change does not reach a collector already made.
 */
#include "app/standins/product_metrics.hpp"

#include "config/charger_integration.hpp"
#include "core/version.hpp"

namespace corvane::app::standins {

std::map<std::string, std::string> collect_dimensions(const config::Config& config,
                                                      const std::filesystem::path&) {
  // The channel follows the update setting, not the version: a stable build with
  // include_prereleases on reports "prerelease".
  return {{"version", std::string(version())},
          {"channel", config.updates.include_prereleases ? "prerelease" : "stable"},
          {"adapter", std::string(config.charger_integration.tag())}};
}

std::shared_ptr<driver::ProductMetrics> make_product_metrics(const config::Config& config,
                                                             const std::filesystem::path& data_dir,
                                                             std::shared_ptr<const ports::Clock> clock) {
  auto metrics = std::make_shared<driver::ProductMetrics>();
  // With metrics disabled the caller still gets a collector, only an inactive one.
  metrics->active = config.product_metrics_enabled;
  metrics->clock = std::move(clock);
  metrics->dimensions = collect_dimensions(config, data_dir);
  return metrics;
}

void start_product_metrics(const std::shared_ptr<driver::ProductMetrics>&, const std::filesystem::path&) {}

}  // namespace corvane::app::standins
