// The end of every poll cycle that reached the driver state: the new
// snapshot, the status-reason log line, the product-metrics poll
// observation, and the publication.
#pragma once

#include <memory>

namespace corvane::driver {

struct DriverRuntime;

// Runs on the locked runtime.
void finish_poll_cycle(DriverRuntime& rt);

}  // namespace corvane::driver
