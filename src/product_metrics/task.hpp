// The reporting task: every 60 s, or at once on a settings change, it rolls
// the active report into the queue when due, uploads the queued report and
// schedules the next due time (a day after a success, an hour after a
// failure); every 15th tick it saves the state.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ports/clock.hpp"
#include "product_metrics/product_metrics.hpp"
#include "product_metrics/transport.hpp"

namespace corvane::product_metrics {

inline constexpr std::chrono::seconds kTickPeriod{60};
inline constexpr unsigned kSaveEveryTicks = 15;

// One tick: roll when due, save, upload unless the settings changed, book
// the outcome. Saves run on the blocking pool.
boost::asio::awaitable<void> run_tick(MetricsTransport& transport,
                                      const std::shared_ptr<ProductMetrics>& metrics,
                                      runtime::watch::Receiver<std::uint64_t>& changes);

// Runs until cancelled.
boost::asio::awaitable<void> run_product_metrics(std::shared_ptr<ports::Timer> timer,
                                                 std::shared_ptr<MetricsTransport> transport,
                                                 std::shared_ptr<ProductMetrics> metrics);

}  // namespace corvane::product_metrics
