/*
 * Gathers poll results, update events and set-up counts in one active report, closes it when an
 * upload is due, and keeps the closed one pending until it is sent, expires, is replaced or is
 * reset. begin_tick() hands out the pending report and finish_upload() settles it, tied together
 * by a generation number that a settings reset raises. state_lock_ guards the state in memory and
 * save_lock_ the state file; where both are needed, save_lock_ is taken first. observe_poll(),
 * begin_tick() and finish_upload() change memory only, so their results reach the disk with a
 * later save().
 */
#include "product_metrics/product_metrics.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/private_file.hpp"
#include "driver/snapshot.hpp"
#include "driver/state_types.hpp"
#include "logging/log.hpp"
#include "persistence/json_reader.hpp"

namespace corvane::product_metrics {

namespace {

constexpr const char* kRuntimeTarget = "corvane::product_metrics::runtime";
constexpr const char* kTarget = "corvane::product_metrics";
// Both in seconds: a regular due time lies 86,400 to 90,000 seconds ahead, the extra part drawn at
// random by due_after().
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kDaySpread = 3'600;

using Json = nlohmann::json;

// --- the strict reader of the state file ---------------------------------

std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A value may also be held as a signed integer; it is accepted when not negative. Floating-point
  // numbers such as 1.0 match neither test and are refused.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Unsigned values are looked at first because is_number_integer() is true for them too, and
// reading one above the signed maximum as int64_t would change its value.
std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Every key of `o` is one of `allowed`.
bool only_keys(const Json& o, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, _] : o.items()) {
    bool known = false;
    for (auto a : allowed) known = known || key == a;
    if (!known) return false;
  }
  return true;
}

// Reads one report, all or nothing: an extra key, an absent key or a value of the wrong type
// refuses the whole report. Only the shape is checked here; load_state() puts the result through
// ReportSchema::validate() before using it.
std::optional<Report> read_report(const Json& o) {
  if (!o.is_object() || !only_keys(o, {"schema_version", "report_id", "dimensions", "counters"}))
    return std::nullopt;
  if (!o.contains("schema_version") || !o.contains("report_id") || !o.contains("dimensions") ||
      !o.contains("counters")) {
    return std::nullopt;
  }
  Report r;
  const auto version = as_u64(o["schema_version"]);
  // Keeps the narrowing below exact; 256 would otherwise become 0.
  if (!version || *version > 255) return std::nullopt;
  r.schema_version = static_cast<std::uint8_t>(*version);
  if (!o["report_id"].is_string()) return std::nullopt;
  r.report_id = o["report_id"].get<std::string>();
  if (!o["dimensions"].is_object() || !o["counters"].is_object()) return std::nullopt;
  for (const auto& [k, v] : o["dimensions"].items()) {
    if (!v.is_string()) return std::nullopt;
    r.dimensions.emplace(k, v.get<std::string>());
  }
  for (const auto& [k, v] : o["counters"].items()) {
    const auto n = as_u64(v);
    if (!n) return std::nullopt;
    r.counters.emplace(k, *n);
  }
  return r;
}

