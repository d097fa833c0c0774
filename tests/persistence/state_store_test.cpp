/*
 * Drives a DataStore through real files: setters and set_json change a cache in memory, save
 * writes it as JSON in a fixed key order, and load replaces it from disk or leaves it untouched on
 * failure. The fixture gives each test its own directory, store and log recorder. Where it matters
 * what reached the disk, tests read the file text or load it into a second store, since the first
 * one's cache could hide a bad write. A failed load also affects the next save, which first moves
 * the refused file aside.
 */
#include "persistence/state_store.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/private_file.hpp"
#include "persistence/log_recorder.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace corvane::persistence {
namespace {

using nlohmann::json;
using testing::LogRecorder;
using testing::TempDir;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Phase verification and lifetime energy are missing because they are written only when set. Whole
// numbers in the floating-point fields keep their ".0".
constexpr const char* kDefaultText =
    "{\n"
    "  \"schema_version\": 1,\n"
    "  \"mode\": 0,\n"
    "  \"start_stop\": 0,\n"
    "  \"auto_start\": 1,\n"
    "  \"position\": 0,\n"
    "  \"desired_phases\": 3,\n"
    "  \"set_current\": 6.0,\n"
    "  \"insufficient_solar_start\": 0.0\n"
    "}";

// The five required keys and nothing else.
constexpr const char* kMinimal =
    R"({"mode": 1, "start_stop": 1, "auto_start": 0, "set_current": 10, "insufficient_solar_start": 0.5})";

class StateStoreTest : public ::testing::Test {
 protected:
  std::string path() const { return (dir / "state.json").string(); }
  std::string saved() const { return TempDir::read(dir / "state.json"); }

  // Members are built in declaration order and store calls path(), which reads dir, so dir has to
  // stay above store.
  TempDir dir;
  LogRecorder logs;
  DataStore store{path()};
};

TEST_F(StateStoreTest, DefaultStateSavesAsEightKeysPrivatelyWithoutFinalNewline) {
  ASSERT_TRUE(store.save());
  EXPECT_EQ(saved(), kDefaultText);
  EXPECT_EQ(testing::mode_of(dir / "state.json"), 0600u);
  EXPECT_EQ(logs.count({"DEBUG", "Saved persistent state to disk", "component=persistence"}), 1u);
}

// Loading drops the unknown key, so the next save loses it. The optional keys have fixed places:
// the verification before insufficient_solar_start, the lifetime energy last.
TEST_F(StateStoreTest, FullStateKeepsKeyOrderAndWritesVerificationKeysByName) {
  // The verification arrives with "version" first and is written with "binding" first.
  dir.write("state.json", R"({"schema_version": 1, "mode": 2, "start_stop": 1, "auto_start": 0, "position": 1,
      "desired_phases": 1, "set_current": 6.3, "phase_verification": {"version": 1, "binding": "ab"},
      "insufficient_solar_start": 1.25, "lifetime_energy_kwh": 1234.5, "unknown": [1, {"x": null}]})");
  ASSERT_TRUE(store.load());
  ASSERT_TRUE(store.save());
  EXPECT_EQ(saved(),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"mode\": 2,\n"
            "  \"start_stop\": 1,\n"
            "  \"auto_start\": 0,\n"
            "  \"position\": 1,\n"
            "  \"desired_phases\": 1,\n"
            "  \"set_current\": 6.3,\n"
            "  \"phase_verification\": {\n"
            "    \"binding\": \"ab\",\n"
            "    \"version\": 1\n"
            "  },\n"
            "  \"insufficient_solar_start\": 1.25,\n"
            "  \"lifetime_energy_kwh\": 1234.5\n"
            "}");
}

