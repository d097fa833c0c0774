/*
 * Runs a charger's let-go and records what came of it in rt.charger_release. For that time the
 * adapter in rt is wrapped in a forwarding port, so a hand_back_control call made through
 * rt.adapter leaves its result in a flag shared with let_go_and_note. Afterwards the wrapper is
 * taken out again if it is still in place, and the last recorded session is compared with the one
 * that ran before.
 */
#include "driver/charger_release.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "driver/let_go.hpp"
#include "driver/runtime.hpp"
#include "driver/state_types.hpp"

namespace corvane::driver {

namespace {

namespace asio = boost::asio;

// The adapter in force for the one let-go: passes everything on and notes
// whether the charger took back its own control.
class HandBackWatch final : public ports::ChargerPort {
 public:
  // `handed` is shared with let_go_and_note, which reads it after the let-go; it stays empty
  // unless hand_back_control finishes.
  HandBackWatch(ports::SharedChargerPort inner, std::shared_ptr<std::optional<bool>> handed)
      : inner_(std::move(inner)), handed_(std::move(handed)) {}

  ports::SharedChargerPort inner() const { return inner_; }

  asio::awaitable<AppResult<void>> hand_back_control() override {
    // Awaited here, unlike the forwarding calls below, because the result must be noted before it
    // is passed on unchanged.
    auto handed = co_await inner_->hand_back_control();
    *handed_ = handed.has_value();
    co_return handed;
  }

  asio::awaitable<AppResult<void>> initialize() override { return inner_->initialize(); }
  bool needs_setpoint_refresh(const ports::SetpointDiagnostics& d, std::uint64_t poll_interval_ms) override {
    return inner_->needs_setpoint_refresh(d, poll_interval_ms);
  }
  std::optional<ports::ReviewNote> review_cycle(const ports::ChargerCycleSummary& summary,
                                                const ports::ChargerTelemetry& telemetry) override {
    return inner_->review_cycle(summary, telemetry);
  }
  void reset_cycle_review() override { inner_->reset_cycle_review(); }
  std::vector<ports::ConfigWarning> config_warnings(std::uint32_t update_interval_ms) override {
    return inner_->config_warnings(update_interval_ms);
  }
  std::optional<ports::MonoTime> resume_not_before() override { return inner_->resume_not_before(); }
  ports::ChargerCapabilities capabilities() override { return inner_->capabilities(); }
  std::optional<ports::ChargerCommandStatus> last_command() override { return inner_->last_command(); }
  ports::LinkHealth link_healthy() override { return inner_->link_healthy(); }
  asio::awaitable<ports::ChargerTelemetry> read_telemetry() override { return inner_->read_telemetry(); }
  asio::awaitable<ports::ChargerIdentity> read_identity() override { return inner_->read_identity(); }
  asio::awaitable<AppResult<std::optional<std::uint8_t>>> read_phases() override {
    return inner_->read_phases();
  }
  bool reverts_to_one_phase_when_stopped() override { return inner_->reverts_to_one_phase_when_stopped(); }
  asio::awaitable<AppResult<void>> set_current(ports::PreparedWrite permit, float amps) override {
    return inner_->set_current(std::move(permit), amps);
  }
  asio::awaitable<AppResult<void>> set_enabled(bool enabled, ports::PreparedWrite permit) override {
    return inner_->set_enabled(enabled, std::move(permit));
  }
  asio::awaitable<AppResult<void>> set_enabled_with_current(bool enabled, ports::PreparedWrite permit,
                                                            float amps) override {
    return inner_->set_enabled_with_current(enabled, std::move(permit), amps);
  }
  asio::awaitable<ports::PhaseWriteReport> set_phases(std::uint8_t phases, ports::PreparedWrite permit) override {
    return inner_->set_phases(phases, std::move(permit));
  }

 private:
  ports::SharedChargerPort inner_;
  std::shared_ptr<std::optional<bool>> handed_;
};

}  // namespace

asio::awaitable<void> let_go_and_note(DriverRuntime& rt) {
  // Read before the let-go, so that it describes the charger being let go of.
  const bool set_up = !charger_not_set_up(rt.config);
  std::optional<std::string> running;
  // The id is copied now and matched against last_session afterwards; otherwise an older session
  // there could pass for one that ended here.
  if (rt.current_session) running = rt.current_session->id;
  ChargerRelease release{.charger = charger_name(rt.config)};
  auto handed = std::make_shared<std::optional<bool>>();
  std::shared_ptr<HandBackWatch> watch;
  if (rt.adapter) {
    // Calls through rt.adapter during the let-go now pass through the watch. Without an adapter
    // there is no watch and `handed` stays empty.
    watch = std::make_shared<HandBackWatch>(std::move(rt.adapter), handed);
    rt.adapter = watch;
  }

  co_await let_go_of_charger(rt);
  // An adapter that stays (nothing was handed back) is the one it was.
  if (watch && rt.adapter == watch) rt.adapter = watch->inner();

  // An empty session is dropped rather than recorded: it does not count.
  release.session_ended = running && rt.last_session && rt.last_session->id == *running;
  // Empty means no hand-back finished through the watch; that gives false, as a failed one does.
  release.handed_back = handed->value_or(false);
  // With no charger set up and no session ended there is nothing to tell, so a release left from
  // an earlier let-go is cleared.
  if (set_up || release.session_ended) {
    rt.charger_release = std::move(release);
  } else {
    rt.charger_release.reset();
  }
}

}  // namespace corvane::driver
