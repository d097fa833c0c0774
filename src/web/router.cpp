#include "web/router.hpp"

#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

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
#include "web/setup/gx_test.hpp"
#include "web/setup/completion/completion.hpp"
#include "web/setup/edit.hpp"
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

awaitable<Response> ready_answer(Response r) {
  co_return r;
}

Response empty_answer(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// One method of a route; an empty handler means the endpoint is not built
// into this program, and the method is not registered.
struct MethodEntry {
  std::string_view method;
  RouteHandler handler;
};

struct RouteSpec {
  std::string_view path;
  std::vector<MethodEntry> methods;
  std::size_t body_limit = http::kDefaultBodyLimit;
  // The body is written to a spool file as it arrives instead of memory.
  bool spool_body = false;
};

struct Route {
  std::vector<std::pair<std::string, RouteHandler>> methods;  // registration order
  std::string allow;                                          // "GET,HEAD,PUT"

  const RouteHandler* find(std::string_view method) const {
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
  // The paths whose table rows set a limit of their own, whether or not
  // this program has handlers for them yet.
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> body_limits;
  std::unordered_map<std::string, bool, StringHash, std::equal_to<>> spooled;

  void add(const RouteSpec& spec) {
    if (spec.body_limit != http::kDefaultBodyLimit)
      body_limits.emplace(std::string(spec.path), spec.body_limit);
    if (spec.spool_body) spooled.emplace(std::string(spec.path), true);
    Route route;
    for (const auto& m : spec.methods) {
      if (!m.handler) continue;
      route.methods.emplace_back(std::string(m.method), m.handler);
      if (!route.allow.empty()) route.allow += ',';
      route.allow += m.method;
      if (m.method == "GET") route.allow += ",HEAD";
    }
    if (route.methods.empty()) return;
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

awaitable<Response> call_handler(const RouteHandler& handler, const AppState& state, Request req) {
  try {
    co_return co_await handler(state, std::move(req));
  } catch (const std::exception& e) {
    LOG_ERROR("corvane::web", "Request handler failed", logging::text("error", e.what()));
  } catch (...) {
    LOG_ERROR("corvane::web", "Request handler failed");
  }
  co_return empty_answer(500);
}

awaitable<Response> dispatch(std::shared_ptr<const Dispatch> d, Request req) {
  const Route* route = d->match(req.path());
  if (!route) co_return empty_answer(404);
  const RouteHandler* handler = route->find(req.method);
  if (!handler && req.method == "HEAD") handler = route->find("GET");
  if (!handler) {
    auto r = empty_answer(405);
    r.headers.set("allow", route->allow);
    co_return r;
  }
  req.body_limit = d->body_limit(req.path());
  // `d`, held by this frame, keeps the state alive until the answer.
  co_return co_await call_handler(*handler, d->state, std::move(req));
}

// A HEAD answer keeps the status and headers of the GET answer and drops its
// body, announcing the length the body would have had (encoded, when the
// compression layer encoded it).
Response strip_for_head(Response r) {
  if (!r.stream && !r.headers.contains("content-length")) {
    r.headers.set("content-length", std::to_string(r.body.size()));
  }
  r.body.clear();
  r.stream.reset();
  return r;
}

struct RouterState {
  http::Handler layered;
  std::shared_ptr<const docs::ApiDescription> api;
};

awaitable<Response> route_request(std::shared_ptr<const RouterState> st, Request req) {
  const bool head = req.method == "HEAD";
  Response res;
  if (docs::is_viewer_path(req.path())) {
    res = docs::viewer_answer(req, *st->api, assets::docs_files());
  } else {
    res = co_await st->layered(std::move(req));
  }
  co_return head ? strip_for_head(std::move(res)) : std::move(res);
}

RouterDeps with_defaults(RouterDeps deps) {
  if (!deps.clock) deps.clock = ports::SystemClock::shared();
  if (!deps.timer) deps.timer = ports::SystemClock::shared();
  return deps;
}

}  // namespace

Router build_router(const AppState& state) {
  return build_router(state, RouterDeps{});
}

Router build_router(const AppState& state, RouterDeps in) {
  const RouterDeps deps = with_defaults(std::move(in));
  auto api = docs::describe(http::compact_json(ApiDoc::openapi()));

  auto clock = deps.clock;
  auto timer = deps.timer;
  auto vehicle = deps.vehicle;

  const RouteHandler health = [clock](const AppState& s, Request) {
    return ready_answer(health::health(s, *clock));
  };
  const RouteHandler ready = [clock](const AppState& s, Request) {
    return ready_answer(health::ready(s, *clock));
  };
  const RouteHandler metrics = [clock](const AppState& s, Request) {
    return ready_answer(metrics::metrics(s, *clock));
  };
  const RouteHandler product_metrics = [](const AppState& s, Request) {
    return ready_answer(metrics::product_metrics(s));
  };
  // One status document for GET /api/status and every event stream.
  auto documents = std::make_shared<StatusDocumentCache>();
  const RouteHandler status = [clock, vehicle, documents](const AppState& s, Request) {
    return ready_answer(get_status(s, vehicle.get(), *clock, documents.get()));
  };
  const RouteHandler events = [clock, timer, vehicle, documents](AppState s, Request) {
    return ready_answer(web::events(s, vehicle, timer, clock, documents));
  };
  const RouteHandler chart_history = [clock](AppState s, Request r) {
    return history::chart_history(std::move(s), std::move(r), clock);
  };
  const RouteHandler sessions_list = [](AppState s, Request) { return sessions::list(std::move(s)); };
  const RouteHandler schedule_preview = [](AppState s, Request) { return schedule::preview(std::move(s)); };
  const config_probe::ProbeClock probe_clock{clock, timer};
  const auto resolver = config_probe::system_resolver(timer);
  const setup::GxTestPorts gx_ports{clock, timer, resolver};
  const integration_probe::IntegrationProbePorts integration_ports{
      clock, resolver, integration_probe::system_adapter_factory(timer)};
  const RouteHandler test_connection = [probe_clock](AppState s, Request r) {
    return config_probe::config_test_connection(std::move(s), std::move(r), probe_clock);
  };
  const RouteHandler test_alfen_control = [probe_clock](AppState s, Request r) {
    return config_probe::config_test_alfen_control(std::move(s), std::move(r), probe_clock);
  };
  const RouteHandler test_integration = [integration_ports](AppState s, Request r) {
    return integration_probe::test_integration(std::move(s), std::move(r), integration_ports);
  };
  const RouteHandler setup_test_gx = [gx_ports](AppState s, Request r) {
    return setup::setup_test_gx(std::move(s), std::move(r), gx_ports);
  };
  const RouteHandler edit_test_gx = [gx_ports](AppState s, Request r) {
    return setup::edit_test_gx(std::move(s), std::move(r), gx_ports);
  };
  const RouteHandler log_stream = [clock, timer](AppState, Request) {
    return ready_answer(logs::logs_stream(timer, clock));
  };
  const RouteHandler get_web_level = [](AppState, Request) {
    return ready_answer(logs::get_web_log_level());
  };
  const RouteHandler set_web_level = [clock, timer](AppState, Request r) {
    return logs::set_web_log_level(std::move(r), clock, timer);
  };
  const RouteHandler support_bundle = [clock](AppState s, Request) {
    return logs::support_bundle(std::move(s), clock);
  };
  // The updater's read-only routes, against the outside addresses of this process.
  auto update_env = std::make_shared<updater::UpdaterEnv>();
  update_env->sources = updater::release_sources(deps.outside);
  update_env->timer = timer;
  update_env->clock = clock;
  update_env->installation = updater::process_installation();
  std::shared_ptr<const updater::UpdaterEnv> updates = update_env;
  const RouteHandler update_status = [updates](AppState s, Request) {
    return update::update_status(s, updates);
  };
  const RouteHandler update_check = [updates](AppState s, Request) {
    return update::update_check(s, updates);
  };
  const RouteHandler update_releases = [updates](AppState s, Request) {
    return update::update_releases(s, updates);
  };
  const RouteHandler update_apply = [updates](AppState s, Request r) {
    return update::update_apply(std::move(s), std::move(r), updates);
  };
  const RouteHandler dbus_status = [](AppState, Request) { return ready_answer(update::dbus_status()); };
  auto upload_env = std::make_shared<update_upload::UploadEnv>();
  upload_env->updater = updates;
  const RouteHandler upload_bundle = [upload = std::shared_ptr<const update_upload::UploadEnv>(upload_env)](
                                         AppState s, Request r) {
    return update_upload::update_upload(std::move(s), upload, std::move(r));
  };
  const RouteHandler none;  // an endpoint this program does not contain yet
  // GX charger-instance management: one record for the whole server.
  const auto management = gx_instances::make_management(
      detect_instance_management(state.config_path ? *state.config_path : std::filesystem::path(),
                                 running_program_path()),
      timer);
  const RouteHandler list_chargers = [management](AppState s, Request) {
    return gx_instances::list_chargers(std::move(s), management);
  };
  const RouteHandler start_charger_action = [management](AppState s, Request r) {
    return gx_instances::start_charger_action(std::move(s), std::move(r), management);
  };
  const RouteHandler charger_job = [management](AppState s, Request) {
    return gx_instances::job_status(std::move(s), management);
  };
  const RouteHandler gx_label = [](AppState s, Request) { return gx_instances::label(std::move(s)); };
  // The embedded web interface.
  const auto files = assets::webui_files();
  const RouteHandler index_page = [files](AppState s, Request r) {
    return ready_answer(assets::index_page(files, auth::setup_required(s), r.headers, corvane::version()));
  };
  const RouteHandler wizard_page = [files](AppState, Request r) {
    return ready_answer(assets::wizard_page(files, r.headers, corvane::version()));
  };
  const RouteHandler login_page = [files](AppState, Request r) {
    return ready_answer(assets::login_page(files, r.headers, corvane::version()));
  };
  const RouteHandler serve_asset = [files](AppState, Request r) {
    return ready_answer(assets::serve_asset(files, r.path(), r.headers, corvane::version()));
  };
  const RouteHandler ui = [](AppState, Request) { return ready_answer(redirect_ui()); };
  const RouteHandler ui_index = [](AppState, Request) { return ready_answer(redirect_ui_index()); };
  const RouteHandler ui_login = [](AppState, Request) { return ready_answer(redirect_ui_login()); };

  // The route table in registration order. Groups that carry a body limit
  // give it to each of their routes.
  const std::vector<RouteSpec> table = {
      // Pages.
      {"/", {{"GET", index_page}}},
      {"/index.html", {{"GET", index_page}}},
      {"/wizard.html", {{"GET", wizard_page}}},
      {"/login", {{"GET", login_page}}},
      {"/login.html", {{"GET", login_page}}},
      {"/ui", {{"GET", ui}}},
      {"/ui/index.html", {{"GET", ui_index}}},
      {"/ui/login.html", {{"GET", ui_login}}},
      // Health, metrics, status.
      {"/api/health", {{"GET", health}}},
      {"/api/ready", {{"GET", ready}}},
      {"/api/metrics", {{"GET", metrics}}},
      {"/api/product-metrics", {{"GET", product_metrics}}},
      {"/api/status", {{"GET", status}}},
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
      {"/api/config/download", {{"GET", config_api::config_download}}},
      {"/api/config/upload", {{"POST", config_api::config_upload}}},
      {"/api/config/schema",
       {{"GET", [](AppState s, Request) { return config_schema::get_config_schema(std::move(s)); }}}},
      {"/api/config/test_integration", {{"POST", test_integration}}},
      {"/api/config/test_connection", {{"POST", test_connection}}},
      {"/api/config/test_alfen_control", {{"POST", test_alfen_control}}},
      // Setup group.
      {"/api/setup/status", {{"GET", setup::setup_status}}},
      {"/api/setup/complete", {{"POST", setup::setup_complete}}, kSetupBodyLimit},
      {"/api/setup/test-gx", {{"POST", setup_test_gx}}, kSetupBodyLimit},
      {"/api/setup/configuration", {{"PUT", setup::edit_configuration}}},
      {"/api/setup/configuration/test-gx", {{"POST", edit_test_gx}}},
      // GX charger-instance group (with its management record).
      {"/api/gx/chargers", {{"GET", list_chargers}, {"POST", start_charger_action}}},
      {"/api/gx/chargers/job", {{"GET", charger_job}}},
      {"/api/gx/label", {{"GET", gx_label}}},
      // Demo charger.
      {"/api/dummy/state", {{"GET", demo::state}, {"PUT", demo::set_state}}},
      // Logs group.
      {"/api/logs/tail", {{"GET", logs::logs_tail}}},
      {"/api/logs/head", {{"GET", logs::logs_head}}},
      {"/api/logs/download", {{"GET", logs::logs_download}}},
      {"/api/logs/support-bundle", {{"GET", support_bundle}}},
      {"/api/logs/stream", {{"GET", log_stream}}},
      {"/api/logs/web_level", {{"POST", set_web_level}, {"GET", get_web_level}}},
      // VRM pricing group.
      {"/api/pricing/vrm", {{"GET", pricing::status}}, kVrmBodyLimit},
      {"/api/pricing/vrm/connect", {{"POST", pricing::connect}}, kVrmBodyLimit},
      {"/api/pricing/vrm/disconnect", {{"POST", pricing::disconnect}}, kVrmBodyLimit},
      // GX pairing group.
      {"/api/gx/pairing",
       {{"GET", gx_pairing::status}, {"POST", gx_pairing::pair}, {"DELETE", gx_pairing::forget}},
       kGxPairingBodyLimit},
      // Schedule preview and sessions groups.
      {"/api/schedule/preview", {{"GET", schedule_preview}}},
      {"/api/sessions", {{"GET", sessions_list}}},
      // Updates.
      {"/api/dbus", {{"GET", dbus_status}}},
      {"/api/update/status", {{"GET", update_status}}},
      {"/api/update/check", {{"POST", update_check}}},
      {"/api/update/apply", {{"POST", update_apply}}},
      {"/api/update/releases", {{"GET", update_releases}}},
      {"/api/update/upload", {{"POST", upload_bundle}}, kUpdateUploadBodyLimit, true},
      // Live events, history, sign-in.
      {"/api/events", {{"GET", events}}},
      {"/api/history", {{"GET", chart_history}}},
      {"/api/login", {{"POST", seams::login()}}, kLoginBodyLimit},
      {"/api/logout", {{"POST", seams::logout()}}},
      // Everything else: the embedded assets.
      {"/{*path}", {{"GET", serve_asset}}},
  };

  std::vector<std::pair<std::string, std::string>> route_keys;
  auto d = std::make_shared<Dispatch>(state);
  for (auto spec : table) {
    for (const auto& m : spec.methods) route_keys.emplace_back(m.method, spec.path);
    if (deps.provide) {
      for (auto& m : spec.methods) {
        if (!m.handler) m.handler = deps.provide(m.method, spec.path);
      }
    }
    if (deps.replace) {
      for (auto& m : spec.methods) {
        if (auto h = deps.replace(m.method, spec.path)) m.handler = std::move(h);
      }
    }
    d->add(spec);
  }
  std::shared_ptr<const Dispatch> routes = std::move(d);

  http::Handler h = [routes](Request req) { return dispatch(routes, std::move(req)); };
  // The layer stack, innermost first.
  h = demo::demo_probe_guard(state)(std::move(h));
  h = cross_site::check(state.cors_origins)(std::move(h));
  h = rate_limit::limit(deps.rate_limits ? deps.rate_limits : rate_limit::RateLimitTable::process_table(),
                        clock)(std::move(h));
  h = seams::inner_security_headers()(std::move(h));
  h = layers::tracing(clock)(std::move(h));
  h = layers::compression()(std::move(h));
  h = layers::cors(state.cors_origins)(std::move(h));

  auto st = std::make_shared<const RouterState>(RouterState{std::move(h), std::move(api)});
  return Router{
      .handle = [st](Request req) { return route_request(st, std::move(req)); },
      .body_limit = [routes](std::string_view path) { return routes->body_limit(path); },
      .spool_body = [routes](std::string_view path) { return routes->spooled.contains(path); },
      .routes = std::move(route_keys),
  };
}

}  // namespace corvane::web
