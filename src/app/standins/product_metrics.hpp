// Stands in for the product-metrics service (collect_dimensions, state restore, MetricsTransport,
// run_product_metrics) of the log and metrics services: the collector is made, nothing is restored or
// uploaded.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "config/model.hpp"
#include "driver/neighbours.hpp"

namespace corvane::app::standins {

// The report dimensions: "version", "channel" and "adapter".
std::map<std::string, std::string> collect_dimensions(const config::Config& config,
                                                      const std::filesystem::path& data_dir);

// The collector the driver observes polls into.
std::shared_ptr<driver::ProductMetrics> make_product_metrics(const config::Config& config,
                                                             const std::filesystem::path& data_dir,
                                                             std::shared_ptr<const ports::Clock> clock);

// The start-up step of product metrics: no transport exists in this build,
// so no task is started.
void start_product_metrics(const std::shared_ptr<driver::ProductMetrics>& collector,
                           const std::filesystem::path& data_dir);

}  // namespace corvane::app::standins
