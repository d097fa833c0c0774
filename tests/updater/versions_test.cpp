/*
 * Pins down how release tags are read, with tables of accepted and refused texts. Comparing two
 * versions is lenient and makes do with whatever numbers it finds, while parsing a release version
 * is strict and gives nothing unless the whole text fits. The two tag checks lie between them and
 * ignore spaces around the tag.
 */
#include <gtest/gtest.h>

#include "updater/versions.hpp"

namespace corvane::updater {
namespace {

// The version the build was made with, not a text kept in the sources.
TEST(ReleaseVersions, CurrentVersionIsTheBuildsProjectVersion) {
  EXPECT_EQ(current_version(), CORVANE_BUILD_VERSION);
}

TEST(ReleaseVersions, IsNewerVersion) {
  struct Case {
    const char* candidate;
    const char* installed;
    bool newer;
  };
  // Pieces between dots that are not numbers drop out, later ones move up, and three count, with
  // zeros filling in. So "0.66.108-rc1" reads as 0.66.0 and is not newer than 0.66.107.
  const Case cases[] = {
      {"v0.67.0", "0.66.107", true},
      {"0.66.107", "v0.66.107", false},
      {"0.66.107.1", "0.66.107", false},
      {"1.x.3", "1.2.9", true},  // reads as 1.3.0
      {"abc", "0.0.0", false},   // nothing numeric
      {"abc", "0.0.1", false},
      {"4294967296.5.6", "5.5.0", true},  // the first piece drops out: 5.6.0
      {"0.66.108-rc1", "0.66.107", false},
      {"0.66.108", "0.66.107", true},
      {" 0.67.0", "0.66.107", true},  // " 0" drops out: 67.0.0
      {"0.67.0-rc1", "0.66.107", true},
      {"1.2.3.9", "1.2.3", false},
      {"V1.0.0", "0.9.0", false},  // "V1" is no number: 0.0.0
      {"+1.0.0", "0.9.0", true},
      {"0.66.106", "0.66.107", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.candidate, c.installed), c.newer) << c.candidate << " vs " << c.installed;
  }
}

TEST(ReleaseVersions, IsPrereleaseTag) {
  for (const char* t :
       {"v1.2.0-RC1", "1.2.0-beta.2", "  Nightly  ", "pr-41", "vmr-7", "1.0.0-alpha", "nightly"}) {
    EXPECT_TRUE(is_prerelease_tag(t)) << t;
  }
  // "nightly" counts just as the whole tag, and "rc1" needs its hyphen.
  for (const char* t : {"1.2.0-dev", "1.2.0rc1", "v", "", "   ", "Vpr-1", "nightly-1"}) {
    EXPECT_FALSE(is_prerelease_tag(t)) << t;
  }
}

TEST(ReleaseVersions, IsVersionTag) {
  // Pieces after the third need not be numbers, but the first three must each fit 32 bits.
  for (const char* t : {"v1.2.3", "  1.2.3-rc.1  ", "1.2.3.4", "1.2.3.x", "+1.2.3"}) {
    EXPECT_TRUE(is_version_tag(t)) << t;
  }
  for (const char* t : {"1.2", "1..3", "1.2.3+build5", "V1.2.3", "", "1.2.4294967296"}) {
    EXPECT_FALSE(is_version_tag(t)) << t;
  }
}

// Unlike the tag check, this refuses a fourth piece, outer spaces and a plus sign before a number.
// Numbers may fill 64 bits; one more than the largest is refused, not wrapped.
TEST(ReleaseVersions, ParseReleaseVersion) {
  EXPECT_EQ(parse_release_version("v1.2.3"), (ReleaseVersion{1, 2, 3}));
  EXPECT_EQ(parse_release_version("1.2.3-rc1+abc"), (ReleaseVersion{1, 2, 3}));
  EXPECT_EQ(parse_release_version("1.2.3+7"), (ReleaseVersion{1, 2, 3}));
  EXPECT_EQ(parse_release_version("18446744073709551615.0.0"),
            (ReleaseVersion{18446744073709551615ULL, 0, 0}));
  for (const char* t :
       {"1.2", "1.2.3.4", "1.2.3.", " 1.2.3", "V1.2.3", "18446744073709551616.0.0", "1.+2.3", "1..3"}) {
    EXPECT_FALSE(parse_release_version(t)) << t;
  }
}

}  // namespace
}  // namespace corvane::updater
