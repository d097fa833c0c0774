#include "modbus_server/server.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/ascii_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "logging/structured.hpp"
#include "modbus_server/duplicate_watch.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/listen.hpp"
#include "runtime/queue.hpp"
#include "runtime/reactor_thread.hpp"
#include "runtime/timeout.hpp"

namespace corvane::modbus_server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const logging::LogContext& mdns_context() {
  static const logging::LogContext ctx{"mdns"};
  return ctx;
}

// The announcement and its withdrawal when the task ends, however it ends.
struct Announcement {
  std::unique_ptr<mdns::MdnsResponder> responder;
  std::optional<std::string> registered;

  Announcement() = default;
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;
  ~Announcement() { reset(); }

  // Withdraws the announcement and shuts the responder down.
  void reset() {
    if (!responder) return;
    if (registered) responder->unregister(*registered);
    responder->shutdown();
    responder.reset();
    registered.reset();
  }
};

constexpr std::string_view kMdnsTarget = "corvane::mdns";

// Where the responder reports that it has stopped on an error.
using FailureSender = runtime::mpsc::UnboundedSender<std::string>;

// Announces the station on the interfaces that carry the listeners'
// addresses only: one bound to 127.0.0.1 is announced nowhere off the host.
// `restart` gives the responder's own failure as the text of what went wrong
// instead of logging it (the caller tries again after a pause): false then.
bool announce(Announcement& a, const EvcsServerPorts& ports, config::EvcsModel model, std::uint16_t port,
              std::vector<std::string> listen_addresses, FailureSender failures,
              std::string* restart = nullptr) {
  mdns::ResponderOptions options = ports.mdns;
  options.listen_addresses = std::move(listen_addresses);
  options.on_failure = [failures = std::move(failures)](const std::string& why) { failures.send(why); };
  auto created = mdns::MdnsResponder::create(std::move(options));
  if (!created) {
    if (restart) {
      *restart = created.error();
      return false;
    }
    log_warn(mdns_context(), fmt::format("mDNS disabled: failed to create daemon: {}", created.error()));
    return true;
  }
  a.responder = std::move(*created);
  std::optional<std::string> env;
  if (ports.hostname) {
    env = ports.hostname;
  } else if (const char* h = std::getenv("HOSTNAME"); h && is_valid_utf8(h)) {
    env = std::string(h);
  }
  auto info = mdns::make_service_info(std::string(kEvcsServiceType), std::string(kEvcsInstanceName),
                                      announced_host_name(env), port,
                                      {{"fw-version", "corvane"}, {"productid", product_id_text(model)}});
  if (!info) {
    log_warn(mdns_context(), fmt::format("mDNS disabled: failed to build ServiceInfo: {}", info.error()));
    a.responder->shutdown();
    a.responder.reset();
    return true;
  }
  const std::string full_name = info->full_name();

  if (auto events = browse_evcs_services(*a.responder); !events) {
    log_debug(mdns_context(), fmt::format("mDNS EVCS duplicate watcher disabled: failed to browse {}: {}",
                                          kEvcsServiceType, events.error()));
  } else if (auto started = start_duplicate_watch(std::move(*events), full_name, mdns_context()); !started) {
    log_warn(mdns_context(),
             fmt::format("mDNS EVCS duplicate watcher disabled: failed to start listener thread: {}",
                         started.error()));
  }

  const auto renamed = [](const std::string& before, const std::string& now, const std::string& holder) {
    log_warn(mdns_context(),
             fmt::format("mDNS name {} is already used by another station at {}; this station is advertised "
                         "as {} instead. If both serve the same GX, it may pick the wrong one: switch off the "
                         "EVCS Modbus server of the station that should not serve it",
                         before, holder, now));
  };
  // Named once the name is won: the one announced, which differs from the
  // first choice when another station holds that.
  const auto announced = [port, label = std::string(model_label(model))](const std::string& name) {
    log_info(mdns_context(),
             fmt::format("mDNS advertising {} as {} on port {} ({})", kEvcsServiceType, name, port, label));
  };
  if (auto registered = a.responder->register_service(*info, renamed, announced); !registered) {
    if (restart && a.responder->failed()) {
      *restart = registered.error();
      a.reset();
      return false;
    }
    log_warn(mdns_context(), fmt::format("mDNS disabled: failed to register {} on port {}: {}",
                                         kEvcsServiceType, port, registered.error()));
    a.responder->shutdown();
    a.responder.reset();
    return true;
  }
  a.registered = full_name;
  return true;
}

