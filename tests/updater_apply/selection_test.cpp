// The choices of an apply before anything is downloaded: the tag of a named
// release, the release of the feed, the GitLab asset list, the package and
// checksum assets of this platform and the line of the checksum list.
#include <gtest/gtest.h>

#include "updater/apply.hpp"
#include "updater/download.hpp"

namespace corvane::updater {
namespace {

using nlohmann::json;

std::string outcome(const AppResult<std::string>& r) {
  return r ? "tag " + *r : r.error().message();
}

// The rows hold only while the build reports version 0.66.107: that number is refused as not
// newer, and 0.66.108-rc1 passes. Raising the program's version means new numbers here.
TEST(ApplyTag, NamedReleaseTable) {
  struct Case {
    const char* version;
    bool pre;
    const char* expect;
  };
  // Outer blanks are trimmed, but a leading "v" stays in the returned tag. "nightly" has no number
  // to compare, so the prerelease switch alone decides about it. A tag that is neither a version
  // nor a known prerelease gets the same refusal with the switch on or off.
  const Case cases[] = {
      {" \t ", false, "Release tag cannot be empty"},
      {"", true, "Release tag cannot be empty"},
      {"  v0.67.0 ", false, "tag v0.67.0"},
      {"0.66.107", false, "Release must be newer than the installed version"},
      {"v0.66.107", true, "Release must be newer than the installed version"},
      // The newer test comes before the prerelease test.
      {"0.50.0-rc1", false, "Release must be newer than the installed version"},
      {"0.67.0-rc1", false, "Prerelease updates are disabled"},
      {"0.67.0-rc1", true, "tag 0.67.0-rc1"},
      // The suffix is cut before comparing: 0.66.108-rc1 counts as 0.66.108.
      {"0.66.108-rc1", true, "tag 0.66.108-rc1"},
      {"nightly", false, "Prerelease updates are disabled"},
      {" nightly ", true, "tag nightly"},
      {"pr-41", true, "tag pr-41"},
      {"release-2", false, "Release tag must be a version or known prerelease"},
      {"release-2", true, "Release tag must be a version or known prerelease"},
      {"V1.2.3", true, "Release tag must be a version or known prerelease"},
      {"1.2", false, "Release tag must be a version or known prerelease"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(choose_named_tag(c.version, c.pre)), c.expect)
        << '"' << c.version << "\" pre=" << c.pre;
  }
}

TEST(ApplyFeed, ReleaseChosenByExactTag) {
  // Entries 1 and 2 share a tag but only entry 1 has assets, so the count of two below shows which
  // duplicate was returned.
  std::vector<FeedRelease> feed(3);
  feed[0].tag_name = "v0.66.107";
  feed[1].tag_name = "v0.67.0";
  feed[1].assets = {{"corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz", "https://h/a", 1, "x"},
                    {"SHA256SUMS", "https://h/s", 2, "y"}};
  feed[2].tag_name = "v0.67.0";
  auto chosen = select_feed_release(feed, "v0.67.0");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->assets.size(), 2u);  // the first of two equal tags
  EXPECT_EQ(
      feed_release_assets(*chosen),
      json::parse(
          R"([{"browser_download_url":"https://h/a","name":"corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz"},
                            {"browser_download_url":"https://h/s","name":"SHA256SUMS"}])"));
  // The tag is compared byte for byte: another case, a missing "v" or a trailing space finds
  // nothing. Unlike choose_named_tag, this lookup trims nothing, so a caller has to pass the tag
  // exactly as the feed spells it.
  for (const char* tag : {"V0.67.0", "0.67.0", "v0.67.0 ", "v0.68.0"}) {
    auto r = select_feed_release(feed, tag);
    ASSERT_FALSE(r) << tag;
    EXPECT_EQ(r.error().message(), "Release is unavailable or withdrawn") << tag;
  }
  // This tag is in the feed and is still refused: a hit must also be newer than the installed
  // version.
  auto same = select_feed_release(feed, "v0.66.107");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "Release must be newer than the installed version");
}

