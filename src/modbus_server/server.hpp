// The EVCS Modbus server task: announces the station by mDNS, watches for
// other stations, and serves the EVCS register map on the listeners that the
// start-up frame bound, until it fails or is cancelled. Cancelling it
// withdraws the mDNS announcement and closes every connection.
//
// Start-up wiring, in short:
//
//   auto listeners = co_await bind_modbus_listeners(host, port);  // + bind_control_panel_listener
//   auto ctx = make_evcs_service_context(cfg.modbus_server, commands, snapshots);
//   slot.set([ctx] { return modbus_identity_reader(ctx); });
//   auto task = runtime::spawn(ex, run_modbus_evcs_server(std::move(*listeners), cfg.modbus_server, ctx));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/model.hpp"
#include "core/error.hpp"
#include "mdns/responder.hpp"
#include "modbus_server/connections.hpp"
#include "modbus_server/register_map.hpp"

namespace corvane::modbus_server {

// The bound listeners of the server: the first always, a second one (the GX
// Control Panel's loopback address) when the start-up frame binds it.
struct ModbusListeners {
  boost::asio::ip::tcp::acceptor first;
  std::optional<boost::asio::ip::tcp::acceptor> second;
};

// The first listener: resolves `host` with `port` on the blocking pool and
// binds the first address that takes a listener. No address: "could not
// resolve to any address"; otherwise the last error met.
boost::asio::awaitable<Result<ModbusListeners, std::string>> bind_modbus_listeners(std::string host,
                                                                                  std::uint16_t port);

// The second listener, on the Control Panel `address` with the first
// listener's port.
Result<void, std::string> bind_control_panel_listener(ModbusListeners& listeners,
                                                      const config::Ipv4Octets& address);

// What the server reads the time and waits with, and whether it announces
// itself by mDNS (tests switch that off: they talk to 127.0.0.1 only).
struct EvcsServerPorts {
  std::shared_ptr<const ports::Clock> clock;  // system clock when null
  std::shared_ptr<ports::Timer> timer;        // system timers when null
  bool announce = true;
  mdns::ResponderOptions mdns;
  // The host name source; the environment variable HOSTNAME when none.
  std::optional<std::string> hostname;
  ConnectionLimits limits;
  // The addresses that this installation names as its GX (gx_addresses).
  std::vector<boost::asio::ip::address> gx_addresses;
  // How long after the responder stopped on an error it is started again.
  std::chrono::milliseconds mdns_restart_pause{10'000};
};

// The register handler's context for the server settings: a new empty
// pending-write store, the firmware version (0x000129FF with a Control Panel
// address, else 0x000122FF) and the model.
EvcsServiceContext make_evcs_service_context(const config::ModbusServerConfig& settings,
                                             driver::CommandSender commands,
                                             runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                             std::shared_ptr<const ports::Clock> clock = nullptr);

// The task. Builds its own context.
boost::asio::awaitable<void> run_modbus_evcs_server(ModbusListeners listeners,
                                                    config::ModbusServerConfig settings,
                                                    driver::CommandSender commands,
                                                    runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                                    EvcsServerPorts ports = {});
// The task over a context built with make_evcs_service_context (shared with
// the identity reader).
boost::asio::awaitable<void> run_modbus_evcs_server(ModbusListeners listeners,
                                                    config::ModbusServerConfig settings, EvcsServiceContext ctx,
                                                    EvcsServerPorts ports = {});

// The host name of the announcement from a HOSTNAME value: trimmed, one
// trailing ".local." or ".local" removed, letters lower-cased, digits kept,
// everything else "-", "-" stripped from both ends; "corvane" when nothing
// is left or no value is given. Followed by ".local.".
std::string announced_host_name(std::optional<std::string_view> hostname);

// The addresses that this installation names as its GX, which have standing
// with the connection limits from the start: the address of the GX's Modbus
// TCP server when site data is read there (`victron_gx.ip`), the GX MQTT
// broker's when a pairing with it is stored (`victron_mqtt.broker_host`),
// each when it is an IP address; on the GX itself, 127.0.0.1 and ::1. A
// host name gives none: its addresses are not kept where it is resolved.
std::vector<boost::asio::ip::address> gx_addresses(const config::Config& config, bool on_gx);

// The TXT value of "productid": "0x" and four upper-case hex digits.
std::string product_id_text(config::EvcsModel model);

}  // namespace corvane::modbus_server
