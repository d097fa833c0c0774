// The program's side of an installed update: where the running program lives,
// the process-wide update flag with its pending-marker test, arming the
// watchdog's rollback after an installation, and the compact private JSON
// writer. Everything that touches files blocks: async callers run it on the
// blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "persistence/stop_save.hpp"
#include "ports/clock.hpp"
#include "runtime/answer_gate.hpp"
#include "updater/install.hpp"
#include "updater/signed_package.hpp"

namespace corvane::updater {

inline constexpr std::string_view kUpdateBusyText =
    "An earlier update is still being checked; try again in a few minutes.";
inline constexpr std::string_view kPendingMarkerFile = "update-pending.json";
// The starts that the launcher counted for the watchdog while a marker was
// there (one line a start, the marker's nonce).
inline constexpr std::string_view kUpdateStartsFile = "update-starts";
inline constexpr std::string_view kRollbackRecordFile = "update-rollback.json";
inline constexpr std::string_view kWatchdogFile = "update-watchdog.sh";
inline constexpr std::string_view kStartupStatusFile = "startup-status.json";

// How the restart thread replaces the process. Production: execv / posix_spawn / _exit.
class ProcessReplacement {
 public:
  virtual ~ProcessReplacement() = default;
  // Each returns an errno value on failure; exec never returns on success.
  virtual int exec(const std::filesystem::path& target, const std::vector<std::string>& args) = 0;
  virtual int spawn(const std::filesystem::path& target, const std::vector<std::string>& args) = 0;
  virtual void exit_process(int status) = 0;
};

// The real process: execv, posix_spawn (standard streams inherited, child
// not waited for) and _exit, all with the unchanged environment.
std::shared_ptr<ProcessReplacement> system_process_replacement();

// The installation seam: where the running program lives and what the restart needs.
struct Installation {
  std::optional<std::filesystem::path> executable;  // running executable; production /proc/self/exe
  std::filesystem::path data_dir;                   // the resolved data directory
  bool service_configured = false;                  // SERVICE_CONFIGURED, set once at start-up
  std::filesystem::path temp_dir;                   // TMPDIR, else /tmp
  std::vector<std::string> restart_arguments;       // process arguments after the program name
  std::shared_ptr<ProcessReplacement> process = system_process_replacement();  // never null
  std::chrono::nanoseconds restart_delay = std::chrono::seconds(1);
  // The web answers the restart waits for after its delay (never null).
  std::shared_ptr<runtime::AnswerGate> answers = runtime::process_answer_gate();
  // Ends the open charging session and writes "state.json" with the
  // lifetime energy as served before the process is replaced (none: nothing
  // is saved; start-up sets the process's own).
  std::shared_ptr<persistence::StopSave> stop_save;
};

// SERVICE_CONFIGURED: start-up sets it once, before the web server and the
// driver start.
void set_service_configured(bool configured) noexcept;
bool service_configured() noexcept;

// The running process as an installation: its executable (read once, at the
// first call, so a later replacement on disk does not change it), the data
// directory, SERVICE_CONFIGURED, TMPDIR and the process's arguments.
Installation process_installation();

// The running executable's directory; none without an executable or parent.
std::optional<std::filesystem::path> executable_dir(const Installation&);
// Where the installed program lives: the executable's directory (or ".")
// joined with its name without a trailing ".old", else with "corvane";
// "corvane" when the executable is unknown.
std::filesystem::path installed_binary_path(const Installation&);
InstallRoot install_root(const Installation&);  // {dir of installed_binary_path, installed_binary_path}
// "update-watchdog.sh" in `dir` when its bytes name "update-pending.json".
std::optional<std::filesystem::path> find_update_watchdog(const std::filesystem::path& dir);
// The value compactly (sorted keys), written with write_private_file.
AppResult<void> write_json_file(const std::filesystem::path& path, const nlohmann::json& value);
// Writes the start record "startup-status.json" in `dir` (write_json_file):
// the record given, and, while an installed update is on trial there, the
// nonce of its "update-pending.json" as "update_nonce", so that the watchdog
// tells this start from any record written before the marker.
AppResult<void> write_startup_status(const std::filesystem::path& dir, nlohmann::json record);

// UPDATE_IN_PROGRESS.
bool update_in_progress() noexcept;  // plain load (the automatic cycle)
// Stores false whoever holds the flag. For tests of a kept guard only.
void reset_update_flag_for_tests() noexcept;

// Owns UPDATE_IN_PROGRESS for one update: releases it when destroyed (a
// failure, or the coroutine frame destroyed by cancellation) unless kept.
class UpdateGuard {
 public:
  UpdateGuard(UpdateGuard&& other) noexcept;
  UpdateGuard& operator=(UpdateGuard&& other) noexcept;
  UpdateGuard(const UpdateGuard&) = delete;
  UpdateGuard& operator=(const UpdateGuard&) = delete;
  ~UpdateGuard();
  // Success: the flag stays set until the process is replaced.
  void keep() noexcept;

 private:
  friend AppResult<UpdateGuard> take_update_guard(const Installation&, const ports::Clock&);
  UpdateGuard() noexcept = default;
  bool owns_ = false;
};

// Compare-and-swap, then the pending-marker test (clock = wall clock port); busy ->
// AppError::Update(kUpdateBusyText).
AppResult<UpdateGuard> take_update_guard(const Installation&, const ports::Clock&);
// Refuses while "update-pending.json" beside the executable was modified
// less than 900 s ago or ahead; an older marker gives a WARN and passes.
AppResult<void> check_pending_update_marker(const Installation&, const ports::Clock&);
// Writes "update-pending.json" beside `binary` when the installation can be
// rolled back; every outcome is logged, nothing fails.
void arm_update_rollback(const Installation&, const std::filesystem::path& binary,
                         std::optional<std::string> version, std::optional<std::string> release);

// Installs a verified package (install_update_package under INSTALL_LOCK) and then arms the rollback.
AppResult<void> install_and_arm_package(const Installation&, const VerifiedPackage&,
                                        std::optional<std::string> release);
// Installs a bare program binary (install_update_binary) and arms with the given version/release.
AppResult<void> install_and_arm_binary(const Installation&, const std::filesystem::path& staged,
                                       std::optional<std::string> version,
                                       std::optional<std::string> release);

// Announces the restart to the installation's answer gate and starts a
// detached OS thread: after installation.restart_delay, and once the web
// answers in flight are out (at most runtime::kAnswerWaitLimit more),
// watchdog, "state.json" written (installation.stop_save), exec, else
// spawn + exit 0, else ERROR, the announcement withdrawn and the lifetime
// energy taken from the charger again.
void spawn_restart_thread(const Installation&);
// The restart thread's body, run on the calling thread.
void restart_after_update(const Installation&);

// Marks every descriptor above 2 close-on-exec, so that the program started
// by the coming exec finds its ports free and children inherit none of them.
void mark_descriptors_close_on_exec();

// The process's arguments after the program name, byte for byte, as the
// process received them. The web restart uses the same collector.
std::vector<std::string> collect_restart_arguments();

}  // namespace corvane::updater
