/*
 * Controls one Zaptec charger through the vendor cloud. refresh_state fetches the state at most
 * every 30 s, unless next_refresh_at is pulled forward, fills State and lets confirm compare the
 * answer with the last command. Writes pass through write_control and write_steps and end as
 * Accepted with a deadline; a later refresh turns them Confirmed or Failed. The coroutines that
 * use State hold the lock of state_ throughout, so reads and writes take turns, while the plain
 * queries read only the atomic flags and command_, without that lock.
 */
#include "charger_adapters/zaptec_cloud/adapter.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"

namespace corvane::charger_adapters::zaptec {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using G = ports::TelemetryGroup;
using ports::CapabilitySupport;
using ports::ChargerCommandState;

constexpr std::string_view kTarget = "corvane::charger_adapters::zaptec_cloud";
constexpr auto kRefreshEvery = 30s;
constexpr float kMinCurrentA = 6.0f;
constexpr float kMaxCurrentA = 32.0f;
// Currents are requested in steps of 0.1 A, so this still tells 10.0 from 10.1 while absorbing
// float rounding: 16.1f widens to about 16.1000004.
constexpr double kConfirmTolerance = 0.01;
constexpr const char* kConfirmTimeout = "Zaptec setting confirmation timed out; physical outcome is unknown";
constexpr const char* kNoChargingSeen = "Zaptec final stop requires a current observation of active charging";
constexpr const char* kStopOutlivesSession =
    "No vehicle is connected, and the Zaptec cloud lifts a final stop only during a charging session: the "
    "stop Corvane set stays until charging is resumed in the Zaptec app";

AppError api(const char* text) {
  return AppError::api(text);
}

// A refusal of the adapter's own, on what it knows: a value out of range, or
// a command that the state the cloud just reported does not allow.
AppError refused(const char* text) {
  return AppError::api(text).refusal();
}

// A missing reading is never near, so it cannot confirm a command.
bool near(std::optional<double> reading, double target) {
  return reading && std::fabs(*reading - target) < kConfirmTolerance;
}

}  // namespace

ports::ChargerCapabilities zaptec_capabilities() {
  ports::ChargerCapabilities c;
  c.current_limit = CapabilitySupport::Supported;
  c.charging_enabled = CapabilitySupport::Supported;
  c.phase_switching = CapabilitySupport::Unsupported;
  c.current_range = ports::CurrentRange{kMinCurrentA, kMaxCurrentA, 0.1f};
  c.required_telemetry = ports::RequiredTelemetry{true, true, true};
  c.phase_switch_guidance =
      "Zaptec Go, Go 2 or Pro through the vendor cloud. Requires an API service account and permission to "
      "override this charger's current. Readings refresh every 30 seconds. Internet is required; cloud "
      "outages can prevent stopping. Lifetime energy and phase switching are unavailable.";
  c.lifetime_energy = CapabilitySupport::Unsupported;
  c.phase_readback = CapabilitySupport::Unsupported;
  return c;
}

// state_ is built from settings_ and clock_, so the class must declare those two before it:
// members are initialised in order of declaration, not in the order written here.
ZaptecCharger::ZaptecCharger(ZaptecSettings settings, std::shared_ptr<const ports::Clock> clock,
                             std::shared_ptr<ports::Timer> timer)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      state_(ZaptecClient(settings_.client, clock_, std::move(timer)), clock_->now_monotonic()) {}

ZaptecCharger::~ZaptecCharger() = default;

// Rounds down without losing a tenth to float error. 16.3f is really about 16.2999992, so floor
// gives 162; as the value is not below 163 / 10 taken as a float, it is raised to 163 and the
// result is 16.3. For 16.37f floor gives 163, which stays, as the value is below 16.4.
double ZaptecCharger::round_down_tenth(float amps) {
  double tenths = std::floor(static_cast<double>(amps) * 10.0);
  if (!(amps < static_cast<float>((tenths + 1.0) / 10.0))) tenths += 1.0;
  return tenths / 10.0;
}

std::string ZaptecCharger::path(std::string_view tail) const {
  return "/api/chargers/" + settings_.charger_uuid + std::string(tail);
}

