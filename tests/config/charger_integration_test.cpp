// The charger-integration record: every kind through the three readers
// (a YAML document, a JSON value, JSON text) and both writers, the envelope
// (tag, alias, forms) and the kinds' settings, and where each reader's
// errors point.
#include <optional>
#include <string>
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

using namespace integration;

// The place both JSON readers are told the record has. They add to it, so a fault in the tag reads
// charger_integration.type and one in a list charger_integration[0].
KeyPath record_path() {
  KeyPath p;
  p.push_key("charger_integration");
  return p;
}

// Puts the record under its key, as a configuration document holds it, so expected texts begin
// with that key and indent the rest by two.
std::string record_yaml(const ChargerIntegration& ci) {
  YamlNode root = YamlNode::map();
  root.add("charger_integration", ci.write_yaml());
  return render_yaml(root);
}

// Takes text that is the record itself, without the key around it. JSON is read as YAML flow
// style, so the tables below can hand the same JSON rows to this reader. A text that does not
// parse comes back as a ReadError with neither path nor position.
ReadResult<ChargerIntegration> from_yaml_text(const std::string& text) {
  auto doc = parse_yaml_document(text);
  if (!doc) return Err(ReadError{doc.error().to_string(), {}, {}});
  return ChargerIntegration::from_yaml_value(*doc);
}

// nlohmann::json::parse throws on malformed text, so only well-formed JSON may come here. It also
// sorts an object's members by key, and the reader no longer sees the order of the text.
ReadResult<ChargerIntegration> from_json_value_text(const std::string& text) {
  return ChargerIntegration::from_json_payload(doc_from_json(nlohmann::json::parse(text)), record_path());
}

// A good read is followed by finish, so text left over after the record can still fail it; a
// failed read keeps its own error, the one the tests compare.
ReadResult<ChargerIntegration> from_text(const std::string& text) {
  JsonTextReader in(text);
  auto r = ChargerIntegration::from_json_text(in, record_path());
  if (r) {
    if (auto end = in.finish({}); !end) return Err(std::move(end).error());
  }
  return r;
}

// Readers and writers look at form and type, not at ranges. Port 0, a timeout of 1 and the ID 0b1c
// come through unchanged here, though validate_charger_integration refuses such values.
TEST(ChargerIntegration, EveryKindRoundTripsThroughYamlAndJson) {
  // Many of these values are easily lost. Written without quotes, null, true and 007 could come
  // back as something other than strings, "p: w#d" as a mapping, and the blanks around "spaced"
  // would go. 18446744073709551615, 65535 and 255 are the largest values of 64, 16 and 8 bits. The
  // two Easee samples cover a set and an unset smart_charging_light, which only the first writes
  // out.
  const ChargerIntegration samples[] = {
      Dummy{},
      Alfen{},
      EaseeCloud{"user@example.com", "p: w#d", "EH123456", EaseeModel::ChargeLite, true, true, 1, 2},
      EaseeCloud{"u", "", "007", EaseeModel::ChargeCore, false, false, 20000, 90000},
      ZaptecCloud{"u", "null", "0b1c", 0, 18446744073709551615u},
      BenderModbus{"10.0.0.2", 0, 3000, 15000},
      KebaModbus{"keba.local", 65535, 3000, 30000},
      WarpHttp{"http://warp", "", "  spaced  ", 255, 3000, 15000},
      GoeHttp{"http://192.168.1.9", 1, 0},
      PeblarModbus{"peblar", 502, 0, 3000, 15000},
      PeblarHttp{"http://peblar", "true", 3000, 15000},
  };
  for (const auto& ci : samples) {
    SCOPED_TRACE(record_yaml(ci));
    auto doc = parse_yaml_document(record_yaml(ci));
    ASSERT_TRUE(doc);
    auto from_yaml = ChargerIntegration::from_yaml_value(*doc->find("charger_integration"));
    ASSERT_TRUE(from_yaml) << from_yaml.error().message;
    EXPECT_EQ(*from_yaml, ci);

    const std::string json = ci.to_json_value().dump();
    auto from_value = from_json_value_text(json);
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, ci);
    auto from_json_text = from_text(json);
    ASSERT_TRUE(from_json_text) << from_json_text.error().to_string();
    EXPECT_EQ(*from_json_text, ci);
  }
}

