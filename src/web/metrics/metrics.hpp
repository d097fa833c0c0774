// GET /api/metrics (the driver's polling health from the latest snapshot)
// and GET /api/product-metrics (the product-metrics state the service keeps).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "driver/neighbours.hpp"
#include "driver/snapshot.hpp"
#include "ports/clock.hpp"
#include "web/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::metrics {

nlohmann::json metrics_body(const driver::DriverSnapshot& snapshot, ports::UtcTime now);
// The product-metrics answer's body from the state (taken under its lock).
nlohmann::json product_metrics_body(const driver::ProductMetrics& state);

// GET /api/metrics: 200 with the body; never takes the driver lock.
http::Response metrics(const AppState& state, const ports::Clock& clock);

// GET /api/product-metrics: takes the driver lock only to pick up the
// product-metrics state, then that state's own lock; 200 with
// cache-control "no-store".
boost::asio::awaitable<http::Response> product_metrics(AppState state);

}  // namespace corvane::web::metrics
