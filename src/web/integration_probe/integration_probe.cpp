#include "web/integration_probe/integration_probe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "charger_adapters/factory/adapter_factory.hpp"
#include "charger_adapters/factory/families.hpp"
#include "config/integration_checks.hpp"
#include "config/io/doc_reader.hpp"
#include "driver/access.hpp"
#include "driver/explanations.hpp"
#include "modbus/connection.hpp"
#include "web/config_probe/probe_rules.hpp"
#include "web/http/json_body.hpp"
#include "web/http/json_response.hpp"
#include "web/usecases/hold_driver.hpp"

namespace corvane::web::integration_probe {

namespace {

using boost::asio::awaitable;
namespace ip = boost::asio::ip;

constexpr std::string_view kReadyMessage =
    "Charger API connected; required telemetry is available. No charging settings were changed.";
constexpr std::string_view kNotReadyMessage =
    "Charger API connected; write access or required telemetry is unavailable. No charging settings were "
    "changed.";
constexpr std::string_view kUnhealthyMessage =
    "Unable to read the charger API. Check its address, API access mode, and credentials.";

AppError url_error(std::string_view message) {
  return AppError::validation(std::string(kUrlField), std::string(message));
}

// A test the charger type has none of.
AppError type_error(std::string_view message) {
  return AppError::validation("charger_integration.type", std::string(message));
}

// The setting a refusal of the charger's answers is about, where the
// owner corrects it; empty when none is.
constexpr std::string_view kChargerIdField = "charger_integration.charger_id";
constexpr std::string_view kHostField = "charger_integration.host";

// The error answer: the display text of the error, but the owner's own
// words alone for what the charger refused (an Auth error), with the
// setting they are about in "field" when there is one, and for a setting
// refused before the charger was asked (a Validation error), under the
// setting it names, which the pages place it by.
// `said` is the text where it has words of its own.
http::Response error_response(const AppError& error, std::string_view field = {},
                              std::string_view said = {}) {
  nlohmann::json body = nlohmann::json::object();
  const bool validation = error.kind() == AppError::Kind::Validation;
  if (!said.empty()) {
    body["error"] = said;
  } else {
    body["error"] = error.kind() == AppError::Kind::Auth || validation ? error.message() : error.to_string();
  }
  if (validation && field.empty()) field = error.field();
  if (!field.empty()) body["field"] = field;
  body["ok"] = false;
  return http::json_status_response(validation ? 400 : 502, body);
}

class ServiceAdapters final : public ProbeAdapterFactory {
 public:
  explicit ServiceAdapters(std::shared_ptr<ports::Timer> timer) : factory_(std::move(timer)) {}

  AppResult<ports::SharedChargerPort> build(const config::Config& config,
                                            std::shared_ptr<const ports::Clock> clock,
                                            std::vector<ip::address> pinned) override {
    return factory_.build_pinned(config, std::move(clock), std::move(pinned));
  }

 private:
  charger_adapters::ChargerAdapterFactory factory_;
};

// The connection fields the routes read, whichever record holds them.
struct Connection {
  std::string host;  // Modbus
  std::uint16_t port = 0;
  std::optional<std::uint8_t> unit;  // where the owner sets it
  std::string url;                   // HTTP
  std::uint64_t timeout_ms = 0;

  std::string endpoint() const { return modbus::join_host_port(host, port); }
};

Connection connection_of(const config::ChargerIntegration& integration) {
  return std::visit(
      [](const auto& s) {
        Connection c;
        if constexpr (requires { s.host; }) c.host = s.host;
        if constexpr (requires {
                        s.host;
                        s.port;
                      })
          c.port = s.port;
        if constexpr (requires { s.unit_id; }) c.unit = s.unit_id;
        if constexpr (requires { s.url; }) c.url = s.url;
        if constexpr (requires { s.timeout_ms; }) c.timeout_ms = s.timeout_ms;
        return c;
      },
      integration.as_variant());
}

// The url's host (brackets of an IPv6 literal removed) and port.
struct UrlTarget {
  std::string host;
  std::uint16_t port = 80;
};

AppResult<UrlTarget> url_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Err(url_error("Invalid charger origin"));
  const auto& u = *parsed;
  std::string host = u.host_address();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!u.has_authority() || host.empty()) return Err(url_error("Missing charger host"));
  UrlTarget target{std::move(host), 80};
  if (u.has_port() && !u.port().empty()) {
    target.port = u.port_number();
  } else if (u.scheme_id() == boost::urls::scheme::https) {
    target.port = 443;
  }
  return target;
}

