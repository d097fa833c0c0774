// Start-up of the GX site reader and its handle: which source the
// configuration asks for (the local MQTT broker wins over Modbus TCP), the
// reader task with a fresh GxSiteState, and GxClient, the handle through
// which the driver reads snapshots. Dropping the last handle cancels the
// task wherever it waits and closes its connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "config/model.hpp"
#include "driver/neighbours.hpp"
#include "ports/clock.hpp"
#include "runtime/task.hpp"
#include "victron_gx/site_state.hpp"

namespace corvane::victron_gx {

struct GxMqttSource {
  std::string broker_host;
  std::string client_id;
  std::uint16_t broker_port = 0;
  std::optional<config::PairedBroker> pairing;

  friend bool operator==(const GxMqttSource&, const GxMqttSource&) = default;
};

struct GxModbusSource {
  std::string host;
  std::uint16_t port = 0;
  std::uint8_t unit_id = 0;

  friend bool operator==(const GxModbusSource&, const GxModbusSource&) = default;
};

// Where the site data comes from: nowhere, the GX's MQTT broker or its
// Modbus TCP server.
struct GxSourceSettings {
  std::variant<std::monostate, GxMqttSource, GxModbusSource> source;

  static GxSourceSettings from_config(const config::Config& config);
  bool is_none() const { return std::holds_alternative<std::monostate>(source); }

  friend bool operator==(const GxSourceSettings&, const GxSourceSettings&) = default;
};

// The driver's view of a snapshot: the freshness codes, the inverter-kind
// coding and the field names the driver reads.
driver::GxSiteSnapshot driver_site_reading(const GxSiteSnapshot& snapshot);

class GxClient final : public driver::GxSiteProvider {
 public:
  // Starts the reader the configuration asks for on `ex`; null when it asks
  // for none.
  static std::shared_ptr<GxClient> spawn(const config::Config& config,
                                         std::shared_ptr<const ports::Clock> clock,
                                         std::shared_ptr<ports::Timer> timer,
                                         boost::asio::any_io_executor ex);

  GxClient(std::shared_ptr<GxSiteState> state, runtime::JoinHandle<void> task);
  ~GxClient() override;

  GxSiteSnapshot snapshot() const { return state_->snapshot(); }
  std::optional<driver::GxSiteSnapshot> latest_site_snapshot() const override;
  const std::shared_ptr<GxSiteState>& state() const { return state_; }

 private:
  std::shared_ptr<GxSiteState> state_;
  runtime::JoinHandle<void> task_;
};

}  // namespace corvane::victron_gx
