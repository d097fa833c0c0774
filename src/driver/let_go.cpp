#include "driver/let_go.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "charger_adapters/factory/families.hpp"
#include "driver/runtime.hpp"
#include "driver/runtime_poll/session.hpp"
#include "driver/state_types.hpp"
#include "logging/log.hpp"

namespace corvane::driver {

namespace {

// Where the charger of `config` is reached, as it follows its label.
std::string charger_address(const config::Config& config) {
  if (charger_adapters::family_of(config.charger_integration).uses_modbus_section) {
    return fmt::format(" at {}:{}", config.modbus.ip, config.modbus.port);
  }
  return std::visit(
      [](const auto& record) -> std::string {
        using R = std::decay_t<decltype(record)>;
        if constexpr (requires(const R& r) { r.url; }) {
          return " at " + record.url;
        } else if constexpr (requires(const R& r) {
                               r.host;
                               r.port;
                             }) {
          return fmt::format(" at {}:{}", record.host, record.port);
        } else if constexpr (requires(const R& r) { r.charger_id; }) {
          return ", charger " + record.charger_id;
        } else {
          return {};
        }
      },
      config.charger_integration.as_variant());
}

}  // namespace

bool charger_connection_changes(const config::Config& in_force, const config::Config& next) {
  return !charger_adapters::same_charger(in_force, next);
}

bool charger_settings_change(const config::Config& in_force, const config::Config& next) {
  return !charger_adapters::same_adapter_settings(in_force, next);
}

std::string charger_name(const config::Config& config) {
  const auto& family = charger_adapters::family_of(config.charger_integration);
  const std::string label = family.label.empty() ? std::string(family.tag) : std::string(family.label);
  return label + charger_address(config);
}

void end_open_session(DriverRuntime& rt) {
  // The session ends where the last reading left the meter.
  if (!rt.current_session) return;
  const auto& s = *rt.current_session;
  const double meter = rt.previous_energy_kwh.value_or(s.start_energy_kwh + s.energy_delivered_kwh);
  end_charging_session(rt, meter, rt.clock->now_utc());
}

boost::asio::awaitable<void> let_go_of_charger(DriverRuntime& rt) {
  // What becomes of the session and the charger is kept for the answer of
  // the save that caused the let-go; nothing when no charger was set up and
  // no session ran. The demo charger is no charger of the owner's: it has
  // no control of its own to take back.
  const bool demo =
      std::holds_alternative<config::integration::Dummy>(rt.config.charger_integration.as_variant());
  const bool set_up = !demo && !charger_not_set_up(rt.config);
  std::optional<std::string> running;
  if (rt.current_session) running = rt.current_session->id;
  ChargerRelease release{.charger = charger_name(rt.config)};
  rt.charger_release.reset();

  end_open_session(rt);
  // An empty session is dropped rather than recorded: it does not count.
  release.session_ended = running && rt.last_session && rt.last_session->id == *running;
  // The write records describe the charger let go of: the next charger
  // gets its current at the first poll, not after the re-assert interval.
  rt.applied_current = 0.0f;
  rt.last_write_at.reset();
  rt.current_write_failures = {};
  rt.current_write_refusal.reset();
  // Whether the charger let go of has ever answered a poll; the next one
  // starts without.
  const bool answered = std::exchange(rt.charger_answered, false);
  // What the GX was shown of the charger let go of is not held for the next.
  rt.gx_hold.reset();
  rt.gx_hold_until.reset();
  rt.gx_session_carry.reset();
  if (rt.adapter) {
    // No write prepared for this charger may reach it after the hand-back.
    increment_revision(rt);
    auto adapter = std::exchange(rt.adapter, nullptr);
    rt.initialize_retry.reset();
    const std::string& name = release.charger;
    if (auto handed = co_await adapter->hand_back_control(); !handed) {
      logging::log_warn(rt.log, fmt::format("Could not hand the charger back to its own control ({}): {}",
                                            name, handed.error()));
      if (refused(handed.error())) {
        release.outcome = ChargerRelease::Outcome::Refused;
        release.refusal = handed.error().message();
      } else {
        release.outcome =
            answered ? ChargerRelease::Outcome::NotReached : ChargerRelease::Outcome::NeverReached;
      }
    } else {
      release.handed_back = true;
      release.outcome = ChargerRelease::Outcome::HandedBack;
      logging::log_info(rt.log, fmt::format("Handed the charger back to its own control ({})", name));
    }
  }
  if (set_up || release.session_ended) rt.charger_release = std::move(release);
}

}  // namespace corvane::driver
