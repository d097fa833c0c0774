// Shared pieces of the product-metrics tests: a state on a fake clock with
// platform files in a temporary directory and a fixed random draw, and a
// snapshot of a healthy poll.
#pragma once

#include <memory>

#include "driver/snapshot.hpp"
#include "product_metrics/product_metrics.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvane::product_metrics::test {

// The platform files of a machine that is not a GX.
inline Platform no_gx(const testing::TempDir& dir) {
  return Platform{dir / "no-machine", dir / "no-version"};
}

struct MetricsFixture {
  testing::TempDir dir;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<std::int64_t> draw = std::make_shared<std::int64_t>(0);  // added to lo, capped at hi
  config::Config config = [] {
    config::Config c;
    c.product_metrics_enabled = true;
    return c;
  }();

  std::shared_ptr<ProductMetrics> make(bool enabled = true) {
    ProductMetricsSeams seams{no_gx(dir),
                              [d = draw](std::int64_t lo, std::int64_t hi) { return std::min(lo + *d, hi); }};
    return std::make_shared<ProductMetrics>(clock, enabled, config.charger_integration, std::move(seams));
  }
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->now_utc().time_since_epoch()).count();
  }
  std::filesystem::path state_file() const { return dir / "product-metrics.json"; }
};

// A poll with the charger link up, every reading present, in Manual.
inline driver::DriverSnapshot healthy_poll(std::uint64_t total_polls) {
  driver::DriverSnapshot s;
  s.total_polls = total_polls;
  s.modbus_connected = true;
  s.charger_telemetry.status = s.charger_telemetry.currents = s.charger_telemetry.powers = true;
  s.mode = 0;
  return s;
}

}  // namespace corvane::product_metrics::test