// --- time and chance -------------------------------------------------------

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  // A short read continues at `got`, and a call interrupted by a signal is repeated.
  while (got < sizeof v) {
    const auto r = ::getrandom(p + got, sizeof v - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return v;
}

bool is_demo(const config::ChargerIntegration& integration) {
  return std::holds_alternative<config::integration::Dummy>(integration.as_variant());
}

// Sets a dimension, reusing its text buffer.
void set_dimension(Report& r, std::string_view name, std::string_view value) {
  auto it = r.dimensions.find(name);
  if (it == r.dimensions.end()) {
    r.dimensions.emplace(std::string(name), std::string(value));
  } else if (it->second != value) {
    it->second.assign(value);
  }
}

// An absent text and one that parse_version_family() cannot read both end as "unknown", so an
// earlier family does not linger in the report.
void set_version_family(Report& r, std::string_view name, const std::optional<std::string>& text) {
  if (!text) {
    set_dimension(r, name, "unknown");
    return;
  }
  set_dimension(r, name, parse_version_family(*text));
}

// The first matching bound wins, so the order must stay ascending. Bounds are exclusive: 99 ms is
// "poll_under_100ms", 100 ms is "poll_under_500ms" and 5000 ms is "poll_5000ms_plus".
std::string_view duration_bucket(std::uint64_t ms) {
  if (ms < 100) return "poll_under_100ms";
  if (ms < 500) return "poll_under_500ms";
  if (ms < 1000) return "poll_under_1000ms";
  if (ms < 5000) return "poll_under_5000ms";
  return "poll_5000ms_plus";
}

// Maps a status code to its counter through a fixed list, since some counter names differ from
// their codes. The empty result means that the code has no counter, and observe_poll() then counts
// nothing.
std::string_view error_counter(std::string_view code) {
  if (code == "config_recovery") return "error_config_recovery";
  if (code == "charger_connection_lost") return "error_charger_connection_lost";
  if (code == "auto_gx_data_unavailable") return "error_gx_data_unavailable";
  if (code == "phase_switching_unsupported") return "error_phase_switching_unsupported";
  if (code == "single_phase_verification_required") return "error_single_phase_verification";
  return {};
}

}  // namespace

// --- free functions ----------------------------------------------------------

std::string_view update_event_counter(UpdateEvent event) {
  switch (event) {
    case UpdateEvent::Failed:
      return "update_failed";
    case UpdateEvent::Installed:
      return "update_installed";
    case UpdateEvent::Attempted:
      break;
  }
  return "update_attempted";
}

// Groups errors into four coarse classes. Kinds not listed fall to "update_failed_other", so a new
// kind needs a case here only if it should be counted elsewhere.
std::string_view update_failure_class(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::Config:
    case AppError::Kind::Validation:
      return "update_failed_validation";
    case AppError::Kind::Io:
      return "update_failed_io";
    case AppError::Kind::Network:
    case AppError::Kind::Timeout:
      return "update_failed_network";
    default:
      return "update_failed_other";
  }
}

// Draws from lo to hi, both included. `limit` is a multiple of the span, so below it each
// remainder is equally frequent: with a span of 10, draws from 18446744073709551610 upwards are
// repeated. An empty or reversed range gives lo without a draw.
std::int64_t system_random(std::int64_t lo, std::int64_t hi) {
  if (hi <= lo) return lo;
  const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
  // Rejection keeps the draw uniform.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % span;
  std::uint64_t v = random_u64();
  // At most eight redraws, so the loop ends whatever the source delivers. The modulo below keeps
  // the result in range even if the last draw was still too high.
  for (int i = 0; i < 8 && v >= limit; ++i) v = random_u64();
  return lo + static_cast<std::int64_t>(v % span);
}

// The keys written here must match the ones parse_saved() allows, because it refuses a file with a
// key it does not know.
std::string serialize_saved(const Saved& saved) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["active"] = to_ordered_json(saved.active);
  if (saved.pending) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["report"] = to_ordered_json(saved.pending->report);
    p["created"] = saved.pending->created;
    o["pending"] = std::move(p);
  } else {
    o["pending"] = nullptr;
  }
  o["next_due"] = saved.next_due;
  o["started"] = saved.started;
  o["observed_millis"] = saved.observed_millis;
  return o.dump(2);
}

