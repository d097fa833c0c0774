#include "web/server/run_web_server.hpp"
#include "web/router.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "config/instance.hpp"
#include "config/integration_checks.hpp"
#include "core/private_file.hpp"
#include "core/version.hpp"
#include "driver/access.hpp"
#include "gx_management/nginx/route.hpp"
#include "gx_management/proxy/forwarded_client.hpp"
#include "gx_management/task.hpp"
#include "logging/log.hpp"
#include "logging/structured.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/listen.hpp"
#include "runtime/task.hpp"
#include "updater/installation.hpp"
#include "web/auth/require_auth.hpp"
#include "web/config/web_address.hpp"
#include "web/history/history.hpp"
#include "web/security_headers/security_headers.hpp"
#include "web/tls/identity.hpp"

namespace corvane::web {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const logging::LogContext& web_context() {
  static const logging::LogContext ctx{"web", std::nullopt, std::nullopt, {}};
  return ctx;
}

void server_error(const std::string& message) {
  LOG_ERROR("corvane", fmt::format("Web server error: {}", message));
}

// The one value of header `name`; none when absent or repeated.
std::optional<std::string_view> only_value(const http::Request& r, std::string_view name) {
  auto all = r.headers.get_all(name);
  if (all.size() != 1) return std::nullopt;
  return all.front();
}

// The mark that the Control Panel's proxy sends, set from the TLS key
// before the server serves.
using ProxyMark = std::shared_ptr<std::string>;

// The client address of a request that came through the Control Panel's
// management listener: the address nginx saw. Any other request is keyed by
// its connection's peer, whatever it says about itself.
std::optional<std::string> management_client(const ProxyMark& mark, const http::Request& r) {
  if (r.headers.get_all(gx_management::proxy::kProxyMarkHeader).empty()) return std::nullopt;
  return gx_management::proxy::forwarded_client_address(*mark,
                                                        only_value(r, gx_management::proxy::kProxyMarkHeader),
                                                        only_value(r, gx_management::proxy::kRealIpHeader));
}

// Puts the management client's address in place of the connection's (the
// proxy's own loopback address), and removes the mark.
class ManagementClient final : public http::Filter {
 public:
  explicit ManagementClient(ProxyMark mark) : mark_(std::move(mark)) {}

  std::optional<http::Response> before(http::Request& req) const override {
    if (auto ip = management_client(mark_, req)) req.client_ip = std::move(*ip);
    req.headers.erase(gx_management::proxy::kProxyMarkHeader);
    return std::nullopt;
  }

