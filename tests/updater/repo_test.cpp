/*
 * Checks how the updater reads the repository setting, using text alone and no network. A setting
 * is first resolved to an effective address, where a blank one or the legacy repository turns into
 * the public feed; the kind of source then follows from that address. Parsing splits a repository
 * address into host and project path, which the owner and name pair and the percent encoding build
 * on. The last test puts the steps together in GitUpdater, whose token depends on the source that
 * came out. All tests share the fixed addresses of sources().
 */
#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "updater/repo.hpp"

namespace corvane::updater {
namespace {

ReleaseSources sources() {
  ReleaseSources s;
  s.feed_base_url = "https://releases.example.net";
  s.github_web_host = "github.com";
  s.github_api_base = "https://api.github.com";
  s.legacy_repository_path = "/corvane-maker/corvane";
  return s;
}

// Only the sources are filled in; timer and clock stay unset, which is enough because nothing here
// sends a request.
std::shared_ptr<const UpdaterEnv> env() {
  auto e = std::make_shared<UpdaterEnv>();
  e->sources = sources();
  return e;
}

TEST(UpdateSources, EffectiveRepositoryUrl) {
  const auto s = sources();
  EXPECT_EQ(effective_repository_url(s, ""), s.feed_base_url);
  // White space is more than ASCII: the ideographic space U+3000 counts as blank too.
  EXPECT_EQ(effective_repository_url(s, " \t\u3000"), s.feed_base_url);
  EXPECT_EQ(effective_repository_url(s, "github.com/corvane-maker/corvane"), s.feed_base_url);
  EXPECT_EQ(effective_repository_url(s, "  https://gitlab.example/a/b  "), "https://gitlab.example/a/b");
}

// The legacy match is lenient about spelling: the scheme may be missing or http, case is ignored,
// and a trailing slash, ".git", port 443 and outer blanks are allowed.
TEST(UpdateSources, LegacyDefaultRepository) {
  const auto s = sources();
  for (const char* t :
       {"github.com/corvane-maker/corvane", "http://github.com/corvane-maker/corvane",
        "HTTPS://GitHub.COM/Corvane-Maker/CORVANE", "https://github.com/corvane-maker/corvane/",
        "https://github.com/corvane-maker/corvane.git", "https://github.com/corvane-maker/corvane.git/",
        "https://github.com:443/corvane-maker/corvane", " github.com/corvane-maker/corvane "}) {
    EXPECT_TRUE(is_legacy_default_repository(s, t)) << t;
  }
  // Whatever could make it another address is refused: a query, a fragment, a user name, another
  // port, host, scheme or project.
  for (const char* t :
       {"https://github.com/corvane-maker/corvane?x=1", "https://github.com/corvane-maker/corvane#f",
        "https://user@github.com/corvane-maker/corvane", "https://github.com:8443/corvane-maker/corvane",
        "https://www.github.com/corvane-maker/corvane", "ftp://github.com/corvane-maker/corvane",
        "https://github.com/corvane-maker/other", ""}) {
    EXPECT_FALSE(is_legacy_default_repository(s, t)) << t;
  }
  auto production = s;
  // Without a configured legacy path no address is a legacy one.
  production.legacy_repository_path.reset();
  EXPECT_FALSE(is_legacy_default_repository(production, "github.com/corvane-maker/corvane"));
}

TEST(UpdateSources, SourceKind) {
  const auto s = sources();
  struct Case {
    const char* text;
    UpdateSourceKind kind;
  };
  // The feed is recognised by comparing text after trimming blanks and trailing slashes, so a
  // capital letter in its host already makes it GitLab. The GitHub host ignores case and accepts
  // subdomains, but "notgithub.com" is none, as the dot is missing.
  const Case cases[] = {
      {"https://releases.example.net", UpdateSourceKind::PublicFeed},
      {"  https://releases.example.net//  ", UpdateSourceKind::PublicFeed},
      {"https://Releases.example.net", UpdateSourceKind::GitLab},
      {"https://github.com/a/b", UpdateSourceKind::GitHub},
      {"https://GITHUB.com/a/b", UpdateSourceKind::GitHub},
      {"https://eu.github.com/a/b/c", UpdateSourceKind::GitHub},
      {"https://notgithub.com/a/b", UpdateSourceKind::GitLab},
      {"https://github.com:443/a/b", UpdateSourceKind::GitLab},  // the host as written
      {"https://user@github.com/a/b", UpdateSourceKind::GitLab},
      {"HTTPS://github.com/a/b", UpdateSourceKind::GitLab},  // the scheme text becomes the host
      {"not a url", UpdateSourceKind::GitLab},
      {"https://gitlab.example/group/sub/project.git", UpdateSourceKind::GitLab},
  };
  for (const auto& c : cases) EXPECT_EQ(update_source_kind(s, c.text), c.kind) << c.text;
  // The legacy repository with a user name is no legacy repository and, with
  // its user information in the host, no GitHub either.
  EXPECT_EQ(update_source_kind(s, "https://me@github.com/corvane-maker/corvane"), UpdateSourceKind::GitLab);
}

TEST(UpdateSources, ParseRepositoryUrl) {
  auto p = parse_repository_url("https://gitlab.example/group/sub/project.git");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "gitlab.example");
  EXPECT_EQ(p->project_path, "group/sub/project");
  // Blanks and scheme go first; the host runs to the first slash and keeps its case and port;
  // query, fragment and outer slashes are cut from the rest, leaving "a/b".
  p = parse_repository_url(" http://Host:8443//a/b/?q#f ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "Host:8443");
  EXPECT_EQ(p->project_path, "a/b");
  p = parse_repository_url("https://h/a/b/.git");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->project_path, "a/b/");  // the "/" before ".git" stays
  // Only lower-case schemes are stripped, so here the text before the first slash, "HTTPS:", is
  // taken as the host.
  p = parse_repository_url("HTTPS://h/a");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "HTTPS:");
  for (const char* t :
       {"", "   ", "https://host", "https://host/", "https:///a/b", "https://h/.git", "https://h/a.GIT?x"}) {
    auto r = parse_repository_url(t);
    // The one address in this list that parses: the query is cut off, but ".GIT" in capitals is
    // not the ending that gets removed.
    if (std::string_view(t) == "https://h/a.GIT?x") {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->project_path, "a.GIT");  // case-sensitive
    } else {
      EXPECT_FALSE(r) << t;
    }
  }
}

