#include "web/router.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/version.hpp"
#include "logging/log.hpp"
#include "web/assets/assets.hpp"
#include "web/auth/require_auth.hpp"
#include "web/config/endpoints.hpp"
#include "web/config/schema/schema.hpp"
#include "web/config_probe/config_probe.hpp"
#include "web/control/control.hpp"
#include "web/cross_site/cross_site.hpp"
#include "web/demo/demo.hpp"
#include "web/docs/viewer.hpp"
#include "web/gx_instances/gx_instances.hpp"
#include "web/gx_pairing/gx_pairing.hpp"
#include "web/health/health.hpp"
#include "web/history/history.hpp"
#include "web/http/json_body.hpp"
#include "web/http/json_response.hpp"
#include "web/integration_probe/integration_probe.hpp"
#include "web/layers/layers.hpp"
#include "web/logs/logs.hpp"
#include "web/logs/support_bundle.hpp"
#include "web/logs/web_level.hpp"
#include "web/metrics/metrics.hpp"
#include "web/openapi/api_doc.hpp"
#include "web/pricing/pricing.hpp"
#include "web/rate_limit/rate_limit.hpp"
#include "web/router_seams.hpp"
#include "web/schedule/preview.hpp"
#include "web/sessions/sessions.hpp"
#include "web/setup/completion/completion.hpp"
#include "web/setup/edit.hpp"
#include "web/setup/gx_test.hpp"
#include "web/setup/status.hpp"
#include "web/status/endpoints.hpp"
#include "web/status/vehicle.hpp"
#include "web/ui_redirects.hpp"
#include "web/update/update.hpp"
#include "web/update_upload/update_upload.hpp"