// set_current is a float: 6.3f widened to double would print as 6.300000190734863, so it has to be
// formatted at float precision.
TEST_F(StateStoreTest, FloatsAreWrittenInTheirShortestFormAndNotFiniteAsNull) {
  struct Case {
    float set_current;
    const char* text;
  };
  for (const Case& c : {Case{6.0f, "6.0"}, Case{6.3f, "6.3"}, Case{0.1f, "0.1"}, Case{16.0f, "16.0"},
                        Case{kNaN, "null"}, Case{kInf, "null"}, Case{-kInf, "null"}}) {
    store.set_set_current(c.set_current);
    ASSERT_TRUE(store.save());
    // The comma and newline are part of the search, so a longer number that merely begins with 6.3
    // does not match.
    EXPECT_NE(saved().find(std::string("\"set_current\": ") + c.text + ",\n"), std::string::npos) << c.text;
  }
  ASSERT_TRUE(store.set_json("insufficient_solar_start", json(std::nan(""))));
  ASSERT_TRUE(store.save());
  EXPECT_NE(saved().find("\"insufficient_solar_start\": null\n"), std::string::npos);
}

TEST_F(StateStoreTest, WhatSaveWritesLoadsBackEvenWhenValuesAreNotFinite) {
  // null is the written form of a value that is not finite; reading it gives
  // the default instead of refusing the file.
  store.set_mode(2);
  store.set_set_current(kNaN);
  ASSERT_TRUE(store.set_json("insufficient_solar_start", json(std::numeric_limits<double>::infinity())));
  ASSERT_TRUE(store.set_json("lifetime_energy_kwh", json(12.5)));
  ASSERT_TRUE(store.save());

  // A second store shows what the file holds: the NaN became null on disk and comes back as the
  // default 6.0.
  DataStore again(path());
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.state().mode, 2u);
  EXPECT_EQ(again.state().set_current, 6.0f);
  EXPECT_EQ(again.state().insufficient_solar_start, 0.0);
  EXPECT_EQ(again.state().lifetime_energy_kwh, 12.5);

  // A lifetime energy written as null reads back as absent.
  dir.write("state.json", std::string(kMinimal).insert(1, R"("lifetime_energy_kwh": null, )"));
  ASSERT_TRUE(again.load());
  // The 12.5 from the load before must go too, as a load does not merge with older values.
  EXPECT_FALSE(again.state().lifetime_energy_kwh.has_value());
}

// A missing file counts as success. The mode set beforehand survives, which shows that defaults
// are not loaded over the cache.
TEST_F(StateStoreTest, LoadWithoutFileSucceedsAndKeepsTheCache) {
  store.set_mode(2);
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.state().mode, 2u);
  EXPECT_EQ(store.state().auto_start, 1u);
  EXPECT_EQ(store.state().desired_phases, 3u);
  EXPECT_EQ(store.state().set_current, 6.0f);
  EXPECT_EQ(logs.count({"INFO", "No persistent state file found, using defaults", "component=persistence"}),
            1u);
}

// Position, lifetime energy and verification are set first because kMinimal lacks them: a value
// left over would differ from expected, which starts from the defaults.
TEST_F(StateStoreTest, LoadReplacesTheWholeCacheAndFillsAbsentKeysWithDefaults) {
  store.set_position(1);
  ASSERT_TRUE(store.set_json("lifetime_energy_kwh", json(5)));
  ASSERT_TRUE(store.set_json("phase_verification", json{{"version", 1}, {"binding", "x"}}));
  dir.write("state.json", kMinimal);
  ASSERT_TRUE(store.load());
  PersistentState expected;
  expected.mode = 1;
  expected.start_stop = 1;
  expected.auto_start = 0;
  expected.set_current = 10.0f;
  expected.insufficient_solar_start = 0.5;
  EXPECT_EQ(store.state(), expected);
  EXPECT_EQ(logs.count({"INFO", "Loaded persistent state from disk"}), 1u);
}