// Owner and name are the last two segments, so "a/b/c" gives "b" and "c"; fewer than two segments
// give nothing.
TEST(UpdateSources, OwnerAndName) {
  auto o = split_repository_owner_name("https://github.com/a/b/c");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->first, "b");
  EXPECT_EQ(o->second, "c");
  o = split_repository_owner_name("https://github.com/owner/repo.git");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->first, "owner");
  EXPECT_EQ(o->second, "repo");
  EXPECT_FALSE(split_repository_owner_name("https://github.com/only"));
  EXPECT_FALSE(split_repository_owner_name("https://github.com"));
}

TEST(UpdateSources, PercentEncodePathSegment) {
  EXPECT_EQ(percent_encode_path_segment("v1.2.3"), "v1.2.3");
  EXPECT_EQ(percent_encode_path_segment("group/sub/project"), "group%2Fsub%2Fproject");
  EXPECT_EQ(percent_encode_path_segment("a b~_-"), "a%20b~_-");
  // Encoding works byte by byte: this one character is two bytes in UTF-8 and becomes two escapes.
  EXPECT_EQ(percent_encode_path_segment("\xC3\xA9"), "%C3%A9");
}

TEST(UpdateSources, GitUpdaterKeepsATrimmedTokenOnlyForRepositories) {
  GitUpdater blank(env(), "https://github.com/a/b", std::string(" \t "));
  EXPECT_FALSE(blank.access_token());
  GitUpdater repo(env(), "https://github.com/a/b", std::string("  secret\u3000"));
  ASSERT_TRUE(repo.access_token());
  EXPECT_EQ(*repo.access_token(), "secret");
  GitUpdater feed(env(), "https://releases.example.net", std::string("secret"));
  EXPECT_FALSE(feed.access_token());
  // The legacy address is turned into the feed before the token is judged, so the token is dropped
  // as for the feed itself.
  GitUpdater legacy(env(), "github.com/corvane-maker/corvane.git", std::string("secret"));
  EXPECT_EQ(legacy.source(), "https://releases.example.net");
  EXPECT_FALSE(legacy.access_token());
  // The log context names the component alone, with neither address nor token in it.
  EXPECT_EQ(legacy.log_context().render(), "component=updater");
}

}  // namespace
}  // namespace corvane::updater
