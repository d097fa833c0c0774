/*
 * Runs automatic updates as an endless loop. Each round of run_auto_update_cycle fetches fresh
 * settings, awaits run_auto_update_once and then sleeps for the interval those settings gave. One
 * run checks the release source, logs the outcome, and goes on to an installation when the
 * settings allow it and installation_gate, run on the blocking pool, answers Go. An error from the
 * installation is logged instead of passed up, so the loop carries on to its wait.
 */
#include "updater/auto_update.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/unicode_space.hpp"
#include "logging/structured.hpp"
#include "persistence/text_file.hpp"
#include "runtime/blocking_pool.hpp"
#include "updater/apply.hpp"
#include "updater/installation.hpp"
#include "updater/versions.hpp"

namespace corvane::updater {

namespace {

logging::LogContext auto_update_log() {
  return logging::LogContext{"updater", std::nullopt, std::nullopt, {}};
}

constexpr std::string_view kSkipLine =
    "Skipping this automatic update cycle: an earlier update is still being checked.";

// Why the installation attempt of this cycle does not run, as its log line.
struct Gate {
  // Go is the default, so a plain `return {}` in installation_gate lets the installation proceed.
  enum class Kind { Go, Busy, RolledBack } kind = Kind::Go;
  std::string rolled_back;  // the matching member's value
};

// A running update and a marker for which check_pending_update_marker returns false both give
// Busy, before the rollback record is read. A missing directory, version or record gives Go, so a
// device without a rollback is not held up. The file access here is why the caller uses the
// blocking pool.
Gate installation_gate(const Installation& inst, const ports::Clock& clock, const UpdateStatus& status) {
  if (update_in_progress()) return {Gate::Kind::Busy, {}};
  if (!check_pending_update_marker(inst, clock)) return {Gate::Kind::Busy, {}};
  auto dir = executable_dir(inst);
  if (!dir || !status.latest_version) return {};
  auto bytes = persistence::read_file_bytes(*dir / kRollbackRecordFile);
  if (!bytes) return {};
  if (auto match = rollback_match(*bytes, *status.latest_version)) return {Gate::Kind::RolledBack, *match};
  return {};
}

// White space alone counts as no token. The trimmed result is a view into the settings, hence the
// copy.
std::optional<std::string> access_token(const config::UpdaterConfig& settings) {
  auto token = core::trim_unicode_space(settings.access_token);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace

std::chrono::seconds auto_update_interval(std::uint32_t check_interval_hours) {
  // Widened to 64 bits before multiplying: 2,000,000 hours make 7,200,000,000 seconds, more than
  // 32 bits hold. A setting of 6 gives 21,600 seconds.
  const std::uint64_t hours = check_interval_hours == 0 ? 1 : check_interval_hours;
  return std::chrono::seconds(static_cast<std::int64_t>(hours * 3600));
}

std::string auto_update_check_line(const UpdateStatus& status) {
  const std::string latest =
      status.latest_version ? "Some(" + debug_quoted(*status.latest_version) + ")" : std::string("None");
  return fmt::format("Auto update check: current={}, latest={}, available={}", status.current_version, latest,
                     status.update_available);
}

std::optional<std::string> rollback_match(std::string_view rollback_json, std::string_view latest) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // ends as no match.
  auto doc = nlohmann::json::parse(rollback_json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const std::string_view wanted = bare_version(latest);
  // With failed_release "unknown" and failed_version "2.1.0", a latest of "2.1.0" skips the first
  // member and matches the second. The value is returned as the record spells it.
  for (const char* key : {"failed_release", "failed_version"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    if (value.empty() || value == "unknown") continue;
    if (bare_version(value) == wanted) return value;
  }
  return std::nullopt;
}

boost::asio::awaitable<void> run_auto_update_once(const std::shared_ptr<const UpdaterEnv>& env,
                                                  const AutoUpdatePorts& ports,
                                                  const config::UpdaterConfig& settings) {
  // auto_update is not tested here: with it off the check still runs and its line is logged, but
  // nothing is installed.
  if (!settings.enabled || !settings.auto_check) co_return;
  const std::string source = effective_repository_url(env->sources, settings.repository);
  const auto token = access_token(settings);

  const GitUpdater checker(env, source, token);
  UpdateStatus status;
  if (ports.check) {
    status = co_await ports.check(checker, settings.include_prereleases);
  } else {
    status = co_await check_for_update(checker, settings.include_prereleases);
  }
  const std::string line = auto_update_check_line(status);
  if (!settings.auto_update || !status.update_available) {
    logging::log_info(auto_update_log(), line);
    co_return;
  }
  logging::log_info(auto_update_log(), line + "; applying update");

  const auto log = auto_update_log();
  // env and status are captured by value, so the job owns what it reads on the pool thread.
  auto gate_job = [env, status] {
    const ports::Clock& clock = env->clock ? *env->clock : *ports::SystemClock::shared();
    return installation_gate(env->installation, clock, status);
  };
  const Gate gate = co_await runtime::spawn_blocking(std::move(gate_job));
  if (gate.kind == Gate::Kind::Busy) {
    logging::log_info(log, kSkipLine);
    co_return;
  }
  if (gate.kind == Gate::Kind::RolledBack) {
    logging::log_warn(log,
                      fmt::format("Skipping the automatic update to {}: it did not start on this device and "
                                  "was rolled back. Install it from Software Updates to retry.",
                                  gate.rolled_back));
    co_return;
  }
  const GitUpdater installer(env, source, token);
  AppResult<void> applied;
  if (ports.apply) {
    applied = co_await ports.apply(installer, std::nullopt, settings.include_prereleases);
  } else {
    applied = co_await apply_update(installer, std::nullopt, settings.include_prereleases);
  }
  if (!applied) logging::log_error(log, "Auto update apply failed: " + applied.error().to_string());
}

boost::asio::awaitable<void> run_auto_update_cycle(std::shared_ptr<const UpdaterEnv> env,
                                                   AutoUpdatePorts ports) {
  for (;;) {
    // Settings are read anew each round, so a change made during the sleep takes effect once that
    // sleep ends.
    const config::UpdaterConfig settings = co_await ports.settings();
    const auto interval = auto_update_interval(settings.check_interval_hours);
    co_await run_auto_update_once(env, ports, settings);
    auto timer = co_await ports.timer();
    co_await timer->sleep(interval);
  }
}

}  // namespace corvane::updater