ports::ChargerCapabilities ZaptecCharger::capabilities() {
  return zaptec_capabilities();
}

std::optional<ports::ChargerCommandStatus> ZaptecCharger::last_command() {
  return command_.snapshot();
}

// Asks for the held write to be made again: a current once a session shows, a stop once charging
// shows. write_control clears both hold flags at its start, which ends the request.
bool ZaptecCharger::needs_setpoint_refresh(const ports::SetpointDiagnostics&, std::uint64_t) {
  return (holding_.load() && session_seen_.load()) || (stop_held_.load() && charging_seen_.load());
}

ports::LinkHealth ZaptecCharger::link_healthy() {
  return link_ok_.load() ? ports::LinkHealth::Healthy : ports::LinkHealth::Unhealthy;
}

bool ZaptecCharger::credentials_refused() {
  return credentials_refused_.load();
}

// Refused credentials come first: until sign-in works, whether the charger exists is not the
// question to report.
ports::AccessRefusal ZaptecCharger::access_refusal() {
  if (credentials_refused_.load()) return ports::AccessRefusal::SignIn;
  return charger_unknown_.load() ? ports::AccessRefusal::NoSuchCharger : ports::AccessRefusal::None;
}

// Clears the validity, not the values, so old numbers remain but no longer count; write_steps then
// refuses a positive current until a refresh succeeds. The hold flags are kept, and with the two
// seen flags false the held write waits for the next good answer.
void ZaptecCharger::drop_readings(State& state) {
  state.telemetry.validity.fill(std::nullopt);
  state.telemetry.faults_valid_until.reset();
  state.final_stop.reset();
  state.session_id.reset();
  session_seen_.store(false);
  charging_seen_.store(false);
  link_ok_.store(false);
}

// A missing session is not enough, since drop_readings clears it too; a fresh status 0 must say
// the same. Without one, a write takes the normal path and fails there.
bool ZaptecCharger::waits_for_vehicle(const State& state) const {
  return !state.session_id && state.telemetry.status_code == 0u &&
         state.telemetry.is_fresh(G::Status, clock_->now_monotonic());
}

// The caller must hold the lock that `state` comes from.
asio::awaitable<AppResult<void>> ZaptecCharger::refresh_state(State& state) {
  const auto now = clock_->now_monotonic();
  // Runs before the 30 s limit below, so an overdue command is marked failed even on a call that
  // fetches nothing.
  if (state.confirm_deadline && !(now < *state.confirm_deadline)) {
    if (auto last = command_.snapshot(); last && last->state == ChargerCommandState::Accepted) {
      command_.update(last->generation, ChargerCommandState::Failed, kConfirmTimeout);
    }
    state.confirm_deadline.reset();
  }
  // Success here means only that no fetch is due; the stored readings stay as they are.
  if (now < state.next_refresh_at) co_return AppResult<void>{};
  // Moved on before the request, so failing fetches are spaced out as well.
  state.next_refresh_at = now + kRefreshEvery;

  auto answer = co_await state.client.request(Method::Get, path("/state"));
  // Stored before the early returns, so that access_refusal can tell why a request failed.
  credentials_refused_.store(state.client.credentials_refused());
  charger_unknown_.store(!answer && state.client.answered_not_found());
  if (!answer) co_return Err(std::move(answer).error());
  if (!*answer) co_return Err(api("Empty Zaptec state response"));
  auto map =
      decode_observations(**answer, settings_.charger_uuid, state.previous_observations, clock_->now_utc());
  if (!map) co_return Err(std::move(map).error());
  auto model = model_name(*map);
  if (!model) co_return Err(std::move(model).error());
  // A missing flag counts as offline, as the comparison with an empty optional shows.
  if (observation_flag(*map, state_id::kOnline) != true) {
    co_return Err(api("Zaptec charger is offline or online state is unavailable"));
  }

  // Nothing below can return an error, so a failed refresh leaves the earlier readings whole and
  // the caller decides whether to drop them.
  state.identity =
      ports::ChargerIdentity{std::move(*model), std::nullopt, observation_text(*map, state_id::kFirmware)};
  // `now` was read before the request, so time spent waiting for the answer shortens the validity
  // instead of lengthening it.
  state.telemetry = build_zaptec_telemetry(*map, now + settings_.stale_after);
  state.final_stop = observation_flag(*map, state_id::kFinalStop);
  state.session_id = observation_text(*map, state_id::kSessionId);
  session_seen_.store(state.session_id.has_value());
  // An unknown final stop does not hide charging; only one known to be set does.
  charging_seen_.store(state.telemetry.status_code == 2u && state.final_stop != true);
  confirm(state, *map);
  // Must follow confirm, which still reads the map that is moved away here.
  state.previous_observations = std::move(*map);
  link_ok_.store(true);
  co_return AppResult<void>{};
}

