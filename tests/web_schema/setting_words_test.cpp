// A reader's failure in an owner's words: the setting's place, the value
// found and what the setting takes as the schema states it (its range, its
// choices), never a secret's value.
#include <string>

#include <gtest/gtest.h>

#include "config/io/yaml_reader.hpp"
#include "config/payload.hpp"
#include "web_schema/setting_words.hpp"

namespace corvane::web_schema {
namespace {

ReadRefusal refusal_of(const char* yaml) {
  auto doc = config::parse_yaml_document(yaml);
  EXPECT_TRUE(doc) << doc.error().to_string();
  auto read = config::parse_config_with_path(std::move(*doc));
  EXPECT_FALSE(read);
  return read ? ReadRefusal{} : describe_read_error(read.error());
}

TEST(SettingWords, RefusalsSayWhatTheSettingTakes) {
  struct Row {
    const char* yaml;
    const char* field;
    const char* value;
    const char* text;
    const char* words;  // under the setting's field in a form
  };
  const Row rows[] = {
      // The schema's range, narrower than the type's; a port by the port rule.
      {"web: {host: 0.0.0.0, port: 99999}", "web.port", "99999", "web.port: 99999 is not a port from 1 to 65535",
       "Must be a port from 1 to 65535"},
      {"evcs: {start_soc_percent: 300}", "evcs.start_soc_percent", "300",
       "evcs.start_soc_percent: 300 is not a whole number from 0 to 100", "Must be a whole number from 0 to 100"},
      {"controls: {max_set_current: x}", "controls.max_set_current", "\"x\"",
       "controls.max_set_current: \"x\" is not a number of at least 0.01", "Must be a number of at least 0.01"},
      {"web: {host: 0.0.0.0, port: }", "web.port", "an empty value",
       "web.port: empty; it takes a port from 1 to 65535", "Must be a port from 1 to 65535"},
      // A charger's own settings, below the key path the API reports.
      {"charger_integration: {type: keba_modbus, host: h, port: 70000}", "charger_integration.port", "70000",
       "charger_integration.port: 70000 is not a port from 1 to 65535", "Must be a port from 1 to 65535"},
      {"charger_integration: {type: keba_modbus, host: h, port: \"502\"}", "charger_integration.port",
       "\"502\"", "charger_integration.port: \"502\" is not a port from 1 to 65535",
       "Must be a port from 1 to 65535"},
      {"modbus: {ip: 10.0.0.2, port: 502.5}", "modbus.port", "502.5", "modbus.port: 502.5 is not a port from 1 to 65535",
       "Must be a port from 1 to 65535"},
      {"victron_mqtt: {broker_port: -1}", "victron_mqtt.broker_port", "-1",
       "victron_mqtt.broker_port: -1 is not a port from 1 to 65535", "Must be a port from 1 to 65535"},
      // Choices: the values a file may name, without retired ones or aliases;
      // under a form's field, the labels the form shows.
      {"charger_integration: {type: teslacharger}", "charger_integration.type", "\"teslacharger\"",
       "charger_integration.type: \"teslacharger\" is not one of: dummy, alfen, goe_http, peblar_modbus, "
       "keba_modbus, warp_http, bender_modbus, zaptec_cloud, easee_cloud",
       "Choose one of: Demo charger, Alfen Eve (Modbus TCP), go-e local HTTP, Peblar Modbus TCP, KEBA P30/P40, WARP2/3 "
       "Pro, Bender CC612/CC613, Zaptec Go/Go 2/Pro cloud, Easee cloud"},
      {"charger_integration: {type: easee_cloud, username: u, charger_id: EH123456, model: \"\"}",
       "charger_integration.model", "\"\"",
       "charger_integration.model: \"\" is not one of: home, charge, charge_lite, charge_core",
       "Choose one of: Home, Charge, Charge Lite, Charge Core"},
      {"evcs: {auto_mode_type: solar}", "evcs.auto_mode_type", "\"solar\"",
       "evcs.auto_mode_type: \"solar\" is not one of: gx_controlled, battery_powered, feed_in",
       "Choose one of: Controlled by the Victron GX, Battery-powered, Feed-in"},
      // Where the schema says nothing more, the reader's words.
      {"web: {host: 5, port: 1}", "web.host", "5", "web.host: 5 is not text", "Must be text"},
      {"web: {host: h, port: 1, password: 1234}", "web.password", "", "web.password: the value given is not text",
       "Must be text"},
      // A section given in part: the built-in settings fill only one left
      // out whole (Settings shows them), so "no default" would mislead.
      {"web: {port: 1}", "web.host", "",
       "web.host: missing; the web section of a file must hold it (only a section left out whole takes the "
       "built-in settings)",
       "missing; the web section of a file must hold it (only a section left out whole takes the built-in "
       "settings)"},
      // A list where settings by name belong: never its entries judged as
      // the settings in their order ("the value of [0] is not true or false").
      {"web: []", "web", "", "web: a list, where settings by name belong", "a list, where settings by name belong"},
      {"- true\n- false", "", "",
       "the file holds a list; a settings file holds settings by name, such as web: and charger_integration:",
       "a list, where settings by name belong"},
      // A list setting's own entries are still judged one by one.
      {"web: {host: h, port: 1, cors_allowed_origins: [a, [b]]}", "web.cors_allowed_origins[1]", "a list",
       "web.cors_allowed_origins[1]: a list is not text", "Must be text"},
      {"hello", "", "\"hello\"", "\"hello\" is not a group of settings", "Must be a group of settings"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.yaml);
    const ReadRefusal r = refusal_of(row.yaml);
    EXPECT_EQ(r.field, row.field);
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.text, row.text);
    EXPECT_EQ(r.words, row.words);
  }
}

// The YAML reader's refusals of a file, as an owner reads them: what to
// change and where; a file that is no text is said to be none.
TEST(SettingWords, YamlRefusalsInAnOwnersWords) {
  const auto words = [](std::string_view text) {
    auto doc = config::parse_yaml_document(text);
    EXPECT_FALSE(doc);
    return doc ? std::string() : describe_yaml_error(doc.error().message());
  };
  const std::string not_text =
      "it is not text; a settings file is the YAML text that \u201cDownload settings\u201d saves";
  EXPECT_EQ(words(std::string_view("\x89PNG\r\n\x1a\n\0\0", 10)), not_text);
  EXPECT_EQ(words("\xff\xfeweb: 1\n"), not_text);
  EXPECT_EQ(words("web: [a, b\nport: 1\n"), "a list opened with [ is not closed with ] (line 1, column 6)");
  EXPECT_EQ(words("web: {host: a, port: 1\nx: 1\n"),
            "a group opened with { is not closed with } (line 1, column 6)");
  EXPECT_EQ(words("web: [a,\n"), "a value is missing where one must follow (line 2, column 1)");
  EXPECT_EQ(words("web:\n  host: a: b\n"),
            "a colon where no setting can begin; check the indentation, and put quotes around a value that "
            "holds \": \" (line 2, column 10)");
  // A message it does not know is kept.
  EXPECT_EQ(describe_yaml_error("something else at line 3 column 4"), "something else at line 3 column 4");
}

// A long list of choices is not spelt out.
TEST(SettingWords, ManyChoicesAreNamedByExamples) {
  const ReadRefusal r = refusal_of("timezone: 5");
  EXPECT_EQ(r.field, "timezone");
  EXPECT_TRUE(r.text.starts_with("timezone: 5 is not one of the ")) << r.text;
  EXPECT_NE(r.text.find(" names that Settings lists, such as "), std::string::npos) << r.text;
}

}  // namespace
}  // namespace corvane::web_schema
