/*
 * Turns current limits, start and stop into HTTP writes of one milliampere value to
 * /evse/external_current, and answers telemetry reads from a WarpState cache that a background
 * task fills. create() checks the settings and wires state, transport and client together;
 * initialize() or the first telemetry read then starts the task. A write goes through
 * write_current, which tests the permit and, for a non-zero current, the cached charger settings
 * and telemetry. It records the command in command_, and a later read_telemetry confirms that
 * command once the charger's reported current matches.
 */
#include "charger_adapters/warp_http/adapter.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "charger_adapters/warp_http/stream.hpp"
#include "charger_adapters/warp_http/transport.hpp"
#include "config/integration_checks.hpp"
#include "core/path_text.hpp"
#include "runtime/timeout.hpp"

namespace corvane::charger_adapters::warp {
namespace {

namespace asio = boost::asio;
using ports::TelemetryGroup;

// Handed out by capabilities(). write_current refuses a non-zero current until external control is
// on and automatic phase switching is off, so this text names the settings behind those refusals.
constexpr std::string_view kGuidance =
    "WARP2/3 Pro only. Enable external control and disable automatic phase switching in the charger and any "
    "Energy "
    "Manager. WARP3 phase configuration is checked before control. Phase switching and RFID authorization "
    "are not "
    "controlled by Corvane.";

// The largest external current the charger takes: the slot limits nothing.
constexpr std::uint16_t kOpenSlotMilliamperes = 32000;

// Keeps the value inside the uint16_t range, because converting an out-of-range double to an
// integer is undefined.
double clamp_ma(double v) {
  return std::clamp(v, 0.0, 65535.0);
}

}  // namespace

// Takes the smaller of two conversions, so float error cannot push the written limit above either
// one. amps must be finite, which write_current checks first. 6.1f is stored as about 6.0999999: f
// is 6099, but 6.1f reaches the float of 6100 / 1000, so a becomes 6100; the text "6.1" also gives
// 6100.
std::uint16_t warp_milliamperes(float amps) {
  const double f = std::floor(static_cast<double>(amps) * 1000.0);
  double a = f;
  if (amps >= static_cast<float>((f + 1.0) / 1000.0)) a = f + 1.0;
  char buf[64];
  // to_chars without a precision yields the shortest text that reads back as the same float. It
  // writes no terminator, so one byte of buf is kept free for the one strtod needs.
  const auto written = std::to_chars(buf, buf + sizeof buf - 1, amps);
  *written.ptr = '\0';
  const double shortest = std::strtod(buf, nullptr);
  const double b = std::trunc(shortest * 1000.0);
  return static_cast<std::uint16_t>(std::min(clamp_ma(a), clamp_ma(b)));
}

// Returns the first error met: invalid settings, a variant other than WarpHttp, or a transport
// that could not be made.
AppResult<std::shared_ptr<WarpCharger>> WarpCharger::create(const config::ChargerIntegration& integration,
                                                            std::shared_ptr<const ports::Clock> clock,
                                                            std::shared_ptr<ports::Timer> timer,
                                                            std::vector<boost::asio::ip::address> pinned,
                                                            std::shared_ptr<WarpTransport> transport) {
  if (auto ok = config::validate_charger_integration(integration); !ok) return Err(ok.error());
  const auto* settings = std::get_if<config::integration::WarpHttp>(&integration.as_variant());
  if (settings == nullptr) return Err(AppError::api("Expected WARP configuration").refusal());
  // clock and timer are passed as copies here because both are still needed below, where they are
  // moved away.
  auto state = std::make_shared<WarpState>(clock, timer, settings->meter_index);
  const std::string base(trim_trailing_slashes(settings->url));
  const std::chrono::milliseconds timeout(settings->timeout_ms);
  // pinned and timeout only shape a transport made here; a transport passed in by the caller is
  // used as it is.
  if (!transport) {
    auto made = make_net_transport(base, timeout, std::move(pinned), std::move(timer));
    if (!made) return Err(made.error());
    transport = std::move(*made);
  }
  auto client =
      std::make_shared<WarpClient>(WarpClientSettings{std::move(base), settings->username, settings->password,
                                                      std::chrono::milliseconds(settings->timeout_ms)},
                                   std::move(transport));
  return std::make_shared<WarpCharger>(*settings, std::move(clock), std::move(client), std::move(state));
}

WarpCharger::WarpCharger(const config::integration::WarpHttp& settings,
                         std::shared_ptr<const ports::Clock> clock, std::shared_ptr<WarpClient> client,
                         std::shared_ptr<WarpState> state)
    : stale_after_(std::chrono::milliseconds(settings.stale_after_ms)),
      timeout_(std::chrono::milliseconds(settings.timeout_ms)),
      clock_(std::move(clock)),
      client_(std::move(client)),
      state_(std::move(state)) {}

// Aborts the telemetry task if one was started, under the same lock that guards its creation.
WarpCharger::~WarpCharger() {
  std::lock_guard lk(task_mu_);
  if (task_) task_->abort();
}

// Starts the telemetry task at most once per adapter. The executor is fetched before the lock is
// taken, so the mutex is not held across a suspension. Test and emplace share one lock, so two
// callers arriving together still start a single task.
asio::awaitable<void> WarpCharger::ensure_telemetry_task(bool discovered) {
  auto ex = runtime::base_executor(co_await asio::this_coro::executor);
  std::lock_guard lk(task_mu_);
  if (task_) co_return;
  task_.emplace(runtime::spawn(ex, run_warp_telemetry(client_, state_, discovered)));
}

// Runs discovery and then starts the task, telling it that discovery is done. A failed discovery
// leaves task_ empty, so a later call tries again. Once a task exists, even one started by
// read_telemetry, this returns success without contacting the charger.
asio::awaitable<AppResult<void>> WarpCharger::initialize() {
  {
    std::lock_guard lk(task_mu_);
    if (task_) co_return AppResult<void>{};
  }
  auto r = co_await discover_warp(*client_, *state_);
  if (!r) co_return r;
  co_await ensure_telemetry_task(true);
  co_return AppResult<void>{};
}

ports::ChargerCapabilities WarpCharger::capabilities() {
  ports::ChargerCapabilities c;
  c.phase_switch_guidance = std::string(kGuidance);
  // The same 6 to 32 A that write_current enforces. Zero lies outside the range because it means
  // stop.
  c.current_range = ports::CurrentRange{6.0f, 32.0f, 0.001f};
  c.required_telemetry = {true, true, true};
  // write_current tests the same two flags before a non-zero write, so Supported is reported only
  // while both would pass.
  c.current_limit = state_->external_control && state_->phase_auto_switch_off
                        ? ports::CapabilitySupport::Supported
                        : ports::CapabilitySupport::Unknown;
  c.charging_enabled = ports::CapabilitySupport::Supported;
  c.phase_switching = ports::CapabilitySupport::Unsupported;
  c.lifetime_energy = ports::CapabilitySupport::Supported;
  c.phase_readback = ports::CapabilitySupport::Unsupported;
  return c;
}

ports::LinkHealth WarpCharger::link_healthy() {
  return state_->link_up ? ports::LinkHealth::Healthy : ports::LinkHealth::Unhealthy;
}

bool WarpCharger::credentials_refused() {
  return client_->credentials_refused();
}

asio::awaitable<ports::ChargerTelemetry> WarpCharger::read_telemetry() {
  // Subscribed before the task can start, so an update that arrives right after the start is not
  // missed by the wait below.
  auto updates = state_->subscribe_updates();
  co_await ensure_telemetry_task(false);
  // exchange lets exactly one call take this branch. That first read waits for an update, for
  // timeout_ at most, if the cache holds no timed slot yet; later reads answer at once from the
  // cache.
  if (first_read_.exchange(false)) {
    bool empty;
    {
      // This scope ends before the co_await, so the state mutex is free for the update being
      // waited for.
      std::lock_guard lk(state_->mu);
      empty = !state_->record.any_timed_slot();
    }
    if (empty) (void)co_await runtime::race(state_->timer().sleep(timeout_), updates.changed());
  }
  ports::ChargerTelemetry t;
  {
    std::lock_guard lk(state_->mu);
    t = state_->telemetry(state_->record, clock_->now_monotonic(), stale_after_);
    t.expire_stale(clock_->now_monotonic());
  }
  // An accepted current limit becomes Confirmed once the reported requested current is within
  // 0.001 A of it. The generation ties the update to the command in this snapshot.
  if (auto last = command_.snapshot();
      last && last->command.kind == ports::ChargerCommand::Kind::CurrentLimit &&
      last->state == ports::ChargerCommandState::Accepted && t.setpoint_diagnostics.requested_current_a &&
      std::abs(*t.setpoint_diagnostics.requested_current_a - static_cast<double>(last->command.amps)) <
          0.001) {
    command_.update(last->generation, ports::ChargerCommandState::Confirmed);
  }
  co_return t;
}

asio::awaitable<ports::ChargerIdentity> WarpCharger::read_identity() {
  co_return state_->identity();
}

// Succeeds with an empty value, in line with the Unsupported phase_readback in capabilities().
asio::awaitable<AppResult<std::optional<std::uint8_t>>> WarpCharger::read_phases() {
  co_return std::optional<std::uint8_t>();
}

// The single path for current writes other than hand_back_control. An invalid value or a refused
// permit returns before command_.begin, so last_command() keeps the previous command; later
// failures are recorded as Failed.
asio::awaitable<AppResult<void>> WarpCharger::write_current(float amps, int writes,
                                                            ports::PreparedWrite permit) {
  if (!std::isfinite(amps) || !(amps == 0.0f || (amps >= 6.0f && amps <= 32.0f))) {
    co_return Err(AppError::validation("current", "Current must be zero or 6–32 A").refusal());
  }
  const std::uint16_t ma = warp_milliamperes(amps);
  if (auto ok = permit.check(); !ok) co_return Err(ok.error());
  // Records the amps really written, not those asked for. 8.001 A is written as 8000 mA and
  // recorded as 8.0 A, so a readback of 8.0 A confirms it; recorded as 8.001 it would miss the
  // 0.001 A tolerance.
  const auto generation = command_.begin(
      ports::ChargerCommand::current_limit(static_cast<float>(static_cast<double>(ma) / 1000.0)));
  auto fail = [&](AppError e) -> AppResult<void> {
    command_.update(generation, ports::ChargerCommandState::Failed, e.to_string());
    return Err(std::move(e));
  };
  // A stop (0 mA) skips these checks, so it is still sent when external control is off or
  // telemetry is missing.
  if (ma > 0) {
    if (!state_->external_control) {
      co_return fail(AppError::api("Enable WARP external control and read fresh telemetry first").refusal());
    }
    if (!state_->phase_auto_switch_off) {
      co_return fail(
          AppError::api("Disable WARP automatic phase switching before enabling Corvane control").refusal());
    }
    // Finds the moment when the first of the three required groups stops being valid. One group
    // without a validity time refuses the write.
    std::optional<ports::MonoTime> earliest;
    bool complete = true;
    {
      std::lock_guard lk(state_->mu);
      const auto t = state_->telemetry(state_->record, clock_->now_monotonic(), stale_after_);
      for (auto g : {TelemetryGroup::Status, TelemetryGroup::Currents, TelemetryGroup::Powers}) {
        const auto& v = t.validity_of(g);
        if (!v) {
          complete = false;
          break;
        }
        if (!earliest || *v < *earliest) earliest = v;
      }
    }
    if (!complete) co_return fail(AppError::api("WARP telemetry is incomplete"));
    // Only ever shortens the deadline. With status valid until 18 s, currents until 15 s and
    // powers until 25 s, a permit deadline of 20 s becomes 15 s; a permit without a deadline gets
    // 15 s too.
    if (!permit.deadline || *earliest < *permit.deadline) permit.deadline = earliest;
  }
  const nlohmann::json body = {{"current", ma}};
  // Repeats send the same body under the same permit, and the first failure ends the loop. The
  // command counts as accepted only when every write succeeded.
  for (int i = 0; i < writes; ++i) {
    auto r = co_await client_->request("/evse/external_current", body, permit);
    if (!r) co_return fail(r.error());
  }
  command_.update(generation, ports::ChargerCommandState::Accepted);
  co_return AppResult<void>{};
}

// Start and stop path, which picks the number of writes: two when a start finds the charger not
// charging, otherwise one. With no belief and a cached current of 0, a start at 16 A writes twice;
// the next start, now with belief true, writes once.
asio::awaitable<AppResult<void>> WarpCharger::enable_write(float amps, ports::PreparedWrite permit) {
  std::optional<bool> belief;
  {
    std::lock_guard lk(belief_mu_);
    belief = enable_belief_;
  }
  int writes = 1;
  if (amps > 0.0f) {
    bool charging;
    // The outcome of the last successful start or stop outranks the cached slot. A slot that is
    // absent, malformed or zero counts as not charging.
    if (belief) {
      charging = *belief;
    } else {
      std::lock_guard lk(state_->mu);
      const auto& slot = state_->record.external_current;
      charging = false;
      if (slot && slot->payload.is_object()) {
        auto it = slot->payload.find("current");
        charging = it != slot->payload.end() && it->is_number() && it->get<double>() > 0.0;
      }
    }
    writes = charging ? 1 : 2;
  }
  auto r = co_await write_current(amps, writes, std::move(permit));
  // Updated only on success, so a start that follows a failed start still sends two writes.
  if (r) {
    std::lock_guard lk(belief_mu_);
    enable_belief_ = amps > 0.0f;
  }
  co_return r;
}

// Writes once and leaves enable_belief_ alone; only enable_write changes that.
asio::awaitable<AppResult<void>> WarpCharger::set_current(ports::PreparedWrite permit, float amps) {
  co_return co_await write_current(amps, 1, std::move(permit));
}

// Starting needs a current, which this call does not carry, so only stopping is possible here.
asio::awaitable<AppResult<void>> WarpCharger::set_enabled(bool enabled, ports::PreparedWrite permit) {
  if (enabled) co_return Err(AppError::api("WARP resume requires an explicit current budget").refusal());
  co_return co_await enable_write(0.0f, std::move(permit));
}

asio::awaitable<AppResult<void>> WarpCharger::set_enabled_with_current(bool enabled,
                                                                       ports::PreparedWrite permit,
                                                                       float amps) {
  co_return co_await enable_write(enabled ? amps : 0.0f, std::move(permit));
}

// Bypasses write_current: no permit, no check of charger settings, and no change to command_ or
// enable_belief_.
asio::awaitable<AppResult<void>> WarpCharger::hand_back_control() {
  const nlohmann::json body = {{"current", kOpenSlotMilliamperes}};
  auto r = co_await client_->request("/evse/external_current", body, std::nullopt);
  if (!r) co_return Err(std::move(r).error());
  co_return AppResult<void>{};
}

// Sends nothing to the charger and reports the write as rejected.
asio::awaitable<ports::PhaseWriteReport> WarpCharger::set_phases(std::uint8_t, ports::PreparedWrite) {
  ports::PhaseWriteReport report;
  report.write_error = "WARP phase switching is not qualified";
  report.write_rejected = true;
  co_return report;
}

}  // namespace corvane::charger_adapters::warp