TEST_F(StateStoreTest, RefusedFilesLeaveTheCacheUnchanged) {
  struct Case {
    std::string content;
    AppError::Kind kind;
    std::string message;
  };
  // Malformed text and wrong, missing or duplicate fields give Serialization, invalid UTF-8 gives
  // Io and a newer schema Generic. In kMinimal, offset 1 lies just after the brace and offset 9 is
  // the digit of mode; replacing that with -1 puts the fault at column 11, where the number ends.
  // A missing field is noticed only at the closing brace, column 64 in the third case.
  const std::vector<Case> cases = {
      {"{}", AppError::Kind::Serialization, "missing field `mode` at line 1 column 2"},
      {"", AppError::Kind::Serialization, "EOF while parsing a value at line 1 column 0"},
      {R"({"mode": 1, "start_stop": 1, "auto_start": 0, "set_current": 10})", AppError::Kind::Serialization,
       "missing field `insufficient_solar_start` at line 1 column 64"},
      {std::string(kMinimal).insert(1, "\"mode\": 0,\n"), AppError::Kind::Serialization,
       "duplicate field `mode` at line 2 column 7"},
      {std::string(kMinimal) + "\n x", AppError::Kind::Serialization,
       "trailing characters at line 2 column 2"},
      {std::string(kMinimal).replace(9, 1, "-1"), AppError::Kind::Serialization,
       "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {std::string(kMinimal).replace(9, 1, "1.5"), AppError::Kind::Serialization,
       "invalid type: floating point `1.5`, expected u32 at line 1 column 12"},
      {R"({"mode": 0, "start_stop": 0, "auto_start": 1, "set_current": "6", "insufficient_solar_start": 0})",
       AppError::Kind::Serialization, "invalid type: string \"6\", expected f32 at line 1 column 64"},
      {"[0, 0, 1, 6.0, 0.0]", AppError::Kind::Serialization,
       "invalid type: sequence, expected struct PersistentState at line 1 column 1"},
      {std::string(kMinimal).insert(1, "\"x\": \"\xff\", "), AppError::Kind::Io,
       "stream did not contain valid UTF-8"},
      {std::string(kMinimal).insert(1, R"("schema_version": 2, )"), AppError::Kind::Generic,
       "Persistent state schema 2 is newer than supported schema 1"},
      // A newer layout that this program cannot read is still reported as newer.
      {R"({"schema_version": 3, "modes": [1]})", AppError::Kind::Generic,
       "Persistent state schema 3 is newer than supported schema 1"},
  };
  for (const auto& c : cases) {
    dir.write("state.json", c.content);
    DataStore s(path());
    // No file in the table holds mode 7, so finding it afterwards shows that nothing was taken
    // over.
    s.set_mode(7);
    auto r = s.load();
    ASSERT_FALSE(r.has_value()) << c.content;
    EXPECT_EQ(r.error().kind(), c.kind) << c.content;
    EXPECT_EQ(r.error().message(), c.message) << c.content;
    EXPECT_EQ(s.state().mode, 7u) << c.content;
  }
}

// Only a path where nothing exists counts as having no state. A directory exists but cannot be
// read as a file, which Linux reports as EISDIR, 21.
TEST_F(StateStoreTest, AnUnreadablePathIsAnIoError) {
  std::filesystem::create_directory(dir / "state.json");
  auto r = store.load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "I/O error: Is a directory (os error 21)");
}

// Version 0 is kept rather than raised to 1, also by the save that follows. Position 2 changes in
// the cache at load, but the file keeps it until that save.
TEST_F(StateStoreTest, OldSchemaLoadsAsItIsAndRetiredPositionMapsToZero) {
  dir.write("state.json", std::string(kMinimal).insert(1, R"("schema_version": 0, "position": 2, )"));
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.state().position, 0u);
  EXPECT_EQ(logs.count({"WARN", "Deprecated persisted wiring position 2 detected; mapping to AC output (0)",
                        "component=persistence"}),
            1u);
  EXPECT_NE(TempDir::read(dir / "state.json").find("\"position\": 2"),
            std::string::npos);  // load does not rewrite
  ASSERT_TRUE(store.save());
  EXPECT_EQ(saved().substr(0, 24), "{\n  \"schema_version\": 0,");
}

