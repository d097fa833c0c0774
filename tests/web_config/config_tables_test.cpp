// The small rules of the configuration endpoints: where a payload fault
// lies, the charging-limit check and the multipart framing.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/io/yaml_reader.hpp"
#include "config/payload.hpp"
#include "web/config/endpoints.hpp"
#include "web/http/multipart.hpp"

namespace corvane::web::config_api {
namespace {

// The section is the first name in a location: it ends at a dot or a bracket, and leading dots are
// skipped. So "schedule.items[2].start_time" gives "schedule", "items[0]" gives "items" and
// "..web.port" gives "web". A lone "." holds no name and gives an empty section.
TEST(ConfigPayload, SectionOfALocation) {
  const std::pair<std::string, std::string> rows[] = {
      {"schedule.items[2].start_time", "schedule"},
      {"evcs.start_soc_percent", "evcs"},
      {"charger_integration", "charger_integration"},
      {"items[0]", "items"},
      {".", ""},
      {"..web.port", "web"},
  };
  for (const auto& [location, section] : rows) EXPECT_EQ(payload_section(location), section) << location;
}

// A fault at the root has no section, so the body carries no "section" key at all rather than an
// empty one. The body is compared as a whole string, so the order of the keys and the escaping of
// the inner quotes count too.
TEST(ConfigPayload, ErrorBodyLeavesOutAnEmptySection) {
  // The empty second member puts the fault at the root, which the body writes as "." both in the
  // sentence and as the field.
  config::ReadError at_root{"invalid type: string \"x\", expected a map", {}};
  auto r = payload_error_response(at_root);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(
      r.body,
      R"({"error":"Invalid configuration payload at .: invalid type: string \"x\", expected a map","field":".",)"
      R"("message":"invalid type: string \"x\", expected a map"})");
}

// A refused document in an owner's words inside the answers' own wrappers:
// the upload names the whole place and the value; a replacement names the
// deepest place (a charger's setting) as its field, with the words for under
// it: a port by the port rule, a choice by the labels Settings shows.
TEST(ConfigPayload, ReaderRefusalsInAnOwnersWords) {
  // Takes YAML text through the same two steps for each case, parsing and then reading into a
  // configuration, and hands back the reader's error. The text must be well-formed YAML, so that
  // the refusal comes from the reader and not from the parser.
  const auto refused = [](const char* yaml) {
    auto doc = config::parse_yaml_document(yaml);
    EXPECT_TRUE(doc);
    auto read = config::parse_config_with_path(std::move(*doc));
    EXPECT_FALSE(read);
    return read.error();
  };
  // 99999 is above 65535, the highest port. One error feeds both responses: the upload answer adds
  // the value, while the replacement answer adds a message and the section.
  const auto port = refused("web: {host: 0.0.0.0, port: 99999}");
  // The value comes back as a JSON string, "99999", although the YAML held a number.
  EXPECT_EQ(upload_read_error_response(port).body,
            R"({"error":"invalid configuration: web.port: 99999 is not a port from 1 to 65535",)"
            R"("field":"web.port","value":"99999"})");
  EXPECT_EQ(payload_error_response(port).body,
            R"({"error":"Invalid configuration payload at web.port: 99999 is not a port from 1 to 65535",)"
            R"("field":"web.port","message":"Must be a port from 1 to 65535","section":"web"})");

  // A port that is neither whole nor at least 1. The place is charger_integration.port: the chosen
  // type, keba_modbus, is not part of the path.
  const auto charger = refused("charger_integration: {type: keba_modbus, host: h, port: 0.5}");
  EXPECT_EQ(upload_read_error_response(charger).body,
            R"({"error":"invalid configuration: charger_integration.port: 0.5 is not a port from 1 to 65535",)"
            R"("field":"charger_integration.port","value":"0.5"})");
  EXPECT_EQ(payload_error_response(charger).body,
            R"({"error":"Invalid configuration payload at charger_integration.port: 0.5 is not a port from 1 )"
            R"(to 65535","field":"charger_integration.port","message":"Must be a port from 1 to 65535",)"
            R"("section":"charger_integration"})");

  // An empty model counts as a value that was given, so it is refused as a wrong choice and not
  // taken for a setting left out.
  const auto model = refused("charger_integration: {type: easee_cloud, username: u, charger_id: EH123456, model: ''}");
  // The choices appear twice in the same order: the error lists the values as the YAML spells them
  // (charge_lite), the message the labels (Charge Lite).
  EXPECT_EQ(payload_error_response(model).body,
            R"({"error":"Invalid configuration payload at charger_integration.model: \"\" is not one of: )"
            R"(home, charge, charge_lite, charge_core","field":"charger_integration.model",)"
            R"("message":"Choose one of: Home, Charge, Charge Lite, Charge Core","section":"charger_integration"})");

  // A secret's value is never repeated.
  const auto secret = refused("web: {host: 0.0.0.0, port: 1, password: 1234}");
  // An unquoted 1234 is a number in YAML, hence "not text". Unlike the port's answer above, this
  // one has no "value" key, and its sentence leaves the 1234 out.
  EXPECT_EQ(upload_read_error_response(secret).body,
            R"({"error":"invalid configuration: web.password: the value given is not text",)"
            R"("field":"web.password"})");
}

