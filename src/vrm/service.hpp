// The VRM pricing service: one connection to a VRM installation (access
// token, Portal ID, site id) with the quarter-hour import prices of that
// site, kept in "vrm/connection.json" and refreshed every 15 minutes. The
// driver prices sessions and windows from it (VrmRatesProvider); the web
// pricing endpoints show, connect and disconnect it.
//
// Connect, disconnect and each refresh cycle take one gate without waiting
// (a second operation is Busy, a refresh cycle is skipped). The state lock
// is held only to copy or swap the state, never across a network wait, so
// status() and rates() can be called from any thread at any time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "driver/neighbours.hpp"
#include "ports/clock.hpp"
#include "runtime/semaphore.hpp"
#include "vrm/errors.hpp"

namespace corvane::vrm {

class VrmClient;

using RateMap = std::map<std::int64_t, double>;

// The record of "vrm/connection.json". Connected exactly when `token` is
// not empty; the token is a secret and leaves the service only for VRM.
struct StoredConnection {
  std::string token;
  std::string portal_id;  // normalized 12 lower-case hex digits
  std::uint64_t site_id = 0;
  RateMap rates;
  std::optional<std::string> last_updated;  // RFC 3339, "+00:00"

  bool connected() const { return !token.empty(); }
  bool operator==(const StoredConnection&) const = default;
};

// What the status endpoint and a successful connect answer (the JSON form,
// written by the web layer, keeps this member order; absent is null).
struct VrmStatus {
  bool connected = false;
  std::optional<std::string> portal_id;
  std::optional<std::uint64_t> site_id;
  std::optional<std::string> last_updated;
  std::optional<double> current_rate;
  std::optional<std::string> error;

  bool operator==(const VrmStatus&) const = default;
};

// Finds the GX's Portal ID when the operator typed none: a normalized ID, or
// DiscoveryFailed / InvalidPortalId.
using PortalIdDiscovery = std::function<boost::asio::awaitable<VrmResult<std::string>>()>;

// "vrm/connection.json" below the data directory.
std::filesystem::path vrm_connection_path(const std::filesystem::path& data_dir);

// The file text: two-space pretty JSON, members token, portal_id, site_id,
// rates (ascending slot order), last_updated; no final newline.
std::string vrm_connection_text(const StoredConnection& connection);
// The strict reader of that text: duplicates refused, unknown members
// ignored; StorageFailed for anything else.
VrmResult<StoredConnection> parse_vrm_connection(std::string_view text);
// Start-up's read: an existing regular file is first set to mode 0600, then
// read and parsed; a missing file is the empty connection. StorageFailed
// when any of that fails.
VrmResult<StoredConnection> load_vrm_connection(const std::filesystem::path& path);
// Writes the file privately and atomically (directory 0700 when created).
VrmResult<void> write_vrm_connection(const std::filesystem::path& path, const StoredConnection& connection);

// RFC 3339 UTC with "+00:00", a fraction only when not zero.
std::string vrm_timestamp(ports::UtcTime t);

class VrmPricingService final : public driver::VrmRatesProvider,
                                public std::enable_shared_from_this<VrmPricingService> {
 public:
  // `path` is the connection file; `stored` what start-up read from it.
  VrmPricingService(std::filesystem::path path, StoredConnection stored, std::shared_ptr<VrmClient> client,
                    std::shared_ptr<const ports::Clock> clock, std::shared_ptr<ports::Timer> timer);
  ~VrmPricingService() override;

  // Never waits for the gate; looks up one slot, copies no rates.
  VrmStatus status() const;
  // A copy of the rates and whether a connection exists.
  driver::VrmRates rates() const override;
  bool rates_connected() const override;
  std::optional<double> slot_rate(std::int64_t slot_start) const override;

  // The web layer's calls (connect_vrm and disconnect_vrm below).
  boost::asio::awaitable<VrmResult<VrmStatus>> connect(std::string token,
                                                       std::optional<std::string> portal_id,
                                                       PortalIdDiscovery discover);
  boost::asio::awaitable<VrmResult<void>> disconnect();

  // Stores the error's text as the status `error`.
  void set_vrm_error(VrmError e);

  const std::shared_ptr<ports::Timer>& timer() const { return timer_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend boost::asio::awaitable<VrmResult<VrmStatus>> connect_vrm(std::shared_ptr<VrmPricingService>,
                                                                  std::string, std::optional<std::string>,
                                                                  PortalIdDiscovery);
  friend boost::asio::awaitable<VrmResult<void>> disconnect_vrm(std::shared_ptr<VrmPricingService>);
  friend boost::asio::awaitable<void> run_vrm_refresh(std::weak_ptr<VrmPricingService>,
                                                      std::shared_ptr<ports::Timer>);

  StoredConnection copy_stored() const;
  void replace(StoredConnection next, std::optional<std::string> error);

  const std::filesystem::path path_;
  const std::shared_ptr<VrmClient> client_;
  const std::shared_ptr<const ports::Clock> clock_;
  const std::shared_ptr<ports::Timer> timer_;

  mutable std::shared_mutex mu_;
  StoredConnection stored_;
  std::optional<std::string> last_error_;

  runtime::Semaphore gate_{1};
};

// Connects (or replaces the connection): token and Portal ID checks, the
// discovery when no Portal ID is typed, the user, site and price fetches,
// the file, then the new state. Busy while another operation runs.
boost::asio::awaitable<VrmResult<VrmStatus>> connect_vrm(std::shared_ptr<VrmPricingService> service,
                                                         std::string token,
                                                         std::optional<std::string> portal_id,
                                                         PortalIdDiscovery discover);
// Writes the empty connection (the file stays) and clears the state.
boost::asio::awaitable<VrmResult<void>> disconnect_vrm(std::shared_ptr<VrmPricingService> service);

// The refresh task: a cycle at once, then one every 900 s; it holds the
// service only during a cycle and ends once the service is gone.
boost::asio::awaitable<void> run_vrm_refresh(std::weak_ptr<VrmPricingService> service,
                                             std::shared_ptr<ports::Timer> timer);

}  // namespace corvane::vrm
