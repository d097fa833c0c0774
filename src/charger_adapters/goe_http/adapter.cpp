/*
 * Drives a go-e charger over its local HTTP API: status reads fill one cached State, and each
 * setting is sent as a single key to /api/set. The coroutines hold the lock on that State across
 * their requests, so reads and writes run one after another. Writes under a permit are tracked in
 * command_cell_ as Accepted or Failed, and a later status that agrees turns Accepted into
 * Confirmed. A failed status read invalidates the telemetry and marks the link unhealthy. Link
 * health, access refusal and the last command are read without the State lock.
 */
#include "charger_adapters/goe_http/adapter.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "net/form.hpp"
#include "net/json.hpp"

namespace corvane::charger_adapters::goe {

namespace {

constexpr std::string_view kTarget = "corvane::charger_adapters::goe_http";
constexpr const char* kRangeError = "Current limit must be between 6 and 32 A";
constexpr const char* kPhaseCountError = "go-e supports only 1 or 3 phases";
constexpr const char* kAutomaticError =
    "go-e phase mode is automatic or unavailable; select one or three phases in the go-e app";
constexpr const char* kReadbackError = "go-e phase mode readback did not match the requested value";
// Force state 0: neither forced off (1) nor on (2); the charger's own
// settings decide.
constexpr unsigned kForceStateNeutral = 0;

// Both ends are allowed. The finite test turns away NaN and infinity before the callers convert
// the value to an unsigned number.
bool in_range(float amps) {
  return std::isfinite(amps) && amps >= kMinCurrentA && amps <= kMaxCurrentA;
}

// What the owner reads when the go-e refuses a setting: what it did not
// take, then its own answer.
std::string refused_setting(std::string_view key, std::string_view answer) {
  std::string_view what = "the setting";
  if (key == "amp") what = "the charging current";
  if (key == "frc") what = "the start/stop setting";
  if (key == "psm") what = "the phase setting";
  return fmt::format("go-e refused {} (it answered {}: {})", what, key, answer);
}

// A request that failed, as the adapter's error: the charger's refusal when
// it answered with a 4xx.
AppError request_error(const net::HttpError& e) {
  auto error = AppError::api(e.text());
  if (refusing_status(e.status())) error = std::move(error).refusal();
  return error;
}

// The connect phase gets the same timeout as the request. Addresses are pinned under the host
// taken from the origin; with an empty list, or an origin without a host, nothing is pinned.
net::ClientOptions client_options(const GoeConfig& config, std::shared_ptr<ports::Timer> timer) {
  net::ClientOptions o;
  o.timer = std::move(timer);
  o.timeout = config.timeout;
  o.connect_timeout = config.timeout;
  o.trust.system_store = false;  // plain HTTP only
  if (!config.addresses.empty()) {
    if (auto host = net::url_host(config.origin)) o.pinned[*host] = config.addresses;
  }
  return o;
}

// The answer body as JSON, failing with the client's kind of text.
AppResult<nlohmann::json> json_answer(const std::string& url, const std::string& body) {
  auto v = net::parse_json(body);
  if (!v) {
    return Err(AppError::api(fmt::format("{}: error decoding the response body: {}",
                                         net::describe_request("GET", url), v.error())));
  }
  return std::move(*v);
}

}  // namespace

// The client and the status URL are built from config_, not from the parameter, which has been
// moved from by then. config_ must therefore stay declared before both, as members are initialized
// in declaration order.
GoeCharger::GoeCharger(GoeConfig config, std::shared_ptr<const ports::Clock> clock,
                       std::shared_ptr<ports::Timer> timer)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      client_(client_options(config_, std::move(timer))),
      status_url_(net::with_query(config_.origin + "/api/status", {{"filter", kStatusFilter}})) {}

GoeCharger::~GoeCharger() = default;

// The step of 1 A matches the rounding down in set_current and set_enabled_with_current.
ports::ChargerCapabilities GoeCharger::capabilities() {
  ports::ChargerCapabilities c;
  c.current_limit = ports::CapabilitySupport::Supported;
  c.charging_enabled = ports::CapabilitySupport::Supported;
  c.phase_switching = ports::CapabilitySupport::Supported;
  c.current_range = ports::CurrentRange{kMinCurrentA, kMaxCurrentA, 1.0f};
  c.required_telemetry = {true, true, true};
  c.phase_switch_guidance =
      "go-e phase switching needs local API v2 with phase switching set to one or three phases in the go-e "
      "app; "
      "Corvane does not leave automatic phase mode by itself.";
  c.lifetime_energy = ports::CapabilitySupport::Supported;
  c.phase_readback = ports::CapabilitySupport::Supported;
  return c;
}

std::optional<ports::ChargerCommandStatus> GoeCharger::last_command() {
  return command_cell_.snapshot();
}

// Reads an atomic flag, so it does not wait for a request in progress. The flag follows status
// reads only; a failed write does not clear it.
ports::LinkHealth GoeCharger::link_healthy() {
  return link_ok_.load() ? ports::LinkHealth::Healthy : ports::LinkHealth::Unhealthy;
}

ports::AccessRefusal GoeCharger::access_refusal() {
  return api_closed_.load() ? ports::AccessRefusal::ApiClosed : ports::AccessRefusal::None;
}

// The caller must hold the lock on the State it passes. On failure the State is left as it was, so
// the caller has to call status_failed to invalidate it.
boost::asio::awaitable<AppResult<void>> GoeCharger::refresh_status(State& state) {
  // The deadline counts from before the request, because the values may be as old as that moment.
  // With 10 s of staleness and an answer after 2 s, they stay valid for 8 s more.
  const auto valid_until = clock_->now_monotonic() + config_.stale_after;
  net::Request request{.url = status_url_};
  auto answer = co_await client_.fetch(std::move(request));
  if (!answer) {
    // Status 0 means that no HTTP answer came, which says nothing about access, so the flag keeps
    // its value. A 401 or 403 sets it, and another status such as 500 clears it.
    if (const int status = answer.error().status(); status != 0) {
      api_closed_.store(status == 401 || status == 403);
    }
    co_return Err(request_error(answer.error()));
  }
  // An answer arrived, so the API is open, even if its body turns out to be unusable below.
  api_closed_.store(false);
  auto body = json_answer(status_url_, answer->second);
  if (!body) co_return Err(std::move(body).error());
  if (!body->is_object()) co_return Err(AppError::api("Status must be an object"));

  auto status = decode_status(*body, valid_until);
  state.telemetry = std::move(status.telemetry);
  state.firmware = std::move(status.firmware);
  state.serial = std::move(status.serial);
  state.product = kProductName;
  state.phase_mode = status.phase_mode;

  // Only an Accepted command can become Confirmed; a Failed one stays failed whatever the status
  // shows. The generation ties the update to the command that was compared.
  if (auto last = command_cell_.snapshot(); last && last->state == ports::ChargerCommandState::Accepted) {
    if (confirms(last->command, *body, state.phase_mode)) {
      command_cell_.update(last->generation, ports::ChargerCommandState::Confirmed);
    }
  }
  // Reached only after the body has been decoded, so a reply that is not a JSON object does not
  // count as a healthy link.
  link_ok_.store(true);
  co_return AppResult<void>{};
}

// Clears the validity marks, not the values. Serial, firmware and product also stay, so
// read_identity still answers while the charger is unreachable.
void GoeCharger::status_failed(State& state) {
  link_ok_.store(false);
  state.telemetry.validity.fill(std::nullopt);
  state.telemetry.faults_valid_until.reset();
}

// Sends one key and judges the charger's own verdict on it, since a successful HTTP answer can
// still carry a refusal. It records no command; write_setting does that.
boost::asio::awaitable<AppResult<void>> GoeCharger::send_setting(const char* key, unsigned value) {
  const auto url = net::with_query(config_.origin + "/api/set", {{key, std::to_string(value)}});
  net::Request request{.url = url};
  auto answer = co_await client_.fetch(std::move(request));
  if (!answer) co_return Err(request_error(answer.error()));
  auto body = json_answer(url, answer->second);
  if (!body) co_return Err(std::move(body).error());

  const nlohmann::json* member = nullptr;
  if (body->is_object()) {
    if (auto it = body->find(key); it != body->end()) member = &*it;
  }
  // Only a JSON true under the same key counts as success. The text "true" or the number 1 is a
  // refusal.
  if (member && member->is_boolean() && member->get<bool>()) co_return AppResult<void>{};
  // A missing key is shown as null, so the owner reads for example "go-e refused the charging
  // current (it answered amp: null)".
  const std::string shown = member ? member->dump() : "null";
  co_return Err(
      AppError::charger_io({ChargerIoClass::InvalidValue, std::nullopt, refused_setting(key, shown)}));
}

boost::asio::awaitable<AppResult<void>> GoeCharger::write_setting(ports::ChargerCommand command,
                                                                  const char* key, unsigned value,
                                                                  const ports::PreparedWrite& permit) {
  // The callers already hold the lock, so the permit is checked after any wait for it. If the
  // check fails, nothing is sent and no command is recorded.
  if (auto ok = permit.check(); !ok) co_return Err(std::move(ok).error());
  const auto generation = command_cell_.begin(command);
  auto sent = co_await send_setting(key, value);
  if (!sent) {
    command_cell_.update(generation, ports::ChargerCommandState::Failed, sent.error().to_string());
    co_return sent;
  }
  // Accepted means that the charger took the value. Confirmed follows only when a later status
  // read shows it.
  command_cell_.update(generation, ports::ChargerCommandState::Accepted);
  co_return AppResult<void>{};
}

// Reports no error to the caller: a failed read is logged and comes back as telemetry without
// validity marks.
boost::asio::awaitable<ports::ChargerTelemetry> GoeCharger::read_telemetry() {
  auto state = co_await state_.lock();
  if (auto r = co_await refresh_status(*state); !r) {
    // The failure counter sets the log level and tells a continuing outage from a new one. The
    // first success afterwards logs how many reads had failed.
    const auto note = state->failed_reads.failed(*clock_);
    if (note.still) {
      LOG_WARN(kTarget, "go-e telemetry still unavailable", logging::display("error", r.error().to_string()),
               logging::value("failed_reads", note.failures));
    } else {
      CORVANE_LOG(note.level, kTarget, "go-e telemetry unavailable",
                  logging::display("error", r.error().to_string()));
    }
    status_failed(*state);
  } else if (const auto failed = state->failed_reads.succeeded()) {
    LOG_INFO(kTarget, "go-e telemetry resumed", logging::value("failed_reads", failed));
  }
  // Expiry is applied to the copy, so the cached telemetry keeps its own deadlines.
  auto copy = state->telemetry;
  copy.expire_stale(clock_->now_monotonic());
  co_return copy;
}

// Sends no request; it returns what the last successful status read stored.
boost::asio::awaitable<ports::ChargerIdentity> GoeCharger::read_identity() {
  auto state = co_await state_.lock();
  co_return ports::ChargerIdentity{state->product, state->serial, state->firmware};
}

boost::asio::awaitable<AppResult<std::optional<std::uint8_t>>> GoeCharger::read_phases() {
  auto state = co_await state_.lock();
  if (auto r = co_await refresh_status(*state); !r) {
    status_failed(*state);
    co_return Err(std::move(r).error());
  }
  state->telemetry.expire_stale(clock_->now_monotonic());
  // An empty value is a success: the charger answered, but its phase mode is not fixed. A failed
  // read is returned as an error instead.
  if (!state->phase_mode.fixed) co_return std::optional<std::uint8_t>{};
  co_return std::optional<std::uint8_t>{state->phase_mode.phases};
}

boost::asio::awaitable<AppResult<void>> GoeCharger::set_current(ports::PreparedWrite permit, float amps) {
  if (!in_range(amps)) co_return Err(AppError::api(kRangeError).refusal());
  // Rounded down so that the charger never gets more than was asked: 15.9 A is sent as 15. The
  // recorded command holds the same 15, so a later status is compared with what was really sent.
  const auto whole = static_cast<unsigned>(std::floor(amps));
  auto state = co_await state_.lock();
  co_return co_await write_setting(ports::ChargerCommand::current_limit(static_cast<float>(whole)), "amp",
                                   whole, permit);
}

boost::asio::awaitable<AppResult<void>> GoeCharger::set_enabled(bool enabled, ports::PreparedWrite permit) {
  auto state = co_await state_.lock();
  co_return co_await write_setting(ports::ChargerCommand::enable(enabled), "frc", enabled ? 2 : 1, permit);
}

// One lock covers both writes, so no other command can come between the current and the enable.
boost::asio::awaitable<AppResult<void>> GoeCharger::set_enabled_with_current(bool enabled,
                                                                             ports::PreparedWrite permit,
                                                                             float amps) {
  auto state = co_await state_.lock();
  // Switching off comes before the range check, so a bad current value cannot block a stop.
  if (!enabled) co_return co_await write_setting(ports::ChargerCommand::enable(false), "frc", 1, permit);
  if (!in_range(amps)) co_return Err(AppError::api(kRangeError).refusal());
  const auto whole = static_cast<unsigned>(std::floor(amps));
  auto r = co_await write_setting(ports::ChargerCommand::current_limit(static_cast<float>(whole)), "amp",
                                  whole, permit);
  // The current goes first, so charging is not enabled under an old limit. If that write fails,
  // the enable is not sent; otherwise the permit is checked again before the second write.
  if (!r) co_return r;
  co_return co_await write_setting(ports::ChargerCommand::enable(true), "frc", 2, permit);
}

// Needs no permit and records no command, so last_command still shows the one before it.
boost::asio::awaitable<AppResult<void>> GoeCharger::hand_back_control() {
  auto state = co_await state_.lock();
  co_return co_await send_setting("frc", kForceStateNeutral);
}

// Reads the status, writes the phase mode and reads the status again, all under one lock. The
// report keeps a failed write apart from a failed readback.
boost::asio::awaitable<ports::PhaseWriteReport> GoeCharger::set_phases(std::uint8_t phases,
                                                                       ports::PreparedWrite permit) {
  ports::PhaseWriteReport report;
  if (phases != 1 && phases != 3) {
    report.write_error = kPhaseCountError;
    report.write_rejected = true;
    co_return report;
  }
  auto state = co_await state_.lock();
  if (auto r = co_await refresh_status(*state); !r) {
    status_failed(*state);
    report.write_error = r.error().to_string();
    co_return report;
  }
  // Automatic mode is left as it is: nothing is written and the owner is told what to select.
  if (!state->phase_mode.fixed) {
    report.write_error = kAutomaticError;
    co_return report;
  }
  // The value sent is not the phase count: one phase is 1, but three phases are 2.
  auto written =
      co_await write_setting(ports::ChargerCommand::set_phases(phases), "psm", phases == 1 ? 1 : 2, permit);
  if (!written) {
    const auto& e = written.error();
    report.write_error = e.to_string();
    // Only the charger's own no, which send_setting reports as InvalidValue, counts as a
    // rejection. Failures built by request_error are API errors and leave write_rejected unset.
    report.write_rejected = e.kind() == AppError::Kind::ChargerIo && e.charger_io_error() &&
                            e.charger_io_error()->cls == ChargerIoClass::InvalidValue;
    co_return report;
  }
  report.write_succeeded = true;
  if (auto r = co_await refresh_status(*state); !r) {
    status_failed(*state);
    report.readback_error = r.error().to_string();
    // The charger accepted the write, so the switch is reported as applied although the readback
    // failed; verified is not set.
    report.switch_applied = true;
    co_return report;
  }
  const auto& mode = state->phase_mode;
  if (mode.fixed) report.reported_phases = mode.phases;
  // If 3 phases were asked for and the status still shows 1, reported_phases is 1, verified and
  // switch_applied are false, and the readback error is set.
  report.verified = mode.fixed && mode.phases == phases;
  report.switch_applied = report.verified;
  if (!report.verified) report.readback_error = kReadbackError;
  co_return report;
}

}  // namespace corvane::charger_adapters::goe
