// The configuration model: built-in values, adapting to a named instance,
// the GX display name, and loading "config.yaml" into a document tree.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/gx_display_name.hpp"
#include "config/instance.hpp"
#include "config/io/json_doc.hpp"
#include "config/io/load.hpp"
#include "config/io/yaml_reader.hpp"
#include "config/model.hpp"
#include "config/payload.hpp"
#include "core/data_dir.hpp"
#include "support/temp_dir.hpp"

namespace corvane::config {
namespace {

using corvane::testing::TempDir;

TEST(ConfigModel, BuiltInValues) {
  const Config c = Config::default_config();
  EXPECT_EQ(c.charger_integration, ChargerIntegration(integration::Alfen{}));
  EXPECT_EQ(c.persistence_path, core::default_persistence_path());
  EXPECT_EQ(c.web.password, DEFAULT_WEB_PASSWORD);
  // Pins the shape of the built-in password, seven lower-case ASCII letters, so a changed constant
  // has to keep to it.
  EXPECT_EQ(DEFAULT_WEB_PASSWORD.size(), 7u);
  for (char ch : DEFAULT_WEB_PASSWORD) EXPECT_TRUE(ch >= 'a' && ch <= 'z');
  EXPECT_TRUE(c.updates.enabled);
  EXPECT_TRUE(c.updates.auto_check);
  EXPECT_FALSE(c.updates.auto_update);
  EXPECT_FALSE(c.modbus_server.enabled);
  EXPECT_FALSE(c.victron_mqtt.enabled);
  EXPECT_FALSE(c.victron_gx.enabled);
  EXPECT_FALSE(c.victron_mqtt.display_name);
  EXPECT_FALSE(c.modbus_server.control_panel_address);
}

// What the web interface saves starts from the built-in values without the
// built-in charger address; "config.yaml" as stored keeps every built-in
// value.
TEST(ConfigModel, DefaultsWithoutTheChargerAddress) {
  using enum Config::Defaults;
  Config without = Config::default_config(WithoutChargerAddress);
  EXPECT_EQ(without.modbus.ip, "");
  EXPECT_EQ(Config::default_config().modbus.ip, "192.168.1.100");
  // Putting the address back must make the two configurations equal, which proves that the address
  // is their only difference.
  without.modbus.ip = "192.168.1.100";
  EXPECT_EQ(without, Config::default_config());

  struct Row {
    const char* document;
    Config::Defaults defaults;
    const char* ip;
  };
  // The choice of defaults matters only where the document has no `modbus` section; an address in
  // the document wins in both modes. In the positional form the list elements are the fields of
  // Config in order. Two elements end before `modbus`, so it is filled from the defaults as if the
  // key were missing.
  const Row rows[] = {
      {"poll_interval_ms: 1500", BuiltIn, "192.168.1.100"},
      {"poll_interval_ms: 1500", WithoutChargerAddress, ""},
      {"charger_integration: {type: alfen}", WithoutChargerAddress, ""},
      {"modbus: {ip: 10.0.0.5}", WithoutChargerAddress, "10.0.0.5"},
      {"modbus: {ip: 10.0.0.5}", BuiltIn, "10.0.0.5"},
      {"[false, {type: alfen}]", WithoutChargerAddress, ""},  // the positional form
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.document);
    auto doc = parse_yaml_document(row.document);
    ASSERT_TRUE(doc);
    // Both entry points take the choice of defaults and must agree on the address, so each row is
    // read through both.
    auto yaml = Config::from_yaml_value(*doc, row.defaults);
    ASSERT_TRUE(yaml) << yaml.error().to_string();
    EXPECT_EQ(yaml->modbus.ip, row.ip);
    // The port is 502 in both modes, also where the document gives a section with nothing but an
    // address.
    EXPECT_EQ(yaml->modbus.port, 502);
    auto json = parse_config_with_path(*doc, row.defaults);
    ASSERT_TRUE(json) << json.error().to_string();
    EXPECT_EQ(json->modbus.ip, row.ip);
  }
  // A section that is there must still name its address.
  auto doc = doc_from_json(nlohmann::json::parse(R"({"modbus":{"port":502}})"));
  // The empty address belongs to a section that is absent as a whole. A section holding just a
  // port does not borrow it and fails, with the path ending at the section because the missing key
  // has no place of its own.
  auto read = parse_config_with_path(doc, WithoutChargerAddress);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().path.to_string(), "modbus");
  EXPECT_EQ(read.error().message, "missing field `ip`");
}