// Acts only on a command in state Accepted; one that the answer does not show yet stays so until a
// later refresh or the deadline.
void ZaptecCharger::confirm(State& state, const ObservationMap& map) {
  auto last = command_.snapshot();
  if (!last || last->state != ChargerCommandState::Accepted) return;
  const auto& command = last->command;
  const auto setpoint = observation_number(map, state_id::kSetpoint);
  bool shown = false;
  switch (command.kind) {
    case ports::ChargerCommand::Kind::CurrentLimit:
      shown = near(setpoint, static_cast<double>(command.amps));
      break;
    case ports::ChargerCommand::Kind::Enabled:
      if (command.enabled) {
        // A resume needs both halves: the final stop reported as lifted, and the setpoint at the
        // current last requested.
        shown = observation_flag(map, state_id::kFinalStop) == false && state.last_requested_current &&
                near(setpoint, *state.last_requested_current);
      } else {
        // Stopped: a final stop, no vehicle, or a vehicle that does not
        // charge (the stop held until it does).
        const auto mode = observation_text(map, state_id::kOperatingMode);
        shown = observation_flag(map, state_id::kFinalStop) == true || mode == "1" ||
                (stop_held_.load() && (mode == "2" || mode == "5"));
      }
      break;
    case ports::ChargerCommand::Kind::Phases:
      return;
  }
  if (!shown) return;
  command_.update(last->generation, ChargerCommandState::Confirmed);
  state.confirm_deadline.reset();
}

asio::awaitable<ports::ChargerTelemetry> ZaptecCharger::read_telemetry() {
  auto state = co_await state_.lock();
  if (auto r = co_await refresh_state(*state); !r) {
    LOG_WARN(kTarget, "Zaptec telemetry unavailable", logging::display("error", r.error().to_string()));
    drop_readings(*state);
  }
  auto copy = state->telemetry;
  // A refresh skipped by the 30 s limit leaves older readings, so expiry is checked on each read.
  // It is applied to the copy; the stored telemetry is untouched.
  copy.expire_stale(clock_->now_monotonic());
  co_return copy;
}

asio::awaitable<ports::ChargerIdentity> ZaptecCharger::read_identity() {
  auto state = co_await state_.lock();
  co_return state->identity;
}

// Success without a value: the phases are unknown, which is not an error.
asio::awaitable<AppResult<std::optional<std::uint8_t>>> ZaptecCharger::read_phases() {
  co_return std::optional<std::uint8_t>{};
}

asio::awaitable<ports::PhaseWriteReport> ZaptecCharger::set_phases(std::uint8_t, ports::PreparedWrite) {
  ports::PhaseWriteReport report;
  report.write_error = "Zaptec phase switching is not qualified";
  report.write_rejected = true;
  co_return report;
}

asio::awaitable<AppResult<void>> ZaptecCharger::hand_back_control() {
  auto state = co_await state_.lock();
  // Forces a fetch, so the decision below does not rest on an answer up to 30 s old.
  state->next_refresh_at = clock_->now_monotonic();
  if (auto r = co_await refresh_state(*state); !r) co_return r;
  // Only a stop of this adapter's making is lifted: one the owner set (in
  // Zaptec's app) stays.
  const auto last = command_.snapshot();
  // The last command must be exactly a stop. After a current limit or a resume, a final stop that
  // shows is taken as the owner's.
  const bool stopped_here = last && last->command == ports::ChargerCommand::enable(false);
  if (state->final_stop != true || !stopped_here) co_return AppResult<void>{};
  // The cloud takes command 507 only during a session: without a vehicle the
  // stop stands, as the answer just read shows.
  if (!state->session_id) co_return Err(refused(kStopOutlivesSession));
  // The temporary permit lives until the whole co_await expression ends, so the pointer to it that
  // send_command passes on stays valid during the request.
  co_return co_await send_command(*state, 507, ports::PreparedWrite::standing(clock_));
}