// Starts the responder anew, after the ports' pause and as often as it
// takes, whenever it stops on an error (the station would otherwise vanish
// from the GX once its records expire). Runs until cancelled.
asio::awaitable<void> keep_announcing(Announcement& a, const EvcsServerPorts& ports, config::EvcsModel model,
                                      std::uint16_t port, std::vector<std::string> listen_addresses,
                                      runtime::mpsc::UnboundedReceiver<std::string> failures,
                                      FailureSender tx) {
  for (;;) {
    auto why = co_await failures.recv();
    if (!why) co_return;
    LOG_ERROR(kMdnsTarget, "mDNS responder stopped; starting it again after a pause",
              logging::display("error", *why),
              logging::value("pause_ms", static_cast<std::uint64_t>(ports.mdns_restart_pause.count())));
    a.reset();
    for (;;) {
      co_await ports.timer->sleep(ports.mdns_restart_pause);
      std::string failed;
      if (announce(a, ports, model, port, listen_addresses, tx, &failed)) break;
      LOG_ERROR(kMdnsTarget, "mDNS responder could not start again; trying after a pause",
                logging::display("error", failed),
                logging::value("pause_ms", static_cast<std::uint64_t>(ports.mdns_restart_pause.count())));
    }
  }
}

// The threads that serve the connections.
constexpr std::size_t kReactorThreads = 2;

void log_server_error(const AppError& error) {
  LOG_ERROR("corvane::runtime_services::backend", "Modbus TCP server error",
            logging::display("error", error.to_string()));
}

asio::awaitable<std::optional<AppError>> accept_on(tcp::acceptor& listener, std::uint8_t unit_id,
                                                   std::shared_ptr<ConnectionTracker> tracker,
                                                   EvcsServiceContext ctx,
                                                   std::vector<asio::any_io_executor> serve_on) {
  co_return co_await accept_modbus_connections(listener, unit_id, std::move(tracker), std::move(ctx),
                                               std::move(serve_on));
}

}  // namespace

std::string announced_host_name(std::optional<std::string_view> hostname) {
  std::string_view s = trim_ascii_space(hostname ? *hostname : std::string_view{});
  if (s.ends_with(".local.")) {
    s.remove_suffix(7);
  } else if (s.ends_with(".local")) {
    s.remove_suffix(6);
  }
  std::string out;
  // One "-" for each character that is not an ASCII letter or digit.
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_decode_at(s, i);
    const char lower = ascii_lower(static_cast<char>(c.code_point));
    const bool keep =
        c.code_point < 0x80 && ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9'));
    out += keep ? lower : '-';
    i += c.length;
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "corvane.local.";
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1) + ".local.";
}