// The addresses an HTTP integration's url may be reached at, all checked.
awaitable<AppResult<std::vector<ip::address>>> http_addresses(std::string_view url, std::uint64_t timeout_ms,
                                                              config_probe::HostResolver& resolver) {
  auto target = url_target(url);
  if (!target) co_return Err(std::move(target).error());
  auto resolved =
      co_await resolver.resolve(target->host, target->port, std::chrono::milliseconds(timeout_ms));
  if (!resolved) {
    co_return Err(url_error(resolved.error() == config_probe::ResolveFailure::TimedOut
                                ? "Charger host resolution timed out"
                                : "Charger host could not be resolved"));
  }
  for (const auto& a : *resolved) {
    if (!is_private_charger_ip(a)) {
      co_return Err(url_error("Charger must resolve only to private, loopback or link-local addresses"));
    }
  }
  co_return std::move(*resolved);
}

AppResult<void> check_modbus_host(const std::string& host) {
  const auto host_error = [](std::string_view message) {
    return AppError::validation(std::string(kHostField), std::string(message));
  };
  boost::system::error_code ec;
  const auto address = ip::make_address(host, ec);
  if (ec || !config::is_ip_literal(host)) return Err(host_error("Invalid charger IP address"));
  if (!is_private_charger_ip(address)) {
    return Err(host_error("Charger must use a private, loopback or link-local address"));
  }
  return {};
}

// A Modbus charger's failed exchange in the words every charger test uses,
// with the charger's address; empty for any other error.
std::string in_owners_words(const config::ChargerIntegration& integration, const AppError& error) {
  if (charger_adapters::family_of(integration).probe != charger_adapters::ProbeRoute::ModbusHost) return {};
  const Connection at = connection_of(integration);
  const std::string gateway =
      at.unit
          ? fmt::format("the device answers, but nothing behind it as unit {}: check the unit ID", *at.unit)
          : std::string(
                "the device answers, but no charger behind it: check that this is the charger's own "
                "address");
  if (config_probe::modbus_failure_words(error, gateway).empty()) return {};
  return fmt::format("Charger test at {} failed: {}", at.endpoint(),
                     config_probe::modbus_failure_text(error, gateway, error.message()));
}

// Steps 4 and 6: the checks of the route the integration's family takes,
// then its adapter.
awaitable<AppResult<ports::SharedChargerPort>> make_adapter(const config::ChargerIntegration& integration,
                                                            const IntegrationProbePorts& ports,
                                                            ports::MonoTime& start) {
  using charger_adapters::ProbeRoute;
  const Connection connection = connection_of(integration);
  std::vector<ip::address> pinned;
  switch (charger_adapters::family_of(integration).probe) {
    case ProbeRoute::None:
      co_return Err(type_error("The dummy adapter has no physical connection to test"));
    case ProbeRoute::ModbusSection:
      co_return Err(type_error("Use the Modbus connection test for this integration"));
    case ProbeRoute::ModbusHost:
      if (auto ok = check_modbus_host(connection.host); !ok) co_return Err(std::move(ok).error());
      break;
    case ProbeRoute::HttpOrigin: {
      auto addresses = co_await http_addresses(connection.url, connection.timeout_ms, *ports.resolver);
      if (!addresses) co_return Err(std::move(addresses).error());
      pinned = std::move(*addresses);
      break;
    }
    case ProbeRoute::Cloud:
      break;
  }
  // The factory over the built-in defaults.
  config::Config config;
  config.charger_integration = integration;
  start = ports.clock->now_monotonic();
  co_return ports.adapters->build(config, ports.clock, std::move(pinned));
}