// Reads the text back into a Saved, or gives nothing if any part is wrong; there is no partial
// result. Ages and limits are not judged here, since that needs the clock; load_state() does it.
std::optional<Saved> parse_saved(std::string_view text) {
  persistence::JsonReader reader(text);
  auto value = reader.read_value();
  if (!value || !reader.finish()) return std::nullopt;
  const Json& o = *value;
  if (!o.is_object() || !only_keys(o, {"active", "pending", "next_due", "started", "observed_millis"})) {
    return std::nullopt;
  }
  if (!o.contains("active") || !o.contains("next_due") || !o.contains("started") ||
      !o.contains("observed_millis")) {
    return std::nullopt;
  }
  Saved s;
  auto active = read_report(o["active"]);
  if (!active) return std::nullopt;
  s.active = std::move(*active);
  // "pending" is the one optional key: absent and null both mean that no report is waiting.
  if (o.contains("pending") && !o["pending"].is_null()) {
    const Json& p = o["pending"];
    if (!p.is_object() || !only_keys(p, {"report", "created"}) || !p.contains("report") ||
        !p.contains("created")) {
      return std::nullopt;
    }
    auto report = read_report(p["report"]);
    const auto created = as_i64(p["created"]);
    if (!report || !created) return std::nullopt;
    s.pending = Pending{std::move(*report), *created};
  }
  const auto next_due = as_i64(o["next_due"]);
  const auto started = as_i64(o["started"]);
  const auto observed = as_u64(o["observed_millis"]);
  if (!next_due || !started || !observed) return std::nullopt;
  s.next_due = *next_due;
  s.started = *started;
  s.observed_millis = *observed;
  return s;
}

// --- ProductMetrics ----------------------------------------------------------

ProductMetrics::ProductMetrics(std::shared_ptr<const ports::Clock> clock, bool enabled,
                               const config::ChargerIntegration& integration, ProductMetricsSeams seams)
    : clock_(std::move(clock)), seams_(std::move(seams)) {
  // Must come before due_after() below, which calls seams_.random.
  if (!seams_.random) seams_.random = system_random;
  const auto now = now_seconds();
  saved_.active = new_report(integration, seams_.platform);
  // The template keeps the start-up dimensions. observe_poll() later changes only the active
  // report, so a following report starts again from these values.
  template_ = saved_.active;
  saved_.next_due = due_after(now, kDay, kDaySpread);
  saved_.started = now;
  enabled_ = enabled;
}

std::int64_t ProductMetrics::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now_utc().time_since_epoch()).count();
}

std::int64_t ProductMetrics::due_after(std::int64_t now, std::int64_t base, std::int64_t spread) const {
  return now + base + seams_.random(0, spread);
}