namespace corvane::web {

namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

constexpr std::size_t kVrmBodyLimit = 8192;
constexpr std::size_t kGxPairingBodyLimit = 1024;
constexpr std::size_t kUpdateUploadBodyLimit = 104'857'600;
// Sign-in and first-run setup are open to anyone: their bodies are a few
// hundred bytes (sign-in) and a configuration of a few KiB (setup).
constexpr std::size_t kLoginBodyLimit = 4096;
constexpr std::size_t kSetupBodyLimit = 65536;

Response empty_answer(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// What the handlers of the table take besides the state and the request:
// one record for the whole router, alive as long as it is.
struct HandlerContext {
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;
  std::shared_ptr<const vehicle::VehicleFeed> vehicle;
  // One status document for GET /api/status and every event stream.
  std::shared_ptr<StatusDocumentCache> documents;
  // The updater against the outside addresses of this process.
  std::shared_ptr<const updater::UpdaterEnv> updates;
  std::shared_ptr<const update_upload::UploadEnv> upload;
  // GX charger-instance management: one record for the whole server.
  std::shared_ptr<gx_instances::Management> management;
  config_probe::ProbeClock probe_clock;
  setup::GxTestPorts gx_ports;
  integration_probe::IntegrationProbePorts integration_ports;
  // The embedded web interface.
  assets::EmbeddedTable files;
};

// What one call of a handler has at hand.
struct Call {
  const HandlerContext& context;
  const AppState& state;
  Request& request;
};

template <class>
[[maybe_unused]] constexpr bool kNoSuchArgument = false;

// A handler's argument, chosen by its parameter type: the state, the request
// (by reference: it stays the connection's), the context or one of its parts.
template <class P>
decltype(auto) argument(Call& c) {
  using T = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<T, AppState>) {
    return (c.state);
  } else if constexpr (std::is_same_v<T, Request>) {
    static_assert(std::is_reference_v<P>, "a handler takes the request by reference");
    return (c.request);
  } else if constexpr (std::is_same_v<T, HandlerContext>) {
    return (c.context);
  } else if constexpr (std::is_same_v<T, ports::Clock>) {
    return (*c.context.clock);
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const ports::Clock>>) {
    return (c.context.clock);
  } else if constexpr (std::is_same_v<T, std::shared_ptr<ports::Timer>>) {
    return (c.context.timer);
  } else if constexpr (std::is_same_v<T, const vehicle::VehicleFeed*>) {
    return c.context.vehicle.get();
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const vehicle::VehicleFeed>>) {
    return (c.context.vehicle);
  } else if constexpr (std::is_same_v<T, StatusDocumentCache*>) {
    return c.context.documents.get();
  } else if constexpr (std::is_same_v<T, std::shared_ptr<StatusDocumentCache>>) {
    return (c.context.documents);
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const updater::UpdaterEnv>>) {
    return (c.context.updates);
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const update_upload::UploadEnv>>) {
    return (c.context.upload);
  } else if constexpr (std::is_same_v<T, std::shared_ptr<gx_instances::Management>>) {
    return (c.context.management);
  } else if constexpr (std::is_same_v<T, config_probe::ProbeClock>) {
    return (c.context.probe_clock);
  } else if constexpr (std::is_same_v<T, setup::GxTestPorts>) {
    return (c.context.gx_ports);
  } else if constexpr (std::is_same_v<T, integration_probe::IntegrationProbePorts>) {
    return (c.context.integration_ports);
  } else {
    static_assert(kNoSuchArgument<T>, "a handler parameter the router cannot give");
  }
}

// A route's handler as the dispatch calls it: one that answers at once
// (`now`, a plain call) or one whose answer is waited for (`later`).
struct BoundHandler {
  std::function<Response(const AppState&, Request&)> now;
  RouteHandler later;
};

// A handler function as a route handler: each parameter is given by its
// type.
template <class R, class... P>
BoundHandler bind_handler(std::shared_ptr<const HandlerContext> context, R (*fn)(P...)) {
  auto call = [context = std::move(context), fn](const AppState& state, Request& req) {
    [[maybe_unused]] Call c{*context, state, req};
    return fn(argument<P>(c)...);
  };
  if constexpr (std::is_same_v<R, Response>) {
    return BoundHandler{.now = std::move(call)};
  } else {
    static_assert(std::is_same_v<R, awaitable<Response>>);
    return BoundHandler{.later = std::move(call)};
  }
}

// One method of a route: a handler function of the web modules, or a
// route handler as it stands.
struct MethodEntry {
  template <class R, class... P>
  MethodEntry(std::string_view m, R (*fn)(P...))
      : method(m),
        bind([fn](std::shared_ptr<const HandlerContext> c) { return bind_handler(std::move(c), fn); }) {}
  MethodEntry(std::string_view m, RouteHandler handler)
      : method(m), bind([h = std::move(handler)](const std::shared_ptr<const HandlerContext>&) {
          return BoundHandler{.later = h};
        }) {}

  std::string_view method;
  std::function<BoundHandler(std::shared_ptr<const HandlerContext>)> bind;
};

struct RouteSpec {
  std::string_view path;
  std::vector<MethodEntry> methods;
  std::size_t body_limit = http::kDefaultBodyLimit;
  // The body is written to a spool file as it arrives instead of memory.
  bool spool_body = false;
};

struct Route {
  std::vector<std::pair<std::string, BoundHandler>> methods;  // registration order
  std::string allow;                                          // "GET,HEAD,PUT"