// What the charger or its cloud refused, in the words of the Charging view;
// none when it refused nothing known.
std::optional<AppError> refusal_error(ports::AccessRefusal refusal) {
  switch (refusal) {
    case ports::AccessRefusal::SignIn:
      return AppError::auth(fmt::format("{}. {} Enter the ones the charger uses.",
                                        driver::kSignInRefusedTitle, driver::kSignInRefusedText));
    case ports::AccessRefusal::ApiClosed:
      return AppError::auth(fmt::format("{}. {}", driver::kApiClosedTitle, driver::kApiClosedText));
    case ports::AccessRefusal::NoSuchCharger:
      return AppError::auth(fmt::format("{}. {}", driver::kNoSuchChargerTitle, driver::kNoSuchChargerText));
    case ports::AccessRefusal::None:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<ProbeAdapterFactory> system_adapter_factory(std::shared_ptr<ports::Timer> timer) {
  return std::make_shared<ServiceAdapters>(std::move(timer));
}

bool is_private_charger_ip(const ip::address& address) {
  return config_probe::is_local_address(address);
}

awaitable<AppResult<nlohmann::ordered_json>> run_integration_probe(ports::ChargerPort& adapter,
                                                                   const ports::Clock& clock,
                                                                   ports::MonoTime start) {
  // What the charger refused is said in the words of the Charging view: a
  // cloud charger has no address or API access mode to check, nor a go-e
  // credentials.
  if (auto ok = co_await adapter.initialize(); !ok) {
    if (auto refused = refusal_error(adapter.access_refusal())) co_return Err(std::move(*refused));
    co_return Err(std::move(ok).error());
  }
  const auto reading = co_await adapter.read_telemetry();
  if (adapter.link_healthy() == ports::LinkHealth::Unhealthy) {
    if (auto refused = refusal_error(adapter.access_refusal())) co_return Err(std::move(*refused));
    co_return Err(AppError::api(std::string(kUnhealthyMessage)));
  }
  const auto identity = co_await adapter.read_identity();
  auto capabilities = adapter.capabilities();
  // The range of this charger: its family's, up to the charger's own
  // maximum where it has one.
  if (const auto own = adapter.own_max_current();
      own && capabilities.current_range && std::isfinite(*own) && *own < capabilities.current_range->max_a) {
    capabilities.current_range->max_a = std::max(*own, capabilities.current_range->min_a);
  }

  const auto now = clock.now_monotonic();
  bool control_ready = capabilities.current_limit == ports::CapabilitySupport::Supported &&
                       capabilities.required_telemetry.any();
  std::optional<ports::MonoTime> earliest;
  auto require = [&](bool required, ports::TelemetryGroup group) {
    if (!required) return;
    const auto& until = reading.validity_of(group);
    if (!until) {
      control_ready = false;
      return;
    }
    earliest = earliest ? std::min(*earliest, *until) : *until;
  };
  require(capabilities.required_telemetry.status, ports::TelemetryGroup::Status);
  require(capabilities.required_telemetry.currents, ports::TelemetryGroup::Currents);
  require(capabilities.required_telemetry.powers, ports::TelemetryGroup::Powers);
  control_ready = control_ready && earliest && *earliest > now;

  auto text_or_null = [](const std::optional<std::string>& t) -> nlohmann::ordered_json {
    if (!t) return nullptr;
    return *t;
  };
  nlohmann::ordered_json identity_json = nlohmann::ordered_json::object();
  identity_json["firmware_version"] = text_or_null(identity.firmware);
  identity_json["product_name"] = text_or_null(identity.model);
  identity_json["serial"] = text_or_null(identity.serial);

  // The report's members and the telemetry booleans sorted by name; the
  // capabilities keep their own order.
  std::map<std::string, bool> fresh;
  const auto coverage = reading.coverage(now).to_json();
  for (const auto& [kind, value] : coverage.items()) fresh[kind] = value.get<bool>();
  nlohmann::ordered_json telemetry = nlohmann::ordered_json::object();
  for (const auto& [kind, value] : fresh) telemetry[kind] = value;
  const auto latency = now < start
                           ? std::uint64_t{0}
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["capabilities"] = capabilities.to_json();
  report["control_ready"] = control_ready;
  report["identity"] = std::move(identity_json);
  report["latency_ms"] = latency;
  report["message"] = control_ready ? kReadyMessage : kNotReadyMessage;
  report["ok"] = true;
  report["telemetry"] = std::move(telemetry);
  co_return report;
}

awaitable<http::Response> test_integration(AppState state, const http::Request& req,
                                           IntegrationProbePorts ports) {
  auto doc = http::read_json_document(req);
  if (!doc) co_return doc.error().response();
  auto posted = config::ChargerIntegration::from_json_payload(doc.value());
  if (!posted) co_return http::shape_rejection(posted.error()).response();
  config::ChargerIntegration integration = std::move(*posted);

  if (state.driver) {
    // The charger is contacted only while the sign-in that asked stands,
    // decided once the wait for the lock is over.
    auto rt = co_await usecases::hold_driver(state.driver, req);
    if (!rt) co_return std::move(rt).error();
    charger_adapters::retain_stored_secret(integration, rt->config().charger_integration);
  }
  if (auto valid = config::validate_charger_integration(integration); !valid) {
    co_return error_response(valid.error());
  }

  ports::MonoTime start = ports.clock->now_monotonic();
  auto adapter = co_await make_adapter(integration, ports, start);
  if (!adapter) co_return error_response(adapter.error());
  auto report = co_await run_integration_probe(**adapter, *ports.clock, start);
  const bool unknown_charger = (*adapter)->access_refusal() == ports::AccessRefusal::NoSuchCharger;
  // The adapter ends here, with whatever it started.
  adapter->reset();
  if (!report && unknown_charger) co_return error_response(report.error(), kChargerIdField);
  if (!report) co_return error_response(report.error(), {}, in_owners_words(integration, report.error()));
  co_return http::json_status_response(200, *report);
}

}  // namespace corvane::web::integration_probe