TEST_F(StateStoreTest, SetJsonChecksAndConvertsEachField) {
  struct Case {
    const char* name;
    json value;
    json stored;  // get_json afterwards; null for "refused"
    const char* error = nullptr;
  };
  // Some values are adjusted instead of refused: 0x100000005 keeps its low 32 bits and becomes 5,
  // position 5 becomes 0, and phases 0 and 2 become 1 while 7 becomes 3. start_stop refuses -1 and
  // auto_start even 1.0, but set_current takes the integer 16. Null is refused for lifetime energy
  // here, although a file may hold it. Minus zero passes because it is not less than zero.
  const std::vector<Case> cases = {
      {"mode", json(2), json(2)},
      {"mode", json(std::uint64_t{0x1'0000'0005}), json(5)},  // low 32 bits
      {"start_stop", json(-1), {}, "Validation error: start_stop - expected integer"},
      {"auto_start", json(1.0), {}, "Validation error: auto_start - expected integer"},
      {"position", json(5), json(0)},
      {"position", json(1), json(1)},
      {"desired_phases", json(2), json(1)},
      {"desired_phases", json(7), json(3)},
      {"desired_phases", json(0), json(1)},
      {"set_current", json(16), json(16.0)},
      {"set_current", json("16"), {}, "Validation error: set_current - expected number"},
      {"insufficient_solar_start",
       json(true),
       {},
       "Validation error: insufficient_solar_start - expected floating point"},
      {"lifetime_energy_kwh",
       json(-1),
       {},
       "Validation error: lifetime_energy_kwh - expected non-negative number"},
      {"lifetime_energy_kwh",
       json(nullptr),
       {},
       "Validation error: lifetime_energy_kwh - expected non-negative number"},
      {"lifetime_energy_kwh", json(-0.0), json(-0.0)},
      {"phase_verification", json::array({1, 2}), json::array({1, 2})},
      {"schema_version", json(1), {}, "Error: Unknown persistence key 'schema_version'"},
      {"colour", json(1), {}, "Error: Unknown persistence key 'colour'"},
  };
  for (const auto& c : cases) {
    DataStore s(path());
    // The copy lets a refusal be checked over the whole state, not just the named field.
    auto before = s.state();
    auto r = s.set_json(c.name, c.value);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name << " " << c.value;
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(s.state(), before) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << " " << c.value;
      EXPECT_EQ(s.get_json(c.name), c.stored) << c.name << " " << c.value;
    }
  }
  // Clearing the verification with null.
  ASSERT_TRUE(store.set_json("phase_verification", json{{"binding", "b"}, {"version", 1}}));
  ASSERT_TRUE(store.set_json("phase_verification", json(nullptr)));
  // Null removes the verification; it is not kept as a JSON null, which would read back as a
  // present value.
  EXPECT_FALSE(store.get_json("phase_verification").has_value());
}

// get_u32 gives nothing for a float field rather than cutting 10.5 to 10, while get_f32 does read
// an integer field. schema_version cannot be reached by name, just as set_json refuses it.
TEST_F(StateStoreTest, GenericReadsConvertByFieldKind) {
  store.set_mode(2);
  store.set_set_current(10.5f);
  EXPECT_EQ(store.get_u32("mode"), 2u);
  EXPECT_EQ(store.get_f32("mode"), 2.0f);
  EXPECT_EQ(store.get_u32("set_current"), std::nullopt);
  EXPECT_EQ(store.get_f32("set_current"), 10.5f);
  EXPECT_EQ(store.get_u32("schema_version"), std::nullopt);
  EXPECT_EQ(store.get_json("schema_version"), std::nullopt);
  EXPECT_EQ(store.get_json("phase_verification"), std::nullopt);
  EXPECT_EQ(store.get_json("lifetime_energy_kwh"), std::nullopt);
  EXPECT_EQ(store.get_u32("insufficient_solar_start"), std::nullopt);

  store.set_set_current(kNaN);
  // A value that is not finite is present but null for get_json, and absent for get_f32.
  EXPECT_EQ(store.get_json("set_current"), json(nullptr));
  EXPECT_EQ(store.get_f32("set_current"), std::nullopt);

  ASSERT_TRUE(store.set_json("phase_verification", json(7)));
  // The verification is free JSON, so conversion depends on the value it holds: the number 7
  // converts, an object does not.
  EXPECT_EQ(store.get_u32("phase_verification"), 7u);
  EXPECT_EQ(store.get_f32("phase_verification"), 7.0f);
  ASSERT_TRUE(store.set_json("phase_verification", json{{"binding", "b"}, {"version", 1}}));
  EXPECT_EQ(store.get_f32("phase_verification"), std::nullopt);
}

