// The constructors the adapter factory calls, one per charger family. Each
// receives the settings the factory has checked and prepared.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "charger_adapters/definition/charger_definition.hpp"
#include "config/model.hpp"
#include "core/error.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"

namespace corvane::charger_adapters {

using AdapterResult = AppResult<ports::SharedChargerPort>;

// The demo charger, keeping its state in the data directory.
AdapterResult make_demo_charger(const std::filesystem::path& data_dir, const config::Config& config,
                                std::shared_ptr<const ports::Clock> clock);

// The Alfen adapter over a Modbus TCP transport to `endpoint` ("host:port").
// `timer` runs the heartbeat and the transport's time limits.
AdapterResult make_alfen_charger(ChargerProfile profile, std::string endpoint,
                                 std::shared_ptr<const ports::Clock> clock,
                                 std::shared_ptr<ports::Timer> timer);

// The cloud adapters; `user_agent` goes into every request.
AdapterResult make_easee_charger(const config::integration::EaseeCloud& settings, std::string user_agent,
                                 std::shared_ptr<const ports::Clock> clock, std::shared_ptr<ports::Timer> timer);
// `charger_uuid` is the charger id in its canonical form (lower case, with
// hyphens); the adapter talks to the production cloud origin.
AdapterResult make_zaptec_charger(const config::integration::ZaptecCloud& settings, std::string charger_uuid,
                                  std::string user_agent, std::shared_ptr<const ports::Clock> clock,
                                  std::shared_ptr<ports::Timer> timer);

// The local Modbus adapters; the host is an IP address literal.
AdapterResult make_bender_charger(const config::integration::BenderModbus& settings,
                                  std::shared_ptr<const ports::Clock> clock,
                                  std::shared_ptr<ports::Timer> timer);
AdapterResult make_keba_charger(const config::integration::KebaModbus& settings,
                                std::shared_ptr<const ports::Clock> clock,
                                std::shared_ptr<ports::Timer> timer);
AdapterResult make_peblar_charger(const config::integration::PeblarModbus& settings,
                                  std::shared_ptr<const ports::Clock> clock,
                                  std::shared_ptr<ports::Timer> timer);

// The HTTP adapters.
AdapterResult make_warp_charger(const config::integration::WarpHttp& settings,
                                std::shared_ptr<const ports::Clock> clock,
                                std::shared_ptr<ports::Timer> timer);

// What the go-e adapter is made from once its settings are checked.
struct GoeSettings {
  std::string base_url;  // the configured origin without trailing "/"
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds stale_after{0};
  // The addresses the url's host resolves to, instead of asking the name
  // service (the integration probe pins the addresses it checked); empty:
  // the name service.
  std::vector<boost::asio::ip::address> addresses;
};
AdapterResult make_goe_charger(GoeSettings settings, std::shared_ptr<const ports::Clock> clock,
                               std::shared_ptr<ports::Timer> timer);

}  // namespace corvane::charger_adapters
