/*
 * Checks how restore_driver_seed combines a state store and a configuration into the values a
 * driver starts with, and how make_driver carries such values into the built driver. The restore
 * tests fill a store, call the function and compare its result and also the configuration, because
 * the function writes the chosen position, and in one setting the manual phase mode, back into it.
 * MapStore supplies arbitrary stored values, while one test goes through a real DataStore and its
 * file. The last test sets configuration and seed first, builds, and then reads them back through
 * the snapshot, the locked state and current_values_source.
 */
#include "driver/construction.hpp"

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "driver/driver_fixture.hpp"
#include "support/temp_dir.hpp"

namespace corvane::driver::test {
namespace {

using nlohmann::json;

// A store that answers exactly what the test put in it.
class MapStore final : public persistence::StateStore {
 public:
  // The transparent std::less<> lets find take a string_view as it is, without building a
  // std::string for the lookup.
  std::map<std::string, std::uint32_t, std::less<>> u32;
  std::map<std::string, float, std::less<>> f32;
  std::map<std::string, json, std::less<>> js;

  // Loading, saving and the setters succeed without touching the maps, so a lookup can only see
  // what the test assigned.
  AppResult<void> load() override { return {}; }
  AppResult<void> save() override { return {}; }
  void set_mode(std::uint32_t) override {}
  void set_start_stop(std::uint32_t) override {}
  void set_auto_start(std::uint32_t) override {}
  void set_position(std::uint32_t) override {}
  void set_set_current(float) override {}
  std::optional<std::uint32_t> get_u32(std::string_view n) const override {
    auto it = u32.find(n);
    // An absent key gives nullopt, which keeps "nothing stored" apart from a stored 0.
    return it == u32.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<float> get_f32(std::string_view n) const override {
    auto it = f32.find(n);
    return it == f32.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<json> get_json(std::string_view n) const override {
    auto it = js.find(n);
    return it == js.end() ? std::nullopt : std::optional(it->second);
  }
  AppResult<void> set_json(std::string_view, json) override { return {}; }
};

TEST(RestoreDriverSeed, NothingStoredTakesTheConfiguration) {
  MapStore store;
  config::Config config;
  config.defaults.intended_set_current = 8.0f;
  config.controls.autostart = false;
  config.position = 1;
  auto seed = restore_driver_seed(store, config);
  EXPECT_EQ(seed.mode, persistence::ChargingMode::Manual);
  EXPECT_FALSE(seed.start_stop);
  EXPECT_EQ(seed.set_current, 8.0f);
  EXPECT_FALSE(seed.auto_start);
  EXPECT_EQ(seed.position, Position::AcInput);
  // Neither the store nor the test sets a phase count, so 3 is what an otherwise default
  // configuration leads to.
  EXPECT_EQ(seed.desired_phases, 3);
  EXPECT_FALSE(seed.phase_verification);
  EXPECT_FALSE(seed.lifetime_energy_kwh);
}

// Through the real store: a first start (no "state.json") takes the
// configured values, a later start the stored ones even where they equal the
// store's own defaults.
TEST(RestoreDriverSeed, AFirstStartTakesTheConfigurationALaterStartTheFile) {
  testing::TempDir dir;
  const auto path = (dir / "state.json").string();
  config::Config config;
  config.position = 1;
  config.defaults.intended_set_current = 10.0f;
  config.controls.autostart = false;

  persistence::DataStore first(path);
  ASSERT_TRUE(first.load());
  // restore_driver_seed may change the configuration it is given, so each start works on its own
  // copy and the second is not influenced by the first.
  auto copy = config;
  auto seed = restore_driver_seed(first, copy);
  EXPECT_EQ(seed.position, Position::AcInput);
  EXPECT_EQ(copy.position, 1);
  EXPECT_EQ(seed.set_current, 10.0f);
  EXPECT_FALSE(seed.auto_start);
  EXPECT_EQ(seed.mode, persistence::ChargingMode::Manual);
  EXPECT_EQ(seed.desired_phases, 3);

  // The file must appear only after the first store has loaded, or that load would not be a first
  // start. Its position, set_current and auto_start all differ from the configuration, so each
  // check below shows which source won.
  dir.write("state.json",
            R"({"mode": 0, "start_stop": 0, "auto_start": 1, "position": 0, "set_current": 6.0,)"
            R"( "insufficient_solar_start": 0.0})");
  persistence::DataStore later(path);
  ASSERT_TRUE(later.load());
  copy = config;
  seed = restore_driver_seed(later, copy);
  EXPECT_EQ(seed.position, Position::AcOutput);
  EXPECT_EQ(copy.position, 0);
  EXPECT_EQ(seed.set_current, 6.0f);
  EXPECT_TRUE(seed.auto_start);
}

TEST(RestoreDriverSeed, StoredValuesAreClampedToWhatTheDriverAccepts) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    float set_current;
    std::uint32_t position;
    std::uint32_t phases;
    json lifetime;
    persistence::ChargingMode want_mode;
    float want_current;
    std::uint8_t want_position;
    std::uint8_t want_phases;
    std::optional<double> want_lifetime;
  };
  // Out-of-range values are not all treated alike. Current is limited to 0 to 16, so 40 gives 16
  // and -5 gives 0, and NaN also ends at 0. Mode 7 falls back to Manual and position 4 to 0. Phase
  // counts 0 and 2 become 1, while 9 becomes 3. A lifetime energy of -1 or JSON null counts as
  // absent, but 0.0 is a valid reading and is kept.
  const Case cases[] = {
      {"in range", 2, 10.0f, 1, 3, 12.5, persistence::ChargingMode::Scheduled, 10.0f, 1, 3, 12.5},
      {"too high", 7, 40.0f, 4, 2, -1.0, persistence::ChargingMode::Manual, 16.0f, 0, 1, std::nullopt},
      {"too low", 1, -5.0f, 0, 0, 0.0, persistence::ChargingMode::Auto, 0.0f, 0, 1, 0.0},
      {"not numbers", 0, std::nanf(""), 0, 9, nullptr, persistence::ChargingMode::Manual, 0.0f, 0, 3,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapStore store;
    store.u32 = {{"mode", c.mode},
                 {"start_stop", 1},
                 {"auto_start", 0},
                 {"position", c.position},
                 {"desired_phases", c.phases}};
    store.f32 = {{"set_current", c.set_current}};
    store.js = {{"lifetime_energy_kwh", c.lifetime}};
    config::Config config;
    // The configured 1 differs from the expected 0 in three of the cases, which shows that a
    // stored position of 4 becomes 0 and does not fall back to the configuration.
    config.position = 1;
    auto seed = restore_driver_seed(store, config);
    EXPECT_EQ(seed.mode, c.want_mode);
    EXPECT_TRUE(seed.start_stop);
    EXPECT_FALSE(seed.auto_start);
    EXPECT_EQ(seed.set_current, c.want_current);
    EXPECT_EQ(to_number(seed.position), c.want_position);
    EXPECT_EQ(config.position, c.want_position);
    EXPECT_EQ(seed.desired_phases, c.want_phases);
    EXPECT_EQ(seed.lifetime_energy_kwh, c.want_lifetime);
  }
}

TEST(RestoreDriverSeed, PhaseSettingsAndVerificationFollowTheStore) {
  MapStore store;
  store.u32 = {{"desired_phases", 1}};
  store.js = {{"phase_verification", json{{"binding", std::string(64, 'a')}, {"version", 1}}}};
  config::Config config;
  // With this flag the stored phase count replaces the configured manual mode: a stored 1 turns
  // ThreePhase into SinglePhase in the configuration itself.
  config.evcs.phase_switch.manual_phase_from_state = true;
  config.evcs.phase_switch.manual_mode_phase = config::PhaseMode::ThreePhase;
  auto seed = restore_driver_seed(store, config);
  EXPECT_EQ(config.evcs.phase_switch.manual_mode_phase, config::PhaseMode::SinglePhase);
  EXPECT_EQ(seed.desired_phases, 1);
  ASSERT_TRUE(seed.phase_verification);
  EXPECT_EQ(seed.phase_verification->binding, std::string(64, 'a'));

  // A fixed manual phase mode with relay switching decides; a single-phase
  // installation always wants one phase.
  config::Config relay;
  relay.evcs.phase_switch.multiple_relay_charging = true;
  relay.evcs.phase_switch.manual_mode_phase = config::PhaseMode::ThreePhase;
  // The store still says one phase here, so a result of 3 can only come from the relay
  // configuration.
  EXPECT_EQ(restore_driver_seed(store, relay).desired_phases, 3);
  relay.controls.single_phase_only = true;
  EXPECT_EQ(restore_driver_seed(store, relay).desired_phases, 1);

  // A binding that is a number and not a string makes the stored verification unusable, and the
  // seed then carries none.
  store.js = {{"phase_verification", json{{"binding", 5}}}};
  EXPECT_FALSE(restore_driver_seed(store, config).phase_verification);
}

class MakeDriverTest : public DriverTest {};

TEST_F(MakeDriverTest, TheDriverStartsFromItsSeedAndPublishesItsFirstSnapshot) {
  // The configuration and seed must be complete before build(), which hands them to make_driver.
  config.defaults.station_max_current = 20.0f;
  config.controls.max_set_current = 20.0f;
  seed.mode = persistence::ChargingMode::Auto;
  seed.set_current = 12.0f;
  seed.lifetime_energy_kwh = 1234.5;
  build();
  auto snapshot = built->endpoints.snapshots.borrow();
  EXPECT_EQ(snapshot->driver_state, "Initializing");
  EXPECT_EQ(snapshot->mode, 1);
  EXPECT_EQ(snapshot->set_current, 12.0f);
  EXPECT_EQ(snapshot->station_max_current, 20.0f);
  {
    // The inner block releases the driver lock at its end, before current_values_source is run on
    // the same handle.
    auto rt = state();
    EXPECT_FALSE(rt->adapter);
    EXPECT_FALSE(rt->external_control.active());
    EXPECT_EQ(rt->change_log.budget, 20u);
    EXPECT_EQ(rt->change_log.window, std::chrono::seconds(60));
  }

  auto values = run(current_values_source(built->handle)());
  ASSERT_TRUE(values);
  EXPECT_EQ(values->mode, persistence::ChargingMode::Auto);
  EXPECT_EQ(values->set_current, 12.0f);
  EXPECT_EQ(values->lifetime_energy_kwh, 1234.5);
}

}  // namespace
}  // namespace corvane::driver::test
