/*
 * Decides where an update goes, lets one update run at a time in this process, and leaves a marker
 * file on disk for the watchdog's rollback. An Installation snapshot supplies the paths: the
 * target binary is derived from it, and its directory holds the marker, the watchdog script and
 * the startup status. An update first takes the guard, which sets a process-wide atomic flag and
 * then looks for a recent marker. The install functions then swap the files and, after success,
 * arm the rollback by writing a new marker with a fresh nonce. The next start copies that nonce
 * into its status record.
 */
#include "updater/installation.hpp"

#include <sys/stat.h>

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/data_dir.hpp"
#include "core/private_file.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "core/version.hpp"
#include "logging/structured.hpp"

namespace corvane::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMarkerWindowSeconds = 900;

std::atomic<bool> g_update_in_progress{false};
std::atomic<bool> g_service_configured{false};

logging::LogContext installation_log() {
  return logging::LogContext{"updater", std::nullopt, std::nullopt, {}};
}

// Follows symbolic links. A missing file or a failed query gives a type other than regular, so
// errors count as "no".
bool is_regular_path(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::regular;
}

std::optional<fs::path> read_executable_link() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

// A fresh version-4 UUID without its hyphens: 32 lower-case hex digits.
std::string new_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  }
  std::string text = uuid_v4_text(bytes);
  std::erase(text, '-');
  return text;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  return ec ? path : c;
}

// Runs `install` under INSTALL_LOCK: refused once the lock is broken, and
// broken by an exception that leaves it.
template <class F>
AppResult<void> under_install_lock(F&& install) {
  // std::mutex is not recursive, so the callable passed in must not take the process lock itself.
  InstallLock& lock = process_install_lock();
  std::lock_guard<std::mutex> held(lock.mutex);
  if (lock.broken) return Err(AppError::update("Previous update installation was interrupted"));
  try {
    return install();
  } catch (...) {
    // Set while `held` still owns the mutex, as the field requires. An error returned as an
    // AppResult does not come here and leaves the lock usable.
    lock.broken = true;
    throw;
  }
}

}  // namespace

void set_service_configured(bool configured) noexcept {
  g_service_configured.store(configured, std::memory_order_relaxed);
}

bool service_configured() noexcept {
  return g_service_configured.load(std::memory_order_relaxed);
}

Installation process_installation() {
  static const std::optional<fs::path> executable = read_executable_link();
  Installation inst;
  inst.executable = executable;
  inst.data_dir = core::resolve_data_dir();
  inst.service_configured = service_configured();
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  inst.temp_dir = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
  inst.restart_arguments = collect_restart_arguments();
  return inst;
}

std::optional<fs::path> executable_dir(const Installation& inst) {
  if (!inst.executable || !inst.executable->has_parent_path()) return std::nullopt;
  return inst.executable->parent_path();
}

fs::path installed_binary_path(const Installation& inst) {
  if (!inst.executable) return fs::path("corvane");
  const fs::path& exe = *inst.executable;
  const fs::path dir = exe.has_parent_path() ? exe.parent_path() : fs::path(".");
  const std::string name = exe.filename().string();
  constexpr std::string_view kOld = ".old";
  // "/opt/app/corvane.old" gives "/opt/app/corvane" (11 characters less 4), so a program running
  // from its backup updates the real name. A file named just ".old" fails the size test and falls
  // through to "corvane", which avoids an empty name.
  if (name.size() > kOld.size() && name.ends_with(kOld)) {
    return dir / name.substr(0, name.size() - kOld.size());
  }
  return dir / "corvane";
}

InstallRoot install_root(const Installation& inst) {
  auto binary = installed_binary_path(inst);
  // With an unknown executable the binary is the bare "corvane" and the directory is empty.
  return InstallRoot{binary.parent_path(), binary};
}

