/*
 * Checks how gzip-compressed web files are looked up, negotiated, tagged and served, and how HTML
 * pages get the version stamped into them. Most tests use a small table: compressed_set() packs
 * kPlainFiles into kTable, and the expected tags come from the digest stored beside the contents.
 * The serve and page functions are then compared on status, complete header list and body. The
 * EmbeddedSet tests turn to the files built into the program, using references_of() on stamped
 * pages to hold the links, the file set and the public paths together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/version.hpp"
#include "web/assets/assets.hpp"
#include "web/auth/require_auth.hpp"
#include "web/layers/layers.hpp"
#include "web/ui_redirects.hpp"

namespace corvane::web::assets {
namespace {

// Expected tags are derived from this digest and not from the file contents, so the tests show
// that serve_asset uses the digest in the table.
constexpr std::array<std::uint8_t, 32> kDigestA = {0xab, 0xcd, 1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                   10,   11,   12, 13, 14, 15, 16, 17, 18, 19, 20,
                                                   21,   22,   23, 24, 25, 26, 27, 28, 29, 30};
constexpr std::array<std::uint8_t, 32> kDigestB = {};

// One entry before compression. The views point at string literals, which last for the whole
// program.
struct PlainFile {
  std::string_view name;
  std::string_view contents;
  std::array<std::uint8_t, 32> digest;
};

// A small set in name order, as the generator writes it (contents compressed
// below).
const PlainFile kPlainFiles[] = {
    {"Makefile", "all:", kDigestB},
    {"app.JS", "x", kDigestB},
    {"bad.html", std::string_view("\xff\xfe<p>", 5), kDigestB},
    {"css/site.css", "body{}", kDigestA},
    {"evcs/a.js", "e", kDigestB},
    {"favicon.ico", "ico", kDigestB},
    {"favicon.svg", "<svg/>", kDigestB},
    {"icon.png", "png", kDigestB},
    {"index.html", "<script src=\"/app.js?v=__CORVANE_ASSET_VERSION__\"></script>__CORVANE_ASSET_VERSION__",
     kDigestB},
    {"js/login.js", "login()", kDigestA},
    {"login.html", "<p>login __CORVANE_ASSET_VERSION____CORVANE_ASSET_VERSION__</p>", kDigestB},
    {"wizard.html", "<p>wizard</p>", kDigestB},
    {"x.unknownext", "?", kDigestB},
    {"\xc3\xa9t\xc3\xa9.js", "utf", kDigestB},
};
// The statics keep the compressed bytes alive for the whole program, as kTable is used by every
// serving test. It runs once, for kTable; a further call would append to the same vectors.
EmbeddedTable compressed_set() {
  static std::vector<std::string> stored;
  static std::vector<EmbeddedFile> files;
  for (const auto& f : kPlainFiles) stored.push_back(layers::gzip_compress(f.contents, 9));
  // A separate loop, begun once `stored` has its final size: growing the vector would move the
  // strings that the entries are built from.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    files.push_back({kPlainFiles[i].name, stored[i], kPlainFiles[i].digest});
  }
  return files;
}
const EmbeddedTable kTable = compressed_set();
constexpr std::string_view kVer = "1.2.3";

http::Headers with_inm(std::string_view value) {
  http::Headers h;
  h.add("if-none-match", std::string(value));
  return h;
}

// Keeps the order of the fields, so comparing the result with a list also catches an extra,
// missing or moved header.
std::vector<std::pair<std::string, std::string>> fields(const http::Response& r) {
  return {r.headers.fields().begin(), r.headers.fields().end()};
}

// Objects at this level are initialized in the order they are written, so kTagA has to stay above
// kHexA, which is cut from it.
const std::string kTagA = weak_tag(kDigestA);
const std::string kHexA = kTagA.substr(2);  // "..." without W/

// Weak and strong forms of a tag count as equal, and a list matches if one member does. A single
// bad byte spoils the whole header, even after a tag that would match, while blanks and tabs
// around a tag are allowed.
TEST(IfNoneMatch, Forms) {
  struct Case {
    std::optional<std::string> header;
    bool match;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {kTagA, true},
      {kHexA, true},  // strong form of the same tag
      {"*", true},
      {" \"other\" , " + kTagA + " ", true},
      {"\"other\", W/\"more\"", false},
      {"", false},
      {",", false},
      {"W/" + kHexA + "x", false},
      {kTagA + "\x01", false},  // a control byte: nothing matches
      {kTagA + "\x80", false},  // a byte above ASCII
      {"\t" + kTagA + "\t", true},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    // Keeps a missing header (nullopt) apart from an empty one. The view points into `cases`,
    // which outlives the call.
    if (c.header) v = *c.header;
    EXPECT_EQ(if_none_match_matches(v, kTagA), c.match) << (c.header ? *c.header : "<none>");
  }
  // A tag with bytes outside visible ASCII never matches, not even "*".
  EXPECT_FALSE(if_none_match_matches(std::string_view("*"), "W/\"\x7f\""));
}

// The extension is compared without regard to case, as "app.JS" shows. A name with no extension,
// or one that is not known, gets the generic binary type, and "archive.tar.gz" falls under that
// rule too.
TEST(ContentType, ByExtensionOfTheLastSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.css", "text/css"},
      {"js/a.js", "text/javascript"},
      {"app.JS", "text/javascript"},
      {"f.svg", "image/svg+xml"},
      {"f.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"Makefile", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

http::Headers with(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  http::Headers h;
  for (const auto& [name, value] : fields) h.add(std::string(name), std::string(value));
  return h;
}

TEST(ServeAsset, StoredBytesForGzipClientsInflatedForOthersEachWithItsTag) {
  const std::string tag_gz = gzip_tag(kDigestA);
  // kHexA is a quote, 64 hex digits for the 32 bytes, and a quote. Taking 64 characters from index
  // 1 leaves the bare digits, to which the gzip form adds its suffix inside the quotes.
  EXPECT_EQ(tag_gz, "W/\"" + kHexA.substr(1, 64) + "-gzip\"");
  const std::string stored(find_file(kTable, "css/site.css")->contents);
  struct Case {
    std::string accept_encoding;  // "": none sent
    bool gzip;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"gzip, deflate, br", true},
      {"br;q=1, GZIP;q=0.2", true},
      {"x-gzip", true},
      {"gzip;q=0", false},
      {"identity", false},
      {"deflate, br", false},
  };
  // Coding names ignore case, "x-gzip" counts as gzip, and a quality of 0 refuses it. A client
  // that does not accept gzip gets the inflated text.
  for (const auto& c : cases) {
    const auto h = c.accept_encoding.empty() ? http::Headers{} : with({{"accept-encoding", c.accept_encoding}});
    auto r = serve_asset(kTable, "/css/site.css", h, kVer);
    EXPECT_EQ(r.status, 200u) << c.accept_encoding;
    // The two forms differ in bytes, so they carry different tags, and "vary" tells caches to keep
    // them apart. It is sent with the plain form as well, since that answer also depends on the
    // request header.
    std::vector<std::pair<std::string, std::string>> want = {
        {"content-type", "text/css"},
        {"cache-control", "public, max-age=31536000, immutable"},
        {"etag", c.gzip ? tag_gz : kTagA},
        {"vary", "accept-encoding"},
    };
    if (c.gzip) want.emplace_back("content-encoding", "gzip");
    EXPECT_EQ(fields(r), want) << c.accept_encoding;
    EXPECT_EQ(r.body_text(), c.gzip ? stored : std::string("body{}")) << c.accept_encoding;
  }
  // Neither form is copied into each answer: the stored bytes themselves,
  // and one inflated copy shared by the answers that hold it; an answer
  // holds no bytes of its own.
  const auto packed = serve_asset(kTable, "/css/site.css", with({{"accept-encoding", "gzip"}}), kVer);
  // Equal addresses, not just equal text: the body refers straight to the table's bytes.
  EXPECT_EQ(packed.body_text().data(), find_file(kTable, "css/site.css")->contents.data());
  // `one` must still be alive when `two` is made, because the inflated copy is shared among
  // answers that hold it at the same time.
  const auto one = serve_asset(kTable, "/css/site.css", {}, kVer);
  const auto two = serve_asset(kTable, "/css/site.css", {}, kVer);
  EXPECT_EQ(one.body_text().data(), two.body_text().data());
  EXPECT_EQ(http::held_bytes(packed) + http::held_bytes(one), 0u);
}

// A tag is good only for the encoding the client would get now. For example, the gzip tag sent
// without "accept-encoding: gzip" yields 200, as a 304 would confirm bytes in the other form. "*"
// matches either form.
TEST(ServeAsset, ConditionalRequestsMatchTheTagOfTheirOwnEncoding) {
  const std::string tag_gz = gzip_tag(kDigestA);
  struct Case {
    std::string if_none_match;
    bool gzip_client;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {kTagA, false, 304},  {kHexA, false, 304},  {"*", false, 304},  {tag_gz, false, 200},
      {tag_gz, true, 304},  {kTagA, true, 200},   {"*", true, 304},
      {"\"other\", " + tag_gz, true, 304},
  };
  for (const auto& c : cases) {
    auto h = with({{"if-none-match", c.if_none_match}});
    if (c.gzip_client) h.add("accept-encoding", "gzip");
    auto r = serve_asset(kTable, "/css/site.css", h, kVer);
    EXPECT_EQ(r.status, c.status) << c.if_none_match << " gzip " << c.gzip_client;
    // Full answers are covered by the test above; from here on only the 304 is checked.
    if (c.status != 304) continue;
    EXPECT_EQ(r.body_text(), "");
    // A 304 repeats the tag and the caching rules but no content type or content encoding, as it
    // has no body to describe.
    const std::vector<std::pair<std::string, std::string>> only = {
        {"etag", c.gzip_client ? tag_gz : kTagA},
        {"cache-control", "public, max-age=31536000, immutable"},
        {"vary", "accept-encoding"}};
    EXPECT_EQ(fields(r), only) << c.if_none_match;
  }
}

// A path is decoded, backslashes become slashes, leading slashes go, and one "ui/" is removed
// before the lookup. So "/ui/ui/js/login.js" is looked up as "ui/js/login.js", which the table
// lacks. "/evcs/a.js" is 404 although the table holds that name, so the prefix itself is refused.
// Names are case-sensitive.
TEST(ServeAsset, FallbackNames) {
  struct Case {
    std::string path;
    unsigned status;
    std::string body_or_empty;
  };
  const std::vector<Case> cases = {
      {"/js/login.js", 200, "login()"},
      {"///js/login.js", 200, "login()"},   // several leading slashes
      {"/ui/js/login.js", 200, "login()"},  // under ui/
      {"/ui/ui/js/login.js", 404, ""},      // "ui/" is removed once
      {"/js%2Flogin.js", 200, "login()"},   // decoded before lookup
      {"/js\\login.js", 200, "login()"},    // backslash read as slash
      {"/%C3%A9t%C3%A9.js", 200, "utf"},
      {"/evcs", 404, ""},
      {"/evcs/a.js", 404, ""},
      {"/evcsx", 404, ""},              // simply absent
      {"/js/../js/login.js", 404, ""},  // ".." looked up literally
      {"/../index.html", 404, ""},
      {"/nope.css", 404, ""},
      {"/", 200, ""},  // nothing left: index page
      {"/ui/", 200, ""},
      {"/bad.html", 404, ""},  // page not UTF-8
      {"/Index.html", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(kTable, c.path, {}, kVer);
    EXPECT_EQ(r.status, c.status) << c.path;
    // A miss carries neither body nor content type. A 200 row with an empty third field leaves its
    // body unchecked here; the index page is compared after the loop.
    if (c.status == 404) {
      EXPECT_TRUE(r.body_text().empty()) << c.path;
      EXPECT_FALSE(r.headers.contains("content-type")) << c.path;
    } else if (!c.body_or_empty.empty()) {
      EXPECT_EQ(r.body_text(), c.body_or_empty) << c.path;
    }
  }
  // "/" and "/ui/" serve index.html, never the wizard.
  EXPECT_EQ(serve_asset(kTable, "/ui/", {}, kVer).body_text(),
            serve_asset(kTable, "/index.html", {}, kVer).body_text());
}

// The byte FF never occurs in UTF-8, and C3 needs a continuation byte that "." is not. Such a path
// is a bad request, whereas a well-formed name that is merely absent gives 404.
TEST(ServeAsset, PathNotUtf8AfterDecodingIs400) {
  EXPECT_EQ(serve_asset(kTable, "/%FF.js", {}, kVer).status, 400u);
  EXPECT_EQ(serve_asset(kTable, "/%C3.js", {}, kVer).status, 400u);
  EXPECT_EQ(serve_asset(kTable, "/100%.js", {}, kVer).status, 404u);  // a lone "%" stays literal
}

TEST(Pages, StampedTaggedFromStampedTextAndConditional) {
  auto r = stamp_asset_version(kTable, "login.html", {}, kVer);
  ASSERT_EQ(r.status, 200u);
  // The two placeholders stand side by side in the file, so this also shows that replacement
  // carries on directly after the previous one.
  EXPECT_EQ(r.body, "<p>login 1.2.31.2.3</p>");
  // The tag is the hash of the text as sent, not the digest in the table. The version is part of
  // that text, so a new version alone changes the tag.
  const std::string tag = "W/\"" + sha256_hex(r.body) + "\"";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"content-type", "text/html; charset=utf-8"}, {"cache-control", "no-cache"}, {"etag", tag}};
  EXPECT_EQ(fields(r), want);

  auto nm = stamp_asset_version(kTable, "login.html", with_inm(tag), kVer);
  EXPECT_EQ(nm.status, 304u);
  EXPECT_TRUE(nm.body.empty());
  const std::vector<std::pair<std::string, std::string>> only = {{"etag", tag},
                                                                 {"cache-control", "no-cache"}};
  EXPECT_EQ(fields(nm), only);

  // Another version: another tag for the same file.
  auto other = stamp_asset_version(kTable, "login.html", with_inm(tag), "9.9.9");
  EXPECT_EQ(other.status, 200u);
  EXPECT_NE(other.headers.get("etag"), r.headers.get("etag"));

  // "bad.html" is in the table but is not UTF-8 and cannot be stamped; "gone.html" is not in the
  // table. Both end as 404.
  EXPECT_EQ(stamp_asset_version(kTable, "bad.html", {}, kVer).status, 404u);
  EXPECT_EQ(stamp_asset_version(kTable, "gone.html", {}, kVer).status, 404u);
}

// The flag given to index_page picks the page, while wizard_page returns the wizard without such a
// flag. The search for "?v=1.2.3" shows that the index page is stamped on this route too.
TEST(Pages, IndexChoosesWizardOnlyWhileSetupIsRequired) {
  EXPECT_EQ(index_page(kTable, true, {}, kVer).body, "<p>wizard</p>");
  EXPECT_NE(index_page(kTable, false, {}, kVer).body.find("/app.js?v=1.2.3"), std::string::npos);
  EXPECT_EQ(wizard_page(kTable, {}, kVer).body, "<p>wizard</p>");
  EXPECT_EQ(login_page(kTable, {}, kVer).status, 200u);
}

// Status 303 makes the browser fetch the location with GET, whatever method it used before.
TEST(UiRedirects, SeeOtherWithLocation) {
  const std::vector<std::pair<http::Response, std::string>> cases = {
      {redirect_ui(), "/"}, {redirect_ui_index(), "/"}, {redirect_ui_login(), "/login.html"}};
  for (const auto& [r, location] : cases) {
    EXPECT_EQ(r.status, 303u);
    EXPECT_EQ(r.headers.get("location"), location);
    EXPECT_TRUE(r.body.empty());
  }
}

// The set compiled into the program.

std::set<std::string> references_of(std::string_view page) {
  // A set, so a file linked twice counts once. The references keep their leading slash and version
  // query for the callers to check or cut off.
  std::set<std::string> refs;
  // The regex iterators point into this string, so it has to live until the loop ends.
  const std::string text(page);
  // What the page loads: scripts, style sheets, icons and images.
  static const std::regex attr(R"re(<(?:script|link|img)\b[^>]*?\b(?:src|href)="([^"]+)")re");
  // Group 1 is the text between the double quotes. Ordinary <a> links are not matched, as
  // following them is not part of loading the page.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), attr); it != std::sregex_iterator(); ++it) {
    refs.insert((*it)[1].str());
  }
  return refs;
}

TEST(EmbeddedSet, SortedByNameWithDigests) {
  const auto files = webui_files();
  ASSERT_FALSE(files.empty());
  // Strictly less, so a duplicate name fails as well as a wrong order.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].name, files[i].name);
  for (const auto& f : files) {
    std::string hex;
    for (auto b : f.digest) hex += fmt::format("{:02x}", b);
    // The digest covers the inflated contents, not the gzip bytes that are stored, so the file is
    // unpacked before hashing.
    EXPECT_EQ(hex, sha256_hex(gunzip(f.contents))) << f.name;
  }
}

TEST(EmbeddedSet, PagesStampEveryReferenceAndEveryReferenceExists) {
  const auto files = webui_files();
  const std::string version(corvane::version());
  for (const char* page : {"index.html", "wizard.html", "login.html", "chargers.html"}) {
    auto r = stamp_asset_version(files, page, {}, version);
    ASSERT_EQ(r.status, 200u) << page;
    // Looks through the whole page, so a placeholder outside a src or href is caught as well.
    EXPECT_EQ(r.body.find(kVersionPlaceholder), std::string::npos) << page;
    const auto refs = references_of(r.body);
    // Without this, a page in which the pattern finds nothing would pass the loop below without a
    // single check.
    EXPECT_FALSE(refs.empty()) << page;
    for (const auto& ref : refs) {
      ASSERT_TRUE(ref.starts_with('/')) << page << ": " << ref;
      const auto q = ref.find("?v=");
      ASSERT_NE(q, std::string::npos) << page << ": " << ref;
      EXPECT_EQ(ref.substr(q + 3), version) << page << ": " << ref;
      // In "/app.js?v=1.2.3" the "?" is at index 7, so 6 characters from index 1 give "app.js",
      // the name as the table holds it, and the version starts at index 10.
      EXPECT_NE(find_file(files, ref.substr(1, q - 1)), nullptr) << page << ": " << ref;
    }
  }
}

TEST(EmbeddedSet, IndexLoadsEverythingButTheEntryPagesOwn) {
  const auto files = webui_files();
  auto index = stamp_asset_version(files, "index.html", {}, corvane::version());
  std::set<std::string> loaded;
  for (const auto& ref : references_of(index.body)) loaded.insert(ref.substr(1, ref.find('?') - 1));
  // Scripts and style sheets that index.html must not load. A new one has to be linked from
  // index.html or listed here, or this test fails.
  const std::set<std::string> own = {"js/login.js", "js/wizard.js", "login.css", "wizard.css"};
  for (const auto& f : files) {
    const std::string name(f.name);
    const bool script_or_sheet = name.ends_with(".js") || name.ends_with(".css");
    if (!script_or_sheet) continue;
    // Works in both directions: a file missing from index.html fails, and so does one of the entry
    // pages' own files that index.html loads.
    EXPECT_EQ(loaded.count(name) == 1, own.count(name) == 0) << name;
  }
}

// The two sets must be equal. An asset the login page needs but that is not public could not load
// before sign-in, and a public asset the page does not use would be open for no reason.
TEST(EmbeddedSet, LoginPageLoadsExactlyThePublicAssets) {
  const auto files = webui_files();
  auto login = stamp_asset_version(files, "login.html", {}, corvane::version());
  std::set<std::string> loaded;
  for (const auto& ref : references_of(login.body)) loaded.insert(ref.substr(0, ref.find('?')));
  std::set<std::string> open_assets;
  for (auto p : auth::public_paths()) {
    // Pages themselves and public paths with no file in the set are left out. Names in the table
    // have no leading slash, hence the cut for the lookup; the set keeps the slash, as `loaded`
    // does.
    if (!p.ends_with(".html") && find_file(files, p.substr(1))) open_assets.insert(std::string(p));
  }
  EXPECT_EQ(loaded, open_assets);
}

}  // namespace
}  // namespace corvane::web::assets