asio::awaitable<AppResult<void>> ZaptecCharger::set_current(ports::PreparedWrite permit, float amps) {
  co_return co_await write_control(permit, amps, WriteMode::CurrentOnly);
}

// Resuming without a current is refused, because the Enable path writes a current along with the
// resume.
asio::awaitable<AppResult<void>> ZaptecCharger::set_enabled(bool enabled, ports::PreparedWrite permit) {
  if (enabled) co_return Err(refused("Zaptec resume requires an explicit current budget"));
  co_return co_await write_control(permit, 0.0f, WriteMode::Stop);
}

asio::awaitable<AppResult<void>> ZaptecCharger::set_enabled_with_current(bool enabled,
                                                                         ports::PreparedWrite permit,
                                                                         float amps) {
  if (!enabled) co_return co_await write_control(permit, 0.0f, WriteMode::Stop);
  // Checked here because write_control would turn a zero current into a stop, the opposite of what
  // was asked.
  if (amps == 0.0f) co_return Err(refused("Zaptec resume requires a positive current budget"));
  co_return co_await write_control(permit, amps, WriteMode::Enable);
}

asio::awaitable<AppResult<void>> ZaptecCharger::write_control(const ports::PreparedWrite& permit, float amps,
                                                              WriteMode mode) {
  // isfinite is needed for NaN, which compares false with both limits and would otherwise pass as
  // in range.
  if (!std::isfinite(amps) || (amps != 0.0f && (amps < kMinCurrentA || amps > kMaxCurrentA))) {
    co_return Err(refused("Zaptec current must be zero or 6–32 A"));
  }
  const double v = round_down_tenth(amps);
  // Zero asks for a stop whichever method it came through, set_current included. Other accepted
  // values are at least 6 A.
  if (v == 0.0) mode = WriteMode::Stop;

  auto state = co_await state_.lock();
  // Waiting for the lock can take time, so the permit is checked after it and before anything is
  // changed.
  if (auto ok = permit.check(); !ok) co_return Err(std::move(ok).error());
  // No vehicle: the Zaptec opens no session, and takes no current, until one
  // is plugged in. The current waits for it, nothing is sent, and the
  // driver is asked to write it again once a session shows
  // (needs_setpoint_refresh).
  holding_.store(false);
  stop_held_.store(false);
  if (mode != WriteMode::Stop && waits_for_vehicle(*state)) {
    // Held without beginning a command, so last_command goes on reporting the one before.
    state->last_requested_current = v;
    holding_.store(true);
    co_return AppResult<void>{};
  }
  const auto command = mode == WriteMode::CurrentOnly
                           ? ports::ChargerCommand::current_limit(static_cast<float>(v))
                           : ports::ChargerCommand::enable(mode == WriteMode::Enable);
  const auto generation = command_.begin(command);
  state->last_requested_current = v;

  // Separates a failed refresh from a refusal based on good readings; only write_steps knows which
  // of them occurred.
  bool refresh_failed = false;
  auto written = co_await write_steps(*state, permit, v, mode, refresh_failed);
  if (!written) {
    // A refusal decided on the answer just read leaves the readings and the
    // link as they are; an exchange that failed takes them down.
    if (refresh_failed || no_answer(written.error())) drop_readings(*state);
    command_.update(generation, ChargerCommandState::Failed, written.error().to_string());
    co_return written;
  }
  const auto now = clock_->now_monotonic();
  // Makes the next telemetry read fetch at once, so the result can be confirmed without waiting
  // out the 30 s.
  state->next_refresh_at = now;
  state->confirm_deadline = now + settings_.stale_after;
  command_.update(generation, ChargerCommandState::Accepted);
  co_return AppResult<void>{};
}