  const BoundHandler* find(std::string_view method) const {
    for (const auto& [m, h] : methods) {
      if (m == method) return &h;
    }
    return nullptr;
  }
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Dispatch {
  explicit Dispatch(AppState s) : state(std::move(s)) {}
  AppState state;
  std::unordered_map<std::string, Route, StringHash, std::equal_to<>> routes;
  std::optional<Route> catch_all;
  // The paths whose table rows set a limit of their own.
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> body_limits;
  std::unordered_map<std::string, bool, StringHash, std::equal_to<>> spooled;

  void add(const RouteSpec& spec, std::vector<BoundHandler> handlers) {
    if (spec.body_limit != http::kDefaultBodyLimit)
      body_limits.emplace(std::string(spec.path), spec.body_limit);
    if (spec.spool_body) spooled.emplace(std::string(spec.path), true);
    Route route;
    for (std::size_t i = 0; i < spec.methods.size(); ++i) {
      const std::string_view method = spec.methods[i].method;
      route.methods.emplace_back(std::string(method), std::move(handlers[i]));
      if (!route.allow.empty()) route.allow += ',';
      route.allow += method;
      if (method == "GET") route.allow += ",HEAD";
    }
    if (spec.path == "/{*path}") {
      catch_all = std::move(route);
    } else {
      routes.emplace(std::string(spec.path), std::move(route));
    }
  }

  const Route* match(std::string_view path) const {
    if (auto it = routes.find(path); it != routes.end()) return &it->second;
    if (catch_all && path.size() >= 2 && path.front() == '/') return &*catch_all;
    return nullptr;
  }

  std::size_t body_limit(std::string_view path) const {
    auto it = body_limits.find(path);
    return it == body_limits.end() ? http::kDefaultBodyLimit : it->second;
  }
};

// The route's handler for the request, or the router's own answer (404,
// 405 with the methods the path takes).
std::variant<const BoundHandler*, Response> route_of(const Dispatch& d, Request& req) {
  const Route* route = d.match(req.path());
  if (!route) return empty_answer(404);
  const BoundHandler* handler = route->find(req.method);
  if (!handler && req.method == "HEAD") handler = route->find("GET");
  if (!handler) {
    auto r = empty_answer(405);
    r.headers.set("allow", route->allow);
    return r;
  }
  req.body_limit = d.body_limit(req.path());
  return handler;
}

// A handler that throws answers 500.
Response handler_failed(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    LOG_ERROR("corvane::web", "Request handler failed", logging::text("error", e.what()));
  } catch (...) {
    LOG_ERROR("corvane::web", "Request handler failed");
  }
  return empty_answer(500);
}

// The answer of the dispatch when it has one at once (404, 405, a handler
// that answers at once); else the route's handler to wait for.
std::variant<const RouteHandler*, Response> answer_at_once(const Dispatch& d, Request& req) {
  auto route = route_of(d, req);
  if (auto* answer = std::get_if<Response>(&route)) return std::move(*answer);
  const BoundHandler& h = *std::get<const BoundHandler*>(route);
  if (!h.now) return &h.later;
  try {
    return h.now(d.state, req);
  } catch (...) {
    return handler_failed(std::current_exception());
  }
}

// The pages of the embedded web interface.
Response index_page(const HandlerContext& c, const AppState& s, const Request& r) {
  return assets::index_page(c.files, auth::setup_required(s), r.headers, corvane::version());
}

Response wizard_page(const HandlerContext& c, const Request& r) {
  return assets::wizard_page(c.files, r.headers, corvane::version());
}

Response login_page(const HandlerContext& c, const Request& r) {
  return assets::login_page(c.files, r.headers, corvane::version());
}

Response serve_asset(const HandlerContext& c, const Request& r) {
  return assets::serve_asset(c.files, r.path(), r.headers, corvane::version());
}

// The two event streams: each ends with the sign-in it was opened under,
// and one whose sign-in ended since the request was let through is
// refused as the authentication layer would refuse it now.
awaitable<Response> event_stream(const HandlerContext& c, const AppState& s, Request& r) {
  auto held = co_await auth::stream_end(s, r, c.timer);
  if (auto* refusal = std::get_if<Response>(&held)) co_return std::move(*refusal);
  co_return events(s, c.vehicle, c.timer, c.clock, c.documents,
                   std::get<std::shared_ptr<StreamEnd>>(std::move(held)));
}

awaitable<Response> log_stream(const HandlerContext& c, const AppState& s, Request& r) {
  auto held = co_await auth::stream_end(s, r, c.timer);
  if (auto* refusal = std::get_if<Response>(&held)) co_return std::move(*refusal);
  co_return logs::logs_stream(c.timer, c.clock, std::get<std::shared_ptr<StreamEnd>>(std::move(held)));
}

// A HEAD answer keeps the status and headers of the GET answer and drops its
// body, announcing the length the body would have had (encoded, when the
// compression layer encoded it).
Response strip_for_head(Response r) {
  if (!r.stream && !r.headers.contains("content-length")) {
    r.headers.set("content-length", std::to_string(r.body_text().size()));
  }
  std::string().swap(r.body);  // what it held goes now, not when the answer is out
  r.shared_body.reset();
  r.stream.reset();
  return r;
}

// Everything a request passes, in one coroutine: the filters (outer ones
// given by the server, then the router's own: CORS, compression, tracing,
// inner security headers, rate limit, cross-site check), the demo probe
// guard, the route's handler. The API viewer stands outside all of them.
struct RouterState {
  http::Filters outer;
  http::Filters own;
  std::shared_ptr<const Dispatch> routes;
  std::shared_ptr<const docs::ApiDescription> api;
  // For each outer filter, where the same filter stands among the router's
  // own (npos: it does not). Such a filter (the security headers) decorates
  // an answer once: inside, when the request got that far, else outside.
  std::vector<std::size_t> outer_inside;
};

std::vector<std::size_t> inside_places(const http::Filters& outer, const http::Filters& own) {
  std::vector<std::size_t> places;
  places.reserve(outer.size());
  for (const auto& f : outer) {
    const auto at = std::find(own.begin(), own.end(), f);
    places.push_back(at == own.end() ? std::string_view::npos : static_cast<std::size_t>(at - own.begin()));
  }
  return places;
}

// The outer filters' `after`, innermost first, but for those whose twin
// among the router's own has decorated the answer already (`own` of them
// passed).
void outer_after(const RouterState& st, const Request& req, Response& res, std::size_t outer,
                 std::size_t own) {
  while (outer > 0) {
    --outer;
    if (st.outer_inside[outer] < own) continue;
    st.outer[outer]->after(req, res);
  }
}

// How far a request got through the router's layers: how many filters of
// each set let it through, whether the API viewer answered it, whether it
// is a HEAD request.
struct Passed {
  std::size_t outer = 0;
  std::size_t own = 0;
  bool viewer = false;
  bool head = false;
};

// The filters' `after` on the answer, innermost first, and the HEAD strip
// between the router's own and the outer ones.
void decorate(const RouterState& st, const Request& req, Response& res, const Passed& p) {
  http::filter_after(st.own, req, res, p.own);
  if (p.head && (p.viewer || p.outer == st.outer.size())) res = strip_for_head(std::move(res));
  outer_after(st, req, res, p.outer, p.own);
}

// The demo probe guard (when `guard`), then the route's handler, waited
// for; a handler that throws answers 500, unless its client went away
// (then the request ends as cancelled, with a DEBUG line).
awaitable<Response> route_later(std::shared_ptr<const RouterState> st, Request& req, Passed p, bool guard,
                                const RouteHandler* later) {
  const Dispatch& d = *st->routes;
  std::optional<Response> res;
  if (guard) res = co_await demo::probe_refusal(d.state.driver, req);
  if (!res && !later) {
    auto step = answer_at_once(d, req);
    if (auto* waited = std::get_if<const RouteHandler*>(&step)) {
      later = *waited;
    } else {
      res = std::move(std::get<Response>(step));
    }
  }
  if (!res) {
    std::exception_ptr error;
    try {
      res = co_await (*later)(d.state, req);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      // A handler cut short by its client going away (its task cancelled:
      // a stream reset, a connection closed) is no failure of ours: the
      // request ends without an answer, as its client did. A wait of the
      // handler's own that was cancelled (a time limit, an aborted
      // operation) while its client is still there fails like any error.
      const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
        LOG_DEBUG("corvane::web", "Request ended: its client went away", logging::text("method", req.method),
                  logging::text("uri", req.target));
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      res = handler_failed(error);
    }
  }
  decorate(*st, req, *res, p);
  co_return std::move(*res);
}

// What a request that got through the layers reaches: the API viewer, or
// the demo probe guard and the route's handler; its answer decorated by the
// layers it passed. A plain call where nothing waits; only the guard and
// handlers that wait go on in a coroutine.
http::Answer dispatched(const std::shared_ptr<const RouterState>& st, Request& req, const Passed& p) {
  const Dispatch& d = *st->routes;
  std::optional<Response> res;
  if (p.viewer) {
    res = docs::viewer_answer(req, *st->api, assets::docs_files());
  } else if (static_cast<bool>(d.state.driver) && demo::is_guarded_probe_path(req.path())) {
    return route_later(st, req, p, true, nullptr);
  } else {
    auto step = answer_at_once(d, req);
    if (auto* later = std::get_if<const RouteHandler*>(&step)) return route_later(st, req, p, false, *later);
    res = std::move(std::get<Response>(step));
  }
  decorate(*st, req, *res, p);
  return std::move(*res);
}

// Everything a request passes: the filters, then what it got through to.
// The answer to a GET or HEAD can be made again by what made it alone,
// without the filters (see Request::make_again).
http::Answer route(const std::shared_ptr<const RouterState>& st, Request& req) {
  Passed p{.head = req.method == "HEAD"};
  auto res = http::filter_before(st->outer, req, p.outer);
  p.viewer = !res && docs::is_viewer_path(req.path());
  if (!res && !p.viewer) res = http::filter_before(st->own, req, p.own);
  if (res) {
    decorate(*st, req, *res, p);
    return std::move(*res);
  }
  if (req.method == "GET" || p.head) {
    req.make_again = [st, p](Request& again) { return dispatched(st, again, p); };
  }
  return dispatched(st, req, p);
}

http::Responder router_responder(std::shared_ptr<const RouterState> st) {
  return [st = std::move(st)](Request& req) { return route(st, req); };
}

std::shared_ptr<const RouterState> wrapped_state(const std::shared_ptr<const RouterState>& st,
                                                 http::Filters outer) {
  auto wrapped = std::make_shared<RouterState>(*st);
  wrapped->outer_inside = inside_places(outer, wrapped->own);
  wrapped->outer = std::move(outer);
  return wrapped;
}

RouterDeps with_defaults(RouterDeps deps) {
  if (!deps.clock) deps.clock = ports::SystemClock::shared();
  if (!deps.timer) deps.timer = ports::SystemClock::shared();
  return deps;
}

// What every handler shares: ports, caches, the updater and upload
// records, the instance management and the probes' ports.
std::shared_ptr<const HandlerContext> handler_context(const AppState& state, const RouterDeps& deps) {
  auto context = std::make_shared<HandlerContext>();
  context->clock = deps.clock;
  context->timer = deps.timer;
  context->vehicle = deps.vehicle;
  context->documents = std::make_shared<StatusDocumentCache>();
  auto update_env = std::make_shared<updater::UpdaterEnv>();
  update_env->sources = updater::release_sources(deps.outside);
  update_env->timer = deps.timer;
  update_env->clock = deps.clock;
  update_env->installation = updater::process_installation();
  update_env->installation.stop_save = deps.stop_save;
  update_env->checks = updater::process_check_record();
  context->updates = update_env;
  auto upload_env = std::make_shared<update_upload::UploadEnv>();
  upload_env->updater = context->updates;
  context->upload = std::move(upload_env);
  context->management = gx_instances::make_management(
      detect_instance_management(state.config_path ? *state.config_path : std::filesystem::path(),
                                 running_program_path()),
      deps.timer);
  const auto resolver = config_probe::system_resolver(deps.timer);
  context->probe_clock = config_probe::ProbeClock{deps.clock, deps.timer};
  context->gx_ports = setup::GxTestPorts{deps.clock, deps.timer, resolver};
  context->integration_ports = integration_probe::IntegrationProbePorts{
      deps.clock, resolver, integration_probe::system_adapter_factory(deps.timer)};
  context->files = assets::webui_files();
  return context;
}

// The route table in registration order. Groups that carry a body limit
// give it to each of their routes.
std::vector<RouteSpec> route_table() {
  return {
      // Pages.
      {"/", {{"GET", index_page}}},
      {"/index.html", {{"GET", index_page}}},
      {"/wizard.html", {{"GET", wizard_page}}},
      {"/login", {{"GET", login_page}}},
      {"/login.html", {{"GET", login_page}}},
      {"/ui", {{"GET", redirect_ui}}},
      {"/ui/index.html", {{"GET", redirect_ui_index}}},
      {"/ui/login.html", {{"GET", redirect_ui_login}}},
      // Health, metrics, status.
      {"/api/health", {{"GET", health::health}}},
      {"/api/ready", {{"GET", health::ready}}},
      {"/api/metrics", {{"GET", metrics::metrics}}},
      {"/api/product-metrics", {{"GET", metrics::product_metrics}}},
      {"/api/status", {{"GET", get_status}}},
      // Charging control.
      {"/api/mode", {{"POST", control::set_mode}}},
      {"/api/startstop", {{"POST", control::set_startstop}}},
      {"/api/autostart", {{"GET", control::get_autostart}, {"POST", control::set_autostart}}},
      {"/api/set_current", {{"POST", control::set_current}}},
      {"/api/phases", {{"POST", control::set_phases}}},
      // Configuration.
      {"/api/config", {{"GET", config_api::get_config}, {"PUT", config_api::put_config}}},
      {"/api/config/reset", {{"POST", config_api::config_reset}}},
      {"/api/config/recovery", {{"GET", config_api::config_recovery}}},
      {"/api/config/recovery/file", {{"GET", config_api::config_recovery_file}}},
      {"/api/config/download", {{"GET", config_api::config_download}}},
      {"/api/config/upload", {{"POST", config_api::config_upload}}},
      {"/api/config/schema", {{"GET", config_schema::get_config_schema}}},
      {"/api/config/test_integration", {{"POST", integration_probe::test_integration}}},
      {"/api/config/test_connection", {{"POST", config_probe::config_test_connection}}},
      {"/api/config/test_alfen_control", {{"POST", config_probe::config_test_alfen_control}}},
      // Setup group.
      {"/api/setup/status", {{"GET", setup::setup_status}}},
      {"/api/setup/complete", {{"POST", setup::setup_complete}}, kSetupBodyLimit},
      {"/api/setup/test-gx", {{"POST", setup::setup_test_gx}}, kSetupBodyLimit},
      {"/api/setup/configuration", {{"PUT", setup::edit_configuration}}},
      {"/api/setup/configuration/test-gx", {{"POST", setup::edit_test_gx}}},
      // GX charger-instance group (with its management record).
      {"/api/gx/chargers",
       {{"GET", gx_instances::list_chargers}, {"POST", gx_instances::start_charger_action}}},
      {"/api/gx/chargers/job", {{"GET", gx_instances::job_status}}},
      {"/api/gx/label", {{"GET", gx_instances::label}}},
      // Demo charger.
      {"/api/dummy/state", {{"GET", demo::state}, {"PUT", demo::set_state}}},
      // Logs group.
      {"/api/logs/tail", {{"GET", logs::logs_tail}}},
      {"/api/logs/head", {{"GET", logs::logs_head}}},
      {"/api/logs/download", {{"GET", logs::logs_download}}},
      {"/api/logs/support-bundle", {{"GET", logs::support_bundle}}},
      {"/api/logs/stream", {{"GET", log_stream}}},
      {"/api/logs/web_level", {{"POST", logs::set_web_log_level}, {"GET", logs::get_web_log_level}}},
      // VRM pricing group.
      {"/api/pricing/vrm", {{"GET", pricing::status}}, kVrmBodyLimit},
      {"/api/pricing/vrm/connect", {{"POST", pricing::connect}}, kVrmBodyLimit},
      {"/api/pricing/vrm/disconnect", {{"POST", pricing::disconnect}}, kVrmBodyLimit},
      // GX pairing group.
      {"/api/gx/pairing",
       {{"GET", gx_pairing::status}, {"POST", gx_pairing::pair}, {"DELETE", gx_pairing::forget}},
       kGxPairingBodyLimit},
      // Schedule preview and sessions groups.
      {"/api/schedule/preview", {{"GET", schedule::preview}}},
      {"/api/sessions", {{"GET", sessions::list}}},
      // Updates.
      {"/api/dbus", {{"GET", update::dbus_status}}},
      {"/api/update/status", {{"GET", update::update_status}}},
      {"/api/update/check", {{"POST", update::update_check}}},
      {"/api/update/apply", {{"POST", update::update_apply}}},
      {"/api/update/rollback/dismiss", {{"POST", update::update_rollback_dismiss}}},
      {"/api/update/releases", {{"GET", update::update_releases}}},
      {"/api/update/upload", {{"POST", update_upload::update_upload}}, kUpdateUploadBodyLimit, true},
      // Live events, history, sign-in.
      {"/api/events", {{"GET", event_stream}}},
      {"/api/history", {{"GET", history::chart_history}}},
      {"/api/login", {{"POST", seams::login()}}, kLoginBodyLimit},
      {"/api/logout", {{"POST", seams::logout()}}},
      // Everything else: the embedded assets.
      {"/{*path}", {{"GET", serve_asset}}},
  };
}

// The dispatch over the table: each method's handler bound to the context
// (or the test seam's replacement); the method and path of every route are
// added to `route_keys`.
std::shared_ptr<const Dispatch> route_dispatch(const AppState& state, const RouterDeps& deps,
                                               const std::shared_ptr<const HandlerContext>& context,
                                               std::vector<std::pair<std::string, std::string>>& route_keys) {
  auto d = std::make_shared<Dispatch>(state);
  for (const auto& spec : route_table()) {
    std::vector<BoundHandler> handlers;
    for (const auto& m : spec.methods) {
      route_keys.emplace_back(m.method, spec.path);
      RouteHandler h = deps.replace ? deps.replace(m.method, spec.path) : RouteHandler{};
      handlers.push_back(h ? BoundHandler{.later = std::move(h)} : m.bind(context));
    }
    d->add(spec, std::move(handlers));
  }
  return d;
}

// The router's filters, outermost first; the demo probe guard, which waits
// on the driver, runs inside them with the dispatch.
http::Filters router_filters(const AppState& state, const RouterDeps& deps) {
  return {
      layers::cors_filter(state.cors_origins),
      layers::compression_filter(),
      layers::tracing_filter(deps.clock),
      seams::inner_security_headers(),
      rate_limit::limit_filter(
          deps.rate_limits ? deps.rate_limits : rate_limit::RateLimitTable::process_table(), deps.clock),
      cross_site::check_filter(state.cors_origins),
  };
}

}  // namespace