// The data directory is resolved when the defaults are made.
// Two stations on one broker must never connect with one client id: a file
// that keeps the built-in one connects with an id of the station's own.
TEST(ConfigModel, StationClientId) {
  struct Case {
    const char* client_id;
    const char* device_id;
    const char* expected;  // nullptr: drawn at random
  };
  // Three outcomes: a client id of the owner's is used unchanged, whatever the device id; the
  // built-in client id with a device id of the station's own is joined to it by a hyphen; with
  // both built in there is nothing to tell stations apart, so digits are drawn.
  const Case cases[] = {
      {"corvane-victron-mqtt", "CORVANE3FA2B9C0D1", "corvane-victron-mqtt-CORVANE3FA2B9C0D1"},
      {"corvane-victron-mqtt", "garage_left", "corvane-victron-mqtt-garage_left"},
      {"station-a", "CORVANE00001", "station-a"},
      {"station-a", "CORVANE3FA2B9C0D1", "station-a"},
      {"corvane-victron-mqtt", "CORVANE00001", nullptr},
  };
  for (const auto& c : cases) {
    VictronMqttConfig m;
    m.client_id = c.client_id;
    m.device_id = c.device_id;
    const std::string id = station_client_id(m);
    if (c.expected) {
      EXPECT_EQ(id, c.expected) << c.client_id << " " << c.device_id;
      continue;
    }
    // Both built-in: the built-in id and ten digits drawn once, the same
    // for every client of this process.
    ASSERT_EQ(id.size(), kBuiltInClientId.size() + 11) << id;
    EXPECT_TRUE(id.starts_with(std::string(kBuiltInClientId) + "-")) << id;
    // The search starts just after the hyphen and accepts upper-case hexadecimal digits only.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF", kBuiltInClientId.size() + 1), std::string::npos) << id;
    EXPECT_EQ(station_client_id(m), id);
  }
}