std::vector<asio::ip::address> gx_addresses(const config::Config& config, bool on_gx) {
  std::vector<asio::ip::address> out;
  auto add = [&](std::string_view text) {
    // As the GX site reader takes it: an IPv6 address may stand in brackets.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(text, ec);
    if (ec) return;
    const auto p = peer_address(a).address;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (config.victron_gx.enabled && !config.victron_mqtt.enabled) add(config.victron_gx.ip);
  if (config.victron_mqtt.paired_broker) add(config.victron_mqtt.broker_host);
  if (on_gx) {
    add("127.0.0.1");
    add("::1");
  }
  return out;
}

std::string product_id_text(config::EvcsModel model) {
  return fmt::format("0x{:04X}", product_id(model));
}

asio::awaitable<Result<ModbusListeners, std::string>> bind_modbus_listeners(std::string host, std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  auto resolve = [host, port]() -> std::vector<tcp::endpoint> {
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
    std::vector<tcp::endpoint> out;
    if (ec) return out;
    for (const auto& r : results) out.push_back(r.endpoint());
    return out;
  };
  auto resolved = co_await runtime::spawn_blocking(std::move(resolve));
  if (resolved.empty()) co_return Err(std::string("could not resolve to any address"));
  std::string last;
  for (const auto& ep : resolved) {
    auto bound = runtime::bind_listener(executor, ep);
    if (bound) co_return ModbusListeners{std::move(*bound), std::nullopt};
    last = bound.error().message();
  }
  co_return Err(std::move(last));
}

Result<void, std::string> bind_control_panel_listener(ModbusListeners& listeners,
                                                      const config::Ipv4Octets& address) {
  boost::system::error_code ec;
  const auto local = listeners.first.local_endpoint(ec);
  if (ec) return Err(ec.message());
  auto second =
      runtime::bind_listener(listeners.first.get_executor(), tcp::endpoint(asio::ip::address_v4(address), local.port()));
  if (!second) return Err(second.error().message());
  listeners.second.emplace(std::move(*second));
  return {};
}

EvcsServiceContext make_evcs_service_context(const config::ModbusServerConfig& settings,
                                             driver::CommandSender commands,
                                             runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                             std::shared_ptr<const ports::Clock> clock) {
  return EvcsServiceContext{std::move(commands),
                            std::move(snapshots),
                            std::make_shared<PendingRegisterWrites>(),
                            firmware_version(settings.control_panel_address.has_value()),
                            settings.evcs_model,
                            clock ? std::move(clock) : ports::SystemClock::shared()};
}

asio::awaitable<void> run_modbus_evcs_server(ModbusListeners listeners, config::ModbusServerConfig settings,
                                             driver::CommandSender commands,
                                             runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                             EvcsServerPorts ports) {
  auto ctx = make_evcs_service_context(settings, std::move(commands), std::move(snapshots), ports.clock);
  co_await run_modbus_evcs_server(std::move(listeners), std::move(settings), std::move(ctx),
                                  std::move(ports));
}

asio::awaitable<void> run_modbus_evcs_server(ModbusListeners listeners, config::ModbusServerConfig settings,
                                             EvcsServiceContext ctx, EvcsServerPorts ports) {
  if (!ports.clock) ports.clock = ports::SystemClock::shared();
  if (!ports.timer) ports.timer = ports::SystemClock::shared();
  if (!ctx.clock) ctx.clock = ports.clock;
  if (!ports.mdns.timer) ports.mdns.timer = ports.timer;

  // 1. The listener's own address.
  boost::system::error_code ec;
  const auto local = listeners.first.local_endpoint(ec);
  if (ec) {
    log_server_error(AppError::io(ec.message()));
    co_return;
  }

  // 2-5. The announcement (withdrawn when this frame goes, also on
  // cancellation) and the watch for other stations.
  Announcement announcement;
  auto [failures_tx, failures_rx] = runtime::mpsc::unbounded_channel<std::string>();
  std::vector<std::string> addresses{local.address().to_string()};
  if (ports.announce) {
    if (listeners.second) {
      if (auto second = listeners.second->local_endpoint(ec); !ec)
        addresses.push_back(second.address().to_string());
    }
    announce(announcement, ports, settings.evcs_model, local.port(), addresses, failures_tx);
  }

  // 6-7. Serve. The connections run on reactor threads of their own, each
  // connection on one: a request then costs its read and its write, without
  // a hand-off between worker threads. The GX's one connection has a thread
  // to itself; more clients share two. Declared before the loops, so that
  // they go after them (dropping the connections still open).
  std::vector<std::unique_ptr<runtime::ReactorThread>> reactors;
  std::vector<asio::any_io_executor> serve_on;
  for (std::size_t i = 0; i < kReactorThreads; ++i) {
    auto started = runtime::ReactorThread::start("corvane-evcs");
    if (!started) {
      // Those started serve them all; without any, the worker pool does,
      // only slower.
      static const logging::LogContext server_context{"modbus_server"};
      log_warn(server_context, fmt::format("EVCS server thread not started: {}", started.error()));
      break;
    }
    serve_on.push_back((*started)->executor());
    reactors.push_back(std::move(*started));
  }
  auto tracker =
      std::make_shared<ConnectionTracker>(ports.clock, ports.timer, ports.limits, ports.gx_addresses);
  auto serve = [&]() -> asio::awaitable<std::optional<AppError>> {
    if (listeners.second) {
      // Whichever loop ends first ends the other; a loop that throws ends both.
      std::optional<AppError> second_error;
      auto second = [&]() -> asio::awaitable<void> {
        second_error = co_await accept_on(*listeners.second, settings.unit_id, tracker, ctx, serve_on);
      };
      auto r = co_await runtime::timeout(
          second(), accept_on(listeners.first, settings.unit_id, tracker, ctx, serve_on));
      co_return r ? std::move(r.value()) : std::move(second_error);
    }
    co_return co_await accept_modbus_connections(listeners.first, settings.unit_id, tracker, ctx, serve_on);
  };
  std::optional<AppError> error;
  if (announcement.responder) {
    // The announcement is kept up beside the accept loops, which end it.
    auto r = co_await runtime::race(keep_announcing(announcement, ports, settings.evcs_model, local.port(),
                                                    addresses, std::move(failures_rx), failures_tx),
                                    serve());
    if (r) error = std::move(*r);
  } else {
    error = co_await serve();
  }
  // 8.
  if (error) log_server_error(*error);
}

}  // namespace corvane::modbus_server
