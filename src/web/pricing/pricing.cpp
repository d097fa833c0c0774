/*
 * Answers the VRM pricing requests by copying what a handler needs into a Context and then working
 * on that copy alone. For connect and disconnect the body is parsed first, then the Context is
 * taken under the driver lock and the service is awaited; status takes no such hold. A Context
 * without a service, whatever the reason, becomes a 503. Failures of the service go through
 * error_response, and successes answer with the same status JSON.
 */
#include "web/pricing/pricing.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "driver/access.hpp"
#include "web/http/json_body.hpp"
#include "web/http/json_response.hpp"
#include "web/usecases/hold_driver.hpp"

namespace corvane::web::pricing {

namespace {

using boost::asio::awaitable;
using vrm::VrmError;
using vrm::VrmPricingService;

constexpr std::uint16_t kPlainMqttPort = 1883;

struct ConnectBody {
  static constexpr std::string_view kBodyName = "ConnectBody";
  std::string token;
  std::optional<std::string> portal_id;

  static config::ReadResult<ConnectBody> from_json_body(http::JsonFields& f) {
    auto token = f.required<std::string>("token");
    if (!token) return Err(std::move(token).error());
    auto portal_id = f.optional<std::string>("portal_id");
    if (!portal_id) return Err(std::move(portal_id).error());
    return ConnectBody{std::move(*token), std::move(*portal_id)};
  }
};

// What a handler takes from the runtime record, under its lock.
struct Context {
  std::shared_ptr<VrmPricingService> service;
  vrm::GxBrokerSettings endpoint;
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;
};

Context context_of(driver::PricingPorts got, const config::Config& in_force) {
  Context out;
  // The cast gives null when the driver has no pricing port or one of another type; the handlers
  // check for that before they use anything else of the Context.
  out.service = std::dynamic_pointer_cast<VrmPricingService>(got.vrm);
  out.endpoint = discovery_endpoint(in_force);
  out.clock = std::move(got.clock);
  out.timer = std::move(got.timer);
  return out;
}

awaitable<Context> read_context(const AppState& state) {
  if (!state.has_driver()) co_return Context{};
  auto got = co_await driver::pricing_ports(state.driver);
  Context out;
  // The callback fills `out` in this coroutine's frame, which lives across the wait. It moves
  // `got` away, so it may run only once.
  co_await driver::read_config(
      state.driver, [&](const config::Config& in_force) { out = context_of(std::move(got), in_force); });
  co_return out;
}

// The same for a request that acts on the connection: read under the
// driver lock as every request that acts takes it, its sign-in decided
// again there (else its refusal), so that nothing asked for just before a
// password change is done after it.
awaitable<Result<Context, http::Response>> read_context(const AppState& state, const http::Request& req) {
  if (!state.has_driver()) co_return Context{};
  auto held = co_await usecases::hold_driver(state.driver, req);
  if (!held) co_return Err(std::move(held).error());
  // The result owns its pointers and settings, so the hold on the driver ends with this coroutine
  // and a long connect does not keep it.
  co_return context_of(held->pricing_ports(), held->config());
}

http::Response unavailable() {
  nlohmann::ordered_json body;
  body["error"] = kVrmUnavailable;
  return http::json_status_response(503, body);
}

http::Response status_response(const vrm::VrmStatus& status) {
  return http::json_text_response(200, status_json(status));
}

}  // namespace

vrm::GxBrokerSettings discovery_endpoint(const config::Config& config) {
  const auto& mqtt = config.victron_mqtt;
  if (mqtt.enabled) return {mqtt.broker_host, mqtt.broker_port, mqtt.paired_broker};
  return {config.victron_gx.ip, kPlainMqttPort, std::nullopt};
}

std::string status_json(const vrm::VrmStatus& status) {
  nlohmann::ordered_json out;
  out["connected"] = status.connected;
  // The explicit type gives both branches a common one; an absent value becomes a JSON null, so
  // the key is present in every status.
  out["portal_id"] = status.portal_id ? nlohmann::ordered_json(*status.portal_id) : nullptr;
  out["site_id"] = status.site_id ? nlohmann::ordered_json(*status.site_id) : nullptr;
  out["last_updated"] = status.last_updated ? nlohmann::ordered_json(*status.last_updated) : nullptr;
  // The first test asks for presence, not value: a rate of 0.0 stays a number, while an infinite
  // one becomes null.
  out["current_rate"] = status.current_rate && std::isfinite(*status.current_rate)
                            ? nlohmann::ordered_json(*status.current_rate)
                            : nullptr;
  out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nullptr;
  return http::compact_json(out);
}

http::Response error_response(VrmError error) {
  // The switch has no default, so compilers that check enums can point out a new kind left
  // unmapped; at run time such a kind keeps this 400.
  unsigned code = 400;
  switch (error) {
    case VrmError::InvalidToken:
    case VrmError::DiscoveryFailed:
    case VrmError::InvalidPortalId:
      code = 400;
      break;
    case VrmError::Rejected:
      code = 422;
      break;
    case VrmError::Unavailable:
    case VrmError::UnsupportedResponse:
      code = 502;
      break;
    case VrmError::StorageFailed:
      code = 500;
      break;
    case VrmError::Busy:
      code = 409;
      break;
  }
  nlohmann::ordered_json body;
  body["error"] = vrm::vrm_error_text(error);
  // Tells the client to ask for a Portal ID. The status cannot: InvalidToken and DiscoveryFailed
  // are both 400, but the first gives false here and the second true.
  body["portal_id_required"] = error == VrmError::DiscoveryFailed || error == VrmError::InvalidPortalId;
  return http::json_status_response(code, body);
}

awaitable<http::Response> status(AppState state, const http::Request& req) {
  (void)req;
  auto context = co_await read_context(state);
  if (!context.service) co_return unavailable();
  co_return status_response(context.service->status());
}

awaitable<http::Response> connect(AppState state, const http::Request& req) {
  auto body = http::read_json_body<ConnectBody>(req);
  if (!body) co_return body.error().response();
  auto context = co_await read_context(state, req);
  if (!context) co_return std::move(context).error();
  if (!context->service) co_return unavailable();
  // Only prepared here; the service gets it as a callable. It owns its endpoint and shares the
  // clock and timer, so it needs nothing of `context` when it runs.
  vrm::PortalIdDiscovery discover = [endpoint = std::move(context->endpoint), clock = context->clock,
                                     timer = context->timer]() {
    return vrm::discover_portal_id(endpoint, clock, timer);
  };
  auto connected = co_await context->service->connect(std::move(body->token), std::move(body->portal_id),
                                                      std::move(discover));
  if (!connected) co_return error_response(connected.error());
  co_return status_response(*connected);
}

awaitable<http::Response> disconnect(AppState state, const http::Request& req) {
  // The body must parse, but nothing in it is read.
  auto body = http::read_json_document(req);
  if (!body) co_return body.error().response();
  auto context = co_await read_context(state, req);
  if (!context) co_return std::move(context).error();
  if (!context->service) co_return unavailable();
  auto done = co_await context->service->disconnect();
  if (!done) co_return error_response(done.error());
  co_return status_response(context->service->status());
}

}  // namespace corvane::web::pricing
