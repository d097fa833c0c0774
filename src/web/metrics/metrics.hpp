// GET /api/metrics (the driver's polling health from the latest snapshot)
// and GET /api/product-metrics (the product-metrics state the service keeps).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "driver/snapshot.hpp"
#include "ports/clock.hpp"
#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::metrics {

nlohmann::json metrics_body(const driver::DriverSnapshot& snapshot, ports::UtcTime now);

// GET /api/metrics: 200 with the body; never takes the driver lock.
http::Response metrics(const AppState& state, const ports::Clock& clock);

// GET /api/product-metrics: the preview of the product-metrics state (what
// would be sent now); 200 with cache-control "no-store".
http::Response product_metrics(const AppState& state);

}  // namespace corvane::web::metrics