// Takes over the stored state if it passes all checks; otherwise the fresh state from the
// constructor stays as it is. When metrics are off, a file left from earlier is removed instead of
// read.
void ProductMetrics::load_state(const std::filesystem::path& data_dir) {
  std::lock_guard save_guard(save_lock_);
  std::lock_guard guard(state_lock_);
  const auto path = data_dir / kStateFileName;
  // Set before any early return, so save() has a place to write even when there is no usable file
  // yet.
  path_ = path;
  if (!enabled_) {
    ::unlink(path.c_str());
    return;
  }
  struct stat meta {};
  // The size is checked before reading, so an oversized file is never pulled into memory.
  if (::stat(path.c_str(), &meta) != 0 || static_cast<std::uint64_t>(meta.st_size) > kMaxStateFileBytes)
    return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return;
  auto stored = parse_saved(bytes.str());
  if (!stored) return;

  const auto now = now_seconds();
  // A waiting report must be valid, not created in the future as seen by the present clock, and
  // not past the maximum age. One bad pending report refuses the whole file.
  const bool pending_ok = !stored->pending || (ReportSchema::validate(stored->pending->report) &&
                                               stored->pending->created <= now &&
                                               now - stored->pending->created <= kMaxReportAgeSeconds);
  // The bound on next_due matters after a clock change: a due time far in the future would hold
  // back uploads for as long. The bound on observed_millis matches the cap that observe_poll()
  // keeps.
  const bool accepted = ReportSchema::validate(stored->active) && stored->started <= now &&
                        now - stored->started <= kMaxReportAgeSeconds &&
                        stored->observed_millis <= kMaxObservedMillis &&
                        stored->next_due <= now + kMaxDueAheadSeconds && pending_ok;
  if (!accepted) return;

  auto same = [&](std::string_view name) {
    const auto a = stored->active.dimensions.find(name);
    const auto b = saved_.active.dimensions.find(name);
    const bool in_a = a != stored->active.dimensions.end();
    const bool in_b = b != saved_.active.dimensions.end();
    // A dimension absent on both sides counts as equal, one absent on a single side as different.
    if (!in_a || !in_b) return in_a == in_b;
    return a->second == b->second;
  };
  // Only these three decide whether counting may go on in the stored report; a change in
  // "venus_version", for example, does not split it.
  if (same("version") && same("channel") && same("adapter")) {
    saved_ = std::move(*stored);
  } else if (!stored->active.counters.empty()) {
    // Another build or charger type: the stored report is closed and queued
    // as it was; counting goes on in the fresh one.
    Report closed = std::move(stored->active);
    set(closed, "observed_minutes", stored->observed_millis / 60'000);
    // The start of the stored collection becomes the creation time, so the maximum age covers the
    // counting period too. This takes the single pending place, and a report that was waiting in
    // the file is not kept.
    saved_.pending = Pending{std::move(closed), stored->started};
    saved_.next_due = stored->next_due;
  } else {
    // Nothing had been counted in the stored active report, so only the waiting report and its due
    // time are carried over.
    saved_.pending = std::move(stored->pending);
    saved_.next_due = stored->next_due;
  }
}

// Returns false when metrics are off or the write failed, and true when no path is known yet.
// save_lock_ is held from the copy to the end of the write, so an older copy cannot overwrite a
// newer one, and apply_settings() cannot delete the file in between only to have it written again.
bool ProductMetrics::save() {
  std::lock_guard save_guard(save_lock_);
  Saved copy;
  std::filesystem::path path;
  {
    // This lock covers just the copy, so polls do not wait for serialising or for the disk.
    std::lock_guard guard(state_lock_);
    if (!enabled_) return false;
    if (!path_) return true;
    copy = saved_;
    path = *path_;
  }
  std::string text;
  // dump() throws when a string is not valid UTF-8; that is treated like a failed write.
  try {
    text = serialize_saved(copy);
  } catch (const std::exception&) {
    LOG_WARN(kRuntimeTarget, "Could not save queued product diagnostics");
    return false;
  }
  if (!write_private_file(path, text)) {
    LOG_WARN(kRuntimeTarget, "Could not save queued product diagnostics");
    return false;
  }
  return true;
}

void ProductMetrics::record_update(UpdateEvent event) {
  {
    // The inner scope ends before save(), which takes state_lock_ itself and takes save_lock_
    // ahead of it.
    std::lock_guard guard(state_lock_);
    if (!enabled_) return;
    increment(saved_.active, update_event_counter(event));
  }
  (void)save();
}

// Takes successes as well: a good outcome is recorded as installed. A failure raises two counters,
// its class and "update_failed".
void ProductMetrics::record_update_failure(const AppResult<void>& outcome) {
  if (outcome) {
    record_update(UpdateEvent::Installed);
    return;
  }
  {
    std::lock_guard guard(state_lock_);
    // Counted without saving, because record_update() below saves and so writes both counters at
    // once.
    if (enabled_) increment(saved_.active, update_failure_class(outcome.error()));
  }
  record_update(UpdateEvent::Failed);
}

void ProductMetrics::record_setup(const SetupCounts& counts) {
  // Matched to `counts` by index, so the order here must follow the order of SetupCounts, and each
  // of its entries needs a name.
  static constexpr std::string_view kNames[] = {"setup_account_errors", "setup_charger_errors",
                                                "setup_gx_errors",      "setup_submit_errors",
                                                "setup_gx_probe_ok",    "setup_gx_probe_failed"};
  {
    std::lock_guard guard(state_lock_);
    if (!enabled_) return;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // The cap applies to what one call adds, not to the total in the report.
      increment(saved_.active, kNames[i], std::min<std::uint64_t>(counts[i], kSetupCountCap));
    }
    increment(saved_.active, "setup_completed");
  }
  (void)save();
}

