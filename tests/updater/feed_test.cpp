// The public release feed's strict reading and its checks, one document per
// message; fetching it (status, size cap) runs against the release simulator
// in token_http_test.cpp.
#include <functional>

#include <gtest/gtest.h>

#include "feed_fixture.hpp"
#include "updater/apply.hpp"
#include "updater/download.hpp"
#include "updater/release_feed.hpp"

namespace corvane::updater {
namespace {

using nlohmann::ordered_json;
using testing::feed_document;
using testing::feed_release;

// Given both to the fixture and to the parser, so that the asset addresses agree. It has no slash
// at its end, since the fixture adds "/releases/" to it.
constexpr std::string_view kBase = "https://releases.example.net";

// Goes through text, so the parser meets a document just as it would be received.
AppResult<std::vector<FeedRelease>> parse(const ordered_json& doc) {
  return parse_release_feed(doc.dump(), kBase);
}

// Turns a result into one string to compare: "ok" equals none of the expected messages, so a feed
// accepted by mistake fails. The kind of the error is checked on the way.
std::string message_of(const AppResult<std::vector<FeedRelease>>& r) {
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), AppError::Kind::Update);
  return r.error().message();
}

// The tags are neither rising nor falling, so a parser that sorted them would be noticed.
// "v01.2.3" shows that a leading zero is accepted and kept as written.
TEST(ReleaseFeed, ValidFeedKeepsDocumentOrder) {
  auto r = parse(feed_document(kBase, {"v1.0.0", "v3.0.0", "v01.2.3"}));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].tag_name, "v1.0.0");
  EXPECT_EQ((*r)[1].tag_name, "v3.0.0");
  EXPECT_EQ((*r)[2].tag_name, "v01.2.3");
  EXPECT_EQ((*r)[0].assets.size(), 12u);
  EXPECT_EQ((*r)[0].body, "Notes of v1.0.0");
}

