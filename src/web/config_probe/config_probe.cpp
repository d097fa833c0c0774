/*
 * Answers two settings requests that probe a charger over Modbus TCP. Both handlers parse the JSON
 * body, then validate the address and port, and open a connection only after that, so refused
 * input causes no traffic. The first connects, closes and reports the elapsed time. The second
 * wraps its client in a link and hands it to the acceptance test, along with a hook that asks the
 * running driver to write its set-point again. Failed exchanges leave through the shared 502
 * answer.
 */
#include "web/config_probe/config_probe.hpp"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "charger_adapters/modbus_transport_errors.hpp"
#include "config/charger_integration.hpp"
#include "core/ascii_text.hpp"
#include "driver/access.hpp"
#include "modbus/client.hpp"
#include "web/config_probe/probe_rules.hpp"
#include "web/http/json_body.hpp"
#include "web/http/json_response.hpp"

namespace corvane::web::config_probe {

namespace {

using boost::asio::awaitable;

struct ConfigConnectionTestBody {
  static constexpr std::string_view kBodyName = "ConfigConnectionTestBody";
  std::string ip;
  std::uint16_t port = 0;

  // Fields are read in order and the first failure ends the read, so a body with both fields wrong
  // is refused for "ip".
  static config::ReadResult<ConfigConnectionTestBody> from_json_body(http::JsonFields& f) {
    auto ip = f.required<std::string>("ip");
    if (!ip) return Err(std::move(ip).error());
    auto port = f.required<std::uint16_t>("port");
    if (!port) return Err(std::move(port).error());
    return ConfigConnectionTestBody{std::move(*ip), *port};
  }
};

struct ConfigAlfenControlTestBody {
  static constexpr std::string_view kBodyName = "ConfigAlfenControlTestBody";
  static constexpr std::array<std::string_view, 3> kMembers{"ip", "port", "socket_id"};
  std::string ip;
  std::uint16_t port = 0;
  // Holds any 8-bit value after parsing; the handler narrows it to 1 or 2.
  std::uint8_t socket_id = 0;