// The charging limit: station 32 A unless noted, the integration's maximum
// as given; only the named settings differ from the configuration in force
// (16 A limit, 16 A station, Alfen).
TEST(ConfigChargingLimit, StationAndIntegrationLimits) {
  struct Row {
    const char* name;
    float limit;
    // 0 stands for an unknown station limit, which then refuses nothing.
    float station;
    // None when the integration sets no maximum of its own.
    std::optional<float> integration;
    bool change_type;
    std::string error;  // "" when it passes
  };
  // Shared by two rows. In the second the integration accepts 40 A, which a limit of 40 A does not
  // exceed, so only the station's 32 A refuses it.
  const std::string station_text =
      "controls.max_set_current - The charging limit of 40 A is above 32 A, the "
      "station max current. Lower the limit or raise the station max current.";
  // When both limits are exceeded the lower one is named: 40 A against a station of 32 A and an
  // integration of 16 A reports 16 A. Currents are written without needless decimals, as in 6.5 A
  // and 6 A.
  const Row rows[] = {
      {"above the station", 40.0f, 32.0f, std::nullopt, false, station_text},
      {"integration above the station", 40.0f, 32.0f, 40.0f, false, station_text},
      {"station unknown, integration counts", 40.0f, 0.0f, 32.0f, false,
       "controls.max_set_current - The charging limit of 40 A is above 32 A, the most the selected charger "
       "integration accepts. Lower the limit."},
      {"integration below the station", 40.0f, 32.0f, 16.0f, false,
       "controls.max_set_current - The charging limit of 40 A is above 16 A, the most the selected charger "
       "integration accepts. Lower the limit."},
      {"fractional numbers", 6.5f, 6.0f, std::nullopt, false,
       "controls.max_set_current - The charging limit of 6.5 A is above 6 A, the station max current. Lower "
       "the "
       "limit or raise the station max current."},
      {"within the limits", 20.0f, 32.0f, 32.0f, false, ""},
      // Nothing changed: an old configuration above its limits still saves.
      {"unchanged", 16.0f, 16.0f, 10.0f, false, ""},
      // Only the integration type changed: its maximum counts, the unchanged
      // station limit does not.
      {"type changed", 16.0f, 16.0f, 10.0f, true,
       "controls.max_set_current - The charging limit of 16 A is above 10 A, the most the selected charger "
       "integration accepts. Lower the limit."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config::Config in_force;
    // Both currents start at 16 A so that the "unchanged" row, which sets 16 A for each, differs
    // from this configuration in nothing.
    in_force.controls.max_set_current = 16.0f;
    in_force.defaults.station_max_current = 16.0f;
    config::Config next = in_force;
    next.controls.max_set_current = row.limit;
    next.defaults.station_max_current = row.station;
    if (row.change_type) next.charger_integration = config::ChargerIntegration(config::integration::Dummy{});
    // The integration's maximum is passed in from the row and not taken from the configuration, so
    // swapping in Dummy above only makes the type differ.
    auto r = check_charging_limit(next, in_force, row.integration);
    if (row.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that passed.
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      // Field and message are joined so that one expected string checks both.
      EXPECT_EQ(r.error().field() + " - " + r.error().message(), row.error);
    }
  }
}

// "changed" compares bits: -0.0 differs from 0.0 although they compare equal.
TEST(ConfigChargingLimit, ChangeIsABitCompare) {
  config::Config in_force;
  in_force.controls.max_set_current = 40.0f;
  in_force.defaults.station_max_current = 0.0f;
  config::Config next = in_force;
  // 40 A with an unknown station limit and no integration maximum: nothing differs and nothing
  // could refuse it.
  EXPECT_TRUE(check_charging_limit(next, in_force, std::nullopt));
  // The charging limit stays at 40 A, but a changed station limit is enough to have it checked,
  // and 40 is above 32.
  next.defaults.station_max_current = 32.0f;
  EXPECT_FALSE(check_charging_limit(next, in_force, std::nullopt));
  next.defaults.station_max_current = -0.0f;
  EXPECT_TRUE(check_charging_limit(next, in_force, std::nullopt));  // -0 is no limit
}

// Reading a part has three outcomes: its bytes, success without such a part, or an error whose
// kind tells what was wrong.
TEST(Multipart, Framing) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  struct Row {
    const char* name;
    std::string content_type;
    std::string body;
    std::optional<std::string> file;  // the part's bytes; none: no such part
    std::optional<http::MultipartError::Kind> error;
  };
  using K = http::MultipartError::Kind;
  // The line break just before a delimiter belongs to the delimiter: "a: 1\r\n\r\n--XyZ--" yields
  // "a: 1\r\n". Header names match in any case, and the boundary may be quoted. A body that breaks
  // off inside the wanted part is a Content error, but inside an earlier part it is a Framing
  // error, as the wanted one was never reached.
  const Row rows[] = {
      {"one part", type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.yaml\"\r\n"
       "Content-Type: text/yaml\r\n\r\na: 1\r\n\r\n--XyZ--\r\n",
       "a: 1\r\n", std::nullopt},
      {"skips other parts, preamble allowed", "multipart/form-data; boundary=\"XyZ\"",
       "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"config\"\r\n\r\nnot this\r\n"
       "--XyZ\r\ncontent-disposition: form-data; name=\"file\"\r\n\r\nthis\r\n--XyZ--",
       "this", std::nullopt},
      {"a name that only starts alike", type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"files\"\r\n\r\nx\r\n--XyZ--\r\n", std::nullopt,
       std::nullopt},
      {"empty body of parts", type, "--XyZ--\r\n", std::nullopt, std::nullopt},
      {"unterminated wanted part", type, "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc",
       std::nullopt, K::Content},
      {"unterminated part before it", type, "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nabc",
       std::nullopt, K::Framing},
      {"no delimiter at all", type, "hello", std::nullopt, K::Framing},
      {"header line without a colon", type, "--XyZ\r\nbroken\r\n\r\nabc\r\n--XyZ--", std::nullopt,
       K::Framing},
      {"not multipart", "application/json", "{}", std::nullopt, K::NotMultipart},
      {"no boundary", "multipart/form-data", "--XyZ--", std::nullopt, K::NotMultipart},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The wanted name is the same for each row, so parts named "config", "files" or "x" are ones
    // to pass over.
    auto r = http::read_multipart_part(row.content_type, row.body, "file");
    if (row.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *row.error);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      // Compares optionals, so a missing part is told apart from one that is there but empty.
      EXPECT_EQ(*r, row.file);
    }
  }
}

}  // namespace
}  // namespace corvane::web::config_api
