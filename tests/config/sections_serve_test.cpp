// The sections that starting and serving need: logging, web, modbus,
// defaults, controls, modbus_server, victron_mqtt, victron_gx and the
// retired charger_profiles. Each section has one table of configurations
// read on the YAML road and, as a JSON value, on the JSON road: a row gives
// either the section record read or the failure (message, and the key path
// on the JSON road). Then the written forms of each section.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/io/json_doc.hpp"
#include "config/io/json_text.hpp"
#include "config/io/yaml_reader.hpp"
#include "config/io/yaml_writer.hpp"
#include "config/model.hpp"

namespace corvane::config {
namespace {

// The path is the text that KeyPath::to_string gives: keys joined by dots, sequence positions in
// brackets. A wrong second origin is `web.cors_allowed_origins[1]`, and the same element in the
// positional form is `web[5][1]`. A missing field or a wrong length concerns the section as a
// whole, so its path is just the section name.
struct Failure {
  std::string message;
  std::string path;
};

// T is the record type of one section. The alternative held in `expected` decides which branch of
// check_rows judges the row, so a row needs no separate pass or fail flag.
template <class T>
struct Row {
  std::string yaml;  // a whole configuration
  // Success is compared as a whole record, so a field the row's text does not mention must come
  // out at its default too.
  std::variant<T, Failure> expected;
};

// T is deduced from the table and from the member pointer together, so a table cannot be checked
// against a section of another type. Only the member pointed to is compared; the other sections of
// the Config that was read are not looked at. The function must return void because the ASSERT
// macros leave it with a plain return, which also means that a fatal failure in one row keeps the
// later rows from running.
template <class T>
void check_rows(const std::vector<Row<T>>& rows, T Config::*section) {
  for (const auto& row : rows) {
    // The trace puts the row's YAML into any failure message; without it a failure inside this
    // shared loop would not tell which configuration was being read.
    SCOPED_TRACE(row.yaml);
    // A row whose text is not valid YAML is a mistake in the table, so it stops the test here
    // instead of passing for a section failure.
    auto doc = parse_yaml_document(row.yaml);
    ASSERT_TRUE(doc) << doc.error().to_string();
    auto yaml = Config::from_yaml_value(*doc);
    // Both roads start from the same parsed document, so the conversion to JSON has to keep the
    // kind of each scalar. `10.0` must still be a floating point number there and `'10'` still a
    // string, or the two messages would differ.
    auto json = Config::from_json_payload(doc_to_json(*doc));
    // get_if gives null when the row holds a Failure, and that sends the row to the other branch.
    if (const T* want = std::get_if<T>(&row.expected)) {
      ASSERT_TRUE(yaml) << yaml.error().message;
      EXPECT_EQ((*yaml).*section, *want);
      ASSERT_TRUE(json) << json.error().message;
      EXPECT_EQ((*json).*section, *want);
    } else {
      const Failure& f = std::get<Failure>(row.expected);
      // The result must be known to be a failure before error() is read from it, hence ASSERT and
      // not EXPECT.
      ASSERT_FALSE(yaml);
      EXPECT_EQ(yaml.error().message, f.message);
      // The YAML road reports the same message but must leave the path empty. This is checked in
      // every failing row, so starting to fill the path on that road would break the tables of all
      // the sections.
      EXPECT_TRUE(yaml.error().path.empty());
      ASSERT_FALSE(json);
      EXPECT_EQ(json.error().message, f.message);
      EXPECT_EQ(json.error().path.to_string(), f.path);
    }
  }
}

// A flow mapping from `base` with keys replaced (or removed when the value
// is empty): flow({{"a","1"}}, {{"a","2"}}) is "{a: 2}".
using Keys = std::vector<std::pair<std::string, std::string>>;
// Values are pasted in as raw YAML, so quoting is up to the caller: `''` gives a key with an empty
// string, while an empty C++ string drops the key. Replaced keys keep their place and new ones go
// to the end. With kLogging, {{"level", ""}, {"Level", "INFO"}} yields a mapping that starts at
// `format` and ends in `Level: INFO`.
std::string flow(const Keys& base, const Keys& changes = {}) {
  Keys keys = base;
  for (const auto& [k, v] : changes) {
    bool found = false;
    for (auto& entry : keys) {
      if (entry.first == k) {
        entry.second = v;
        found = true;
      }
    }
    // A key that is not in the base is added, which is how the rows bring in optional or unknown
    // keys such as `file` and `rotate`.
    if (!found) keys.emplace_back(k, v);
  }
  std::string out = "{";
  for (const auto& [k, v] : keys) {
    if (v.empty()) continue;
    // The test is on the text written so far and not on the index, because the first key may have
    // been removed. With `level` dropped, `out` is still "{" when `format` arrives, so no stray
    // comma comes before it.
    if (out.size() > 1) out += ", ";
    out += k + ": " + v;
  }
  return out + "}";
}

// The YAML text of one section as "config.yaml" holds it.
std::string section_yaml(const char* key, YamlNode node) {
  // Hanging the node under a root with one entry makes the writer indent it as a nested section,
  // so the expected strings show the two-space indent and the `key:` line.
  YamlNode root = YamlNode::map();
  root.add(key, std::move(node));
  return render_yaml(root);
}

// ---------------------------------------------------------------- logging

const Keys kLogging = {{"level", "INFO"},     {"format", "structured"},   {"max_file_size_mb", "10"},
                       {"backup_count", "5"}, {"console_output", "true"}, {"json_format", "false"}};

// A section that is absent gives the defaults, but one that is present must bring its required
// keys: "{}" reads, while "logging: {}" and the null of "logging:" both fail. Unknown keys are
// skipped, which is why `Level` does not stand in for `level` and the row fails for the missing
// field.
TEST(LoggingSection, Reading) {
  // Left at the defaults. The values in kLogging are those same defaults, so a row that adds
  // nothing of weight compares equal to this record.
  LoggingConfig unset_levels;
  LoggingConfig edges;
  // 4294967295 is 2^32 - 1, the largest value a u32 holds; the row with 4294967296 shows the next
  // integer being refused and not wrapped to 0.
  edges.max_file_size_mb = 4294967295u;
  edges.backup_count = 0;
  LoggingConfig set;
  // An empty string is a set level and differs from an unset one. The row with `null` must give
  // the unset record, the row with `''` this one.
  set.console_level = "";
  set.file_level = "debug";
  set.file = "/var/log/x.log";
  // Starts from a complete section so that a row has to spell out only the keys it is about.
  auto logging = [](const Keys& changes) { return "logging: " + flow(kLogging, changes); };
  // In the positional form the length in the message is the index at which reading stopped, not
  // the number of elements given. "[INFO]" takes element 0, lets the optional elements 1 to 4 pass
  // and stops at the required element 5, hence "invalid length 5". "[INFO, a, b]" stops at the
  // same place and reports the same length. Too many elements are reported with the real count, as
  // with 11.
  const std::vector<Row<LoggingConfig>> rows = {
      {"{}", LoggingConfig{}},
      {"logging: {}", Failure{"missing field `level`", "logging"}},
      {"logging:", Failure{"invalid type: null, expected struct LoggingConfig", "logging"}},
      {"logging: debug", Failure{"invalid type: string \"debug\", expected struct LoggingConfig", "logging"}},
      {logging({}), unset_levels},
      {logging({{"console_level", "null"}, {"rotate", "[1, {a: b}]"}}), unset_levels},
      {logging({{"console_level", "''"}, {"file_level", "debug"}, {"file", "/var/log/x.log"}}), set},
      {logging({{"max_file_size_mb", "4294967295"}, {"backup_count", "0"}}), edges},
      // The first absent required key in table order is named.
      {"logging: {level: a, format: b}", Failure{"missing field `max_file_size_mb`", "logging"}},
      {logging({{"level", ""}, {"Level", "INFO"}}), Failure{"missing field `level`", "logging"}},
      {logging({{"json_format", ""}}), Failure{"missing field `json_format`", "logging"}},
      {logging({{"max_file_size_mb", "10.0"}}),
       Failure{"invalid type: floating point `10.0`, expected u32", "logging.max_file_size_mb"}},
      {logging({{"max_file_size_mb", "-1"}}),
       Failure{"invalid value: integer `-1`, expected u32", "logging.max_file_size_mb"}},
      {logging({{"max_file_size_mb", "4294967296"}}),
       Failure{"invalid value: integer `4294967296`, expected u32", "logging.max_file_size_mb"}},
      {logging({{"backup_count", "'10'"}}),
       Failure{"invalid type: string \"10\", expected u32", "logging.backup_count"}},
      {logging({{"console_output", "'true'"}}),
       Failure{"invalid type: string \"true\", expected a boolean", "logging.console_output"}},
      {logging({{"file", "5"}}), Failure{"invalid type: integer `5`, expected a string", "logging.file"}},
      {logging({{"level", "[INFO]"}}), Failure{"invalid type: sequence, expected a string", "logging.level"}},
      // Several wrong keys: the first in byte order of the keys is reported.
      {logging({{"level", "1"}, {"backup_count", "x"}}),
       Failure{"invalid type: string \"x\", expected u32", "logging.backup_count"}},
      // Positional form: elements 1 to 4 may be left off, element 5 may not.
      {"logging: [INFO, null, null, null, null, structured, 10, 5, true, false]", unset_levels},
      {"logging: [INFO]",
       Failure{"invalid length 5, expected struct LoggingConfig with 10 elements", "logging"}},
      {"logging: [INFO, a, b]",
       Failure{"invalid length 5, expected struct LoggingConfig with 10 elements", "logging"}},
      {"logging: []", Failure{"invalid length 0, expected struct LoggingConfig with 10 elements", "logging"}},
      {"logging: [INFO, null, null, null, null, structured, 10, 5, true, false, x]",
       Failure{"invalid length 11, expected fewer elements in array", "logging"}},
      {"logging: [INFO, 5]", Failure{"invalid type: integer `5`, expected a string", "logging[1]"}},
  };
  check_rows(rows, &Config::logging);
}

// The two forms differ in order: YAML keeps the order of the fields, while the JSON dump is sorted
// by key because nlohmann::json keeps objects in a sorted map. Unset levels are written as null in
// both, but an unset `file` is left out altogether.
TEST(LoggingSection, WrittenForms) {
  LoggingConfig defaults;
  EXPECT_EQ(section_yaml("logging", defaults.write_yaml()),
            "logging:\n  level: INFO\n  console_level: null\n  file_level: null\n  web_level: null\n"
            "  format: structured\n  max_file_size_mb: 10\n  backup_count: 5\n  console_output: true\n"
            "  json_format: false\n");
  // to_json_entry adds the section to an object the caller owns, under the section's own name, so
  // the dump starts with "logging" and not with the fields.
  nlohmann::json obj = nlohmann::json::object();
  defaults.to_json_entry(obj);
  EXPECT_EQ(obj.dump(),
            R"({"logging":{"backup_count":5,"console_level":null,"console_output":true,"file_level":null,)"
            R"("format":"structured","json_format":false,"level":"INFO","max_file_size_mb":10,)"
            R"("web_level":null}})");

  // A set file stands between web_level and format; an empty level is a
  // set value and is quoted.
  LoggingConfig set;
  set.console_level = "";
  // A file whose name is the word null has to be quoted in YAML; written bare it would read back
  // as a null and not as this string.
  set.file = "null";
  EXPECT_EQ(section_yaml("logging", set.write_yaml()),
            "logging:\n  level: INFO\n  console_level: ''\n  file_level: null\n  web_level: null\n"
            "  file: 'null'\n  format: structured\n  max_file_size_mb: 10\n  backup_count: 5\n"
            "  console_output: true\n  json_format: false\n");
  nlohmann::json with_file = nlohmann::json::object();
  set.to_json_entry(with_file);
  // In JSON the same text needs no special care, since a JSON string and a JSON null are distinct
  // in any case.
  EXPECT_EQ(with_file["logging"]["file"], "null");
  EXPECT_EQ(with_file["logging"]["console_level"], "");

  // field_from_key gives the position of the key in the field order, counted from 0, so the last
  // of the ten fields is 9. A key that is not known gives the field count, here 10. The match is
  // case sensitive, which makes `Level` unknown.
  EXPECT_EQ(LoggingConfig::field_from_key("json_format"), 9u);
  EXPECT_EQ(LoggingConfig::field_from_key("Level"), 10u);
}

// log_settings() turns the section record into the settings type of the logging module. The values
// set here are not the defaults, so a field that failed to be copied would show up as a
// difference.
TEST(LoggingSection, LogSettingsCarryEveryField) {
  // The two types keep their own defaults, and this line holds them together: changing a default
  // on one side only breaks it.
  EXPECT_EQ(LoggingConfig{}.log_settings(), logging::LogSettings{});
  LoggingConfig set;
  set.level = "DEBUG";
  set.console_level = "WARN";
  set.file_level = "TRACE";
  set.web_level = "ERROR";
  set.file = "/var/log/c.log";
  // The expected settings below do not name `format`, so setting it here checks that the value
  // leaves the other settings as they are.
  set.format = "plain";
  set.max_file_size_mb = 3;
  set.backup_count = 7;
  set.console_output = false;
  set.json_format = true;
  // Designated initializers have to follow the order in which LogSettings declares its members, so
  // moving a member there means moving its line here.
  EXPECT_EQ(set.log_settings(), (logging::LogSettings{.level = "DEBUG",
                                                      .console_level = "WARN",
                                                      .file_level = "TRACE",
                                                      .web_level = "ERROR",
                                                      .file = "/var/log/c.log",
                                                      .max_file_size_mb = 3,
                                                      .backup_count = 7,
                                                      .console_output = false,
                                                      .json_format = true}));
}

// -------------------------------------------------------------------- web

TEST(WebSection, Reading) {
  // Only host and port are set because they are the two required keys; the other four fields of
  // this record stay at their defaults and so check what an omitted key gives.
  WebConfig host_port;
  host_port.host = "127.0.0.1";
  host_port.port = 9000;
  WebConfig full;
  full.host = "::";
  // Port 0 is accepted when read. The reader checks only that the number fits a u16.
  full.port = 0;
  full.auth_enabled = false;
  full.username = "";
  // In the YAML row this value is quoted because it holds commas, which would end a plain scalar
  // inside a flow mapping.
  full.password = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  // The repeated origin is deliberate: the list must come back in the order given and with its
  // duplicates, neither sorted nor reduced.
  full.cors_allowed_origins = {"https://b.example", "https://a.example", "https://b.example"};
  // The copy must come after host and port are filled in, since only the port differs. 65535 is
  // 2^16 - 1, the largest u16.
  WebConfig top_port = host_port;
  top_port.port = 65535;
  // None of the web fields takes null, unlike the levels of the logging section, so `username:
  // null` is a type error and not a request for the default. The word `yes` is read as a string,
  // not as a boolean. In "{port: x, host: 5}" both values are wrong and `host` is reported,
  // because the keys are judged in byte order and not in the order written.
  const std::vector<Row<WebConfig>> rows = {
      {"{}", WebConfig{}},
      {"web: {host: 127.0.0.1, port: 9000}", host_port},
      {"web: {host: 127.0.0.1, port: 9000, cors_allowed_origins: [], extra: [1]}", host_port},
      {"web: {host: 127.0.0.1, port: 65535}", top_port},
      {"web: {host: '::', port: 0, auth_enabled: false, username: '', "
       "password: '$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA', "
       "cors_allowed_origins: [https://b.example, https://a.example, https://b.example]}",
       full},
      {"web: {}", Failure{"missing field `host`", "web"}},
      {"web: {port: 1}", Failure{"missing field `host`", "web"}},
      {"web: {host: h}", Failure{"missing field `port`", "web"}},
      {"web:", Failure{"invalid type: null, expected struct WebConfig", "web"}},
      {"web: 8088", Failure{"invalid type: integer `8088`, expected struct WebConfig", "web"}},
      {"web: {host: h, port: 65536}", Failure{"invalid value: integer `65536`, expected u16", "web.port"}},
      {"web: {host: h, port: -1}", Failure{"invalid value: integer `-1`, expected u16", "web.port"}},
      {"web: {host: h, port: 8088.0}",
       Failure{"invalid type: floating point `8088.0`, expected u16", "web.port"}},
      {"web: {host: h, port: '8088'}", Failure{"invalid type: string \"8088\", expected u16", "web.port"}},
      {"web: {host: h, port: 1, auth_enabled: yes}",
       Failure{"invalid type: string \"yes\", expected a boolean", "web.auth_enabled"}},
      {"web: {host: h, port: 1, username: null}",
       Failure{"invalid type: null, expected a string", "web.username"}},
      {"web: {host: h, port: 1, password: 1234}",
       Failure{"invalid type: integer `1234`, expected a string", "web.password"}},
      {"web: {host: h, port: 1, cors_allowed_origins: null}",
       Failure{"invalid type: null, expected a sequence", "web.cors_allowed_origins"}},
      {"web: {host: h, port: 1, cors_allowed_origins: https://a.example}",
       Failure{"invalid type: string \"https://a.example\", expected a sequence",
               "web.cors_allowed_origins"}},
      {"web: {host: h, port: 1, cors_allowed_origins: {a: b}}",
       Failure{"invalid type: map, expected a sequence", "web.cors_allowed_origins"}},
      {"web: {host: h, port: 1, cors_allowed_origins: [a, 5]}",
       Failure{"invalid type: integer `5`, expected a string", "web.cors_allowed_origins[1]"}},
      {"web: {port: x, host: 5}", Failure{"invalid type: integer `5`, expected a string", "web.host"}},
      // Positional form: host and port required, the rest may be left off.
      {"web: [127.0.0.1, 9000]", host_port},
      {"web: [h]", Failure{"invalid length 1, expected struct WebConfig with 6 elements", "web"}},
      {"web: [h, 1, true, admin, mirabel, [], x]",
       Failure{"invalid length 7, expected fewer elements in array", "web"}},
      {"web: [h, 1, true, admin, mirabel, [a, 1]]",
       Failure{"invalid type: integer `1`, expected a string", "web[5][1]"}},
  };
  check_rows(rows, &Config::web);
}

// An empty list is written as `[]` on the line of its key, a filled one as one item per line at
// the indent of the key.
TEST(WebSection, WrittenForms) {
  WebConfig web;
  EXPECT_EQ(section_yaml("web", web.write_yaml()),
            "web:\n  host: 0.0.0.0\n  port: 8088\n  auth_enabled: true\n  username: admin\n"
            "  password: mirabel\n  cors_allowed_origins: []\n");
  nlohmann::json obj = nlohmann::json::object();
  web.to_json_entry(obj);
  EXPECT_EQ(obj.dump(), R"({"web":{"auth_enabled":true,"cors_allowed_origins":[],"host":"0.0.0.0",)"
                        R"("password":"mirabel","port":8088,"username":"admin"}})");

  // The origin "true" is there for the quotes: without them the YAML would hold a boolean, and
  // reading it back would fail with "expected a string".
  web.cors_allowed_origins = {"https://a.example", "true"};
  web.username = "";
  EXPECT_EQ(section_yaml("web", web.write_yaml()),
            "web:\n  host: 0.0.0.0\n  port: 8088\n  auth_enabled: true\n  username: ''\n"
            "  password: mirabel\n  cors_allowed_origins:\n  - https://a.example\n  - 'true'\n");
  // Six fields give indexes 0 to 5, and 6 stands for an unknown key.
  EXPECT_EQ(WebConfig::field_from_key("cors_allowed_origins"), 5u);
  EXPECT_EQ(WebConfig::field_from_key("Host"), 6u);
}

// The web object of the account copy in "config-web.json", read from the
// text of the whole file with the reader standing at the object.
ReadResult<WebConfig> read_account_copy(const std::string& text) {
  // The reader moves through the text once and does not go back, so each value has to be taken or
  // skipped before the next key can be asked for.
  JsonTextReader in(text);
  KeyPath root;
  if (auto open = in.begin_object(root); !open) return Err(open.error());
  while (true) {
    auto key = in.next_key(root);
    // The result has two layers: the outer one is a syntax error in the text, the inner one is
    // empty once the closing brace of the file's object is reached.
    if (!key) return Err(key.error());
    if (!*key) break;
    KeyPath at;
    // The path is built anew for each key, so an error inside the section starts with `web` and
    // carries nothing over from the members skipped before it.
    at.push_key(**key);
    // Returns as soon as the section has been read, so text that follows the web object is not
    // looked at and cannot cause an error here.
    if (**key == "web") return WebConfig::from_json_text(in, at);
    // The value of another member is read and dropped only to bring the reader to the next key. A
    // syntax error inside it still ends the search.
    if (auto skipped = in.read_value(at); !skipped) return Err(skipped.error());
  }
  // Reached only when the file's object closed without a "web" member.
  return Err(in.error("no web", root));
}

// The account copy goes straight from text to the record, without a document tree in between, so
// this test covers a third way of reading with the same defaults and messages, plus positions and
// a check for duplicate keys.
TEST(WebSection, ReadsTheAccountCopyFromJsonText) {
  // `schema_version` comes before `web`, so the skipping of other members is exercised as well as
  // a section spread over several lines.
  auto full = read_account_copy(
      "{\n  \"schema_version\": 1,\n  \"web\": {\n    \"host\": \"0.0.0.0\",\n    \"port\": 8443,\n"
      "    \"auth_enabled\": false,\n    \"username\": \"ops\",\n    \"password\": \"s3cret\",\n"
      "    \"cors_allowed_origins\": [\n      \"https://a.example\"\n    ]\n  }\n}");
  ASSERT_TRUE(full) << full.error().to_string();
  // The braces follow the field order of WebConfig: host, port, auth_enabled, username, password,
  // origins.
  EXPECT_EQ(*full, (WebConfig{"0.0.0.0", 8443, false, "ops", "s3cret", {"https://a.example"}}));

  // The keys stand in the reverse of field order and one is unknown. Neither matters, and the four
  // omitted fields take the same defaults as on the other roads.
  auto minimal = read_account_copy(R"({"schema_version": 1, "web": {"port": 1, "host": "h", "other": {}}})");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(*minimal, (WebConfig{"h", 1, true, "admin", "mirabel", {}}));

  // Failure is not used here because these messages end in a line and column, which the tables
  // above do not have.
  struct Bad {
    std::string text;
    const char* error;  // with its position
    const char* path;
  };
  // In these rows the column is that of the bracket closing the web value, even when the wrong
  // member ended earlier. In the row with `"port": "x"` the string ends at column 20, but the
  // error names column 32, where the object's brace stands. A change in how far the reader goes
  // before it reports will therefore shift these numbers.
  const Bad rows[] = {
      {R"({"web": {"host": "h", "port": 70000}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 36", "web.port"},
      {R"({"web": {"host": "h", "port": 1, "host": "g"}})", "duplicate field `host` at line 1 column 45",
       "web"},
      {R"({"web": {"host": "h"}})", "missing field `port` at line 1 column 21", "web"},
      // Members are judged in the order of the text.
      {R"({"web": {"port": "x", "host": 5}})", "invalid type: string \"x\", expected u16 at line 1 column 32",
       "web.port"},
      {R"({"web": ["h", 1, true, "a", "p", [], 1]})",
       "invalid length 7, expected fewer elements in array at line 1 column 39", "web"},
      {R"({"web": {"host": "h", "port": 1,}})", "trailing comma at line 1 column 33", "web"},
      {R"({"web": {"host": "h", "port": 1, "cors_allowed_origins": ["a", 2]}})",
       "invalid type: integer `2`, expected a string at line 1 column 66", "web.cors_allowed_origins[1]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = read_account_copy(row.text);
    ASSERT_FALSE(r);
    // to_string joins the message with its position; the path is not part of that text, so it is
    // compared separately on the next line.
    EXPECT_EQ(r.error().to_string(), row.error);
    EXPECT_EQ(r.error().path.to_string(), row.path);
  }
}

// ------------------------------------------------------ modbus, defaults

TEST(ModbusSection, Reading) {
  ModbusConfig only_ip;
  only_ip.ip = "10.0.0.5";
  // The fields are ip, port, socket_id and station_id. 65535 and 255 are the largest u16 and u8,
  // and the rows with 65536 and 256 go one past them.
  ModbusConfig edges{"h", 65535, 0, 255};
  // `IP` is an unknown key and is skipped, so the failure is the missing `ip`. Leaving `port` out
  // gives the default, but writing it as null is an error.
  const std::vector<Row<ModbusConfig>> rows = {
      {"{}", ModbusConfig{}},
      {"modbus: {ip: 10.0.0.5}", only_ip},
      {"modbus: {ip: h, port: 65535, socket_id: 0, station_id: 255, unit: 9}", edges},
      {"modbus: [10.0.0.5]", only_ip},
      {"modbus: {}", Failure{"missing field `ip`", "modbus"}},
      {"modbus: {IP: 10.0.0.5}", Failure{"missing field `ip`", "modbus"}},
      {"modbus:", Failure{"invalid type: null, expected struct ModbusConfig", "modbus"}},
      {"modbus: {ip: h, port: null}", Failure{"invalid type: null, expected u16", "modbus.port"}},
      {"modbus: {ip: h, port: 65536}",
       Failure{"invalid value: integer `65536`, expected u16", "modbus.port"}},
      {"modbus: {ip: h, station_id: 256}",
       Failure{"invalid value: integer `256`, expected u8", "modbus.station_id"}},
      {"modbus: {ip: h, socket_id: -1}",
       Failure{"invalid value: integer `-1`, expected u8", "modbus.socket_id"}},
      {"modbus: {ip: h, port: 502.0}",
       Failure{"invalid type: floating point `502.0`, expected u16", "modbus.port"}},
      {"modbus: {ip: 5}", Failure{"invalid type: integer `5`, expected a string", "modbus.ip"}},
      {"modbus: []", Failure{"invalid length 0, expected struct ModbusConfig with 4 elements", "modbus"}},
      {"modbus: [h, 1, 2, 3, 4]", Failure{"invalid length 5, expected fewer elements in array", "modbus"}},
  };
  check_rows(rows, &Config::modbus);
}

// Both keys are required when the section is present, so giving one does not leave the other at
// its default. An integer is accepted for an f32, as 10 becomes 10.0, and so is the exponent form
// 1e3. The row with -5 shows that reading sets no lower limit on the current.
TEST(DefaultsSection, Reading) {
  const std::vector<Row<DefaultsConfig>> rows = {
      {"{}", DefaultsConfig{6.0f, 16.0f}},
      {"defaults: {intended_set_current: 10, station_max_current: 0.1}", DefaultsConfig{10.0f, 0.1f}},
      {"defaults: {intended_set_current: -5, station_max_current: 1e3}", DefaultsConfig{-5.0f, 1000.0f}},
      {"defaults: [8, 20]", DefaultsConfig{8.0f, 20.0f}},
      {"defaults: {intended_set_current: 10}", Failure{"missing field `station_max_current`", "defaults"}},
      {"defaults: {}", Failure{"missing field `intended_set_current`", "defaults"}},
      {"defaults:", Failure{"invalid type: null, expected struct DefaultsConfig", "defaults"}},
      {"defaults: {intended_set_current: '10', station_max_current: 16}",
       Failure{"invalid type: string \"10\", expected f32", "defaults.intended_set_current"}},
      {"defaults: {intended_set_current: 6, station_max_current: null}",
       Failure{"invalid type: null, expected f32", "defaults.station_max_current"}},
      {"defaults: []",
       Failure{"invalid length 0, expected struct DefaultsConfig with 2 elements", "defaults"}},
      {"defaults: [6]",
       Failure{"invalid length 1, expected struct DefaultsConfig with 2 elements", "defaults"}},
      {"defaults: [6, 16, 32]", Failure{"invalid length 3, expected fewer elements in array", "defaults"}},
  };
  check_rows(rows, &Config::defaults);
}

TEST(ModbusSection, WrittenForms) {
  ModbusConfig modbus;
  EXPECT_EQ(section_yaml("modbus", modbus.write_yaml()),
            "modbus:\n  ip: 192.168.1.100\n  port: 502\n  socket_id: 1\n  station_id: 200\n");
  // 0.1 has no exact binary form, which makes it a good probe for how a 32-bit value is written.
  DefaultsConfig defaults{0.1f, 16.0f};
  // YAML gets the shortest text for the 32-bit value, and a whole number keeps its `.0`, so 16.0
  // stays a floating point number when read again.
  EXPECT_EQ(section_yaml("defaults", defaults.write_yaml()),
            "defaults:\n  intended_set_current: 0.1\n  station_max_current: 16.0\n");
  // The section is checked through the whole Config here, so the test also covers the way
  // to_json_value places the sections under their names.
  Config c = Config::default_config();
  c.defaults = defaults;
  auto json = c.to_json_value();
  ASSERT_TRUE(json);
  // JSON numbers are doubles, so the 32-bit 0.1 is widened first and shows its rounding error:
  // 0.10000000149011612.
  EXPECT_EQ((*json)["defaults"].dump(),
            R"({"intended_set_current":0.10000000149011612,"station_max_current":16.0})");
  EXPECT_EQ((*json)["modbus"].dump(), R"({"ip":"192.168.1.100","port":502,"socket_id":1,"station_id":200})");
  // The widened number reads back to the same 32-bit value.
  auto back = DefaultsConfig::from_json_payload(doc_from_json((*json)["defaults"]));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, defaults);
}

// --------------------------------------------------------------- controls

TEST(ControlsSection, Reading) {
  ControlsConfig max32;
  // The row for this record also has `Autostart: false`. That key is unknown because of its
  // capital, so autostart must keep its default and only the maximum may change.
  max32.max_set_current = 32.0f;
  // Matches "[false, 1, 0.25]", which fixes the first three places of the positional form as
  // autostart, current_tolerance and update_difference_threshold; the nine places left off take
  // their defaults.
  ControlsConfig three;
  three.autostart = false;
  three.current_tolerance = 1.0f;
  three.update_difference_threshold = 0.25f;
  ControlsConfig edges;
  edges.max_retries = 0;
  edges.watchdog_interval_seconds = 4294967295u;
  edges.min_set_current = -1.0f;
  // This field is an f64, while the currents and thresholds are f32, as the type named in their
  // messages shows. The row gives the integer 1, which must widen to 1.0.
  edges.verification_delay = 1.0;
  edges.single_phase_only = true;
  const std::vector<Row<ControlsConfig>> rows = {
      {"{}", ControlsConfig{}},
      {"controls: {}", ControlsConfig{}},
      {"controls: []", ControlsConfig{}},
      {"controls: {Autostart: false, max_set_current: 32}", max32},
      {"controls: {max_retries: 0, watchdog_interval_seconds: 4294967295, min_set_current: -1,"
       " verification_delay: 1, single_phase_only: true}",
       edges},
      {"controls: [false, 1, 0.25]", three},
      {"controls:", Failure{"invalid type: null, expected struct ControlsConfig", "controls"}},
      {"controls: {max_retries: null}", Failure{"invalid type: null, expected u32", "controls.max_retries"}},
      {"controls: {autostart: 'false'}",
       Failure{"invalid type: string \"false\", expected a boolean", "controls.autostart"}},
      {"controls: {autostart: 0}",
       Failure{"invalid type: integer `0`, expected a boolean", "controls.autostart"}},
      {"controls: {max_retries: 10.0}",
       Failure{"invalid type: floating point `10.0`, expected u32", "controls.max_retries"}},
      {"controls: {verify_delay: -1}",
       Failure{"invalid value: integer `-1`, expected u32", "controls.verify_delay"}},
      {"controls: {ev_reporting_lag_ms: 4294967296}",
       Failure{"invalid value: integer `4294967296`, expected u32", "controls.ev_reporting_lag_ms"}},
      {"controls: {verification_delay: '0.1'}",
       Failure{"invalid type: string \"0.1\", expected f64", "controls.verification_delay"}},
      {"controls: {min_set_current: [6]}",
       Failure{"invalid type: sequence, expected f32", "controls.min_set_current"}},
      {"controls: [true, 0.5, 0.1, 0.1, 10, 30, 16, 6, 30000, 100, 2000, false, x]",
       Failure{"invalid length 13, expected fewer elements in array", "controls"}},
  };
  check_rows(rows, &Config::controls);
}

TEST(ControlsSection, WrittenForms) {
  ControlsConfig controls;
  // Two fields hold 0.1 and are printed differently: the threshold is 32 bits wide and shows the
  // widened value, verification_delay is a double and stays 0.1.
  EXPECT_EQ(controls.to_json_value().dump(),
            R"({"autostart":true,"current_tolerance":0.5,"current_update_interval":30000,)"
            R"("ev_reporting_lag_ms":2000,"max_retries":10,"max_set_current":16.0,"min_set_current":6.0,)"
            R"("single_phase_only":false,"update_difference_threshold":0.10000000149011612,)"
            R"("verification_delay":0.1,"verify_delay":100,"watchdog_interval_seconds":30})");
  nlohmann::json obj = nlohmann::json::object();
  controls.to_json_entry(obj);
  // The entry form and the plain value must agree, so a field added to one cannot be missing from
  // the other.
  EXPECT_EQ(obj["controls"], controls.to_json_value());

  // A whole number in a double must be written as `1.0` and not as `1`, so that its kind is kept
  // in the file.
  controls.verification_delay = 1.0;
  EXPECT_EQ(section_yaml("controls", controls.write_yaml()),
            "controls:\n  autostart: true\n  current_tolerance: 0.5\n  update_difference_threshold: 0.1\n"
            "  verification_delay: 1.0\n  max_retries: 10\n  watchdog_interval_seconds: 30\n"
            "  max_set_current: 16.0\n  min_set_current: 6.0\n  current_update_interval: 30000\n"
            "  verify_delay: 100\n  ev_reporting_lag_ms: 2000\n  single_phase_only: false\n");
  // The widened threshold sent back in a save is the same 32-bit value.
  auto back = ControlsConfig::from_json_payload(
      doc_from_json(nlohmann::json::parse(controls.to_json_value().dump())));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, controls);
  EXPECT_EQ(ControlsConfig::field_from_key("single_phase_only"), 11u);
  EXPECT_EQ(ControlsConfig::field_from_key("verify"), 12u);
}

// ---------------------------------------------------------- modbus_server

TEST(ModbusServerSection, Reading) {
  ModbusServerConfig served;
  served.enabled = true;
  served.host = "127.0.0.1";
  served.port = 1502;
  ModbusServerConfig ac22;
  // The row for this record uses the mapping form `{ac22: null}`, which must give the same value
  // as the bare name would.
  ac22.evcs_model = EvcsModel::Ac22;
  ac22.port = 65535;
  ac22.unit_id = 255;
  // `Port` is skipped as unknown in the row for this record, so the port must stay at its default
  // although a number was written.
  ModbusServerConfig ac22e;
  ac22e.evcs_model = EvcsModel::Ac22e;
  // The message lists the names in a fixed order, so adding or moving a model changes this text.
  // Names are case sensitive: `AC22E` is unknown although `ac22e` is on the list.
  const std::string kModels = "one of `evcs32a_v2`, `ac22`, `ac22e`, `ac22ns`, `evcs32a_ns_v2`";
  // For `{ac22: 1}` the path goes one step further, to `modbus_server.evcs_model.ac22`, because it
  // is the value under the name that is wrong and not the name.
  const std::vector<Row<ModbusServerConfig>> rows = {
      {"{}", ModbusServerConfig{}},
      {"modbus_server: {}", ModbusServerConfig{}},
      {"modbus_server: []", ModbusServerConfig{}},
      {"modbus_server: {Port: 1, evcs_model: ac22e}", ac22e},
      {"modbus_server: {evcs_model: {ac22: null}, port: 65535, unit_id: 255}", ac22},
      {"modbus_server: [true, 127.0.0.1, 1502]", served},
      {"modbus_server:", Failure{"invalid type: null, expected struct ModbusServerConfig", "modbus_server"}},
      {"modbus_server: {port: 65536}",
       Failure{"invalid value: integer `65536`, expected u16", "modbus_server.port"}},
      {"modbus_server: {port: -1}",
       Failure{"invalid value: integer `-1`, expected u16", "modbus_server.port"}},
      {"modbus_server: {port: 1502.0}",
       Failure{"invalid type: floating point `1502.0`, expected u16", "modbus_server.port"}},
      {"modbus_server: {port: '1502'}",
       Failure{"invalid type: string \"1502\", expected u16", "modbus_server.port"}},
      {"modbus_server: {unit_id: 256}",
       Failure{"invalid value: integer `256`, expected u8", "modbus_server.unit_id"}},
      {"modbus_server: {enabled: 'true'}",
       Failure{"invalid type: string \"true\", expected a boolean", "modbus_server.enabled"}},
      {"modbus_server: {host: null}", Failure{"invalid type: null, expected a string", "modbus_server.host"}},
      {"modbus_server: {evcs_model: AC22E}",
       Failure{"unknown variant `AC22E`, expected " + kModels, "modbus_server.evcs_model"}},
      {"modbus_server: {evcs_model: {AC22: null}}",
       Failure{"unknown variant `AC22`, expected " + kModels, "modbus_server.evcs_model"}},
      {"modbus_server: {evcs_model: 4}",
       Failure{"invalid type: integer `4`, expected string or map", "modbus_server.evcs_model"}},
      {"modbus_server: {evcs_model: null}",
       Failure{"invalid type: null, expected string or map", "modbus_server.evcs_model"}},
      {"modbus_server: {evcs_model: {ac22: 1}}",
       Failure{"invalid type: integer `1`, expected unit", "modbus_server.evcs_model.ac22"}},
      {"modbus_server: {evcs_model: {}}",
       Failure{"invalid value: map, expected map with a single key", "modbus_server.evcs_model"}},
      {"modbus_server: {evcs_model: {ac22: null, ac22e: null}}",
       Failure{"invalid value: map, expected map with a single key", "modbus_server.evcs_model"}},
      {"modbus_server: [true, h, 1, 1, ac22, x]",
       Failure{"invalid length 6, expected fewer elements in array", "modbus_server"}},
  };
  check_rows(rows, &Config::modbus_server);
}

TEST(ModbusServerSection, WrittenForms) {
  ModbusServerConfig server;
  // Set so that the forms below can show it being left out: neither the YAML nor the JSON has a
  // key for this address.
  server.control_panel_address = Ipv4Octets{127, 0, 0, 2};
  EXPECT_EQ(section_yaml("modbus_server", server.write_yaml()),
            "modbus_server:\n  enabled: false\n  host: 0.0.0.0\n  port: 502\n  unit_id: 1\n"
            "  evcs_model: evcs32a_ns_v2\n");
  nlohmann::json obj = nlohmann::json::object();
  server.to_json_entry(obj);
  EXPECT_EQ(obj.dump(), R"({"modbus_server":{"enabled":false,"evcs_model":"evcs32a_ns_v2","host":"0.0.0.0",)"
                        R"("port":502,"unit_id":1}})");
  // Every model name reads back as itself, from either form.
  for (std::size_t i = 0; i < evcs_model_names().size(); ++i) {
    ModbusServerConfig m;
    m.evcs_model = static_cast<EvcsModel>(i);
    SCOPED_TRACE(to_string(m.evcs_model));
    auto doc = parse_yaml_document(section_yaml("modbus_server", m.write_yaml()));
    ASSERT_TRUE(doc);
    // The section reader takes the node under the key, so it has to be found in the document
    // first.
    auto from_yaml = ModbusServerConfig::from_yaml_value(*doc->find("modbus_server"));
    ASSERT_TRUE(from_yaml);
    EXPECT_EQ(*from_yaml, m);
    nlohmann::json o = nlohmann::json::object();
    m.to_json_entry(o);
    // The JSON entry is likewise unwrapped before it is read, and a fresh object is used for each
    // model so that nothing stays from the one before.
    auto from_json = ModbusServerConfig::from_json_payload(doc_from_json(o["modbus_server"]));
    ASSERT_TRUE(from_json);
    EXPECT_EQ(*from_json, m);
  }
  EXPECT_EQ(ModbusServerConfig::field_from_key("evcs_model"), 4u);
  EXPECT_EQ(ModbusServerConfig::field_from_key("model"), 5u);
}

// ----------------------------------------------------------- victron_mqtt

TEST(VictronMqttSection, Reading) {
  VictronMqttConfig enabled;
  enabled.enabled = true;
  VictronMqttConfig broker;
  broker.enabled = true;
  broker.broker_host = "192.168.1.5";
  VictronMqttConfig texts;
  // An empty address is a valid value and is kept, while a null in its place is an error.
  texts.management_ip = "";
  // The quotes in the row make this a string; the bare number 123 is refused, not converted to
  // text.
  texts.device_id = "123";
  // The row with both `client_id` and `broker_port` wrong reports the port, since `broker_port`
  // comes first in byte order although it is written second.
  const std::vector<Row<VictronMqttConfig>> rows = {
      {"{}", VictronMqttConfig{}},
      {"victron_mqtt: []", VictronMqttConfig{}},
      {"victron_mqtt: {enabled: true, control_enabled: true}", enabled},
      {"victron_mqtt: {management_ip: '', device_id: '123'}", texts},
      {"victron_mqtt: [true, 192.168.1.5]", broker},
      {"victron_mqtt:", Failure{"invalid type: null, expected struct VictronMqttConfig", "victron_mqtt"}},
      {"victron_mqtt: {management_ip: null}",
       Failure{"invalid type: null, expected a string", "victron_mqtt.management_ip"}},
      {"victron_mqtt: {broker_port: 1883.0}",
       Failure{"invalid type: floating point `1883.0`, expected u16", "victron_mqtt.broker_port"}},
      {"victron_mqtt: {broker_port: '1883'}",
       Failure{"invalid type: string \"1883\", expected u16", "victron_mqtt.broker_port"}},
      {"victron_mqtt: {broker_port: 70000}",
       Failure{"invalid value: integer `70000`, expected u16", "victron_mqtt.broker_port"}},
      {"victron_mqtt: {device_id: 123}",
       Failure{"invalid type: integer `123`, expected a string", "victron_mqtt.device_id"}},
      {"victron_mqtt: {client_id: 5, broker_port: x}",
       Failure{"invalid type: string \"x\", expected u16", "victron_mqtt.broker_port"}},
      {"victron_mqtt: [true, h, 1883, c, d, m, x]",
       Failure{"invalid length 7, expected fewer elements in array", "victron_mqtt"}},
  };
  check_rows(rows, &Config::victron_mqtt);
}

// The record holds values that belong to the running program beside those of the file. Writing
// them out would put pairing credentials into the configuration, so both forms must contain the
// six file fields and nothing more.
TEST(VictronMqttSection, WrittenFormsLeaveRuntimeValuesOut) {
  VictronMqttConfig mqtt;
  mqtt.management_ip = "";
  // This field and the two set after it have no key in the expected text, in YAML or in JSON.
  mqtt.display_name = "Garage";
  mqtt.paired_broker = PairedBroker{"token", "secret", {}, 8883};
  mqtt.control_panel_managed = true;
  EXPECT_EQ(section_yaml("victron_mqtt", mqtt.write_yaml()),
            "victron_mqtt:\n  enabled: false\n  broker_host: 127.0.0.1\n  broker_port: 1883\n"
            "  client_id: corvane-victron-mqtt\n  device_id: CORVANE00001\n  management_ip: ''\n");
  nlohmann::json obj = nlohmann::json::object();
  mqtt.to_json_entry(obj);
  EXPECT_EQ(obj.dump(), R"({"victron_mqtt":{"broker_host":"127.0.0.1","broker_port":1883,)"
                        R"("client_id":"corvane-victron-mqtt","device_id":"CORVANE00001","enabled":false,)"
                        R"("management_ip":""}})");
  // What was left out cannot come back: the record read again must equal a default one in which
  // only management_ip was changed.
  auto back = VictronMqttConfig::from_json_payload(doc_from_json(obj["victron_mqtt"]));
  ASSERT_TRUE(back);
  VictronMqttConfig expected;
  expected.management_ip = "";
  EXPECT_EQ(*back, expected);
  // Six fields take indexes 0 to 5. `control_enabled` gives 6, the value for an unknown key, which
  // agrees with its being skipped when read.
  EXPECT_EQ(VictronMqttConfig::field_from_key("management_ip"), 5u);
  EXPECT_EQ(VictronMqttConfig::field_from_key("control_enabled"), 6u);
}

// ------------------------------------------------------------- victron_gx

TEST(VictronGxSection, Reading) {
  // The fields are enabled, ip, port and unit_id. The row for this record gives only the first
  // two, so 502 and 100 are the defaults being checked.
  VictronGxConfig on{true, "192.168.1.20", 502, 100};
  VictronGxConfig all{true, "10.0.0.2", 1502, 255};
  const std::vector<Row<VictronGxConfig>> rows = {
      {"{}", VictronGxConfig{}},
      {"victron_gx: {}", VictronGxConfig{}},
      {"victron_gx: {IP: 10.0.0.1}", VictronGxConfig{}},
      {"victron_gx: {enabled: true, ip: 192.168.1.20}", on},
      {"victron_gx: [true, 10.0.0.2, 1502, 255]", all},
      {"victron_gx: text",
       Failure{"invalid type: string \"text\", expected struct VictronGxConfig", "victron_gx"}},
      {"victron_gx: {unit_id: 256}",
       Failure{"invalid value: integer `256`, expected u8", "victron_gx.unit_id"}},
      {"victron_gx: {unit_id: -1}",
       Failure{"invalid value: integer `-1`, expected u8", "victron_gx.unit_id"}},
      {"victron_gx: {unit_id: 100.0}",
       Failure{"invalid type: floating point `100.0`, expected u8", "victron_gx.unit_id"}},
      {"victron_gx: {ip: null}", Failure{"invalid type: null, expected a string", "victron_gx.ip"}},
      {"victron_gx: [true, h, 502, 100, x]",
       Failure{"invalid length 5, expected fewer elements in array", "victron_gx"}},
  };
  check_rows(rows, &Config::victron_gx);
}

TEST(VictronGxSection, WrittenForms) {
  VictronGxConfig gx;
  // The default address is empty and is written as `''`; with nothing after the colon it would
  // read back as null, which this field refuses.
  EXPECT_EQ(section_yaml("victron_gx", gx.write_yaml()),
            "victron_gx:\n  enabled: false\n  ip: ''\n  port: 502\n  unit_id: 100\n");
  nlohmann::json obj = nlohmann::json::object();
  gx.to_json_entry(obj);
  EXPECT_EQ(obj.dump(), R"({"victron_gx":{"enabled":false,"ip":"","port":502,"unit_id":100}})");
}

// ------------------------------------------------------- charger_profiles

TEST(LegacyProfilesSection, Reading) {
  // The default record already has a selected id and no items, so naming that same id in the file,
  // by key or by position, gives an equal record.
  LegacyChargerProfiles builtin;
  LegacyChargerProfiles mixed;
  mixed.selected_id = "custom";
  // The items are kept as untyped document values, so a string, a number and a nested mapping can
  // stand side by side in one list. The expected values also fix the integer kinds: 1 is held as
  // an unsigned 64-bit number, -2 as a signed one.
  mixed.items = {
      DocValue("a"), DocValue(std::uint64_t{1}),
      DocValue(DocValue::Map{DocEntry{"regs", DocValue(DocValue::Seq{DocValue(-2), DocValue()})}})};
  // `items` must be a sequence if it is written at all. A null is refused here, although leaving
  // the key out is allowed.
  const std::vector<Row<LegacyChargerProfiles>> rows = {
      {"{}", builtin},
      {"charger_profiles: {selected_id: alfen-eve}", builtin},
      {"charger_profiles: {selected_id: custom, items: [a, 1, {regs: [-2, null]}]}", mixed},
      {"charger_profiles: [alfen-eve]", builtin},
      {"charger_profiles: {items: []}", Failure{"missing field `selected_id`", "charger_profiles"}},
      {"charger_profiles: {selected_id: a, name: x}",
       Failure{"unknown field `name`, expected `selected_id` or `items`", "charger_profiles.name"}},
      {"charger_profiles: {selected_id: 5}",
       Failure{"invalid type: integer `5`, expected a string", "charger_profiles.selected_id"}},
      {"charger_profiles: {selected_id: a, items: {a: 1}}",
       Failure{"invalid type: map, expected a sequence", "charger_profiles.items"}},
      {"charger_profiles: {selected_id: a, items: null}",
       Failure{"invalid type: null, expected a sequence", "charger_profiles.items"}},
      {"charger_profiles:",
       Failure{"invalid type: null, expected struct LegacyChargerProfiles", "charger_profiles"}},
      {"charger_profiles: []",
       Failure{"invalid length 0, expected struct LegacyChargerProfiles with 2 elements",
               "charger_profiles"}},
      {"charger_profiles: [a, 5]",
       Failure{"invalid type: integer `5`, expected a sequence", "charger_profiles[1]"}},
      {"charger_profiles: [a, [], x]",
       Failure{"invalid length 3, expected fewer elements in array", "charger_profiles"}},
  };
  check_rows(rows, &Config::charger_profiles);
}

}  // namespace
}  // namespace corvane::config
