// POST /api/config/test_integration: builds a temporary adapter for a posted
// charger integration, lets it start up and read the charger once, and
// reports identity, capabilities, which telemetry is fresh and whether
// current control can work. No setting operation is called, nothing is
// stored, and the adapter with everything it started ends with the request.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "core/error.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "web/state/app_state.hpp"
#include "web/config_probe/probe_rules.hpp"
#include "web/http/message.hpp"

namespace corvane::web::integration_probe {

inline constexpr std::string_view kUrlField = "charger_integration.url";

// Where the probe's adapters come from.
class ProbeAdapterFactory {
 public:
  virtual ~ProbeAdapterFactory() = default;
  // The adapter of the configuration's charger integration; an HTTP
  // integration reaches its url's host at `pinned` only (empty for the
  // others).
  virtual AppResult<ports::SharedChargerPort> build(const config::Config& config,
                                                    std::shared_ptr<const ports::Clock> clock,
                                                    std::vector<boost::asio::ip::address> pinned) = 0;
};

// The service's adapters; `timer` runs their time limits and background work.
std::shared_ptr<ProbeAdapterFactory> system_adapter_factory(std::shared_ptr<ports::Timer> timer);

struct IntegrationProbePorts {
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<config_probe::HostResolver> resolver;
  std::shared_ptr<ProbeAdapterFactory> adapters;
};

// Allowed charger addresses: the local-address rule of every probe.
bool is_private_charger_ip(const boost::asio::ip::address& address);

// Initialises the adapter, reads it once and builds the report (members
// sorted by name), or the first failure: a start-up failed or a link down
// after the reading is an Auth error in the Charging view's words when the
// charger refused something known (the sign-in, its API, a charger the
// account does not hold), else the start-up's error or the Api error that
// asks to check address, access mode and credentials.
boost::asio::awaitable<AppResult<nlohmann::ordered_json>> run_integration_probe(ports::ChargerPort& adapter,
                                                                                const ports::Clock& clock,
                                                                                ports::MonoTime start);

// The handler: 200 with the report, else {"error":...,"ok":false} with 400
// for a validation error and 502 for every other; "error" is the error's
// display text, or for a refusal its words alone, and "field" the setting
// it is about ("charger_integration.charger_id" for a charger the account
// does not hold).
boost::asio::awaitable<http::Response> test_integration(AppState state, const http::Request& req,
                                                        IntegrationProbePorts ports);

}  // namespace corvane::web::integration_probe