 private:
  ProxyMark mark_;
};

// The router behind the server's own filters: the management client's
// address, then the security headers on every answer. The listener's own
// answers to a request carry the same headers as the router's.
void add_router(http::Application& app, Router& router, ProxyMark mark) {
  app.stamp_own = [inner = std::move(router.stamp)](const http::Request& req, http::Response& res) {
    if (inner) inner(req, res);
    security_headers::stamp(res);
  };
  http::Filters outer{security_headers::filter(), std::make_shared<const ManagementClient>(std::move(mark))};
  if (router.wrap) {
    app.answer = router.wrap(std::move(outer));
  } else {
    app.answer = http::responder_of(http::filtered(std::move(outer), http::handler_of(router.answer)));
  }
}

struct Admitter {
  AppState state;
  std::function<std::size_t(std::string_view)> body_limit;
  std::function<bool(std::string_view)> spool_body;
  ProxyMark mark;
};

// Requests that need no sign-in (sign-in itself, health, the sign-in page's
// files, the setup paths while setup is pending, preflights) take a body of
// at most this size, and the whole of it must arrive within a deadline, so
// that nobody without a password holds the service's memory or a place
// among its connections for long: a grace for any body (a sign-in body is
// about 100 bytes), and a second more for every few KiB it announces (a
// minimum rate), never more than the longest deadline.
constexpr std::size_t kOpenBodyLimit = 64 * 1024;
constexpr std::chrono::seconds kOpenBodyGrace{2};
constexpr std::size_t kOpenBodyMinRate = 4096;  // bytes per second
constexpr std::chrono::seconds kOpenBodyDeadline{10};

std::chrono::seconds open_body_deadline(const http::Request& head) {
  std::uint64_t length = kOpenBodyLimit;  // chunked: as much as it may take
  if (auto declared = head.headers.text("content-length")) {
    auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    if (ec != std::errc{} || end != declared->data() + declared->size()) length = kOpenBodyLimit;
  }
  const auto by_rate =
      kOpenBodyGrace + std::chrono::seconds((length + kOpenBodyMinRate - 1) / kOpenBodyMinRate);
  return std::min(by_rate, kOpenBodyDeadline);
}

bool needs_no_sign_in(const AppState& state, const http::Request& head) {
  if (head.method == "OPTIONS") return true;
  const auto path = head.path();
  return auth::is_public_path(path) || (auth::is_setup_path(path) && auth::setup_required(state));
}

auth::Decision stamped(auth::Decision refusal) {
  if (refusal) security_headers::stamp(*refusal);
  return refusal;
}

// `a` is held until the decision is made: the decision reads its state.
asio::awaitable<auth::Decision> decided_later(std::shared_ptr<const Admitter> a,
                                              asio::awaitable<auth::Decision> decision) {
  auto refusal = co_await std::move(decision);
  a.reset();
  co_return stamped(std::move(refusal));
}

// Authentication's decision on a request, its refusal with the security
// headers. A request through the Control Panel's proxy counts its failed
// password checks against the address nginx saw.
http::Soon<auth::Decision> decide(const std::shared_ptr<const Admitter>& a, const http::Request& req) {
  auto decision = auth::authenticate(a->state, req, management_client(a->mark, req));
  if (auto* now = std::get_if<auth::Decision>(&decision)) return stamped(std::move(*now));
  return decided_later(a, std::move(std::get<asio::awaitable<auth::Decision>>(decision)));
}

// The web account, whose sessions' answers count together (there is one).
constexpr std::string_view kWebAccount = "account";

// Whose answers a request's answer counts among (one client's answers hold
// a share of the room of those not yet sent between them): its session,
// which a browser sends on every connection and from every address (also
// through the Control Panel's proxy, whose requests all come from the
// host), else the address of its client, for the proxy's requests the one
// nginx saw (none: the connection's). And the account it is of, whose
// clients' answers hold a share together: the web account for a request
// let through on one of its sessions or on its credentials (HTTP Basic, a
// client of its address), none for one that needed no sign-in.
void name_answers_client(const Admitter& a, const http::Request& head, http::Admission& admission) {
  if (auto session = auth::signed_in_session(a.state, head)) {
    admission.client = "session " + *session;
    admission.account = kWebAccount;
    // Its answers on their way out give their room up once it has ended.
    admission.ended = [auth = a.state.auth, digest = std::move(*session)] {
      return !auth->session_digest_live_now(digest);
    };
    return;
  }
  if (auto ip = management_client(a.mark, head)) admission.client = std::move(*ip);
  if (!admission.without_sign_in && a.state.auth && a.state.auth->enabled_now())
    admission.account = kWebAccount;
}

// The admission once authentication has decided: the refusal (with the
// security headers), or the room the request's body may take. A request let
// through on a sign-in is decided again, as a new request would be, each
// time a handler is about to act on it (after its body, after its waits for
// room; a save again under its lock): a sign-in that ended meanwhile (a
// sign-out, a new password, its expiry, ended to make room) acts on nothing
// it sent.
http::Admission admitted(const std::shared_ptr<const Admitter>& ap, const http::Request& head,
                         std::optional<http::Response> refusal) {
  const Admitter& a = *ap;
  if (refusal) return http::Admission{.refusal = std::move(refusal)};
  http::Admission admitted{.body_limit = a.body_limit ? a.body_limit(head.path()) : http::kDefaultBodyLimit};
  if (needs_no_sign_in(a.state, head)) {
    // A preflight has no body.
    admitted.body_limit = head.method == "OPTIONS" ? 0 : std::min(admitted.body_limit, kOpenBodyLimit);
    admitted.body_deadline = open_body_deadline(head);
    admitted.without_sign_in = true;
  } else if (a.spool_body && a.spool_body(head.path())) {
    // Spooled next to the configuration, in the data directory.
    admitted.body_spool_dir =
        a.state.config_path ? a.state.config_path->parent_path() : std::filesystem::path();
  }
  name_answers_client(a, head, admitted);
  if (!admitted.without_sign_in) {
    admitted.confirm = [ap](const http::Request& req) { return decide(ap, req); };
  }
  return admitted;
}

asio::awaitable<http::Admission> admit_later(std::shared_ptr<const Admitter> a, const http::Request& head,
                                             asio::awaitable<auth::Decision> decision) {
  co_return admitted(a, head, co_await std::move(decision));
}

// The admission of a request as authentication decides it: at once for
// most (a live session, an open path), after a wait for the others.
http::Soon<http::Admission> admit(const std::shared_ptr<const Admitter>& a, const http::Request& head) {
  auto decision = decide(a, head);
  if (auto* now = std::get_if<auth::Decision>(&decision)) return admitted(a, head, std::move(*now));
  return admit_later(a, head, std::move(std::get<asio::awaitable<auth::Decision>>(decision)));
}

// Authentication decided from each request's head, so that a refused
// request's body is never read; refusals carry the security headers as
// every answer does. Admitted requests take the body limit of their route,
// those open without sign-in a smaller one and a deadline for the whole body;
// routes that spool their bodies get the data directory to spool them to.
void add_admission(http::Application& app, AppState state,
                   std::function<std::size_t(std::string_view)> body_limit,
                   std::function<bool(std::string_view)> spool_body, ProxyMark mark) {
  auto a = std::make_shared<const Admitter>(
      Admitter{std::move(state), std::move(body_limit), std::move(spool_body), std::move(mark)});
  app.admit = [a](const http::Request& head) { return admit(a, head); };
}

// The authentication state: the login sessions kept beside the
// configuration, under the cookie name of a named instance when the data
// directory holds its record. Both files are read in one job on the
// blocking pool.
AppResult<std::shared_ptr<auth::AuthState>> load_auth_state(const config::WebConfig& web,
                                                            const std::filesystem::path& path,
                                                            const auth::AuthOptions& options) {
  std::optional<config::Instance> instance;
  if (path.has_parent_path()) {
    auto read = config::read_instance_file(path.parent_path());
    if (!read) return Err(std::move(read).error());
    instance = std::move(*read);
  }
  auto loaded = auth::WebSessionStore::load(web, path, options);
  if (loaded && instance) (*loaded)->cookie_name = fmt::format("{}_{}", auth::kSessionCookieName, web.port);
  return loaded;
}

// Records in "startup-status.json" that the server is up, then says where it
// listens. This runs beside the serving loop: the record's flushes to disk are
// the slowest step of the start-up, and nothing a client asks for waits on
// them. Whoever reads the record (the update watchdog, the instance manager)
// finds a server that accepts, as before; so does whoever reads the line.
asio::awaitable<void> announce(std::filesystem::path status_dir, nlohmann::json status,
                               std::string listening) {
  auto write_job = [status_dir = std::move(status_dir), status = std::move(status)] {
    return updater::write_startup_status(status_dir, status);
  };
  auto written = co_await runtime::spawn_blocking(std::move(write_job));
  if (!written) {
    LOG_WARN("corvane::web::startup", "Could not write optional startup status record",
             logging::display("error", written.error().to_string()));
  }
  logging::log_info(web_context(), listening);
}

}  // namespace