// Shows the reports as they stand without changing them. Everything is copied under the lock, and
// the JSON is built after its release. "observed_minutes" is added to the copy alone: the active
// report gets it only on closing, and begin_tick() relies on empty counters to tell that nothing
// happened. 150,000 ms show as 2 minutes.
Json ProductMetrics::preview() const {
  bool enabled = false;
  Report active;
  std::optional<Report> pending;
  std::uint64_t observed_millis = 0;
  bool upload_address = true;
  bool charger_set_up = true;
  {
    std::lock_guard guard(state_lock_);
    enabled = enabled_;
    upload_address = upload_address_configured_;
    charger_set_up = charger_set_up_;
    active = saved_.active;
    if (saved_.pending) pending = saved_.pending->report;
    observed_millis = saved_.observed_millis;
  }
  set(active, "observed_minutes", observed_millis / 60'000);
  Json doc = Json::object();
  doc["charger_set_up"] = charger_set_up;
  doc["enabled"] = enabled;
  doc["pending_report"] = pending ? to_json_value(*pending) : Json(nullptr);
  doc["report"] = to_json_value(active);
  doc["upload_address_configured"] = upload_address;
  if (!upload_address) doc["upload_note"] = std::string(kNoUploadAddressNote);
  return doc;
}

void ProductMetrics::set_upload_address_configured(bool configured) {
  std::lock_guard guard(state_lock_);
  upload_address_configured_ = configured;
}

bool ProductMetrics::upload_address_configured() const {
  std::lock_guard guard(state_lock_);
  return upload_address_configured_;
}

// Starts over after a settings change; the caller must hold state_lock_. Counts, the waiting
// report and the poll baselines are all dropped, so the next poll is treated as the first.
void ProductMetrics::reset_locked(const config::Config& config, Report fresh, std::int64_t now) {
  enabled_ = config.product_metrics_enabled;
  // Copied before the move below empties `fresh`.
  template_ = fresh;
  saved_.active = std::move(fresh);
  saved_.pending.reset();
  saved_.next_due = due_after(now, kDay, kDaySpread);
  saved_.started = now;
  saved_.observed_millis = 0;
  baselines_ = Baselines{};
  // Makes finish_upload() ignore an upload that began before the reset; the new number is then
  // published to subscribers.
  ++generation_;
  change_.send(generation_);
}

void ProductMetrics::follow_charger(const config::Config& config) {
  const bool set_up = !driver::charger_not_set_up(config);
  std::lock_guard guard(state_lock_);
  charger_set_up_ = set_up;
}

// Resets the state when metrics were switched on or off or the start-up dimensions changed;
// otherwise the counts go on.
void ProductMetrics::apply_settings(const config::Config& config) {
  // Comes before the early return, so the charger flag follows the settings even without a reset,
  // and before the locks, since it takes state_lock_ itself.
  follow_charger(config);
  // Built before any lock is taken, because new_report() looks at files.
  Report fresh = new_report(config.charger_integration, seams_.platform);
  std::lock_guard save_guard(save_lock_);
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard guard(state_lock_);
    // Compares with the template and not with the active report, whose dimensions polls have
    // changed; otherwise nearly any call after a poll could look like a change.
    if (config.product_metrics_enabled == enabled_ && template_.dimensions == fresh.dimensions) return;
    reset_locked(config, std::move(fresh), now_seconds());
    path = path_;
  }
  // The file holds the state from before the reset. It is removed under save_lock_, so no save()
  // can be halfway through writing it; a file that does not exist is not an error.
  if (path && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
    LOG_WARN(kTarget, "Could not remove queued product diagnostics");
  }
}

runtime::watch::Receiver<std::uint64_t> ProductMetrics::subscribe() const {
  return change_.subscribe();
}

std::uint64_t ProductMetrics::published_generation() const {
  return *change_.borrow();
}