TEST(ConfigModel, PersistencePathFollowsTheDataDirectoryOfTheMoment) {
  const char* old = std::getenv("CORVANE_DATA_DIR");
  // The value is copied because a later setenv may invalidate the pointer from getenv. The
  // optional keeps an unset variable apart from an empty one, so that either can be restored.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("CORVANE_DATA_DIR", "/srv/one", 1);
  // Checks up to the restoring step are EXPECTs, so a failure does not return early and leave the
  // changed variable to other tests in the process.
  EXPECT_EQ(Config::default_config().persistence_path, "/srv/one/state.json");
  ::setenv("CORVANE_DATA_DIR", "/srv/two", 1);
  EXPECT_EQ(Config::default_config().persistence_path, "/srv/two/state.json");
  if (saved) {
    ::setenv("CORVANE_DATA_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("CORVANE_DATA_DIR");
  }
}

class ApplyInstance : public ::testing::Test {
 protected:
  TempDir dir;
  // The port and the name of the instance. The name contains hyphens on purpose for the identity
  // checks, which expect them kept in one id and replaced in the other.
  Instance instance{9090, "ev-garage-2"};
};

TEST_F(ApplyInstance, SetsIdentityPortsAndPaths) {
  Config c = Config::default_config();
  // Both switches are set to the opposite of what applying the instance must produce, so the
  // checks below cannot pass on values that were merely left alone.
  c.modbus_server.enabled = true;
  c.victron_mqtt.enabled = false;
  // Must be written before apply_instance, which picks the display name up from the directory it
  // is given.
  dir.write("gx-display-name.json", "\"Garage\"");
  c.apply_instance(instance, dir.path());
  EXPECT_EQ(c.victron_mqtt.display_name, "Garage");
  EXPECT_EQ(c.web.port, 9090);
  EXPECT_FALSE(c.modbus_server.enabled);
  EXPECT_TRUE(c.victron_mqtt.enabled);
  EXPECT_EQ(c.victron_mqtt.client_id, "ev-garage-2");
  // The client id keeps the name as it is, while the device id has its hyphens turned into
  // underscores: "ev-garage-2" becomes "ev_garage_2".
  EXPECT_EQ(c.victron_mqtt.device_id, "ev_garage_2");
  EXPECT_EQ(c.persistence_path, (dir.path() / "state.json").string());
  EXPECT_EQ(c.logging.file, (dir.path() / "corvane.log").string());
}

TEST_F(ApplyInstance, ClearsAnEarlierDisplayName) {
  Config c = Config::default_config();
  // The directory holds no display name file, so the old name must be removed; keeping it would
  // show this instance under a name that is not its own.
  c.victron_mqtt.display_name = "Old";
  c.apply_instance(instance, dir.path());
  EXPECT_FALSE(c.victron_mqtt.display_name);
}

TEST_F(ApplyInstance, PathsWithInvalidUtf8AreShownWithReplacements) {
  // The byte 0xff never occurs in valid UTF-8, yet a Linux path may contain it. The directory is
  // not created, so applying an instance must not depend on it being there.
  std::filesystem::path odd = dir.path() / "bad\xff";
  Config c = Config::default_config();
  c.apply_instance(instance, odd);
  // The one bad byte becomes U+FFFD, whose UTF-8 form is the three bytes EF BF BD, so the stored
  // path is valid text.
  EXPECT_EQ(c.persistence_path, dir.path().string() + "/bad\xEF\xBF\xBD/state.json");
}

TEST(GxDisplayName, Rules) {
  std::string euro48;
  // The euro sign takes three bytes, so this is 48 characters in 144 bytes. It tells a limit on
  // characters from one on bytes.
  for (int i = 0; i < 48; ++i) euro48 += "\u20ac";
  struct Row {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  };
  // The doubled backslashes leave the escapes for the JSON reader, so the control characters are
  // checked after decoding. A refused name gives no name at all: it is neither shortened nor
  // cleaned up.
  const Row rows[] = {
      {"plain", "\"Garage\"", "Garage"},
      {"white space around the JSON", " \n\"Garage\"\n", "Garage"},
      {"kept untrimmed", "\" Garage \"", " Garage "},
      {"48 three-byte characters", "\"" + euro48 + "\"", euro48},
      {"49 characters", "\"" + euro48 + "x\"", std::nullopt},
      {"empty", "\"\"", std::nullopt},
      {"control character", "\"a\\u0007b\"", std::nullopt},
      {"DEL", "\"a\\u007fb\"", std::nullopt},
      {"C1 control", "\"a\\u0085b\"", std::nullopt},
      {"a number", "42", std::nullopt},
      {"trailing text", "\"a\" x", std::nullopt},
      {"not JSON", "Garage", std::nullopt},
      {"invalid UTF-8", "\"a\xff\"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    dir.write("gx-display-name.json", row.content);
    EXPECT_EQ(read_gx_display_name(dir.path()), row.expected);
  }
  TempDir empty;
  EXPECT_EQ(read_gx_display_name(empty.path()), std::nullopt);
  // A directory in place of the file is an unreadable file, not a crash.
  std::filesystem::create_directory(empty / "gx-display-name.json");
  EXPECT_EQ(read_gx_display_name(empty.path()), std::nullopt);
}

TEST(LoadConfigValue, FileStates) {
  TempDir dir;
  auto missing = load_config_value(dir / "config.yaml");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  std::filesystem::create_directory(dir / "d.yaml");
  auto directory = load_config_value(dir / "d.yaml");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), AppError::Kind::Io);
  // The operating system's own text and number are kept; 21 is EISDIR on Linux.
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");

  auto bad_utf8 = load_config_value(dir.write("bad.yaml", "a: \xff\n"));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind(), AppError::Kind::Io);
  // All refusals share the kind Io, so a caller needs file_refusal_of to learn which one it has.
  EXPECT_EQ(file_refusal_of(bad_utf8.error()), FileRefusal::NotUtf8);
  // The length 12 is explicit because the text holds zero bytes, at which a plain C string would
  // end: two for the byte order mark and ten for five characters. The literal is split because the
  // hexadecimal escape would otherwise take in the `a`, and the last zero before the `1` would
  // become another octal escape.
  auto utf16 = load_config_value(dir.write("utf16.yaml", std::string("\xFF\xFE"
                                                                     "a\0:\0 \0"
                                                                     "1\0\n\0",
                                                                     12)));
  ASSERT_FALSE(utf16);
  EXPECT_EQ(file_refusal_of(utf16.error()), FileRefusal::Utf16);
  // UTF-8 behind a UTF-16 byte order mark is no UTF-16 text.
  auto utf8_behind = load_config_value(dir.write("behind.yaml",
                                                 "\xFF\xFE"
                                                 "a: 1\n  "));
  ASSERT_FALSE(utf8_behind);
  EXPECT_EQ(file_refusal_of(utf8_behind.error()), FileRefusal::NotUtf8);

  // No more than kConfigFileLimit bytes are read: a larger file is refused
  // whole, one of the limit's size read.
  std::string at_limit = "position: 1\n# ";
  // The 14 characters already there, the filler and one newline add up to exactly the limit. The
  // filler sits in a YAML comment, so the document still means `position: 1`.
  at_limit.append(kConfigFileLimit - at_limit.size() - 1, 'x').push_back('\n');
  auto read = load_config_value(dir.write("limit.yaml", at_limit));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(*(*read)->find("position"), DocValue(std::uint64_t{1}));
  // One byte more than the limit is enough for a refusal.
  auto too_large = load_config_value(dir.write("large.yaml", at_limit + "x"));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(file_refusal_of(too_large.error()), FileRefusal::TooLarge);
  // Text about invalid UTF-8 does not make a refusal by itself: with an operating system error
  // behind it, this is an ordinary Io failure.
  EXPECT_EQ(file_refusal_of(AppError::io("stream did not contain valid UTF-8 (os error 5)")), std::nullopt);

  // The list is never closed. Faults in the text are of the kind Serialization, apart from the Io
  // faults of getting at the file.
  auto syntax = load_config_value(dir.write("syntax.yaml", "a: [1\n"));
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind(), AppError::Kind::Serialization);

  auto good = load_config_value(dir.write("good.yaml", "schema_version: 1\nposition: 1\n"));
  ASSERT_TRUE(good);
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ(*(*good)->find("position"), DocValue(std::uint64_t{1}));
}

TEST(LoadConfigValue, DocumentRulesSeeTheTreeAndTheirErrorIsTheResult) {
  TempDir dir;
  auto path = dir.write("config.yaml", "tibber: {}\n");
  // A rule function passed here takes the place of the default rules and does not add to them. The
  // second load below shows it: the same file with a `tibber` section succeeds, which the default
  // rules would refuse.
  auto refused = load_config_value(path, [](DocValue& doc) -> AppResult<void> {
    if (doc.find("tibber")) return Err(AppError::validation("tibber", "no longer supported"));
    return {};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Validation);

  // The rule gets the tree by reference and edits it in place; after a success, that edited tree
  // is what the load returns.
  auto changed = load_config_value(path, [](DocValue& doc) -> AppResult<void> {
    doc.erase("tibber");
    doc.set("position", DocValue(std::uint64_t{1}));
    return {};
  });
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)->find("tibber"), nullptr);
  EXPECT_NE((*changed)->find("position"), nullptr);
}

}  // namespace
}  // namespace corvane::config