// Whole texts are compared, so key order and quoting are part of what is pinned. YAML keeps the
// order in which the settings are written, with type first; nlohmann::json sorts by key, which
// puts type near the end. In YAML an empty password becomes '' and the ID 12345 is quoted, or it
// would be read back as an integer and refused.
TEST(ChargerIntegration, WrittenForms) {
  EXPECT_EQ(record_yaml(KebaModbus{"keba.local", 502, 3000, 30000}),
            "charger_integration:\n  type: keba_modbus\n  host: keba.local\n  port: 502\n  timeout_ms: 3000\n"
            "  stale_after_ms: 30000\n");
  EXPECT_EQ(
      record_yaml(EaseeCloud{"u", "", "12345", EaseeModel::Home, false, false, 20000, 90000}),
      "charger_integration:\n  type: easee_cloud\n  username: u\n  password: ''\n  charger_id: '12345'\n"
      "  model: home\n  authorize: false\n  timeout_ms: 20000\n  stale_after_ms: 90000\n");
  EXPECT_EQ(ChargerIntegration(BenderModbus{"h", 502, 3000, 15000}).to_json_value().dump(),
            R"({"host":"h","port":502,"stale_after_ms":15000,"timeout_ms":3000,"type":"bender_modbus"})");
  EXPECT_EQ(ChargerIntegration(WarpHttp{"http://w", "u", "p", 1, 3000, 15000}).to_json_value().dump(),
            R"({"meter_index":1,"password":"p","stale_after_ms":15000,"timeout_ms":3000,"type":"warp_http",)"
            R"("url":"http://w","username":"u"})");

  // smart_charging_light only when true; authorize always.
  EaseeCloud easee{"u", "p", "c", EaseeModel::ChargeCore, false, false, 20000, 90000};
  // The key is left out when false, and the reader's default of false restores it, so the record
  // still comes back equal.
  auto off = ChargerIntegration(easee).to_json_value();
  EXPECT_FALSE(off.contains("smart_charging_light"));
  EXPECT_EQ(off["authorize"], false);
  EXPECT_EQ(off["model"], "charge_core");
  easee.smart_charging_light = true;
  EXPECT_EQ(ChargerIntegration(easee).to_json_value()["smart_charging_light"], true);
  EXPECT_NE(record_yaml(easee).find("  authorize: false\n  smart_charging_light: true\n"), std::string::npos);
}

// Absent settings take the kind's defaults; "modbus" reads as Alfen; Dummy
// and Alfen drop leftover keys. Each text is read by all three readers.
TEST(ChargerIntegration, DefaultsAliasAndLeftovers) {
  struct Good {
    const char* json;
    ChargerIntegration expected;
  };
  // The tag may stand behind other settings. In the list form it comes first and the values follow
  // in the struct's order. A model may be a name or a map with one key whose value is null or {}.
  // Defaults belong to the kind: a KEBA without time limits gets a stale time of 30000, a Bender
  // 15000. A Peblar takes unit ID 255, but its port has to be given, as the refusals below show.
  // The mistyped http// address is read as it stands and left for validation.
  const Good rows[] = {
      {R"({"type": "keba_modbus", "host": "h"})", KebaModbus{"h", 502, 3000, 30000}},
      {R"({"host": "h", "type": "bender_modbus"})", BenderModbus{"h", 502, 3000, 15000}},
      {R"({"type": "easee_cloud", "username": "u", "charger_id": "c", "model": "charge"})",
       EaseeCloud{"u", "", "c", EaseeModel::Charge, false, false, 20000, 90000}},
      {R"({"type": "easee_cloud", "username": "u", "charger_id": "c", "model": {"charge_lite": null}})",
       EaseeCloud{"u", "", "c", EaseeModel::ChargeLite, false, false, 20000, 90000}},
      {R"({"type": "easee_cloud", "username": "u", "charger_id": "c", "model": {"home": {}}})",
       EaseeCloud{"u", "", "c", EaseeModel::Home, false, false, 20000, 90000}},
      {R"(["zaptec_cloud", "u", "p", "c"])", ZaptecCloud{"u", "p", "c", 10000, 90000}},
      {R"({"type": "zaptec_cloud", "username": "u", "charger_id": "c"})",
       ZaptecCloud{"u", "", "c", 10000, 90000}},
      {R"({"type": "peblar_modbus", "host": "h", "port": 1502})", PeblarModbus{"h", 1502, 255, 3000, 15000}},
      {R"({"type": "warp_http", "url": "http://w"})", WarpHttp{"http://w", "", "", 0, 3000, 15000}},
      {R"({"type": "goe_http", "url": "http://g"})", GoeHttp{"http://g", 3000, 15000}},
      // A bare address is read as the pages take it.
      {R"({"type": "goe_http", "url": "192.168.1.50"})", GoeHttp{"http://192.168.1.50", 3000, 15000}},
      {R"({"type": "warp_http", "url": "warp.local:8080"})",
       WarpHttp{"http://warp.local:8080", "", "", 0, 3000, 15000}},
      {R"({"type": "goe_http", "url": "http//192.168.1.50"})", GoeHttp{"http//192.168.1.50", 3000, 15000}},
      {R"({"type": "peblar_http", "url": "http://p"})", PeblarHttp{"http://p", "", 3000, 15000}},
      {R"({"type": "modbus"})", Alfen{}},
      {R"(["alfen"])", Alfen{}},
      {R"({"type": "dummy", "host": "old", "port": 1, "Type": [1]})", Dummy{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    for (auto read : {from_yaml_text, from_json_value_text, from_text}) {
      auto r = read(row.json);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, row.expected);
    }
  }
  // Written back, the alias and the leftovers are gone.
  EXPECT_EQ(record_yaml(*from_text(R"({"type": "modbus"})")), "charger_integration:\n  type: alfen\n");
  EXPECT_EQ(from_text(R"({"type": "dummy", "host": "old"})")->to_json_value().dump(), R"({"type":"dummy"})");
}

// The same bad records through the three readers: the YAML road gives the
// message alone, the JSON value adds the key path, JSON text adds the place
// in the text where the text or the envelope is at fault.
TEST(ChargerIntegration, ThreeReadersRefuseTheSameInputs) {
  struct Bad {
    std::string json;
    std::string message;
    const char* path;
    // Counted from 1, this is the last character read when the fault shows: for {"type": "Dummy"}
    // it is 16, the closing quote of the tag. Empty means the text reader gives no position.
    std::optional<std::size_t> column;  // line 1
  };
  const std::string kTags =
      "one of `dummy`, `alfen`, `modbus`, `easee_cloud`, `zaptec_cloud`, `bender_modbus`, `keba_modbus`, "
      "`warp_http`, `goe_http`, `peblar_modbus`, `peblar_http`";
  const std::string kEnvelope = ", expected internally tagged enum ChargerIntegration";
  const std::string kEasee = R"({"type": "easee_cloud", "username": "u", "charger_id": "c", )";
  // Lengths in the list form leave out the tag: goe_http with four values after it is "length 4,
  // expected 3". When values are missing, the number is the index of the first required one. Both
  // ["peblar_modbus", "h"] and ["easee_cloud", "u"] hold one value, but Peblar lacks the port at
  // index 1, while Easee passes over the password, which has a default, and stops at charger_id at
  // index 2. A map for the model needs exactly one key, so {} and a map with two keys give the
  // same message.
  const Bad rows[] = {
      // The envelope.
      {R"("dummy")", "invalid type: string \"dummy\"" + kEnvelope, "charger_integration", 7},
      {"5", "invalid type: integer `5`" + kEnvelope, "charger_integration", 1},
      {"null", "invalid type: null" + kEnvelope, "charger_integration", 4},
      {"{}", "missing field `type`", "charger_integration", 2},
      {R"({"Type": "dummy"})", "missing field `type`", "charger_integration", 17},
      {"[]", "missing field `type`", "charger_integration", 2},
      {R"({"type": "Dummy"})", "unknown variant `Dummy`, expected " + kTags, "charger_integration.type", 16},
      {R"({"type": " alfen"})", "unknown variant ` alfen`, expected " + kTags, "charger_integration.type",
       17},
      {R"({"type": 5})", "invalid type: integer `5`, expected variant identifier", "charger_integration.type",
       10},
      {R"({"type": null})", "invalid type: null, expected variant identifier", "charger_integration.type",
       13},
      {"[5]", "invalid type: integer `5`, expected variant identifier", "charger_integration[0]", 2},
      // An unrecognised tag wins over faults in the settings.
      {R"({"type": "foo", "host": 5})", "unknown variant `foo`, expected " + kTags,
       "charger_integration.type", 14},
      {R"(["dummy", 1])", "invalid length 1, expected 0 elements in sequence", "charger_integration", {}},
      // The kinds' settings: always the record's path, never a position.
      {R"({"type": "keba_modbus"})", "missing field `host`", "charger_integration", {}},
      {R"({"type": "keba_modbus", "host": "h", "unit_id": 1})",
       "unknown field `unit_id`, expected one of `host`, `port`, `timeout_ms`, `stale_after_ms`",
       "charger_integration",
       {}},
      {R"({"type": "keba_modbus", "host": ["h"]})",
       "invalid type: sequence, expected a string",
       "charger_integration",
       {}},
      {R"({"type": "peblar_modbus", "host": "h"})", "missing field `port`", "charger_integration", {}},
      {R"({"type": "peblar_modbus", "host": "h", "port": 502, "unit_id": 256})",
       "invalid value: integer `256`, expected u8",
       "charger_integration",
       {}},
      {R"({"type": "bender_modbus", "host": "h", "port": 65536})",
       "invalid value: integer `65536`, expected u16",
       "charger_integration",
       {}},
      {R"({"type": "bender_modbus", "host": "h", "timeout_ms": -1})",
       "invalid value: integer `-1`, expected u64",
       "charger_integration",
       {}},
      {R"({"type": "goe_http", "url": "u", "timeout_ms": 3000.0})",
       "invalid type: floating point `3000.0`, expected u64",
       "charger_integration",
       {}},
      {R"({"type": "zaptec_cloud", "username": "u", "charger_id": "c", "password": null})",
       "invalid type: null, expected a string",
       "charger_integration",
       {}},
      {R"({"type": "easee_cloud", "username": "u", "charger_id": 12345, "model": "home"})",
       "invalid type: integer `12345`, expected a string",
       "charger_integration",
       {}},
      {(kEasee + R"("model": "home", "authorize": "true"})"),
       "invalid type: string \"true\", expected a boolean",
       "charger_integration",
       {}},
      {R"({"type": "easee_cloud", "model": "home"})", "missing field `username`", "charger_integration", {}},
      {R"({"type": "easee_cloud", "username": "u", "charger_id": "c"})",
       "missing field `model`",
       "charger_integration",
       {}},
      {(kEasee + R"("model": "Charge"})"),
       "unknown variant `Charge`, expected one of `home`, `charge`, `charge_lite`, `charge_core`",
       "charger_integration",
       {}},
      {(kEasee + R"("model": {}})"),
       "invalid value: map, expected map with a single key",
       "charger_integration",
       {}},
      {(kEasee + R"("model": {"home": null, "charge": null}})"),
       "invalid value: map, expected map with a single key",
       "charger_integration",
       {}},
      {(kEasee + R"("model": {"home": 1}})"),
       "invalid type: integer `1`, expected unit",
       "charger_integration",
       {}},
      {(kEasee + R"("model": 3})"),
       "invalid type: integer `3`, expected string or map",
       "charger_integration",
       {}},
      {R"(["easee_cloud", "u"])",
       "invalid length 2, expected struct variant ChargerIntegration::EaseeCloud with 8 elements",
       "charger_integration",
       {}},
      {R"(["peblar_modbus", "h"])",
       "invalid length 1, expected struct variant ChargerIntegration::PeblarModbus with 5 elements",
       "charger_integration",
       {}},
      {R"(["goe_http", "u", 1, 2, 3])",
       "invalid length 4, expected 3 elements in sequence",
       "charger_integration",
       {}},
      {R"(["zaptec_cloud", "u", "p", 5])",
       "invalid type: integer `5`, expected a string",
       "charger_integration",
       {}},
  };
  for (const auto& row : rows) {
    const std::string& json = row.json;
    SCOPED_TRACE(json);
    auto yaml = from_yaml_text(json);
    ASSERT_FALSE(yaml);
    EXPECT_EQ(yaml.error().message, row.message);
    EXPECT_TRUE(yaml.error().path.empty());
    EXPECT_FALSE(yaml.error().position);

    auto value = from_json_value_text(json);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, row.message);
    EXPECT_EQ(value.error().path.to_string(), row.path);
    EXPECT_FALSE(value.error().position);

    auto text = from_text(json);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, row.message);
    EXPECT_EQ(text.error().path.to_string(), row.path);
    // Faults of the kind's settings come without a position, which leaves the enclosing reader
    // free to add its own; EnclosingReaderAddsItsPosition below shows how.
    if (row.column) {
      EXPECT_EQ(text.error().position, (TextPosition{1, *row.column}));
    } else {
      EXPECT_FALSE(text.error().position);
    }
  }
}

// Faults only JSON text can hold or show.
TEST(ChargerIntegration, JsonTextTakesMembersInTheOrderOfTheText) {
  // The tag found on line 3 of a request body.
  auto tag = from_text("{\n  \"host\": \"h\",\n  \"type\": \"keba\"\n}");
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().position, (TextPosition{3, 16}));
  EXPECT_EQ(tag.error().path.to_string(), "charger_integration.type");

  auto twice = from_text(R"({"type": "dummy", "type": "alfen"})");
  ASSERT_FALSE(twice);
  // Column 25 is the colon after the second type: the key is refused before its value is read. The
  // path names the record, since the fault is in the object and not in one value.
  EXPECT_EQ(twice.error().to_string(), "duplicate field `type` at line 1 column 25");
  EXPECT_EQ(twice.error().path.to_string(), "charger_integration");

  auto host_twice = from_text(R"({"type": "keba_modbus", "host": "a", "host": "b"})");
  ASSERT_FALSE(host_twice);
  EXPECT_EQ(host_twice.error().to_string(), "duplicate field `host`");

  // In text order the wrong port comes first; in byte order the refused key.
  const std::string both = R"({"type": "keba_modbus", "host": "h", "port": "x", "Port": 1})";
  EXPECT_EQ(from_text(both).error().message, "invalid type: string \"x\", expected u16");
  // nlohmann::json has sorted the members, and the capital P of Port comes before the small h of
  // host, so the unknown key is met first.
  EXPECT_EQ(from_json_value_text(both).error().message,
            "unknown field `Port`, expected one of `host`, `port`, `timeout_ms`, `stale_after_ms`");

  // Faults of the text name the member being read and the place.
  auto comma = from_text(R"({"type": "dummy",})");
  ASSERT_FALSE(comma);
  EXPECT_EQ(comma.error().to_string(), "trailing comma at line 1 column 18");
  auto ident = from_text(R"({"type": "keba_modbus", "host": tru})");
  ASSERT_FALSE(ident);
  // Column 36 is the brace that stands where the e of true was due. The text itself is broken
  // here, so the path goes down to host, unlike a wrong type in a setting.
  EXPECT_EQ(ident.error().to_string(), "expected ident at line 1 column 36");
  EXPECT_EQ(ident.error().path.to_string(), "charger_integration.host");
  auto cut = from_text(R"({"type": "keba_modbus", "host": "h")");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "EOF while parsing an object");
  // Column 35 is the last character of the text; the object's closing brace never comes.
  EXPECT_EQ(cut.error().position, (TextPosition{1, 35}));
}

// A setup request holds the record as one member among others; its reader
// gives the faults of the kind's settings its own place, just past the record.
TEST(ChargerIntegration, EnclosingReaderAddsItsPosition) {
  const std::string body = R"({"timezone": "UTC", "charger_integration": {"type": "keba_modbus"}, "x": 1})";
  JsonTextReader in(body);
  KeyPath root;
  // The outer object is walked by hand in the order of the text: open it, take a key, read or hand
  // on its value, then take the next key. timezone has to be read past before charger_integration
  // can be reached.
  ASSERT_TRUE(in.begin_object(root));
  auto key = in.next_key(root);
  ASSERT_TRUE(key && *key);
  ASSERT_TRUE(in.read_value(root));
  key = in.next_key(root);
  ASSERT_TRUE(key && *key);
  ASSERT_EQ(**key, "charger_integration");
  auto ci = ChargerIntegration::from_json_text(in, record_path());
  ASSERT_FALSE(ci);
  EXPECT_FALSE(ci.error().position);
  // with_position fills in where the reader stands, so it is called before anything more is read;
  // the member x is still waiting. Column 66 is the closing brace of the record: 43 characters
  // come before its opening brace, and {"type": "keba_modbus"} has 23.
  const ReadError placed = in.with_position(ci.error());
  EXPECT_EQ(placed.to_string(), "missing field `host` at line 1 column 66");
  EXPECT_EQ(placed.path.to_string(), "charger_integration");
}

}  // namespace
}  // namespace corvane::config
