/*
 * Turns stored operator choices into a running configuration and back. restore_driver_seed reads
 * the state store, checks each value and falls back to the configuration, adjusting that
 * configuration on the way. make_driver then needs the same adjusted configuration together with
 * the seed: it creates the channels, fills the runtime, publishes a first snapshot and moves the
 * runtime behind a shared mutex. In the other direction, persisted_values copies the same choices
 * out of the runtime, and current_values_source wraps that copy in a call that takes the lock
 * first.
 */
#include "driver/construction.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "driver/runtime.hpp"
#include "driver/snapshot_hold.hpp"

namespace corvane::driver {

namespace {

std::optional<double> stored_lifetime_energy(const persistence::StateStore& store) {
  auto value = store.get_json("lifetime_energy_kwh");
  if (!value || !value->is_number()) return std::nullopt;
  double kwh = value->get<double>();
  // Negative zero passes this test, since it does not compare below 0.
  if (!std::isfinite(kwh) || kwh < 0.0) return std::nullopt;
  return kwh == 0.0 ? 0.0 : kwh;  // negative zero counts as zero
}

std::optional<persistence::PhaseVerification> stored_phase_verification(
    const persistence::StateStore& store) {
  auto value = store.get_json("phase_verification");
  if (!value || !value->is_object()) return std::nullopt;
  auto version = value->find("version");
  auto binding = value->find("binding");
  // Only integers qualify, so a version written as 1.0 is rejected, and so is a record that lacks
  // either field.
  if (version == value->end() || binding == value->end() || !version->is_number_integer() ||
      !binding->is_string()) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  // The JSON library keeps signed and unsigned integers apart, so each is read in its own type and
  // a negative version is refused before the conversion.
  if (version->is_number_unsigned()) {
    v = version->get<std::uint64_t>();
  } else {
    auto signed_v = version->get<std::int64_t>();
    if (signed_v < 0) return std::nullopt;
    v = static_cast<std::uint64_t>(signed_v);
  }
  // Without this check the cast below would wrap, and 4294967296 would turn into version 0.
  if (v > UINT32_MAX) return std::nullopt;
  return persistence::PhaseVerification{static_cast<std::uint32_t>(v), binding->get<std::string>()};
}

}  // namespace

// Changes `config` as well as returning the seed, so the caller must build the driver from this
// same copy. The seed's gx_stop_view is not filled here.
DriverSeed restore_driver_seed(const persistence::StateStore& store, config::Config& config) {
  // Without a file the store holds only its own defaults: every value is
  // absent, and the configured ones apply.
  const bool stored = store.has_file();
  auto u32 = [&](std::string_view name) { return stored ? store.get_u32(name) : std::nullopt; };
  DriverSeed seed;
  // An absent value equals neither 1 nor 2 and so gives Manual; in the same way an absent
  // start_stop gives false.
  auto mode = u32("mode");
  seed.mode = mode == 1u
                  ? persistence::ChargingMode::Auto
                  : (mode == 2u ? persistence::ChargingMode::Scheduled : persistence::ChargingMode::Manual);
  seed.start_stop = u32("start_stop") == 1u;
  if (auto current = stored ? store.get_f32("set_current") : std::nullopt) {
    // With a maximum of 32 A, a stored 50 becomes 32, a stored -3 becomes 0, and NaN becomes 0.
    float v = std::isnan(*current) ? 0.0f : std::max(*current, 0.0f);
    seed.set_current = std::fmin(v, config.controls.max_set_current);
  } else {
    seed.set_current = config.defaults.intended_set_current;
  }
  if (auto auto_start = u32("auto_start")) {
    seed.auto_start = *auto_start != 0;
  } else {
    seed.auto_start = config.controls.autostart;
  }
  if (auto position = u32("position")) {
    // A stored number that is not a position falls back to AcOutput and not to the configured
    // position, which counts only when nothing is stored.
    seed.position = position_from_number(*position).value_or(Position::AcOutput);
  } else {
    seed.position = position_from_number(config.position).value_or(Position::AcOutput);
  }
  config.position = to_number(seed.position);
  if (stored) seed.lifetime_energy_kwh = stored_lifetime_energy(store);
  std::uint8_t stored_phases = 3;
  // A stored 2 becomes 1 and a stored 4 becomes 3; with nothing stored the count is 3.
  if (auto phases = u32("desired_phases")) stored_phases = *phases >= 3 ? 3 : 1;
  if (stored) seed.phase_verification = stored_phase_verification(store);

  auto& phase = config.evcs.phase_switch;
  // The phase modes must be updated before the choice below, which reads manual_mode_phase.
  const auto from_state = stored_phases == 1 ? config::PhaseMode::SinglePhase : config::PhaseMode::ThreePhase;
  if (phase.manual_phase_from_state) phase.manual_mode_phase = from_state;
  if (phase.auto_phase_from_state) phase.auto_mode_phase = from_state;
  // Single-phase-only wins over everything else, then a fixed manual phase mode while multiple
  // relay charging is on, then the stored count. A stored 1 with a configured ThreePhase mode
  // gives 3 with relay charging on and 1 with it off.
  if (config.controls.single_phase_only) {
    seed.desired_phases = 1;
  } else if (phase.multiple_relay_charging && phase.manual_mode_phase == config::PhaseMode::ThreePhase) {
    seed.desired_phases = 3;
  } else if (phase.multiple_relay_charging && phase.manual_mode_phase == config::PhaseMode::SinglePhase) {
    seed.desired_phases = 1;
  } else {
    seed.desired_phases = stored_phases;
  }
  return seed;
}

BuiltDriver make_driver(config::Config config, const DriverSeed& seed, DriverPorts ports) {
  auto [command_tx, command_rx] = runtime::mpsc::unbounded_channel<DriverCommand>();
  auto [shutdown_tx, shutdown_rx] = runtime::mpsc::unbounded_channel<ShutdownNotice>();
  runtime::watch::Sender<DriverSnapshot> snapshot_tx{DriverSnapshot{}};
  runtime::watch::Sender<DriverState> state_tx{DriverState::of(DriverState::Kind::Initializing)};
  runtime::broadcast::Sender<persistence::DriverEvent> event_tx{persistence::kDriverEventCapacity};
  // The receivers are taken here because both senders move into the runtime below.
  auto snapshots = snapshot_tx.subscribe();
  auto states = state_tx.subscribe();

  // Read now because `config` is moved into the runtime on the next line; later code has to use
  // rt.config.
  const float station_max = config.defaults.station_max_current;
  // event_tx is copied and not moved, so the runtime and the returned endpoints each hold a
  // sending end.
  DriverRuntime rt(std::move(config), std::move(command_rx), std::move(shutdown_rx), std::move(snapshot_tx),
                   std::move(state_tx), event_tx);
  rt.clock = std::move(ports.clock);
  rt.timer = std::move(ports.timer);
  rt.adapter_factory = std::move(ports.adapter_factory);
  rt.config_store = std::move(ports.config_store);
  rt.stored_values = std::move(ports.stored_values);
  rt.charger_profile = std::move(ports.charger_profile);
  rt.restart_port = std::move(ports.restart_port);
  rt.site_provider = std::move(ports.site_provider);
  rt.auto_update = std::move(ports.auto_update);
  rt.vrm = std::move(ports.vrm);
  rt.product_metrics = std::move(ports.product_metrics);
  if (ports.blocking_pool) rt.saves = std::make_shared<DriverSaves>(*ports.blocking_pool);
  rt.session_history = std::move(ports.session_history);
  rt.instance_name = std::move(ports.instance_name);
  rt.config_recovery_stage = std::move(ports.config_recovery_stage);
  rt.slice_timezone = rt.config.timezone;

  rt.mode = seed.mode;
  rt.start_stop = seed.start_stop;
  rt.auto_start = seed.auto_start;
  rt.set_current = seed.set_current;
  rt.position = seed.position;
  rt.desired_phases = seed.desired_phases;
  rt.phase_verification = seed.phase_verification;
  rt.lifetime_energy_kwh = seed.lifetime_energy_kwh;
  rt.max_current = station_max;
  rt.set_current_changed_at = rt.now();
  take_up_gx_stop_view(rt, seed.gx_stop_view);

  // Published once the seed values are in place, so the receiver taken above can already read the
  // restored state.
  publish_driver_snapshot(rt);
  // This and the status-line sender must be taken before rt moves into the mutex. The reference is
  // weak, so holding the endpoints does not keep the pending list alive.
  std::weak_ptr<PendingCommands> pending = rt.pending_commands;
  auto status_lines = rt.status_line_tx;
  auto handle = std::make_shared<runtime::Mutex<DriverRuntime>>(std::move(rt));
  return BuiltDriver{
      std::move(handle),
      DriverEndpoints{std::move(command_tx), std::move(shutdown_tx), std::move(snapshots), std::move(states),
                      std::move(event_tx), std::move(pending), std::move(status_lines)}};
}

// Takes no lock itself, so the caller must hold the driver lock for the values to belong together.
persistence::DriverPersistedValues persisted_values(const DriverRuntime& rt) {
  persistence::DriverPersistedValues v;
  v.mode = rt.mode;
  v.start_stop = rt.start_stop;
  v.auto_start = rt.auto_start;
  v.position = to_number(rt.position);
  v.desired_phases = rt.desired_phases;
  v.set_current = rt.set_current;
  v.phase_verification = rt.phase_verification;
  v.lifetime_energy_kwh = rt.lifetime_energy_kwh;
  return v;
}

namespace {

// The handle is passed by value, so the coroutine keeps the driver alive while it waits for the
// lock. The lock lasts until the copy is complete.
boost::asio::awaitable<std::optional<persistence::DriverPersistedValues>> read_persisted_values(
    DriverHandle handle) {
  auto rt = co_await handle->lock();
  co_return persisted_values(*rt);
}

}  // namespace

persistence::CurrentValuesSource current_values_source(DriverHandle handle) {
  // The lambda is not a coroutine itself: each call passes a copy of the handle on, so a read
  // under way does not depend on the lambda still existing. The source shares ownership of the
  // driver for as long as it is kept.
  return [handle = std::move(handle)] { return read_persisted_values(handle); };
}

}  // namespace corvane::driver