asio::awaitable<AppResult<void>> ZaptecCharger::write_steps(State& state, const ports::PreparedWrite& permit,
                                                            double amps, WriteMode mode,
                                                            bool& refresh_failed) {
  // What a stop has to send depends on whether the charger is charging now, so it reads the state
  // first. A positive current uses the stored readings, within their validity.
  if (mode == WriteMode::Stop) {
    state.next_refresh_at = clock_->now_monotonic();
    if (auto r = co_await refresh_state(state); !r) {
      refresh_failed = true;
      co_return r;
    }
  }
  const auto& t = state.telemetry;
  ports::PreparedWrite write_permit = permit;
  if (amps > 0.0) {
    const auto& status = t.validity_of(G::Status);
    const auto& currents = t.validity_of(G::Currents);
    const auto& power = t.validity_of(G::Powers);
    if (!status || !currents || !power) co_return Err(api("Zaptec control telemetry is unavailable"));
    // The write may not outlast the readings it rests on. With 40, 25 and 35 s of validity left
    // and a permit of 60 s, the deadline becomes 25 s. A stop skips this and keeps the permit's
    // own deadline.
    auto limit = std::min({*status, *currents, *power});
    write_permit.deadline = write_permit.deadline ? std::min(*write_permit.deadline, limit) : limit;
  }
  if (auto ok = write_permit.check(); !ok) co_return ok;
  if (amps > 0.0 && !state.session_id) {
    co_return Err(refused("Zaptec is waiting for a session identifier or authorization"));
  }
  if (mode == WriteMode::Enable) {
    if (!state.final_stop) co_return Err(api("Zaptec final-stop state is unavailable"));
    // A final stop that is set can be lifted only from raw status "5"; when none is set, the new
    // current alone is enough.
    if (*state.final_stop && t.status_raw != "5")
      co_return Err(refused("Zaptec resume requires final-stop mode 5"));
  }
  if (amps > 0.0) {
    // The current goes out before the resume command, so that charging resumes under the new
    // limit.
    nlohmann::json body = {{"maxChargeCurrent", amps}};
    auto r = co_await state.client.request(Method::Post, path("/update"), std::move(body), &write_permit);
    if (!r) co_return Err(std::move(r).error());
    // The request may have used up the remaining time, so the permit is checked again before a
    // resume command follows.
    if (auto ok = write_permit.check(); !ok) co_return ok;
  }
  switch (mode) {
    case WriteMode::CurrentOnly:
      co_return AppResult<void>{};
    case WriteMode::Stop: {
      // Without a fresh status the cases below cannot be told apart, so the stop fails instead of
      // reporting success.
      if (!t.is_fresh(G::Status, clock_->now_monotonic())) co_return Err(api(kNoChargingSeen));
      // Already stopped, or status 0: there is nothing to send, and the stop counts as written.
      if (state.final_stop == true || t.status_code == 0u) co_return AppResult<void>{};
      if (t.status_code == 2u) co_return co_await send_command(state, 506, write_permit);
      // A vehicle that is connected and not charging: the cloud takes a
      // final stop only during a session, and there is nothing it could end.
      // Not charging is the state asked for; the stop is held, and sent once
      // a state answer shows charging (needs_setpoint_refresh).
      stop_held_.store(true);
      co_return AppResult<void>{};
    }
    case WriteMode::Enable:
      // The optional was checked for a value above. Without a final stop to lift, the current just
      // written completes the resume.
      if (*state.final_stop) co_return co_await send_command(state, 507, write_permit);
      co_return AppResult<void>{};
  }
  co_return AppResult<void>{};
}

// Takes the permit by reference and passes on its address, so the caller must keep it alive until
// this has been awaited. The answer's content is ignored; the effect is judged later from the
// state.
asio::awaitable<AppResult<void>> ZaptecCharger::send_command(State& state, int command,
                                                             const ports::PreparedWrite& permit) {
  if (!state.session_id) co_return Err(refused("Zaptec lifecycle commands require an established session"));
  auto r = co_await state.client.request(Method::Post, path("/sendCommand/" + std::to_string(command)),
                                         std::nullopt, &permit);
  if (!r) co_return Err(std::move(r).error());
  co_return AppResult<void>{};
}

}  // namespace corvane::charger_adapters::zaptec