TEST(ApplyGitLab, AssetLinks) {
  // The links cover the ways to find a URL: direct_asset_url wins over url, and a missing or
  // non-text one falls back to url. An entry without a name, without a usable URL or that is no
  // object is dropped. The source archives are not taken.
  const auto doc = json::parse(R"({"assets":{"sources":[{"format":"zip","url":"https://h/src.zip"}],"links":[
      {"name":"a.tar.gz","url":"https://h/a-url","direct_asset_url":"https://h/a-direct"},
      {"name":"b.bin","url":"https://h/b-url"},
      {"name":"c.bin","direct_asset_url":7,"url":"https://h/c-url"},
      {"url":"https://h/no-name"},
      {"name":"d.bin","direct_asset_url":null},
      "not an object"]}})");
  // The array comparison also fixes the order of the links, which matters because
  // select_release_assets takes the first of equally scored assets.
  EXPECT_EQ(gitlab_release_assets(doc), json::parse(R"([
      {"browser_download_url":"https://h/a-direct","name":"a.tar.gz"},
      {"browser_download_url":"https://h/b-url","name":"b.bin"},
      {"browser_download_url":"https://h/c-url","name":"c.bin"}])"));
  // A document of the wrong shape gives an empty list rather than an exception;
  // select_release_assets then answers that no asset matches.
  for (const char* text : {R"([])", R"({"assets":[]})", R"({"assets":{"links":{}}})", R"({})"}) {
    EXPECT_EQ(gitlab_release_assets(json::parse(text)), json::array()) << text;
  }
}

