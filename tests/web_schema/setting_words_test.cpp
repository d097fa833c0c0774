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
  };
  const Row rows[] = {
      // The schema's range, narrower than the type's.
      {"web: {host: 0.0.0.0, port: 99999}", "web.port", "99999",
       "web.port: 99999 is not a whole number from 1 to 65535"},
      {"evcs: {start_soc_percent: 300}", "evcs.start_soc_percent", "300",
       "evcs.start_soc_percent: 300 is not a whole number from 0 to 100"},
      {"controls: {max_set_current: x}", "controls.max_set_current", "\"x\"",
       "controls.max_set_current: \"x\" is not a number of at least 0.01"},
      {"web: {host: 0.0.0.0, port: }", "web.port", "an empty value",
       "web.port: empty; it takes a whole number from 1 to 65535"},
      // A charger's own settings, below the key path the API reports.
      {"charger_integration: {type: keba_modbus, host: h, port: 70000}", "charger_integration.port", "70000",
       "charger_integration.port: 70000 is not a whole number from 1 to 65535"},
      // Choices: the values a file may name, without retired ones or aliases.
      {"charger_integration: {type: teslacharger}", "charger_integration.type", "\"teslacharger\"",
       "charger_integration.type: \"teslacharger\" is not one of: dummy, alfen, goe_http, peblar_modbus, "
       "keba_modbus, warp_http, bender_modbus, zaptec_cloud, easee_cloud"},
      {"evcs: {auto_mode_type: solar}", "evcs.auto_mode_type", "\"solar\"",
       "evcs.auto_mode_type: \"solar\" is not one of: gx_controlled, battery_powered, feed_in"},
      // Where the schema says nothing more, the reader's words.
      {"web: {host: 5, port: 1}", "web.host", "5", "web.host: 5 is not text"},
      {"web: {host: h, port: 1, password: 1234}", "web.password", "", "web.password: the value given is not text"},
      {"web: {port: 1}", "web.host", "", "web.host: missing, and it has no default"},
      {"web: []", "web", "", "web: invalid length 0, expected struct WebConfig with 6 elements"},
      {"hello", "", "\"hello\"", "\"hello\" is not a group of settings"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.yaml);
    const ReadRefusal r = refusal_of(row.yaml);
    EXPECT_EQ(r.field, row.field);
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.text, row.text);
  }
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
