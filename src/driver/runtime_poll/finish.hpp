// The end of every poll cycle that reached the driver state: the new
// snapshot, the status-reason log line, the usage counters of the product
// metrics, and the publication.
#pragma once

#include <memory>

namespace corvane::driver {

struct DriverRuntime;
struct DriverSnapshot;
struct ProductMetrics;

// Runs on the locked runtime.
void finish_poll_cycle(DriverRuntime& rt);

// Feeds the usage counters of `metrics` with what the end-of-poll
// `snapshot` shows (when metrics are enabled, active and a new poll was
// counted).
void observe_poll(const DriverRuntime& rt, const DriverSnapshot& snapshot, ProductMetrics& metrics);

}  // namespace corvane::driver