std::optional<fs::path> find_update_watchdog(const fs::path& dir) {
  const fs::path script = dir / kWatchdogFile;
  std::ifstream in(script, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // A script that does not mention the marker's file name cannot be relied on to act on a marker,
  // so it counts as no watchdog.
  if (bytes.find(kPendingMarkerFile) == std::string::npos) return std::nullopt;
  return script;
}

AppResult<void> write_json_file(const fs::path& path, const nlohmann::json& value) {
  std::string bytes;
  bytes.reserve(128);
  try {
    // dump() throws on strings that are not valid UTF-8; this becomes an ordinary error before the
    // file is touched.
    bytes = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return Err(AppError::serialization(e.what()));
  }
  return write_private_file(path, bytes);
}

AppResult<void> write_startup_status(const fs::path& dir, nlohmann::json record) {
  std::ifstream in(dir / kPendingMarkerFile, std::ios::binary);
  if (in) {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without exceptions, malformed text yields a discarded value, which is not an object. A
    // missing or unreadable marker therefore leaves the record without a nonce and does not stop
    // the start record from being written.
    auto marker = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (marker.is_object()) {
      auto nonce = marker.find("nonce");
      // `record` must be an object or null here, since indexing any other JSON type by key throws.
      if (nonce != marker.end() && nonce->is_string()) record["update_nonce"] = *nonce;
    }
  }
  return write_json_file(dir / kStartupStatusFile, record);
}

bool update_in_progress() noexcept {
  return g_update_in_progress.load(std::memory_order_acquire);
}

void reset_update_flag_for_tests() noexcept {
  g_update_in_progress.store(false, std::memory_order_release);
}

UpdateGuard::UpdateGuard(UpdateGuard&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}

UpdateGuard& UpdateGuard::operator=(UpdateGuard&& other) noexcept {
  // Without this test a self-move would clear the flag while the guard still claimed to own it,
  // letting a second update in.
  if (this != &other) {
    if (owns_) g_update_in_progress.store(false, std::memory_order_release);
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

UpdateGuard::~UpdateGuard() {
  if (owns_) g_update_in_progress.store(false, std::memory_order_release);
}

void UpdateGuard::keep() noexcept {
  // The destructor now leaves the flag set, so later take_update_guard calls in this process
  // answer busy.
  owns_ = false;
}

AppResult<UpdateGuard> take_update_guard(const Installation& inst, const ports::Clock& clock) {
  bool expected = false;
  // The exchange succeeds for one caller; a loser returns before any guard exists and so cannot
  // clear the winner's flag.
  if (!g_update_in_progress.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return Err(AppError::update(std::string(kUpdateBusyText)).with_failure("busy"));
  }
  UpdateGuard guard;
  guard.owns_ = true;
  // The guard already owns the flag, so a refusal here releases it on return and a later attempt
  // can try again.
  if (auto marker = check_pending_update_marker(inst, clock); !marker) return Err(std::move(marker).error());
  return guard;
}

AppResult<void> check_pending_update_marker(const Installation& inst, const ports::Clock& clock) {
  auto dir = executable_dir(inst);
  if (!dir) return {};
  const fs::path marker = *dir / kPendingMarkerFile;
  struct stat st {};
  // Any stat failure, not just a missing file, counts as no marker.
  if (::stat(marker.c_str(), &st) != 0) return {};
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = clock.now_utc();
  // The distance is taken both ways because the clock may have been set back: a marker dated 5
  // minutes ahead gives 300 s and is refused just like one 5 minutes old.
  const auto distance = now >= modified ? now - modified : modified - now;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(distance).count();
  // Fractions are cut off, so 899.9 s is still refused, while 900 s passes and is logged as 15
  // minutes.
  if (seconds < kMarkerWindowSeconds)
    return Err(AppError::update(std::string(kUpdateBusyText)).with_failure("busy"));
  logging::log_warn(installation_log(),
                    fmt::format("Ignoring a stale update check marker ({} minutes from now); "
                                "the new update replaces it.",
                                seconds / 60));
  return {};
}

void arm_update_rollback(const Installation& inst, const fs::path& binary, std::optional<std::string> version,
                         std::optional<std::string> release) {
  const fs::path dir = binary.parent_path();
  if (dir.empty()) return;
  const fs::path marker = dir / kPendingMarkerFile;
  std::error_code ignored;
  // The old marker and its counted starts go before the checks below, so that an early return does
  // not leave the previous update's trial standing for the new binary.
  fs::remove(marker, ignored);
  fs::remove(dir / kUpdateStartsFile, ignored);

  const auto inactive = [&](std::string_view reason) {
    logging::log_info(installation_log(),
                      fmt::format("Automatic rollback after this update is not active: {}.", reason));
  };
  // replace_extension changes a copy: "corvane" becomes "corvane.old", the backup a rollback
  // needs.
  if (!is_regular_path(fs::path(binary).replace_extension("old")))
    return inactive("no previous binary was retained");
  if (!find_update_watchdog(dir)) return inactive("the installed update watchdog does not support it");
  if (!is_regular_path(dir / "run.sh")) return inactive("this installation has no run.sh launcher");
  {
    // Two error codes, because a successful second call would clear the first one's failure.
    // Canonical paths make the comparison ignore symbolic links and differing spellings.
    std::error_code a;
    std::error_code b;
    const auto install_dir = fs::canonical(dir, a);
    const auto data_dir = fs::canonical(inst.data_dir, b);
    if (a || b || install_dir != data_dir)
      return inactive("the data directory is not the installation directory");
  }

  nlohmann::json record;
  record["configured"] = inst.service_configured;
  record["nonce"] = new_nonce();
  record["previous_version"] = std::string(corvane::version());
  // The release falls back to the version, then to "unknown": version "2.1.0" without a release
  // records "2.1.0" for both.
  record["release"] = release ? *release : version ? *version : std::string("unknown");
  record["schema_version"] = 1;
  record["startup_status"] = path_display(canonical_or_same(dir) / kStartupStatusFile);
  record["version"] = version ? *version : std::string("unknown");
  if (auto written = write_json_file(marker, record); !written) {
    // Removes whatever a failed write may have left; the installed update itself stays in place.
    fs::remove(marker, ignored);
    logging::log_warn(
        installation_log(),
        fmt::format("Update installed, but its startup check could not be recorded: {}. Automatic "
                    "rollback is unavailable for this update; corvane.old is retained.",
                    written.error().to_string()));
  }
}

AppResult<void> install_and_arm_package(const Installation& inst, const VerifiedPackage& package,
                                        std::optional<std::string> release) {
  // Without this check an unknown executable would make the target a relative "corvane" in the
  // working directory.
  if (!executable_dir(inst)) return Err(AppError::update("Cannot determine install directory"));
  const InstallRoot root = install_root(inst);
  // Not wrapped in under_install_lock: the call already receives the process lock as its default
  // argument.
  if (auto installed = install_update_package(package, root); !installed) return installed;
  arm_update_rollback(inst, root.binary, parse_package_asset_name(package.package_name), std::move(release));
  return {};
}

AppResult<void> install_and_arm_binary(const Installation& inst, const fs::path& staged,
                                       std::optional<std::string> version,
                                       std::optional<std::string> release) {
  const fs::path target = installed_binary_path(inst);
  // install_staged_binary takes no lock argument, so the process lock is held around it here and
  // released before arming.
  auto installed = under_install_lock([&] { return install_staged_binary(target, staged); });
  if (!installed) return installed;
  arm_update_rollback(inst, target, std::move(version), std::move(release));
  return {};
}

}  // namespace corvane::updater
