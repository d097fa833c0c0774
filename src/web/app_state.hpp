#pragma once

// The shared state that the web-server task builds once and every handler
// and the authentication layer receive. A copy shares the reference-counted
// members and gets a watch receiver of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "driver/neighbours.hpp"
#include "driver/snapshot.hpp"
#include "runtime/mutex.hpp"
#include "runtime/watch.hpp"

namespace corvane::web {

namespace auth {
class AuthState;
}
namespace history {
class ChartHistory;
}
}  // namespace corvane::web
namespace corvane::product_metrics {
class ProductMetrics;
}
namespace corvane::web {

// What the runtime-state channel carries: the running services' state that
// the start-up frame publishes (null: none yet). The frame's record is not
// part of the web server; handlers only read it.
struct RuntimeStateRecord;
using RuntimeStateValue = std::shared_ptr<const RuntimeStateRecord>;

// A runtime-state channel of its own for a web server started without the
// frame's runtime-services record: holds none; the sender is dropped at once
// by the caller, which closes the channel with that value.
inline runtime::watch::Sender<RuntimeStateValue> runtime_state_sender_new() {
  return runtime::watch::Sender<RuntimeStateValue>(RuntimeStateValue{});
}

// The normalised `web.cors_allowed_origins`, read by the CORS layer and the
// cross-site check at each request, replaced by the configuration save.
struct AllowedOrigins {
  mutable std::shared_mutex lock;
  std::vector<std::string> origins;
};

struct AppState {
  std::string host;        // the configured web host text
  std::uint16_t port = 0;  // the configured web port
  // The frame's runtime-state channel; left out, a closed channel holding none.
  runtime::watch::Receiver<RuntimeStateValue> runtime_state = runtime_state_sender_new().subscribe();
  driver::DriverHandle driver;
  runtime::watch::Receiver<driver::DriverSnapshot> snapshots;
  std::shared_ptr<auth::AuthState> auth;
  std::shared_ptr<const std::filesystem::path> config_path;  // ".../config.yaml"
  std::shared_ptr<AllowedOrigins> cors_origins;
  // The chart history; the web server always sets it.
  std::shared_ptr<history::ChartHistory> history;
  // Serialises setup completion and the setup edit; every copy shares it.
  // Taken before the driver lock.
  std::shared_ptr<runtime::AsyncMutex> setup_lock = std::make_shared<runtime::AsyncMutex>();
  // The shared product-metrics state; none where the start-up frame gave
  // none (product metrics then read as disabled).
  std::shared_ptr<product_metrics::ProductMetrics> product_metrics;
};

}  // namespace corvane::web
