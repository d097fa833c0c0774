// The one shared product-metrics object: whether the user allows product
// metrics, the report being filled, the report queued for upload, the upload
// schedule and the poll-observation baselines, kept across restarts in
// "product-metrics.json".
//
// Two short blocking locks guard it: the save lock serializes saves and
// state-file changes and is always taken first; the state lock guards the
// fields and is never held across a wait or any I/O. Counting and poll
// observation take only the state lock, so they never wait for the disk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "core/error.hpp"
#include "driver/neighbours.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "product_metrics/dimensions.hpp"
#include "product_metrics/report.hpp"
#include "product_metrics/transport.hpp"
#include "runtime/watch.hpp"

namespace corvane::product_metrics {

inline constexpr std::string_view kStateFileName = "product-metrics.json";
inline constexpr std::uint64_t kMaxStateFileBytes = 65'536;
inline constexpr std::int64_t kMaxReportAgeSeconds = 604'800;
inline constexpr std::uint64_t kMaxObservedMillis = 604'800'000;
inline constexpr std::int64_t kMaxDueAheadSeconds = 90'000;
inline constexpr std::uint64_t kSetupCountCap = 100;

enum class UpdateEvent : std::uint8_t { Failed = 0, Installed = 1, Attempted = 2 };
std::string_view update_event_counter(UpdateEvent event);
// The failure counter of an update error: validation, network, io or other.
std::string_view update_failure_class(const AppError& error);

// The six counts of the setup wizard: account, charger, GX and submit
// errors, GX probe confirmed, GX probe failed.
using SetupCounts = std::array<std::uint16_t, 6>;

// A uniform random integer from lo to hi inclusive.
using RandomRange = std::function<std::int64_t(std::int64_t lo, std::int64_t hi)>;
// The system's random source.
std::int64_t system_random(std::int64_t lo, std::int64_t hi);

struct Pending {
  Report report;
  std::int64_t created = 0;  // Unix seconds
  friend bool operator==(const Pending&, const Pending&) = default;
};

// The stored state, as "product-metrics.json" holds it.
struct Saved {
  Report active;
  std::optional<Pending> pending;
  std::int64_t next_due = 0;
  std::int64_t started = 0;
  std::uint64_t observed_millis = 0;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// The file text: two-space pretty JSON, keys in the order above.
std::string serialize_saved(const Saved& saved);
// The strict reader: a duplicated or unknown key, a missing required key, a
// wrong type or range, or anything but white space after the object fails.
std::optional<Saved> parse_saved(std::string_view text);

// The per-poll comparison values of the observation.
struct Baselines {
  std::optional<std::uint64_t> last_total_polls;
  std::optional<std::uint64_t> last_overrun_count;
  std::optional<ports::MonoTime> last_observed_at;
  std::uint64_t last_command_id = 0;
  std::optional<ports::ChargerCommandState> last_command_state;
  bool previous_stale = false;
  std::optional<bool> previous_available;  // unknown until the first observed poll
};

// A copy of everything under the state lock, for the preview's callers,
// tests and benchmarks.
struct StateView {
  bool enabled = false;
  Report template_report;
  Saved saved;
  Baselines baselines;
  std::uint64_t generation = 0;
  std::optional<std::filesystem::path> path;
};

struct ProductMetricsSeams {
  Platform platform;
  RandomRange random;  // null: system_random
};

inline constexpr std::string_view kNoUploadAddressNote =
    "This build has no product-metrics address: nothing is sent, whatever the setting says.";

class ProductMetrics final : public driver::PollObserver {
 public:
  // A fresh state: a new report for the charger type, due in a day.
  ProductMetrics(std::shared_ptr<const ports::Clock> clock, bool enabled,
                 const config::ChargerIntegration& integration, ProductMetricsSeams seams = {});

  // Start-up: adopts a stored state from "product-metrics.json" in the data
  // directory when it is readable, valid and recent (or removes the file
  // while disabled). From then on saves write that file. Blocks.
  void load_state(const std::filesystem::path& data_dir);
  // Writes the state file. True when written or when there is no file yet;
  // false while disabled or when the write failed (WARN logged). Blocks.
  bool save();

  // Event counting; each saves afterwards. Blocks.
  void record_update(UpdateEvent event);
  void record_update_failure(const AppResult<void>& outcome);
  void record_setup(const SetupCounts& counts);

  // GET /api/product-metrics: {"charger_set_up", "enabled",
  // "pending_report", "report", "upload_address_configured"} with every
  // object's keys sorted; the active report's observed_minutes set. Without
  // an upload address also "upload_note" (kNoUploadAddressNote).
  nlohmann::json preview() const;
  // Whether this build has an address to send reports to (none: nothing is
  // ever uploaded). Set once at start-up; true until then.
  void set_upload_address_configured(bool configured);
  bool upload_address_configured() const;
  // After every configuration save: a change of `product_metrics_enabled`
  // or of the start-up dimensions resets everything, wakes the reporting
  // task and removes the state file. Blocks (the removal). Follows the
  // charger as follow_charger does.
  void apply_settings(const config::Config& config);
  // Whether the settings in force set up a charger, for the preview's
  // "charger_set_up": an Alfen without an address sets up none, though
  // the report names its type. Set at start-up and by every save; true
  // until then.
  void follow_charger(const config::Config& config);

  // Once per poll cycle on the driver loop; memory only.
  void observe_poll(const driver::DriverSnapshot& snapshot, const config::Config& config) override;

  // The reporting task's side.
  struct UploadJob {
    Report report;
    std::uint64_t generation = 0;
  };
  // The change signal carrying the generation.
  runtime::watch::Receiver<std::uint64_t> subscribe() const;
  std::uint64_t published_generation() const;
  // Steps of a tick under the state lock up to the copy of the queued
  // report: none when nothing is to be uploaded now.
  std::optional<UploadJob> begin_tick();
  // Books an upload's outcome when the generation still holds; whether it
  // was booked (and the state should be saved).
  bool finish_upload(std::uint64_t generation, UploadOutcome outcome);

  StateView view() const;
  std::int64_t now_seconds() const;

 private:
  std::int64_t due_after(std::int64_t now, std::int64_t base, std::int64_t spread) const;
  void reset_locked(const config::Config& config, Report fresh, std::int64_t now);

  std::shared_ptr<const ports::Clock> clock_;
  ProductMetricsSeams seams_;
  runtime::watch::Sender<std::uint64_t> change_{0};

  mutable std::mutex save_lock_;
  mutable std::mutex state_lock_;
  // Guarded by state_lock_.
  bool enabled_ = false;
  Report template_;
  Saved saved_;
  Baselines baselines_;
  std::uint64_t generation_ = 0;
  std::optional<std::filesystem::path> path_;
  bool upload_address_configured_ = true;
  bool charger_set_up_ = true;
};

}  // namespace corvane::product_metrics