// Decides whether something is to be uploaded now. The order counts: expired data is dropped
// first, and a new report is closed only if none is waiting. The due time is left alone when a job
// is returned, so until finish_upload() moves it, another call gives the same report with the same
// id.
std::optional<ProductMetrics::UploadJob> ProductMetrics::begin_tick() {
  const auto now = now_seconds();
  std::lock_guard guard(state_lock_);
  if (!enabled_ || now < saved_.next_due) return std::nullopt;
  if (saved_.pending && now - saved_.pending->created > kMaxReportAgeSeconds) saved_.pending.reset();
  // The active report has outlived the maximum age, so its counts are discarded and collection
  // starts anew.
  if (now - saved_.started > kMaxReportAgeSeconds) {
    saved_.active = next_report(template_);
    saved_.started = now;
    saved_.observed_millis = 0;
  }
  if (!saved_.pending) {
    // Nothing was counted, so no empty report is sent, and the next look comes about a day later.
    if (saved_.active.counters.empty()) {
      saved_.next_due = due_after(now, kDay, kDaySpread);
      return std::nullopt;
    }
    // Closes the active report and opens the next in one step. The new one starts from the
    // template, so classes learnt from earlier polls have to be seen again.
    Report closed = std::exchange(saved_.active, next_report(template_));
    set(closed, "observed_minutes", saved_.observed_millis / 60'000);
    saved_.pending = Pending{std::move(closed), now};
    saved_.observed_millis = 0;
    saved_.started = now;
  }
  return UploadJob{saved_.pending->report, generation_};
}

// Returns true if the result was taken into the state, whether or not the upload succeeded; false
// means metrics are off or a reset came in between, and nothing changed.
bool ProductMetrics::finish_upload(std::uint64_t generation, UploadOutcome outcome) {
  const auto now = now_seconds();
  {
    std::lock_guard guard(state_lock_);
    if (!enabled_ || generation != generation_) return false;
    if (outcome == UploadOutcome::Sent) {
      saved_.pending.reset();
      saved_.next_due = due_after(now, kDay, kDaySpread);
    } else {
      // The pending report stays queued and is tried again after 3,600 to 3,900 seconds.
      saved_.next_due = due_after(now, 3'600, 300);
    }
  }
  if (outcome != UploadOutcome::Sent) LOG_DEBUG(kRuntimeTarget, "Product diagnostics upload deferred");
  return true;
}

StateView ProductMetrics::view() const {
  std::lock_guard guard(state_lock_);
  return StateView{enabled_, template_, saved_, baselines_, generation_, path_};
}

// Turns one snapshot into counters by comparing it with the baselines of the poll before. All
// comparisons are made first and the baselines are replaced last; updating them earlier would hide
// every change.
void ProductMetrics::observe_poll(const driver::DriverSnapshot& s, const config::Config& config) {
  if (!config.product_metrics_enabled || s.total_polls == 0) return;
  std::lock_guard guard(state_lock_);
  auto& b = baselines_;
  // The same snapshot can be passed in more than once; an unchanged total_polls marks it as
  // already counted.
  if (!enabled_ || (b.last_total_polls && *b.last_total_polls == s.total_polls)) return;

  // 1. Observed time, at most a minute per poll.
  const auto now = clock_->now_monotonic();
  std::uint64_t elapsed = 0;
  // The first poll after a start or reset has nothing to measure from and adds no time. A gap of
  // five minutes adds 60,000 ms, not 300,000.
  if (b.last_observed_at && now > *b.last_observed_at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *b.last_observed_at).count();
    elapsed = std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), 60'000);
  }
  saved_.observed_millis = std::min(saved_.observed_millis + elapsed, kMaxObservedMillis);

  // 2. What this poll shows.
  const std::uint64_t overrun_growth = b.last_overrun_count && s.overrun_count >= *b.last_overrun_count
                                           ? s.overrun_count - *b.last_overrun_count
                                           : 0;
  // An unknown connection state counts as unavailable.
  const bool available = s.modbus_connected.value_or(false);
  const auto& t = s.charger_telemetry;
  // One absent part of the telemetry is enough to make the poll stale.
  const bool stale = !(t.status && t.currents && t.powers);
  const bool reconnect = b.previous_available == false && available;
  // Fresh telemetry after a stale poll counts as a recovery only while the charger is available.
  const bool recovery = b.previous_stale && available && !stale;
  const auto& command = s.charger_command;
  const bool resolved = command && (command->state == ports::ChargerCommandState::Confirmed ||
                                    command->state == ports::ChargerCommandState::Failed);
  // A finished command stays visible over several polls but is counted once. Command 7 seen as
  // confirmed in three polls adds one; command 8 confirmed, or 7 turning to failed, adds another.
  const bool command_counted =
      resolved && (!b.last_command_state || *b.last_command_state != command->state ||
                   b.last_command_id != command->generation);

  // 3. Dimensions only a poll can tell.
  Report& r = saved_.active;
  const bool demo = is_demo(config.charger_integration);
  if (demo) set_dimension(r, "adapter", "demo");
  set_dimension(r, "model", demo ? std::string_view("demo") : model_class(s.product_name));
  set_version_family(r, "firmware", s.firmware);
  set_dimension(r, "current_control", support_class(s.charger_capabilities.current_limit));
  set_dimension(r, "enable_control", support_class(s.charger_capabilities.charging_enabled));
  set_dimension(r, "phase_switching", support_class(s.charger_capabilities.phase_switching));

  // 4. Counters.
  increment(r, "polls");
  // Growth since the last poll: from 4 to 6 adds 2. On the first poll, or when the count has gone
  // down, it is 0.
  increment(r, "overruns", overrun_growth);
  if (!available) increment(r, "unavailable_polls");
  if (stale) increment(r, "stale_polls");
  if (reconnect) increment(r, "reconnects");
  if (recovery) increment(r, "recoveries");
  if (command_counted) {
    increment(r,
              command->state == ports::ChargerCommandState::Failed ? "command_failed" : "command_confirmed");
  }
  if (s.poll_duration_ms) increment(r, duration_bucket(*s.poll_duration_ms));
  // The mode_* entries are flags set to 1 however often the mode is seen, while the control_*
  // entries grow with each poll. A report can therefore carry several mode flags.
  switch (s.mode) {
    case 0:
      set(r, "mode_manual", 1);
      increment(r, "control_manual");
      break;
    case 1: {
      set(r, "mode_auto", 1);
      increment(r, s.auto_control_source == 0   ? "control_corvane"
                   : s.auto_control_source == 1 ? "control_gx"
                                                : "control_unknown");
      // The GX counts as the controller only if its MQTT link is enabled too; the mode type alone
      // gives "auto_local".
      const bool gx =
          config.evcs.auto_mode_type == config::AutoModeType::GxControlled && config.victron_mqtt.enabled;
      set(r, gx ? "auto_gx" : "auto_local", 1);
      break;
    }
    case 2:
      set(r, "mode_scheduled", 1);
      increment(r, "control_scheduled");
      break;
    default:
      break;
  }
  // Without a link state none of the three counters moves, which differs from a link whose state
  // is unknown.
  if (s.gx_control_link) {
    increment(r, *s.gx_control_link == driver::GxLink::Up     ? "gx_link_up"
                 : *s.gx_control_link == driver::GxLink::Down ? "gx_link_down"
                                                              : "gx_link_unknown");
  }
  if (s.status_reason) {
    if (const auto counter = error_counter(s.status_reason->code); !counter.empty()) increment(r, counter);
  }
  // Like the mode flags, this stays set for the rest of the report even if a later poll no longer
  // shows it.
  if (s.single_phase_only) set(r, "single_phase_only", 1);
  const auto& phase = config.evcs.phase_switch;
  if (phase.multiple_relay_charging && phase.auto_mode_phase == config::PhaseMode::SingleOrThreePhase) {
    set(r, "auto_phase_switch", 1);
  }

  // 5. Baselines.
  b.last_total_polls = s.total_polls;
  b.last_overrun_count = s.overrun_count;
  b.last_observed_at = now;
  // Kept through polls with an unfinished command or none, so a finished command that shows up
  // again with the same state is not counted twice.
  if (resolved) {
    b.last_command_id = command->generation;
    b.last_command_state = command->state;
  }
  b.previous_stale = stale;
  b.previous_available = available;
}

}  // namespace corvane::product_metrics