// Of these setters only set_position adjusts its argument, turning 2 into 0. An infinite current
// stays in the cache and becomes null when saved.
TEST_F(StateStoreTest, SettersStoreAsGiven) {
  store.set_position(2);
  EXPECT_EQ(store.state().position, 0u);
  store.set_position(1);
  EXPECT_EQ(store.state().position, 1u);
  store.set_mode(9);  // the driver judges range, not the store
  EXPECT_EQ(store.state().mode, 9u);
  store.set_set_current(-kInf);
  EXPECT_EQ(store.state().set_current, -kInf);
}

// A failed load leaves the move to the next save, which would otherwise overwrite the only copy of
// a file that a newer program may still read.
TEST_F(StateStoreTest, AFailedLoadKeepsItsFileAsideBeforeTheNextSave) {
  const std::string newer = std::string(kMinimal).insert(1, R"("schema_version": 2, )");
  dir.write("state.json", newer);
  ASSERT_FALSE(store.load().has_value());
  EXPECT_EQ(saved(), newer);  // loading never touches the file

  store.set_mode(1);
  ASSERT_TRUE(store.save());
  EXPECT_EQ(TempDir::read(dir / "state.json.rejected"), newer);
  EXPECT_EQ(
      logs.count({"WARN", "Kept the persistent state file that failed to load as", "state.json.rejected"}),
      1u);
  DataStore check(path());
  ASSERT_TRUE(check.load());
  EXPECT_EQ(check.state().mode, 1u);

  // Only the first save after the failure moves a file aside.
  ASSERT_TRUE(store.save());
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.rejected.1"));

  // A second failure keeps its file under the next free name.
  dir.write("state.json", "garbage");
  ASSERT_FALSE(store.load().has_value());
  ASSERT_TRUE(store.save());
  EXPECT_EQ(TempDir::read(dir / "state.json.rejected.1"), "garbage");
  // The taken name is skipped, not overwritten, so the first kept file survives the second
  // failure.
  EXPECT_EQ(TempDir::read(dir / "state.json.rejected"), newer);

  // A failure followed by a good load keeps nothing.
  dir.write("state.json", "{");
  ASSERT_FALSE(store.load().has_value());
  dir.write("state.json", kMinimal);
  ASSERT_TRUE(store.load());
  ASSERT_TRUE(store.save());
  // The good load cleared the pending failure, so this save simply replaced the file. With two
  // names taken, the next would have been .2.
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.rejected.2"));
}

TEST_F(StateStoreTest, AValueThatCouldNotBeWrittenIsRefusedBeforeItPoisonsLaterSaves) {
  json deep = json::array();
  // With the innermost array this makes 201 levels, past the 128 that the JSON writer accepts;
  // once stored, it would make later saves fail too.
  for (int i = 0; i < 200; ++i) deep = json::array({deep});
  auto r = store.set_json("phase_verification", deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Serialization);
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte.
  auto bad_text = store.set_json("phase_verification", json{{"binding", "\xc3"}, {"version", 1}});
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error().kind(), AppError::Kind::Serialization);
  EXPECT_FALSE(store.get_json("phase_verification").has_value());
  EXPECT_TRUE(store.save());
}

// blocker is a regular file, so no path can exist beneath it and the write has to fail.
TEST_F(StateStoreTest, WriteFailuresComeBackUnchanged) {
  dir.write("blocker", "x");
  DataStore s((dir / "blocker" / "state.json").string());
  auto r = s.save();
  ASSERT_FALSE(r.has_value());
  auto direct = write_private_file(dir / "blocker" / "state.json", "{}");
  ASSERT_FALSE(direct.has_value());
  // The same write made directly supplies the expected error, which shows that save adds nothing
  // of its own.
  EXPECT_EQ(r.error(), direct.error());
  EXPECT_EQ(logs.count({"Saved persistent state"}), 0u);
}

}  // namespace
}  // namespace corvane::persistence