asio::ip::address choose_bind_address(const std::string& host) {
  const auto address = config_api::web_bind_address(host);
  if (!config::is_ip_literal(host)) {
    logging::log_warn(web_context(),
                      fmt::format("Invalid host '{}'; falling back to {}", host, address.to_string()));
  }
  return address;
}

asio::awaitable<void> run_web_server(std::string host, std::uint16_t port, driver::DriverHandle driver,
                                     runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                     std::shared_ptr<const std::filesystem::path> config_path,
                                     WebServerOptions options) {
  logging::log_info(web_context(), fmt::format("Configured web bind address: host={}, port={}", host, port));

  // Only copies are made under the driver lock.
  config::WebConfig web;
  if (options.web) {
    web = std::move(*options.web);
  } else {
    co_await driver::read_config(driver, [&web](const config::Config& in_force) { web = in_force.web; });
  }
  // Without the frame's runtime-services record the handlers get a channel
  // of their own that holds none (its sender goes at once).
  auto runtime_state = runtime_state_sender_new().subscribe();

  const auto& path = *config_path;
  auto load_job = [&web, &path, auth_options = options.auth] {
    return load_auth_state(web, path, auth_options);
  };
  auto loaded = co_await runtime::spawn_blocking(std::move(load_job));
  if (!loaded) {
    server_error(loaded.error().to_string());
    co_return;
  }
  std::shared_ptr<auth::AuthState> auth_state = std::move(*loaded);

  // The chart history fills from start-up; its sampler ends with the
  // snapshot channel or with this task.
  auto history = options.history ? options.history : std::make_shared<history::ChartHistory>();
  auto clock =
      options.clock ? options.clock : std::shared_ptr<const ports::Clock>(ports::SystemClock::shared());
  auto ex = co_await asio::this_coro::executor;
  auto sampler = runtime::spawn(ex, history::run_sampler(history, snapshots, clock));

  auto origins = std::make_shared<AllowedOrigins>();
  origins->origins = web.cors_allowed_origins;

  AppState state{
      .host = host,
      .port = port,
      .runtime_state = std::move(runtime_state),
      .driver = driver,
      .snapshots = snapshots,
      .auth = auth_state,
      .config_path = config_path,
      .cors_origins = origins,
      .history = history,
  };
  state.product_metrics = options.product_metrics;
  if (options.startup) state.startup = options.startup;
  // This task runs on the worker pool; the handlers run on the connection
  // threads and spawn their lasting tasks here.
  state.workers = runtime::base_executor(ex);
  Router router = options.router ? options.router(state) : default_router(state);
  // Outer layers: the listener attaches the client address to every
  // request (a request through the Control Panel's proxy takes the address
  // nginx saw); authentication decides each request from its head before the
  // body is read; admitted requests pass the security headers to the router.
  auto proxy_mark = std::make_shared<std::string>();
  http::Application app;
  add_router(app, router, proxy_mark);
  add_admission(app, state, std::move(router.body_limit), std::move(router.spool_body), proxy_mark);

  logging::log_info(web_context(),
                    fmt::format("Starting web server; requested host={}, port={}", host, port));
  const auto address = choose_bind_address(host);
  logging::log_info(web_context(), fmt::format("Binding web server to {}:{}", address.to_string(), port));
  auto bound = runtime::bind_listener(ex, tcp::endpoint(address, port));
  if (!bound) {
    server_error(io_error_text(bound.error()));
    co_return;
  }
  tcp::acceptor listener = std::move(*bound);
  boost::system::error_code lec;
  const auto local = listener.local_endpoint(lec);

  const std::string san_host = web.host;
  auto tls_job = [&path, san_host] { return tls::prepare_tls(path, san_host); };
  auto tls = co_await runtime::spawn_blocking(std::move(tls_job));
  if (!tls) {
    server_error(tls.error().message());
    co_return;
  }
  *proxy_mark = gx_management::proxy::management_proxy_mark(tls->identity.private_key_der);

  nlohmann::json status;
  status["host"] = local.address().to_string();
  status["pid"] = static_cast<std::int64_t>(::getpid());
  status["port"] = local.port();
  status["version"] = std::string(version());
  auto listening = fmt::format(
      "Web server listening at https://{}:{} (UI /, API /api, docs /docs); certificate SHA-256 {}",
      local.address().to_string(), local.port(), tls->identity.fingerprint);
  auto announced = runtime::spawn(ex, announce(path.parent_path(), std::move(status), std::move(listening)));

  // The Control Panel task ends with this one.
  std::optional<runtime::JoinHandle<void>> control_panel;
  if (options.control_panel) {
    auto system = ports::SystemClock::shared();
    control_panel.emplace(runtime::spawn(
        ex, gx_management::run_control_panel(
                *options.control_panel,
                gx_management::nginx::make_route_manager(gx_management::nginx::GxRoutePaths::defaults()),
                system, system)));
  }

  co_await tls::serve_https(std::move(listener), tls->config, std::move(app), options.listener);
}

}  // namespace corvane::web