// The numbers fit a sum in which earlier tokens weigh more: 1000 for the full target, 999 for
// x86_64, 998 for amd64 and 997 for linux. The full package name gets 1000 + 999 + 997 = 2996, and
// corvane-linux-x86_64.bin gets 999 + 997 = 1996.
TEST(AssetScore, X86_64Examples) {
  const auto x86 = platform_asset_tokens("x86_64-unknown-linux-gnu");
  struct Case {
    const char* name;
    int score;
  };
  // Zero means no candidate. "linux" without an architecture is not enough, and a fitting target
  // does not help a name with another prefix, a sha256 part or an ending such as .zip or
  // .corvane-update.
  const Case cases[] = {
      {"corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz", 2996},
      {"CORVANE-0.67.0-X86_64-UNKNOWN-LINUX-GNU.TAR.GZ", 2996},
      {"corvane-linux-x86_64.bin", 1996},
      {"corvane-amd64.bin", 998},
      {"corvane-0.67.0-aarch64-unknown-linux-gnu.tar.gz", 0},
      {"corvane-linux.bin", 0},
      {"corvane-0.67.0-x86_64-unknown-linux-gnu.sha256.tar.gz", 0},
      {"corvane-x86_64.txt", 0},
      {"other-x86_64-unknown-linux-gnu.tar.gz", 0},
      {"corvane-0.67.0-x86_64-unknown-linux-gnu.corvane-update", 0},
      {"corvane-0.67.0-x86_64-unknown-linux-gnu.zip", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(score_package_asset(c.name, x86), c.score) << c.name;
  EXPECT_TRUE(platform_asset_tokens("mips-unknown-linux-gnu").tokens.empty());
  // Holds only where the tests themselves are built for x86_64 Linux with glibc; the score tables
  // name their target and do not depend on it.
  EXPECT_EQ(build_target(), "x86_64-unknown-linux-gnu");
}

// The ARM builds: each takes its own target's packages and never another
// ARM target's, though their names share "arm" and "linux".
TEST(AssetScore, ArmTargets) {
  struct Case {
    const char* target;
    const char* name;
    int score;
  };
  // The numbers fit the same weights. corvane-linux-arm64.bin lacks the full target and aarch64,
  // which leaves 998 + 997. For the arm target linux seems to stand one place earlier, so its full
  // name gets 1000 + 998 without the armv6 token.
  const Case cases[] = {
      {"armv7-unknown-linux-gnueabihf", "corvane-0.67.0-armv7-unknown-linux-gnueabihf.tar.gz", 2996},
      {"armv7-unknown-linux-gnueabihf", "corvane-armhf.bin", 998},
      {"armv7-unknown-linux-gnueabihf", "corvane-0.67.0-arm-unknown-linux-gnueabihf.tar.gz", 0},
      {"armv7-unknown-linux-gnueabihf", "corvane-0.67.0-aarch64-unknown-linux-gnu.tar.gz", 0},
      {"aarch64-unknown-linux-gnu", "corvane-0.67.0-aarch64-unknown-linux-gnu.tar.gz", 2996},
      {"aarch64-unknown-linux-gnu", "corvane-linux-arm64.bin", 998 + 997},
      {"aarch64-unknown-linux-gnu", "corvane-0.67.0-armv7-unknown-linux-gnueabihf.tar.gz", 0},
      {"arm-unknown-linux-gnueabihf", "corvane-0.67.0-arm-unknown-linux-gnueabihf.tar.gz", 1000 + 998},
      {"arm-unknown-linux-gnueabihf", "corvane-armv6-linux.bin", 999 + 998},
      {"arm-unknown-linux-gnueabihf", "corvane-armv7-unknown-linux-gnueabihf.tar.gz", 0},
      {"arm-unknown-linux-gnueabihf", "corvane-0.67.0-aarch64-unknown-linux-gnu.tar.gz", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(score_package_asset(c.name, platform_asset_tokens(c.target)), c.score)
        << c.target << " " << c.name;
  }
}

// The URL is made from the name, so a test can tell from a URL which asset was chosen. Starting
// from json::array() makes an empty name list give [] instead of null.
json release_assets(const std::vector<std::string>& names) {
  json out = json::array();
  for (const auto& n : names) out.push_back({{"name", n}, {"browser_download_url", "https://h/" + n}});
  return out;
}

// Both names of a target contain the full target, so the choice between package and bundle rests
// on the ending alone.
std::vector<std::string> full_release(const char* v) {
  std::vector<std::string> names;
  for (const char* t : {"arm-unknown-linux-gnueabihf", "armv7-unknown-linux-gnueabihf",
                        "aarch64-unknown-linux-gnu", "x86_64-unknown-linux-gnu"}) {
    names.push_back(std::string("corvane-") + v + "-" + t + ".tar.gz");
    names.push_back(std::string("corvane-") + v + "-" + t + ".corvane-update");
  }
  for (const char* n : {"SHA256SUMS", "SHA256SUMS.sig", "release-signing-public.pem"}) names.emplace_back(n);
  return names;
}

TEST(AssetSelection, EachTargetChoosesItsPackage) {
  const auto assets = release_assets(full_release("0.67.0"));
  for (const char* target : {"arm-unknown-linux-gnueabihf", "armv7-unknown-linux-gnueabihf",
                             "aarch64-unknown-linux-gnu", "x86_64-unknown-linux-gnu"}) {
    auto r = select_release_assets(assets, platform_asset_tokens(target));
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->package_name, std::string("corvane-0.67.0-") + target + ".tar.gz");
    EXPECT_EQ(r->package_url, "https://h/" + r->package_name);
    EXPECT_EQ(r->checksums_url, "https://h/SHA256SUMS");
    EXPECT_EQ(r->signature_url, "https://h/SHA256SUMS.sig");
  }
}

// A release without the ARMv6 package: the other builds still find theirs,
// and an ARMv6 build takes none of them.
TEST(AssetSelection, ReleaseWithoutArmv6Package) {
  auto names = full_release("0.67.0");
  // The hyphens on both sides limit the match to the ARMv6 target, since "-armv7-unknown-" does
  // not contain it. Its package and its bundle both go.
  std::erase_if(names, [](const std::string& n) { return n.find("-arm-unknown-") != std::string::npos; });
  // A decoy with corvane and armv7 in its name but another beginning: neither the armv7 build nor
  // the arm build may take it.
  names.push_back("venus-data-corvane-0.67.0-armv7.tgz");
  const auto assets = release_assets(names);
  for (const char* target :
       {"armv7-unknown-linux-gnueabihf", "aarch64-unknown-linux-gnu", "x86_64-unknown-linux-gnu"}) {
    auto r = select_release_assets(assets, platform_asset_tokens(target));
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->package_name, std::string("corvane-0.67.0-") + target + ".tar.gz");
  }
  auto arm = select_release_assets(assets, platform_asset_tokens("arm-unknown-linux-gnueabihf"));
  ASSERT_FALSE(arm);
  EXPECT_EQ(arm.error().message(), "No matching asset for this platform");
}

TEST(AssetSelection, OrderAndFailures) {
  const auto x86 = platform_asset_tokens("x86_64-unknown-linux-gnu");
  auto pick = [&](const json& assets) {
    auto r = select_release_assets(assets, x86);
    return r ? r->package_name + " " + r->checksums_url + " " + r->signature_url : r.error().message();
  };
  // Equal scores: the first listed wins; a per-file checksum before
  // "SHA256SUMS" is taken; the signature is found in any case.
  EXPECT_EQ(pick(release_assets({"corvane-x86_64.bin", "corvane-x86_64.tar.gz", "corvane-x86_64.bin.sha256",
                                 "SHA256SUMS", "sha256sums.SIG"})),
            "corvane-x86_64.bin https://h/corvane-x86_64.bin.sha256 https://h/sha256sums.SIG");
  EXPECT_EQ(pick(json::array()), "No matching asset for this platform");
  EXPECT_EQ(pick(json::object()), "No matching asset for this platform");
  EXPECT_EQ(pick(release_assets({"corvane-0.67.0-aarch64-unknown-linux-gnu.tar.gz", "SHA256SUMS"})),
            "No matching asset for this platform");
  // Names that are no text or empty are no candidates.
  EXPECT_EQ(pick(json::parse(R"([{"name":""},{"name":5},"corvane-x86_64.bin"])")),
            "No matching asset for this platform");
  // Neither asset has a URL and there is no signature, yet the package's URL is what is reported:
  // the package is settled before the checksum list.
  EXPECT_EQ(pick(json::parse(R"([{"name":"corvane-x86_64.bin"},{"name":"SHA256SUMS"}])")),
            "Asset missing download URL");
  EXPECT_EQ(pick(release_assets({"corvane-x86_64.bin", "SHA256SUMS.sig"})),
            "Release missing SHA256SUMS asset");
  auto no_url = release_assets({"corvane-x86_64.bin", "SHA256SUMS", "SHA256SUMS.sig"});
  no_url[1].erase("browser_download_url");
  EXPECT_EQ(pick(no_url), "Checksum asset missing download URL");
  EXPECT_EQ(pick(release_assets({"corvane-x86_64.bin", "SHA256SUMS"})),
            "Release missing SHA256SUMS.sig asset");
  auto sig_url = release_assets({"corvane-x86_64.bin", "SHA256SUMS", "SHA256SUMS.sig"});
  sig_url[2]["browser_download_url"] = nullptr;
  EXPECT_EQ(pick(sig_url), "Checksum signature asset missing download URL");
  // The whole name must match, so a longer name that starts with SHA256SUMS.sig is no signature. A
  // miss is a null pointer, not an error.
  EXPECT_EQ(find_signature_asset(release_assets({"SHA256SUMS.sig.txt", "x"})), nullptr);
}

TEST(ChecksumLine, Table) {
  const std::string h1(64, 'a');
  const std::string h2(64, 'B');
  struct Case {
    std::string sums;
    const char* name;
    std::optional<std::string> digest;
  };
  // The first field of a line is the digest and the last is the name, so "mode" between them is
  // ignored. Leading asterisks and letter case do not matter in the name, but a path before it is
  // no match. Lines starting with # and lines of one field are skipped, and the first matching
  // line wins. The digest comes back in small letters and its length is not checked here, as
  // "short" shows.
  const Case cases[] = {
      {h1 + "  corvane-x.tar.gz\n", "corvane-x.tar.gz", h1},
      {h1 + " *corvane-x.tar.gz\r\n", "corvane-x.tar.gz", h1},
      {h1 + " **corvane-x.tar.gz", "corvane-x.tar.gz", h1},
      {h2 + "  CORVANE-X.TAR.GZ\n", "corvane-x.tar.gz", std::string(64, 'b')},
      {h1 + "  ./corvane-x.tar.gz\n", "corvane-x.tar.gz", std::nullopt},
      {h1 + "  dir/corvane-x.tar.gz\n", "corvane-x.tar.gz", std::nullopt},
      {"# " + h1 + "  corvane-x.tar.gz\n\n   \ncorvane-x.tar.gz\n", "corvane-x.tar.gz", std::nullopt},
      {"  " + h1 + "\tcorvane-x.tar.gz  \n" + h2 + "  corvane-x.tar.gz\n", "corvane-x.tar.gz", h1},
      {"short  corvane-x.tar.gz\n", "corvane-x.tar.gz", std::string("short")},
      {h1 + " mode corvane-x.tar.gz\n", "corvane-x.tar.gz", h1},
      {"", "corvane-x.tar.gz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_checksum_entry(c.sums, c.name), c.digest) << c.sums;
}

}  // namespace
}  // namespace corvane::updater