  static config::ReadResult<ConfigAlfenControlTestBody> from_json_body(http::JsonFields& f) {
    // Runs before the fields are read, so a body with a member outside kMembers is refused for
    // that even when its fields are also wrong.
    if (auto closed = f.only(kMembers); !closed) return Err(std::move(closed).error());
    auto ip = f.required<std::string>("ip");
    if (!ip) return Err(std::move(ip).error());
    auto port = f.required<std::uint16_t>("port");
    if (!port) return Err(std::move(port).error());
    auto socket = f.required<std::uint8_t>("socket_id");
    if (!socket) return Err(std::move(socket).error());
    return ConfigAlfenControlTestBody{std::move(*ip), *port, *socket};
  }
};

// Rounds down: 1.9 ms gives 1 and anything under a millisecond gives 0. A reading earlier than
// start gives 0, because a negative count cast to unsigned would become a huge number.
std::uint64_t whole_millis_since(const ports::Clock& clock, ports::MonoTime start) {
  const auto now = clock.now_monotonic();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// The probe's Modbus client as the acceptance test's link.
class ClientLink final : public AlfenRegisterLink {
 public:
  ClientLink(std::string host, std::uint16_t port, const ProbeClock& ports)
      : client_(std::move(host), port, ports.clock, ports.timer) {}

  awaitable<AppResult<void>> connect() override {
    auto r = co_await client_.connect();
    if (!r) co_return Err(classified(std::move(r).error()));
    co_return r;
  }
  awaitable<AppResult<std::vector<std::uint16_t>>> read_holding_registers(std::uint8_t unit,
                                                                          std::uint16_t address,
                                                                          std::uint16_t count) override {
    auto r = co_await client_.read_holding_registers(unit, address, count);
    if (!r) co_return Err(classified(std::move(r).error()));
    co_return r;
  }
  awaitable<AppResult<void>> write_multiple_registers(std::uint8_t unit, std::uint16_t address,
                                                      std::vector<std::uint16_t> values) override {
    auto r = co_await client_.write_multiple_registers(unit, address, std::move(values));
    if (!r) co_return Err(classified(std::move(r).error()));
    co_return r;
  }
  void disconnect() override { client_.disconnect(); }

 private:
  // The client's error with the class of its failure (the test tells the
  // owner what it means), its text unchanged.
  AppError classified(AppError error) const {
    // The failure record belongs to the call that just failed, so it is read before the link is
    // used again. Errors of another kind, or without a record, pass through as they are. The
    // converted error carries the class that modbus_failure_words switches on.
    const auto& failure = client_.last_failure();
    if (!failure || error.kind() != AppError::Kind::Modbus) return error;
    auto io = charger_adapters::modbus_failure_to_charger_io_error(*failure);
    io.message = error.message();
    return AppError::charger_io(std::move(io));
  }

  modbus::ModbusClient client_;
};

// Compares parsed addresses when both sides parse, otherwise the text. Nothing is looked up, so a
// configured host name does not match the numeric address it resolves to. Only the configured side
// is trimmed; the probed one was trimmed during validation.
bool same_host(std::string_view configured, std::string_view probed) {
  boost::system::error_code ec1;
  boost::system::error_code ec2;
  const auto a = boost::asio::ip::make_address(std::string(trim_ascii_space(configured)), ec1);
  const auto b = boost::asio::ip::make_address(std::string(probed), ec2);
  if (!ec1 && !ec2) return a == b;
  return trim_ascii_space(configured) == probed;
}

}  // namespace

awaitable<http::Response> config_test_connection(AppState, const http::Request& req, ProbeClock ports) {
  auto body = http::read_json_body<ConfigConnectionTestBody>(req);
  if (!body) co_return probe_body_refusal(body.error());
  auto address = validate_probe_address(body->ip, body->port);
  if (!address) co_return probe_error_response(address.error());

  // The measured span runs from before the client is built until after it is closed, so it covers
  // more than the TCP handshake.
  const auto start = ports.clock->now_monotonic();
  modbus::ModbusClient client(*address, body->port, ports.clock, ports.timer);
  if (auto connected = co_await client.connect(); !connected)
    co_return probe_error_response(connected.error());
  client.disconnect();
  const auto latency = whole_millis_since(*ports.clock, start);

  nlohmann::json answer = nlohmann::json::object();
  answer["endpoint"] = fmt::format("{}:{}", *address, body->port);
  answer["latency_ms"] = latency;
  answer["message"] = "Connected successfully";
  answer["ok"] = true;
  co_return http::json_status_response(200, answer);
}

awaitable<http::Response> config_test_alfen_control(AppState state, const http::Request& req, ProbeClock ports) {
  auto body = http::read_json_body<ConfigAlfenControlTestBody>(req);
  if (!body) co_return probe_body_refusal(body.error());
  auto address = validate_probe_address(body->ip, body->port);
  if (!address) co_return probe_error_response(address.error());
  // Checked before the link exists, so another socket number is refused with 400 and never reaches
  // the device.
  if (body->socket_id != 1 && body->socket_id != 2) {
    co_return probe_error_response(ProbeFieldError{"socket_id", "Alfen socket ID must be 1 or 2"});
  }

  const AlfenTarget target{*address, body->port, body->socket_id};
  ClientLink link(*address, body->port, ports);
  // The hook holds state and target by reference. Both live in this coroutine's frame, which stays
  // in place until the awaited test has finished.
  auto report = co_await run_alfen_control_test(
      link, target, *ports.timer, [&state, &target] { return mark_driver_write_due(state, target); });
  // Only an error result becomes 502; whatever the checks found travels inside the report with
  // status 200.
  if (!report) co_return probe_error_response(report.error());
  co_return http::json_status_response(200, *report);
}

// Does nothing without a driver. Otherwise the driver applies the condition to its configuration,
// and integration, port, socket and host must all match: a test of socket 1 leaves a driver on
// socket 2 alone. The host comes last, so addresses are parsed only once the cheaper comparisons
// hold.
awaitable<void> mark_driver_write_due(const AppState& state, const AlfenTarget& target) {
  if (!state.has_driver()) co_return;
  co_await driver::rewrite_current_if(state.driver, [&target](const config::Config& cfg) {
    return std::holds_alternative<config::integration::Alfen>(cfg.charger_integration.as_variant()) &&
           cfg.modbus.port == target.port && cfg.modbus.socket_id == target.socket &&
           same_host(cfg.modbus.ip, target.address);
  });
}

}  // namespace corvane::web::config_probe
