/*
 * Turns made-up requests into typed values through the JSON body reader and the query reader, and
 * checks the JSON answer writer. A target type brings a static function that takes its members one
 * by one from a field source and returns the first error; the reader gives that error a status and
 * a prefix. The tests compare status and text, mostly in full, so a change of wording fails here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_tokenizer.hpp"
#include "web/http/json_body.hpp"
#include "web/http/json_response.hpp"
#include "web/http/query.hpp"
#include "web_support.hpp"

namespace corvane::web::http {
namespace {

using testing::make_request;

struct Item {
  std::string start;
  // Names only its own member; the place in the array is not known here, yet the full error reads
  // `items[1].start: ...`.
  static config::ReadResult<Item> from_json_body(JsonFields& f) {
    auto start = f.required<std::string>("start");
    if (!start) return Err(std::move(start).error());
    return Item{*start};
  }
};

struct Body {
  // The refusal of a body that is no object ends in this name: `[1]` gives "expected struct Body".
  static constexpr std::string_view kBodyName = "Body";
  std::uint8_t mode = 0;
  std::optional<float> amps;
  std::vector<Item> items;
  static config::ReadResult<Body> from_json_body(JsonFields& f) {
    Body b;
    auto mode = f.required<std::uint8_t>("mode");
    if (!mode) return Err(std::move(mode).error());
    b.mode = *mode;
    // Two layers: the outer one fails on a value of the wrong type, the inner one is empty when
    // the member is absent. A null is accepted too.
    auto amps = f.optional<float>("amps");
    if (!amps) return Err(std::move(amps).error());
    b.amps = *amps;
    auto items = f.optional<std::vector<Item>>("items");
    if (!items) return Err(std::move(items).error());
    // The first star opens the result, the second the optional; without the member, `items` stays
    // an empty vector.
    if (*items) b.items = std::move(**items);
    return b;
  }
};

// The limit travels in the request, not as an argument of the reader, so it is set before the
// read.
Result<Body, InputRejection> read(std::string content_type, std::string body, std::size_t limit = kDefaultBodyLimit) {
  auto req = make_request("POST", "/x", {{"Content-Type", content_type}}, std::move(body));
  req.body_limit = limit;
  return read_json_body<Body>(req);
}

TEST(JsonBodyReader, ReadsTypedMembersAndIgnoresUndeclaredOnes) {
  auto r = read("application/json", R"({"mode":2,"amps":6.5,"extra":[1,{}],"items":[{"start":"08:00"}]})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r.value().mode, 2);
  EXPECT_EQ(r.value().amps, 6.5f);
  ASSERT_EQ(r.value().items.size(), 1u);
  EXPECT_EQ(r.value().items[0].start, "08:00");
  // A "+json" type with parameters and odd letter case counts as JSON.
  EXPECT_TRUE(read("Application/Merge-Patch+JSON; charset=utf-8", R"({"mode":1,"amps":null})"));
}

TEST(JsonBodyReader, RefusesWithTheStatusAndTextOfEachFault) {
  struct Case {
    std::string content_type;
    std::string body;
    std::size_t limit;
    unsigned status;
    std::string text;
  };
  // Columns count from 1: in `{"mode":1} x` the object takes 10 characters and the space one, so
  // the stray x stands at 12. An empty body reports column 0. Syntax faults give 400, while
  // well-formed JSON of the wrong shape gives 422.
  const std::vector<Case> cases = {
      {"text/plain", R"({"mode":1})", kDefaultBodyLimit, 415,
       "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", R"({"mode":1})", kDefaultBodyLimit, 415,
       "Expected request with `Content-Type: application/json`"},
      // The content type is judged before the size, the size before the syntax.
      {"application/json", std::string(11, '{'), 10, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"application/json", "", kDefaultBodyLimit, 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"application/json", R"({"mode":1} x)", kDefaultBodyLimit, 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 12"},
      {"application/json", "{}", kDefaultBodyLimit, 422,
       "Failed to deserialize the JSON body into the target type: missing field `mode`"},
      {"application/json", "[1]", kDefaultBodyLimit, 422,
       "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct "
       "Body"},
      {"application/json", R"({"mode":300})", kDefaultBodyLimit, 422,
       "Failed to deserialize the JSON body into the target type: mode: invalid value: integer `300`, "
       "expected u8"},
      {"application/json", R"({"mode":"1"})", kDefaultBodyLimit, 422,
       "Failed to deserialize the JSON body into the target type: mode: invalid type: string \"1\", expected "
       "u8"},
      {"application/json", R"({"mode":1,"items":[{"start":"a"},{"start":5}]})", kDefaultBodyLimit, 422,
       "Failed to deserialize the JSON body into the target type: items[1].start: invalid type: integer `5`, "
       "expected a string"},
      {"application/json", R"({"mode":1,"mode":2})", kDefaultBodyLimit, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `mode`"},
  };
  for (const auto& c : cases) {
    auto r = read(c.content_type, c.body, c.limit);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().text, c.text) << c.body;
  }
  // A missing content type is refused like a wrong one.
  auto req = make_request("POST", "/x", {}, R"({"mode":1})");
  EXPECT_EQ(read_json_body<Body>(req).error().status, 415u);
}

TEST(JsonBodyReader, BodyLimitIsInclusive) {
  std::string body = R"({"mode":1})";
  // The body is 10 bytes long: a limit of 10 takes it, a limit of 9 answers 413.
  EXPECT_TRUE(read("application/json", body, body.size()));
  EXPECT_EQ(read("application/json", body, body.size() - 1).error().status, 413u);
  // A repeated member that the type does not read is ignored.
  EXPECT_TRUE(read("application/json", R"({"mode":1,"x":1,"x":2})"));
}

// A body's tree is bounded by its nodes, not only by its bytes: a body of
// 2 MiB would otherwise hold a million of them.
TEST(JsonBodyReader, RefusesMoreNodesThanTheReaderTakes) {
  std::string body = R"({"mode":1,"extra":[0)";
  // One zero is already in the array, so its elements alone exceed the limit by one, however the
  // other nodes are counted. At two bytes each they must still fit the default body limit, or the
  // answer would be 413 instead of 400.
  for (std::size_t i = 0; i < kMaxJsonNodes; ++i) body += ",0";
  body += "]}";
  auto r = read("application/json", body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400u);
  // Only the start is compared, since the column moves with the node limit.
  EXPECT_TRUE(
      r.error().text.starts_with("Failed to parse the request body as JSON: node limit exceeded at line 1"))
      << r.error().text;
}

TEST(JsonBodyReader, RejectionAnswersAsPlainText) {
  const auto res = InputRejection{415, "nope"}.response();
  EXPECT_EQ(res.status, 415u);
  EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body, "nope");
}

struct Query {
  std::optional<std::uint32_t> limit;
  std::string name;
  // The order of the reads decides which error is reported when both parameters are bad: `limit`
  // comes first.
  static Result<Query, std::string> from_query(QueryFields& q) {
    auto limit = q.optional<std::uint32_t>("limit");
    if (!limit) return Err(std::move(limit).error());
    auto name = q.required<std::string>("name");
    if (!name) return Err(std::move(name).error());
    return Query{*limit, *name};
  }
};

TEST(QueryReader, DecodesAndReadsTypedParameters) {
  // The plus becomes a space and %2F a slash, but %zz is no valid escape and stays as written.
  // `other` has no value and is ignored.
  auto r = read_query<Query>(make_request("GET", "/x?name=a+b%2Fc%zz&limit=20&other"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r.value().limit, 20u);
  EXPECT_EQ(r.value().name, "a b/c%zz");
  // A lone FF byte is not UTF-8 and becomes U+FFFD, which is the three bytes EF BF BD.
  EXPECT_EQ(parse_query_pairs("a=%FF")[0].second, "\xEF\xBF\xBD");
  // Each byte of a cut sequence is replaced on its own.
  EXPECT_EQ(parse_query_pairs("a=%E2%82x")[0].second, "\xEF\xBF\xBD\xEF\xBF\xBDx");
}

TEST(QueryReader, RefusesWith400NamingTheParameter) {
  // 4294967296 is one more than a 32-bit unsigned number can hold. The minus of -1 counts as an
  // invalid digit, not as a range error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x", "Failed to deserialize query string: missing field `name`"},
      {"/x?name=a&limit=x", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/x?name=a&limit=-1", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/x?name=a&limit=4294967296", "Failed to deserialize query string: limit: number too large to fit in target type"},
      {"/x?name=a&name=b", "Failed to deserialize query string: duplicate field `name`"},
  };
  for (const auto& [target, text] : cases) {
    auto r = read_query<Query>(make_request("GET", target));
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().status, 400u);
    EXPECT_EQ(r.error().text, text);
  }
}

TEST(JsonStatusResponse, WritesCompactSortedJson) {
  // The keys are given unsorted on purpose of the check below. The float 6.1f is widened to
  // double, hence its long digits, and the byte FF, on which the library's default dump would
  // throw, comes out as U+FFFD.
  nlohmann::json v = {{"ok", false}, {"error", "x"}, {"message", "m"}, {"n", 6.1f}, {"bad", "\xFF"}};
  const auto res = json_status_response(403, v);
  EXPECT_EQ(res.status, 403u);
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
  EXPECT_EQ(res.body, R"({"bad":"�","error":"x","message":"m","n":6.099999904632568,"ok":false})");
}

}  // namespace
}  // namespace corvane::web::http
