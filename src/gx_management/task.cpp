/*
 * Runs the Control Panel proxy in periods, each with its own listener, proxy state and copy of the
 * plan. run_control_panel checks for an opt-out first, then set_up fills a Period, and serve and
 * supervise run side by side over that same Period until one of them ends. Whichever ends first
 * decides the status written for the period. After a wait the loop starts again from the caller's
 * plan, so a failure returned as text leads to a status entry and a retry.
 */
#include "gx_management/task.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/io/load.hpp"
#include "core/error.hpp"
#include "gx_management/proxy/forwarded_client.hpp"
#include "gx_management/proxy/proxy.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/listen.hpp"
#include "runtime/task.hpp"

namespace corvane::gx_management {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kPeriod{30};

struct Status {
  std::string state;
  std::optional<std::string> reason;
  bool operator==(const Status&) const = default;
};

// Either a disabled plan or a marker entry in the data directory opts out. lstat does not follow
// links, so even a dangling symbolic link counts; an lstat that fails for whatever reason counts
// as no marker.
bool opted_out(const ControlPanelPlan& plan) {
  struct stat st {};
  return !plan.enabled || ::lstat((plan.data_dir / kControlPanelDisabledMarker).c_str(), &st) == 0;
}

Status outcome(const GxResult<>& r, std::string_view ok_state) {
  if (r) return {std::string(ok_state), std::nullopt};
  return {"unavailable", r.error().to_string()};
}

// What a serving period needs before it serves; the failure text otherwise.
struct Period {
  std::shared_ptr<proxy::ProxyState> state;
  std::optional<tcp::acceptor> listener;
  ControlPanelPlan plan;  // the listener's real port
};

// Fills `period`; the failure text when a step fails.
asio::awaitable<std::optional<std::string>> set_up(const ControlPanelPlan& plan,
                                                   std::shared_ptr<ports::Timer> timer, Period& period) {
  auto cert_path = plan.data_dir / "tls" / "certificate.der";
  auto read_job = [cert_path] { return config::read_whole_file(cert_path); };
  auto read = co_await runtime::spawn_blocking(std::move(read_job));
  if (!read) co_return read.error().to_string();
  // A read that succeeds but holds no content is reported with the system's text for a missing
  // file.
  if (!*read) co_return io_error_text(std::make_error_code(std::errc::no_such_file_or_directory));
  if (plan.web_port == 0) co_return std::string("upstream port must be nonzero");
  auto client = proxy::make_upstream_client(**read, timer);
  if (!client) co_return client.error();
  period.state = std::make_shared<proxy::ProxyState>();
  period.state->client = std::move(*client);
  period.state->upstream_base = fmt::format("https://localhost:{}/", plan.web_port);
  period.state->marker_path = plan.data_dir / kControlPanelDisabledMarker;
  period.state->identity = SharedServiceSlot::query_fn(plan.service_slot);
  period.state->timer = timer;
  // The key stays with the web server; without it the client address is
  // not passed on as trusted.
  auto key_path = plan.data_dir / "tls" / "private-key.der";
  auto mark_job = [key_path] {
    auto key = config::read_whole_file(key_path);
    return key && *key ? proxy::management_proxy_mark(**key) : std::string();
  };
  period.state->mark = co_await runtime::spawn_blocking(std::move(mark_job));
  const auto address = asio::ip::address_v4(plan.address);
  // Port 0 lets the system pick a free port, so the real one is known only after binding. It goes
  // into the period's copy of the plan; the caller's plan stays unchanged.
  auto bound = runtime::bind_listener(co_await asio::this_coro::executor, tcp::endpoint(address, 0));
  if (!bound) co_return io_error_text(bound.error());
  boost::system::error_code ec;
  const auto local = bound->local_endpoint(ec);
  if (ec) co_return io_error_text(ec);
  period.plan = plan;
  period.plan.listener_port = local.port();
  period.listener.emplace(std::move(*bound));
  co_return std::nullopt;
}

// Ends only when serving fails: the failure text.
asio::awaitable<std::string> serve(Period& period) {
  boost::system::error_code ec;
  const auto local = period.listener->local_endpoint(ec);
  const bool loopback = !ec && ((local.address().is_v4() && local.address().to_v4().to_bytes()[0] == 127) ||
                                (local.address().is_v6() && local.address().to_v6().is_loopback()));
  if (!loopback) co_return std::string("management listener must be loopback-only");
  co_return co_await proxy::serve_management(*period.listener, period.state);
}

// Keeps the route installed until the operator opts out; then removes it and
// ends: none on success, the removal's error text otherwise.
asio::awaitable<std::optional<std::string>> supervise(const Period& period, nginx::GxRouteManager& routes,
                                                      ports::Timer& timer, const ports::Clock& clock) {
  std::optional<Status> last;
  while (true) {
    // Checked before each install, so a marker that appears during the sleep leads to removal, not
    // to one more install.
    if (opted_out(period.plan)) {
      auto removed = co_await routes.remove(period.plan);
      if (!removed) co_return removed.error().to_string();
      co_return std::nullopt;
    }
    auto installed = co_await routes.install(period.plan);
    auto now = outcome(installed, "ready");
    // The first pass writes the status; later ones write only when state or reason differs, so a
    // steady "ready" leaves the file alone while a new error text is reported.
    if (!last || *last != now) {
      write_control_panel_status(period.plan, now.state, now.reason, clock);
      last = now;
    }
    co_await timer.sleep(kPeriod);
  }
}

}  // namespace

asio::awaitable<void> run_control_panel(ControlPanelPlan plan, std::shared_ptr<nginx::GxRouteManager> routes,
                                        std::shared_ptr<ports::Timer> timer,
                                        std::shared_ptr<const ports::Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    // Repeated on each pass while opted out, so a removal that failed is tried again.
    if (opted_out(plan)) {
      auto removed = co_await routes->remove(plan);
      auto s = outcome(removed, "disabled");
      write_control_panel_status(plan, s.state, s.reason, *clock);
      co_await timer->sleep(kPeriod);
      continue;
    }
    Period period;
    auto failed = co_await set_up(plan, timer, period);
    if (failed) {
      write_control_panel_status(plan, "unavailable", *failed, *clock);
      co_await timer->sleep(kPeriod);
      continue;
    }
    // wait_for_one cancels the other coroutine once one ends, but the group completes only after
    // both have finished, so their references to `period` stay valid. order[0] is the index of the
    // first to finish: 0 for serve, 1 for supervise.
    auto [order, server_error, server_failure, supervisor_error, supervisor_result] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, serve(period), asio::deferred),
            asio::co_spawn(ex, supervise(period, *routes, *timer, *clock), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    period.state->serving->store(false);
    boost::system::error_code ignored;
    period.listener->close(ignored);
    Status end;
    // The order must be looked at first, because the cancelled coroutine may leave an exception
    // that is not why the period ended.
    if (order[0] == 0) {
      end = {"unavailable", server_error ? runtime::describe_exception(server_error) : server_failure};
    } else if (supervisor_error) {
      end = {"unavailable", runtime::describe_exception(supervisor_error)};
    } else if (supervisor_result) {
      end = {"unavailable", *supervisor_result};
    } else {
      // With neither an exception nor a text, supervise has removed the route after an opt-out.
      end = {"disabled", std::nullopt};
    }
    write_control_panel_status(period.plan, end.state, end.reason, *clock);
    co_await timer->sleep(kPeriod);
  }
}

}  // namespace corvane::gx_management
