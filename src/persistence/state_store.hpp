// The driver's values that survive a restart, kept in "state.json".
//
// DataStore is a cached copy of the file: load() replaces the cache from the
// file, the setters change only the cache, save() writes the whole cache
// back. It never saves on its own. The service runs two stores on the same
// file: the driver's (loaded once at start-up, never saved) and the
// persistence subscriber's, the only writer.
//
// A store whose load failed keeps the file that failed: its next save first
// moves that file aside ("state.json.rejected", then ".rejected.1", ...) and
// logs where it went, so that a file the service cannot read (one written by
// a newer version, for example) is never lost.
//
// No internal locking: each store is owned by one component and used from one
// task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "logging/structured.hpp"
#include "persistence/json_reader.hpp"

namespace corvane::persistence {

// The newest "state.json" layout this program reads and writes.
inline constexpr std::uint32_t kStateSchemaVersion = 1;

// The cached record; members in the order in which the file lists them, each
// with the value of a fresh store and of a key that the file may omit.
struct PersistentState {
  std::uint32_t schema_version = kStateSchemaVersion;
  std::uint32_t mode = 0;        // 0 Manual, 1 Auto, 2 Scheduled
  std::uint32_t start_stop = 0;  // 1 started
  std::uint32_t auto_start = 1;
  std::uint32_t position = 0;  // 0 AC output, 1 AC input
  std::uint32_t desired_phases = 3;
  float set_current = 6.0f;  // amperes
  // Stored as given: the driver supplies {"version", "binding"}.
  std::optional<nlohmann::json> phase_verification;
  // Carried from load to save; nothing reads or changes it.
  double insufficient_solar_start = 0.0;
  std::optional<double> lifetime_energy_kwh;

  friend bool operator==(const PersistentState&, const PersistentState&) = default;
};

// The text of "state.json". Not finite floats are written as null.
AppResult<std::string> serialize_persistent_state(const PersistentState& state);

// Reads "state.json" text (valid UTF-8). Required keys: mode, start_stop,
// auto_start, set_current, insufficient_solar_start; unknown keys are
// ignored; null for set_current or insufficient_solar_start (the form of a
// value that is not finite) reads as the default. Position and schema are
// taken as they stand (load checks them).
Result<PersistentState, JsonReadError> parse_persistent_state(std::string_view text);

// The store interface.
class StateStore {
 public:
  virtual ~StateStore() = default;

  virtual AppResult<void> load() = 0;
  virtual AppResult<void> save() = 0;
  virtual void set_mode(std::uint32_t mode) = 0;
  virtual void set_start_stop(std::uint32_t value) = 0;
  virtual void set_auto_start(std::uint32_t value) = 0;
  // Values above 1 are stored as 0.
  virtual void set_position(std::uint32_t position) = 0;
  // Stored unchanged, values that are not finite included.
  virtual void set_set_current(float amps) = 0;
  // By field name (`mode`, `start_stop`, `auto_start`, `position`,
  // `desired_phases`, `set_current`, `phase_verification`,
  // `insufficient_solar_start`, `lifetime_energy_kwh`); any other name gives
  // nothing.
  virtual std::optional<std::uint32_t> get_u32(std::string_view name) const = 0;
  virtual std::optional<float> get_f32(std::string_view name) const = 0;
  virtual std::optional<nlohmann::json> get_json(std::string_view name) const = 0;
  // Sets one field by name with its checks; on failure the cache is unchanged.
  virtual AppResult<void> set_json(std::string_view name, nlohmann::json value) = 0;

  // Whether the values come from a file: false for a store whose file did
  // not exist at its last load (or that was never loaded), whose getters
  // give only the store's own defaults. A store kept elsewhere than in a
  // file answers true.
  virtual bool has_file() const { return true; }
};

class DataStore final : public StateStore {
 public:
  // A store over `path` with the defaults; reads nothing, logs nothing.
  explicit DataStore(std::string path);
  static std::unique_ptr<StateStore> create(std::string path);

  // Replaces the cache from the file. No file (or no way to look at it):
  // INFO "No persistent state file found, using defaults", success, cache
  // unchanged. Unreadable or not UTF-8: Io. Bad JSON: Serialization with the
  // reader's text and position. Schema newer than kStateSchemaVersion:
  // Generic "Persistent state schema {} is newer than supported schema {}".
  // A retired position above 1 becomes 0 with a WARN.
  AppResult<void> load() override;
  // Writes the cache through the private-file writer (DEBUG "Saved
  // persistent state to disk"). A text that would not read back is refused
  // as Serialization and nothing is written.
  AppResult<void> save() override;

  void set_mode(std::uint32_t mode) override { state_.mode = mode; }
  void set_start_stop(std::uint32_t value) override { state_.start_stop = value; }
  void set_auto_start(std::uint32_t value) override { state_.auto_start = value; }
  void set_position(std::uint32_t position) override { state_.position = position <= 1 ? position : 0; }
  void set_set_current(float amps) override { state_.set_current = amps; }

  std::optional<std::uint32_t> get_u32(std::string_view name) const override;
  std::optional<float> get_f32(std::string_view name) const override;
  std::optional<nlohmann::json> get_json(std::string_view name) const override;
  AppResult<void> set_json(std::string_view name, nlohmann::json value) override;
  // True once a load found the file, also when it could not read it.
  bool has_file() const override { return file_found_; }

  const PersistentState& state() const { return state_; }
  const std::string& path() const { return path_; }

 private:
  AppResult<void> load_file();
  AppResult<void> keep_rejected_file();

  PersistentState state_;
  std::string path_;
  logging::LogContext log_;
  // The last load failed on an existing file, which the next save keeps.
  bool keep_rejected_ = false;
  bool file_found_ = false;
};

}  // namespace corvane::persistence