Router build_router(const AppState& state) {
  return build_router(state, RouterDeps{});
}

Router build_router(const AppState& state, RouterDeps in) {
  const RouterDeps deps = with_defaults(std::move(in));
  auto api = docs::describe([] { return http::compact_json(ApiDoc::openapi()); });
  std::vector<std::pair<std::string, std::string>> route_keys;
  std::shared_ptr<const Dispatch> routes =
      route_dispatch(state, deps, handler_context(state, deps), route_keys);
  auto st = std::make_shared<const RouterState>(
      RouterState{{}, router_filters(state, deps), routes, std::move(api)});
  auto answer = router_responder(st);
  auto handle = http::handler_of(answer);
  return Router{
      .answer = std::move(answer),
      .wrap = [st](http::Filters outer) { return router_responder(wrapped_state(st, std::move(outer))); },
      .handle = std::move(handle),
      .body_limit = [routes](std::string_view path) { return routes->body_limit(path); },
      .spool_body = [routes](std::string_view path) { return routes->spooled.contains(path); },
      .routes = std::move(route_keys),
      .stamp =
          [cors = layers::cors_filter(state.cors_origins), security = seams::inner_security_headers()](
              const Request& req, Response& res) {
            if (!docs::is_viewer_path(req.path())) cors->after(req, res);
            security->after(req, res);
          },
  };
}

}  // namespace corvane::web