TEST(ReleaseFeed, EmptyReleaseListIsValid) {
  auto r = parse_release_feed(R"({"schema_version":1,"releases":[]})", kBase);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(ReleaseFeed, OneMessagePerFault) {
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> change;
    const char* message;
  };
  // The return types are spelled out as references: without them the lambdas would give copies,
  // and the changes would never reach the document.
  auto rel = [](ordered_json& d) -> ordered_json& { return d["releases"][0]; };
  auto asset = [&](ordered_json& d, std::size_t i) -> ordered_json& { return rel(d)["assets"][i]; };
  // A missing key or a wrong type makes the feed malformed, while a readable value that is not
  // accepted has a message of its own. So schema version 2 is unsupported, but 4294967296, which
  // is 2 to the 32nd and one too many for 32 bits, is malformed.
  const Case cases[] = {
      {"release without body", [&](ordered_json& d) { rel(d).erase("body"); },
       "Malformed public release feed"},
      {"size negative", [&](ordered_json& d) { asset(d, 0)["size"] = -1; }, "Malformed public release feed"},
      {"size float", [&](ordered_json& d) { asset(d, 0)["size"] = 1.5; }, "Malformed public release feed"},
      {"draft as string", [&](ordered_json& d) { rel(d)["draft"] = "false"; },
       "Malformed public release feed"},
      {"schema too large", [&](ordered_json& d) { d["schema_version"] = 4294967296ULL; },
       "Malformed public release feed"},
      {"document version 2", [&](ordered_json& d) { d["schema_version"] = 2; },
       "Unsupported release feed version or size"},
      {"tag V", [&](ordered_json& d) { rel(d)["tag_name"] = "V1.2.3"; }, "Invalid release tag"},
      {"tag without v", [&](ordered_json& d) { rel(d)["tag_name"] = "1.2.3"; }, "Invalid release tag"},
      {"tag two parts", [&](ordered_json& d) { rel(d)["tag_name"] = "v1.2"; }, "Invalid release tag"},
      {"tag four parts", [&](ordered_json& d) { rel(d)["tag_name"] = "v1.2.3.4"; }, "Invalid release tag"},
      {"tag suffix", [&](ordered_json& d) { rel(d)["tag_name"] = "v1.2.3-rc1"; }, "Invalid release tag"},
      {"tag empty part", [&](ordered_json& d) { rel(d)["tag_name"] = "v1..3"; }, "Invalid release tag"},
      {"tag over 32 bits", [&](ordered_json& d) { rel(d)["tag_name"] = "v1.2.99999999999"; },
       "Invalid release tag"},
      {"release version 2", [&](ordered_json& d) { rel(d)["schema_version"] = 2; },
       "Unsupported public release metadata"},
      {"draft", [&](ordered_json& d) { rel(d)["draft"] = true; }, "Unsupported public release metadata"},
      {"prerelease", [&](ordered_json& d) { rel(d)["prerelease"] = true; },
       "Unsupported public release metadata"},
      {"published_at", [&](ordered_json& d) { rel(d)["published_at"] = "yesterday"; },
       "Unsupported public release metadata"},
      {"upper-case sha256", [&](ordered_json& d) { asset(d, 0)["sha256"] = std::string(64, 'A'); },
       "Invalid or wrong-version release asset"},
      {"short sha256", [&](ordered_json& d) { asset(d, 0)["sha256"] = std::string(63, 'a'); },
       "Invalid or wrong-version release asset"},
      {"size 0", [&](ordered_json& d) { asset(d, 3)["size"] = 0; }, "Invalid or wrong-version release asset"},
      {"extra asset",
       [&](ordered_json& d) {
         // A copy of a valid asset whose address fits its new name, so the unexpected name is what
         // gets it refused, before the count of thirteen matters.
         auto a = asset(d, 0);
         a["name"] = "extra.bin";
         a["browser_download_url"] = std::string(kBase) + "/releases/v1.0.0/extra.bin";
         rel(d)["assets"].push_back(a);
       },
       "Invalid or wrong-version release asset"},
      {"repeated asset", [&](ordered_json& d) { rel(d)["assets"].push_back(asset(d, 0)); },
       "Invalid or wrong-version release asset"},
      {"other version's asset",
       [&](ordered_json& d) {
         // Name and address agree with each other and the address has the right tag; the version
         // 1.0.1 inside the name is the fault under tag v1.0.0.
         asset(d, 0)["name"] = "corvane-1.0.1-arm-unknown-linux-gnueabihf.tar.gz";
         asset(d, 0)["browser_download_url"] =
             std::string(kBase) + "/releases/v1.0.0/corvane-1.0.1-arm-unknown-linux-gnueabihf.tar.gz";
       },
       "Invalid or wrong-version release asset"},
      {"address with trailing slash",
       [&](ordered_json& d) {
         asset(d, 1)["browser_download_url"] = asset(d, 1)["browser_download_url"].get<std::string>() + "/";
       },
       "Invalid or wrong-version release asset"},
      {"address in other case",
       [&](ordered_json& d) {
         // Replaces the first five characters, "https". The address would still mean the same to a
         // browser, but the check compares it exactly.
         auto u = asset(d, 1)["browser_download_url"].get<std::string>();
         u.replace(0, 5, "HTTPS");
         asset(d, 1)["browser_download_url"] = u;
       },
       "Invalid or wrong-version release asset"},
      {"eleven assets", [&](ordered_json& d) { rel(d)["assets"].erase(11); }, "Incomplete release assets"},
      {"no ARMv6 package and bundle",
       [&](ordered_json& d) {
         // The higher index goes first: erasing 0 before it would move the rest down, and index 4
         // would then hit the entry that was at 5.
         rel(d)["assets"].erase(4);
         rel(d)["assets"].erase(0);
       },
       "Incomplete release assets"},
      {"duplicate tag", [&](ordered_json& d) { d["releases"].push_back(rel(d)); }, "Duplicate release tag"},
      {"valid then invalid",
       [&](ordered_json& d) {
         // The first release stays valid, which shows that one bad release refuses the whole feed
         // and is not just left out.
         auto bad = feed_release(kBase, "v2.0.0");
         bad["draft"] = true;
         d["releases"].push_back(bad);
       },
       "Unsupported public release metadata"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one change cannot leak into the next.
    auto doc = feed_document(kBase, {"v1.0.0"});
    c.change(doc);
    EXPECT_EQ(message_of(parse(doc)), c.message) << c.what;
  }
}

TEST(ReleaseFeed, ChecksRunInTableOrderPerRelease) {
  // A release with a bad tag and a bad asset reports the tag; the first
  // release's asset fault comes before the second release's tag fault.
  auto doc = feed_document(kBase, {"v1.0.0", "v2.0.0"});
  doc["releases"][0]["assets"][0]["size"] = 0;
  doc["releases"][1]["tag_name"] = "v2";
  EXPECT_EQ(message_of(parse(doc)), "Invalid or wrong-version release asset");
  // The second half puts two faults into one release: both the tag and the draft mark are wrong,
  // and the tag is reported.
  doc = feed_document(kBase, {"v1.0.0"});
  doc["releases"][0]["tag_name"] = "v9";
  doc["releases"][0]["draft"] = true;
  EXPECT_EQ(message_of(parse(doc)), "Invalid release tag");
}

// Tests what counts as readable text at all. Surrounding white space, unknown keys and arrays in
// place of objects are accepted; trailing text, a repeated or missing key, an array of the wrong
// length and a byte that is not UTF-8 are not, even where that byte sits under an unknown key.
TEST(ReleaseFeed, StrictReader) {
  const std::string valid = feed_document(kBase, {"v1.0.0"}).dump();
  struct Case {
    std::string text;
    bool ok;
  };
  auto release = feed_release(kBase, "v1.0.0");
  release["extra"] = {{"nested", {1, 2, 3}}};
  ordered_json with_extra = {{"schema_version", 1}, {"releases", {release}}, {"more", "ignored"}};
  // The positional form of the whole document, its releases and assets.
  auto positional_release = ordered_json::array();
  const auto named = feed_release(kBase, "v1.0.0");
  // Walks the keys in the order the fixture wrote them and keeps the values alone, so a value's
  // place stands for its name. Reordering the fixture's keys would break this case.
  for (auto& [k, v] : named.items()) {
    if (k != "assets") {
      positional_release.push_back(v);
      continue;
    }
    auto assets = ordered_json::array();
    // The assets become arrays too, with name, address, size and digest in that order.
    for (const auto& a : v) assets.push_back({a["name"], a["browser_download_url"], a["size"], a["sha256"]});
    positional_release.push_back(assets);
  }
  const ordered_json positional = {1, {positional_release}};
  const Case cases[] = {
      {valid, true},
      {"  " + valid + " \n\t", true},
      {with_extra.dump(), true},
      {positional.dump(), true},
      {valid + "x", false},
      {valid + "{}", false},
      {"", false},
      {"not json", false},
      {R"({"schema_version":1,"schema_version":1,"releases":[]})", false},
      {R"({"releases":[]})", false},
      {R"([1,[],3])", false},
      {R"([1])", false},
      {std::string("{\"schema_version\":1,\"releases\":[],\"x\":\"\xff\"}"), false},
  };
  for (const auto& c : cases) {
    // Takes the text as it is instead of going through parse(): a JSON value could not hold a
    // repeated key or text after the document.
    auto r = parse_release_feed(c.text, kBase);
    if (c.ok) {
      EXPECT_TRUE(r) << c.text.substr(0, 80) << ": " << r.error().to_string();
    } else {
      EXPECT_EQ(message_of(r), "Malformed public release feed") << c.text.substr(0, 80);
    }
  }
}

// A whole release as the feed lists it, the way an apply reads it: each
// build target takes its own package (ARMv6 and ARMv7 never each other's)
// with the release's checksum list and signature.
TEST(ReleaseFeed, EachBuildTargetTakesItsOwnPackageFromARelease) {
  auto feed = parse(feed_document(kBase, {"v0.67.0"}));
  ASSERT_TRUE(feed) << feed.error().to_string();
  const auto assets = feed_release_assets(feed->front());
  // The common start of the expected addresses; adding a file's name gives the full one.
  const std::string at = std::string(kBase) + "/releases/v0.67.0/";
  struct Case {
    std::string_view target;
    const char* package;
  };
  const Case cases[] = {
      {"arm-unknown-linux-gnueabihf", "corvane-0.67.0-arm-unknown-linux-gnueabihf.tar.gz"},
      {"armv7-unknown-linux-gnueabihf", "corvane-0.67.0-armv7-unknown-linux-gnueabihf.tar.gz"},
      {"aarch64-unknown-linux-gnu", "corvane-0.67.0-aarch64-unknown-linux-gnu.tar.gz"},
      {"x86_64-unknown-linux-gnu", "corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz"},
  };
  // Ties the table to the list of targets: a target added there fails this test until it has a row
  // here.
  ASSERT_EQ(std::size(cases), kReleaseTargets.size());
  for (const auto& c : cases) {
    // All twelve assets are offered each time, so the tokens have to single out one package, and
    // not the update bundle for the same target.
    auto r = select_release_assets(assets, platform_asset_tokens(c.target));
    ASSERT_TRUE(r) << c.target << ": " << r.error().to_string();
    EXPECT_EQ(r->package_name, c.package) << c.target;
    EXPECT_EQ(r->package_url, at + c.package) << c.target;
    EXPECT_EQ(r->checksums_url, at + "SHA256SUMS") << c.target;
    EXPECT_EQ(r->signature_url, at + "SHA256SUMS.sig") << c.target;
  }
}

TEST(ReleaseFeed, AThousandReleasesButNotOneMore) {
  auto doc = ordered_json{{"schema_version", 1}, {"releases", ordered_json::array()}};
  for (int i = 0; i < 1000; ++i) {
    // Each release gets a tag of its own, v1.0.0 to v1.0.999; a repeated one would be refused as a
    // duplicate.
    doc["releases"].push_back(feed_release(kBase, "v1.0." + std::to_string(i)));
  }
  auto r = parse(doc);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->size(), 1000u);
  // Valid in itself and with a new tag, so the number of releases, 1001, is the one thing that can
  // be refused. The message is the same as for an unsupported document version.
  doc["releases"].push_back(feed_release(kBase, "v2.0.0"));
  EXPECT_EQ(message_of(parse(doc)), "Unsupported release feed version or size");
}

}  // namespace
}  // namespace corvane::updater
