/*
 * Runs an Easee charger through two channels: a background stream task fills a shared state, and
 * writes go out as REST requests whose effect is then looked for in that state. Reads are views of
 * the shared state and send no request of their own. The port's current and enable writes meet in
 * apply_write, which takes one write at a time, records its progress in the command cell and lets
 * run_write pick a stop, an offline stop, or a resume or current change. Each path carries a guard
 * holding the permit and the stream connection's generation, so a write ends when its deadline
 * passes or the connection changes under it.
 */
#include "charger_adapters/easee_cloud/adapter.hpp"

#include <cmath>

#include <boost/asio/this_coro.hpp>

#include "charger_adapters/easee_cloud/stream.hpp"
#include "runtime/timeout.hpp"

namespace corvane::charger_adapters::easee {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using Kind = EaseeError::Kind;
using G = ports::TelemetryGroup;

// Longest single sleep in the waiting loops. Clock, permit and refusals are looked at again after
// at most this long, even when no update notification arrives.
constexpr auto kWaitSlice = 100ms;
constexpr std::string_view kCancelled = "Easee operation was cancelled; physical outcome is unknown";

// Gives the copy the earlier of the two deadlines, so a permit can be shortened here but not
// extended. A permit ending at 5 s with a freshness limit of 3 s ends at 3 s; a permit without a
// deadline takes the given one.
ports::PreparedWrite narrowed(const ports::PreparedWrite& permit, std::optional<ports::MonoTime> deadline) {
  ports::PreparedWrite p = permit;
  if (deadline) p.deadline = p.deadline ? std::min(*p.deadline, *deadline) : *deadline;
  return p;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Covers a write whose coroutine is destroyed while suspended: the destructor then marks the
// command as failed, because nobody is left to report the outcome. apply_write sets `finished`
// once run_write has returned, which leaves the final state to apply_write. The cell is held by
// reference and must outlive the context.
struct EaseeCharger::WriteContext {
  ports::ChargerCommandCell& cell;
  std::uint64_t generation = 0;
  bool finished = false;
  ~WriteContext() {
    if (!finished) cell.update(generation, ports::ChargerCommandState::Failed, std::string(kCancelled));
  }
};

// State, API, write lock, light state and command cell are held by shared pointers, and the stream
// and light tasks are handed their own copies. light_ stays null when the setting is off, which is
// how review_cycle and the destructor tell that there is no light work.
EaseeCharger::EaseeCharger(const config::integration::EaseeCloud& settings, EaseeApiOptions api_options,
                           std::shared_ptr<const ports::Clock> clock, std::shared_ptr<ports::Timer> timer)
    : shared_(std::make_shared<EaseeShared>(settings, clock, timer)),
      api_(std::make_shared<EaseeApi>(std::move(api_options), clock, timer)),
      write_permit_(std::make_shared<runtime::AsyncMutex>()),
      light_(settings.smart_charging_light ? std::make_shared<EaseeLightState>() : nullptr),
      command_cell_(std::make_shared<ports::ChargerCommandCell>()),
      authorize_(settings.authorize) {}

// Aborts a light task, then drops the stream handle. The two locks are taken one after the other,
// as in review_cycle, and are not nested.
EaseeCharger::~EaseeCharger() {
  if (light_) {
    std::lock_guard lk(light_->mu);
    if (light_->task) light_->task->abort();
  }
  std::lock_guard lk(stream_mu_);
  stream_handle_.reset();
}

ports::ChargerCapabilities EaseeCharger::capabilities() {
  ports::ChargerCapabilities c;
  c.current_limit = ports::CapabilitySupport::Supported;
  c.charging_enabled = ports::CapabilitySupport::Supported;
  c.phase_switching = ports::CapabilitySupport::Unsupported;
  c.current_range = kEaseeCurrentRange;
  c.required_telemetry = {true, true, true};
  c.phase_switch_guidance = std::string(kEaseeGuidance);
  c.lifetime_energy = ports::CapabilitySupport::Supported;
  c.phase_readback = ports::CapabilitySupport::Unsupported;
  return c;
}

std::optional<ports::ChargerCommandStatus> EaseeCharger::last_command() {
  return command_cell_->snapshot();
}

// A connected stream is not enough: the operating mode must also be known and differ from offline,
// so a missing mode counts as unhealthy.
ports::LinkHealth EaseeCharger::link_healthy() {
  std::lock_guard lk(shared_->state_mu);
  const auto mode = shared_->state.op_mode(shared_->clock->now_monotonic(), false);
  return shared_->state.connected && mode && *mode != EaseeMode::kOffline ? ports::LinkHealth::Healthy
                                                        : ports::LinkHealth::Unhealthy;
}

bool EaseeCharger::credentials_refused() {
  return api_->credentials_refused();
}

std::optional<float> EaseeCharger::own_max_current() {
  std::lock_guard lk(shared_->state_mu);
  const auto& max = shared_->state.max_charger_current_a;
  if (!max) return std::nullopt;
  return static_cast<float>(*max);
}

// A refused login is reported ahead of an unknown charger when both hold.
ports::AccessRefusal EaseeCharger::access_refusal() {
  if (api_->credentials_refused()) return ports::AccessRefusal::SignIn;
  return shared_->charger_unknown.load() ? ports::AccessRefusal::NoSuchCharger : ports::AccessRefusal::None;
}

// The first call starts the stream task and waits for an operating mode, up to the configured
// timeout. Later calls find the handle set and return the current view at once. If the wait runs
// out, the view is still returned, with whatever the state then holds.
asio::awaitable<ports::ChargerTelemetry> EaseeCharger::read_telemetry() {
  bool started = false;
  {
    // The executor is awaited before the lock is taken, so stream_mu_ is not held across a
    // suspension. It is also stored, because review_cycle is no coroutine and needs it to start
    // the light task.
    auto ex = runtime::base_executor(co_await asio::this_coro::executor);
    std::lock_guard lk(stream_mu_);
    if (!executor_) executor_ = ex;
    if (!stream_handle_) {
      stream_handle_.emplace(runtime::spawn(ex, stream_task(shared_, api_, jitter_)));
      started = true;
    }
  }
  if (started) {
    const auto deadline = shared_->clock->now_monotonic() + shared_->timeout;
    while (true) {
      const auto now = shared_->clock->now_monotonic();
      {
        // The lock covers just this look at the state and is released before the race below
        // suspends, so the stream task can store readings meanwhile.
        std::lock_guard lk(shared_->state_mu);
        if (shared_->state.op_mode(now, false)) break;
      }
      // A login the cloud refused, or a charger the account does not hold,
      // brings no reading however long this waits.
      if (now >= deadline || access_refusal() != ports::AccessRefusal::None) break;
      (void)co_await runtime::race(
          shared_->timer->sleep(std::min<ports::Duration>(deadline - now, kWaitSlice)),
          shared_->updates.notified());
    }
  }
  std::lock_guard lk(shared_->state_mu);
  co_return telemetry_view(shared_->state, shared_->clock->now_monotonic());
}

asio::awaitable<ports::ChargerIdentity> EaseeCharger::read_identity() {
  std::lock_guard lk(shared_->state_mu);
  co_return shared_->state.identity;
}

// Answers with success and no value, meaning the phase count is unknown rather than that the read
// failed. This agrees with phase_readback in capabilities().
asio::awaitable<AppResult<std::optional<std::uint8_t>>> EaseeCharger::read_phases() {
  co_return std::optional<std::uint8_t>{};
}

asio::awaitable<AppResult<void>> EaseeCharger::set_current(ports::PreparedWrite permit, float amps) {
  co_return co_await apply_write(std::move(permit), amps, std::nullopt);
}

// Enabling without a current is refused before anything is sent, since a resume needs an amperage;
// set_enabled_with_current supplies one. A stop passes 0 A along with the explicit false.
asio::awaitable<AppResult<void>> EaseeCharger::set_enabled(bool enabled, ports::PreparedWrite permit) {
  if (enabled) co_return Err(EaseeError(Kind::StaleControlData).to_app().refusal());
  co_return co_await apply_write(std::move(permit), 0.0f, false);
}

asio::awaitable<AppResult<void>> EaseeCharger::set_enabled_with_current(bool enabled,
                                                                        ports::PreparedWrite permit,
                                                                        float amps) {
  co_return co_await apply_write(std::move(permit), amps, enabled);
}

// Reports a rejected write without contacting the cloud, in line with the unsupported
// phase_switching capability.
asio::awaitable<ports::PhaseWriteReport> EaseeCharger::set_phases(std::uint8_t, ports::PreparedWrite) {
  ports::PhaseWriteReport r;
  r.write_error = EaseeError(Kind::PhaseSwitchingNotQualified).text();
  r.write_rejected = true;
  co_return r;
}

// light_review decides whether a light task is due; the task then runs in the background and no
// note is returned in any case. The task gets write_permit_, the same lock that apply_write and
// hand_back_control take.
std::optional<ports::ReviewNote> EaseeCharger::review_cycle(const ports::ChargerCycleSummary& summary,
                                                            const ports::ChargerTelemetry&) {
  if (!light_) return std::nullopt;
  auto g = light_review(*light_, *shared_, summary.mode_not_manual);
  if (!g) return std::nullopt;
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lk(stream_mu_);
    ex = executor_;
  }
  std::lock_guard lk(light_->mu);
  // Without an executor, which the first read_telemetry stores, no task can start. The running
  // flag is cleared so that it does not stand for a task that does not exist.
  if (!ex) {
    light_->task_running = false;
    return std::nullopt;
  }
  light_->task.emplace(
      runtime::spawn(*ex, light_task(*g, shared_, api_, write_permit_, light_, summary.mode_not_manual)));
  return std::nullopt;
}

// --- writes ---------------------------------------------------------------

std::optional<std::uint8_t> EaseeCharger::read_op_mode(const EaseeStreamState& s, ports::MonoTime now) const {
  return s.op_mode(now, true);
}

// An unknown mode gives false, so apply_write then goes on to the normal write path instead of
// holding the resume.
bool EaseeCharger::waits_for_vehicle() const {
  std::lock_guard lk(shared_->state_mu);
  return shared_->state.connected &&
         read_op_mode(shared_->state, shared_->clock->now_monotonic()) == EaseeMode::kDisconnected;
}

// Asks for the held resume to be written again as soon as a known mode other than disconnected
// shows. holding_ is left set here; the next apply_write that passes its checks clears it.
bool EaseeCharger::needs_setpoint_refresh(const ports::SetpointDiagnostics&, std::uint64_t) {
  if (!holding_.load()) return false;
  std::lock_guard lk(shared_->state_mu);
  const auto mode = read_op_mode(shared_->state, shared_->clock->now_monotonic());
  return shared_->state.connected && mode && *mode != EaseeMode::kDisconnected;
}

// Each pass checks in a fixed order: permit, connection, condition, deadline. As the condition
// comes before the deadline, a change that arrives just in time still counts. The guard is a
// reference and must live until the wait ends. Because `condition` runs under state_mu, it must
// not lock that mutex itself.
asio::awaitable<EaseeResult<void>> EaseeCharger::wait_for(
    const EaseeWriteGuard& guard, std::function<bool(const EaseeStreamState&, ports::MonoTime)> condition) {
  const auto deadline = shared_->clock->now_monotonic() + shared_->timeout;
  while (true) {
    if (auto ok = guard.permit.check(); !ok) co_return Err(EaseeError::app(ok.error()));
    const auto now = shared_->clock->now_monotonic();
    {
      std::lock_guard lk(shared_->state_mu);
      const auto& s = shared_->state;
      // Readings of another connection cannot confirm this write, so a new generation ends the
      // wait even if the stream is up again.
      if (!s.connected || s.generation != guard.generation)
        co_return Err(EaseeError(Kind::ConnectionChanged));
      if (condition(s, now)) co_return EaseeResult<void>{};
    }
    // Running out of time means that the effect was not seen, not that the charger refused.
    if (now >= deadline) co_return Err(EaseeError(Kind::Unconfirmed));
    (void)co_await runtime::race(shared_->timer->sleep(std::min<ports::Duration>(deadline - now, kWaitSlice)),
                                 shared_->updates.notified());
  }
}

// Sends one POST and, if the answer carries a receipt, waits for the matching response from the
// stream. Success means that the command was taken; callers wait separately for the charger state
// they need.
asio::awaitable<EaseeResult<void>> EaseeCharger::send_command(std::string path, std::optional<json> body,
                                                              const EaseeWriteGuard& guard,
                                                              std::uint64_t cell_generation) {
  if (auto ok = guard.check(); !ok) co_return Err(std::move(ok).error());
  std::uint64_t after = 0;
  {
    // Remembers the newest response before the request goes out. The later search gets this
    // sequence and the send time, so that an answer to an earlier command is not taken for this
    // one.
    std::lock_guard lk(shared_->responses_mu);
    after = shared_->responses.last_sequence;
  }
  const auto sent_at = shared_->clock->now_utc();
  // True for "commands/pause_charging", false for "settings"; the receipt parser is told which of
  // the two it reads.
  const bool is_command = starts_with(path, "commands/");
  EaseeAnswer answer;
  {
    // The API lock is held for the request and released before the wait for the response, so other
    // requests can run during that wait.
    auto lock = co_await api_->mutex().lock();
    auto r = co_await api_->request("POST", "/api/chargers/" + shared_->charger_id + "/" + path,
                                    std::move(body), &guard);
    if (!r) co_return Err(std::move(r).error());
    answer = std::move(*r);
  }
  // Recorded before the receipt is parsed. A bad receipt or a rejection still turns the command
  // into a failure at the end of apply_write.
  command_cell_->update(cell_generation, ports::ChargerCommandState::Accepted);
  auto receipt = parse_command_receipt(answer.status, answer.body, is_command, shared_->charger_id);
  if (!receipt) co_return Err(std::move(receipt).error());
  // An answer without a receipt leaves nothing to match, so the caller's own wait on the state has
  // to show the effect.
  if (!*receipt) co_return EaseeResult<void>{};
  const EaseeCommandReceipt rc = **receipt;
  ResponseMatch match = ResponseMatch::NotFound;
  // responses_mu is locked here while wait_for holds state_mu. Code that needs both must take them
  // in this order, or two threads can block each other.
  auto r = co_await wait_for(guard, [&](const EaseeStreamState&, ports::MonoTime) {
    std::lock_guard lk(shared_->responses_mu);
    match = find_command_response(shared_->responses, shared_->charger_id, rc, after, sent_at);
    return match != ResponseMatch::NotFound;
  });
  if (!r) co_return r;
  if (match == ResponseMatch::Rejected) co_return Err(EaseeError(Kind::Rejected));
  co_return EaseeResult<void>{};
}

// Sends the limit unless the stream already shows it, and returns success only once it does. When
// it was already there, the closing wait still checks the permit and the connection.
asio::awaitable<EaseeResult<void>> EaseeCharger::write_dynamic_current(double target_a,
                                                                       const EaseeWriteGuard& guard,
                                                                       std::uint64_t cell_generation) {
  auto shows_target = [target_a](const EaseeStreamState& s, ports::MonoTime now) {
    const auto* e = s.current(obs::kDynamicCurrent, now);
    if (!e) return false;
    auto v = valid_number(e->value);
    // The tolerance absorbs rounding in the reported number: for a target of 16 A a reading of
    // 16.005 matches, and 15.9 does not.
    return v && std::abs(*v - target_a) <= 0.01;
  };
  bool already = false;
  {
    std::lock_guard lk(shared_->state_mu);
    already = shows_target(shared_->state, shared_->clock->now_monotonic());
  }
  if (!already) {
    json body = json::object();
    body["dynamicChargerCurrent"] = target_a;
    if (auto r = co_await send_command("settings", std::move(body), guard, cell_generation); !r) co_return r;
  }
  co_return co_await wait_for(guard, shows_target);
}

// Takes the write lock so that it cannot fall between the steps of a running write. A resume that
// was merely held began no command and so leaves nothing to hand back. The command cell is not
// updated here.
asio::awaitable<AppResult<void>> EaseeCharger::hand_back_control() {
  auto permit_lock = co_await write_permit_->lock();
  if (!command_cell_->snapshot()) co_return AppResult<void>{};  // nothing of this adapter's making
  {
    std::lock_guard lk(shared_->state_mu);
    // Only a mode seen as disconnected skips the request; with an unknown mode it is still sent.
    if (read_op_mode(shared_->state, shared_->clock->now_monotonic()) == EaseeMode::kDisconnected) {
      co_return AppResult<void>{};
    }
  }
  // The standing permit takes the place of a caller's permit, and skipping the connection check
  // lets the request go out while the stream is down.
  EaseeWriteGuard guard;
  guard.shared = shared_;
  guard.permit = ports::PreparedWrite::standing(shared_->clock);
  guard.skip_connection_check = true;
  EaseeAnswer answer;
  {
    auto lock = co_await api_->mutex().lock();
    auto r = co_await api_->request("POST", "/api/chargers/" + shared_->charger_id + "/commands/resume_charging",
                                    std::nullopt, &guard);
    if (!r) co_return Err(r.error().to_app());
    answer = std::move(*r);
  }
  if (auto receipt = parse_command_receipt(answer.status, answer.body, true, shared_->charger_id); !receipt) {
    co_return Err(receipt.error().to_app());
  }
  co_return AppResult<void>{};
}

asio::awaitable<AppResult<void>> EaseeCharger::apply_write(ports::PreparedWrite permit, float amps,
                                                           std::optional<bool> enabled) {
  // Held until the write has ended, including its waits for confirmation. The permit is checked
  // after the lock because it may have expired while an earlier write was running.
  auto permit_lock = co_await write_permit_->lock();
  if (auto ok = permit.check(); !ok) co_return Err(ok.error());
  const bool in_range =
      amps == 0.0f || (amps >= kEaseeCurrentRange.min_a && amps <= kEaseeCurrentRange.max_a);
  // An explicit stop skips the range check, but its amperage must still be finite. With `enabled`
  // absent the comparison with false is true, so a plain current change is checked as well.
  if (!std::isfinite(amps) || (enabled != false && !in_range)) {
    co_return Err(EaseeError(Kind::StaleControlData).to_app().refusal());
  }
  // A current change to 0 A is a stop too. Enabling at 0 A is not: it goes on as a resume and
  // meets the minimum check in write_resume_or_current.
  const bool stop = enabled == false || (!enabled && amps == 0.0f);
  const bool resume = enabled == true;
  // Any write that gets this far replaces a held resume, so a later stop or current change keeps
  // it from being sent after all.
  holding_.store(false);
  // Holding reports success without beginning a command, so last_command() keeps its earlier
  // content. needs_setpoint_refresh brings the write back once a vehicle shows.
  if (resume && amps > 0.0f && waits_for_vehicle()) {
    holding_.store(true);
    co_return AppResult<void>{};
  }
  // The command reports whole amperes, rounded down so as not to exceed the request: 15.8 A
  // becomes 15 A.
  const float requested = std::floor(amps);
  const auto command = stop     ? ports::ChargerCommand::enable(false)
                       : resume ? ports::ChargerCommand::enable(true)
                                : ports::ChargerCommand::current_limit(requested);
  WriteContext w{*command_cell_, command_cell_->begin(command)};
  auto outcome = co_await run_write(w, permit, amps, enabled);
  // Set before the outcome is examined, so that the destructor does not overwrite the real result
  // with the cancellation text.
  w.finished = true;
  if (!outcome) {
    const AppError error = outcome.error().to_app();
    command_cell_->update(w.generation, ports::ChargerCommandState::Failed, error.to_string());
    co_return Err(error);
  }
  command_cell_->update(w.generation, ports::ChargerCommandState::Confirmed);
  co_return AppResult<void>{};
}

// Gathers the preconditions under one lock, builds the guard from them and picks the path. A stop
// gets by with less than a resume or current change, so that it can be tried on old readings or
// without a connection.
asio::awaitable<EaseeResult<void>> EaseeCharger::run_write(WriteContext& w,
                                                           const ports::PreparedWrite& permit, float amps,
                                                           std::optional<bool> enabled) {
  // Permit, freshness and connection as the write starts.
  const bool stop = enabled == false || (!enabled && amps == 0.0f);
  const bool resume = enabled == true;
  EaseeWriteGuard guard;
  guard.shared = shared_;
  std::optional<ports::MonoTime> fresh_deadline;
  bool connected = false;
  {
    std::lock_guard lk(shared_->state_mu);
    const auto& s = shared_->state;
    if (stop) {
      // A stop needs just an operating mode seen at some time, not fresh telemetry.
      if (!s.op_mode_seen) co_return Err(EaseeError(Kind::StaleControlData));
    } else {
      auto view = telemetry_view(s, shared_->clock->now_monotonic());
      const auto& a = view.validity_of(G::Status);
      const auto& b = view.validity_of(G::Currents);
      const auto& c = view.validity_of(G::Powers);
      if (!a || !b || !c) co_return Err(EaseeError(Kind::StaleControlData));
      // The write may last no longer than the first of the three groups stays valid: with limits
      // at 12, 10 and 15 s it must end by 10 s.
      fresh_deadline = std::min({*a, *b, *c});
    }
    // Read under the same lock as the telemetry, so the guard is tied to the connection that
    // supplied these readings.
    guard.generation = s.generation;
    connected = s.connected;
  }
  guard.permit = narrowed(permit, fresh_deadline);
  guard.require_fresh = !stop;
  guard.skip_connection_check = stop && !connected;
  if (auto ok = guard.check(); !ok) co_return Err(std::move(ok).error());

  if (stop && !connected) co_return co_await write_offline_stop(w, guard);
  if (stop) co_return co_await write_stop(w, guard);
  co_return co_await write_resume_or_current(w, guard, std::floor(static_cast<double>(amps)), resume);
}

// A stop while the stream is down: one pause request, sent at most once per
// connection, which can never be confirmed.
asio::awaitable<EaseeResult<void>> EaseeCharger::write_offline_stop(WriteContext& w, EaseeWriteGuard& guard) {
  {
    // A stop already tried on this connection returns unconfirmed at once, without another
    // request.
    std::lock_guard lk(shared_->state_mu);
    if (shared_->state.commanded_since_connect) co_return Err(EaseeError(Kind::Unconfirmed));
  }
  EaseeAnswer answer;
  {
    auto lock = co_await api_->mutex().lock();
    auto r = co_await api_->request("POST", "/api/chargers/" + shared_->charger_id + "/commands/pause_charging",
                                    std::nullopt, &guard);
    // Counts the attempt on success and on each error except these three kinds, which leave the
    // flag alone so that a later stop may try again. Malformed is just a filler for the success
    // case, where `k` is not consulted.
    const auto k = r ? Kind::Malformed : r.error().kind();
    if (r || (k != Kind::BackingOff && k != Kind::NotSent && k != Kind::App)) {
      std::lock_guard lk(shared_->state_mu);
      shared_->state.commanded_since_connect = true;
    }
    if (!r) co_return Err(std::move(r).error());
    answer = std::move(*r);
  }
  command_cell_->update(w.generation, ports::ChargerCommandState::Accepted);
  auto receipt = parse_command_receipt(answer.status, answer.body, true, shared_->charger_id);
  if (!receipt) co_return Err(std::move(receipt).error());
  // Even an accepted pause ends as an error, because without the stream its effect cannot be seen.
  // apply_write then records the command as failed.
  co_return Err(EaseeError(Kind::Unconfirmed));
}

// A stop while connected: nothing to do without a vehicle, else pause and
// wait for the charger to hold.
asio::awaitable<EaseeResult<void>> EaseeCharger::write_stop(WriteContext& w, EaseeWriteGuard& guard) {
  std::optional<std::uint8_t> mode;
  {
    std::lock_guard lk(shared_->state_mu);
    mode = read_op_mode(shared_->state, shared_->clock->now_monotonic());
  }
  // An unknown mode does not count as disconnected, so the pause is sent in that case.
  if (mode == EaseeMode::kDisconnected) co_return EaseeResult<void>{};
  if (auto r = co_await send_command("commands/pause_charging", std::nullopt, guard, w.generation); !r)
    co_return r;
  // The accepted command alone does not complete the stop; the operating mode has to confirm it.
  co_return co_await wait_for(guard, [this](const EaseeStreamState& s, ports::MonoTime now) {
    auto m = read_op_mode(s, now);
    return m && mode_confirms_stop(*m);
  });
}

// A current change, or a resume at a current: the charger's configuration
// read fresh, the current written and seen, then the charger enabled and
// resumed (or authorized) as its operating mode requires.
asio::awaitable<EaseeResult<void>> EaseeCharger::write_resume_or_current(WriteContext& w,
                                                                         EaseeWriteGuard& guard,
                                                                         double requested, bool resume) {
  // `requested` is already rounded down, so an amperage just under a whole number can fall below
  // the minimum here.
  if (requested < kEaseeCurrentRange.min_a) co_return Err(EaseeError(Kind::StaleControlData));
  EaseeAnswer config;
  {
    auto lock = co_await api_->mutex().lock();
    auto r = co_await api_->request("GET", "/api/chargers/" + shared_->charger_id + "/config", std::nullopt,
                                    &guard);
    if (!r) co_return Err(std::move(r).error());
    config = std::move(*r);
  }
  {
    std::lock_guard lk(shared_->state_mu);
    if (!apply_charger_config(shared_->state, config.body)) co_return Err(EaseeError(Kind::StaleControlData));
  }
  // The config request took time, so permit, freshness and connection are checked again before the
  // first change is sent.
  if (auto ok = guard.check(); !ok) co_return Err(std::move(ok).error());
  std::optional<std::uint8_t> mode;
  std::optional<double> max;
  std::optional<bool> is_enabled;
  {
    std::lock_guard lk(shared_->state_mu);
    mode = read_op_mode(shared_->state, shared_->clock->now_monotonic());
    max = shared_->state.max_charger_current_a;
    is_enabled = shared_->state.is_enabled;
  }
  if (!mode || !max || !is_enabled) co_return Err(EaseeError(Kind::StaleControlData));
  // Caps the request at the charger's own maximum and rounds down: 16 A requested with a maximum
  // of 10.5 A gives 10 A. The minimum is checked again because the cap may have lowered the value.
  const double target = std::floor(std::min(requested, *max));
  if (target < kEaseeCurrentRange.min_a) co_return Err(EaseeError(Kind::StaleControlData));
  bool authorizing = false;
  bool current_only = !resume;
  if (resume) {
    switch (*mode) {
      // Starting a session needs both the setting that allows it and a target of at least
      // kEaseeAuthorizeMinimumA.
      case EaseeMode::kAwaitingAuthorization:
        if (!authorize_) co_return Err(EaseeError(Kind::StaleControlData));
        if (target < kEaseeAuthorizeMinimumA) co_return Err(EaseeError(Kind::AuthorizationBudget));
        authorizing = true;
        break;
      case EaseeMode::kOffline:
      case EaseeMode::kDisconnected:
      case EaseeMode::kError:
      case EaseeMode::kDeauthenticating:
        co_return Err(EaseeError(Kind::StaleControlData));
      // The charger is already charging, so the new limit is all that a resume has to write.
      case EaseeMode::kCharging:
        current_only = true;
        break;
      default:
        // From here on the same guard checks the resume against the requested budget, not the
        // capped target. It is checked once before the limit is written and again by later
        // requests.
        guard.is_resume = true;
        guard.budget_a = requested;
        if (auto ok = guard.check(); !ok) co_return Err(std::move(ok).error());
        break;
    }
  }
  // The limit must show on the stream before the charger is enabled, resumed or authorized, so
  // charging does not begin under an earlier limit.
  if (auto r = co_await write_dynamic_current(target, guard, w.generation); !r) co_return r;
  if (current_only) co_return EaseeResult<void>{};
  if (*is_enabled == false) {
    json body = json::object();
    body["enabled"] = true;
    if (auto r = co_await send_command("settings", std::move(body), guard, w.generation); !r) co_return r;
    // The resume or start below is sent only after the stream reports the charger as enabled.
    auto r = co_await wait_for(guard, [](const EaseeStreamState& s, ports::MonoTime now) {
      const auto* e = s.current(obs::kEnabled, now);
      return e && e->value == "1";
    });
    if (!r) co_return r;
  }
  if (authorizing) {
    if (auto r = co_await send_command("commands/start_charging", std::nullopt, guard, w.generation); !r)
      co_return r;
  } else {
    {
      std::lock_guard lk(shared_->state_mu);
      // Resuming clears the dynamic limit on the charger, so the stored reading would be out of
      // date. Without this, a later write_dynamic_current for the same amperage could find its
      // target already shown and send nothing.
      shared_->state.observations.erase(obs::kDynamicCurrent);
    }
    if (auto r = co_await send_command("commands/resume_charging", std::nullopt, guard, w.generation); !r)
      co_return r;
  }
  // As with a stop, the resume counts as done when the operating mode confirms it, not when the
  // command is accepted.
  co_return co_await wait_for(guard, [this](const EaseeStreamState& s, ports::MonoTime now) {
    auto m = read_op_mode(s, now);
    return m && mode_confirms_resume(*m);
  });
}

}  // namespace corvane::charger_adapters::easee
