/*
 * Checks how the API documentation pages and the OpenAPI description are served: compressed or
 * plain, revalidated by tag, redirected or refused. Each test builds a small description with
 * describe and passes requests to viewer_answer together with the built-in files, mostly through
 * the get helper. Compressed bodies are unpacked with zlib and compared with the plain answer for
 * the same path.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <regex>
#include <string>

#include "web/docs/viewer.hpp"
#include "web_support.hpp"

namespace corvane::web::docs {
namespace {

using testing::make_request;

// Inflates everything in one call into a buffer of 8 MiB (8 << 20 bytes). A larger document would
// not reach Z_STREAM_END, so the check fails instead of returning a cut text.
std::string gunzip(const std::string& gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only a gzip wrapper, so a bare deflate or zlib
  // stream fails here.
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  std::string out(8u << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes really written; otherwise the trailing zeros would break the
  // comparison with the plain body.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

http::Response get(const ApiDescription& api, const std::string& path, bool gzip) {
  auto req = make_request("GET", path);
  // Without this header the request names no encoding at all, which is the case that must get the
  // plain form.
  if (gzip) req.headers.add("accept-encoding", "gzip, deflate, br");
  return viewer_answer(req, api, assets::docs_files());
}

TEST(DocsViewer, ServesEachFileCompressedOrPlainByWhatTheClientTakes) {
  const auto api = describe(R"({"openapi":"3.1.0"})");
  struct Case {
    std::string path;
    std::string type;
  };
  for (const Case& c : {Case{"/docs/", "text/html; charset=utf-8"}, Case{"/docs/rapidoc-min.js", "text/javascript"},
                        Case{"/docs/docs.js", "text/javascript"}, Case{"/docs/docs.css", "text/css"},
                        Case{"/openapi.json", "application/json"}}) {
    const auto plain = get(*api, c.path, false);
    const auto packed = get(*api, c.path, true);
    ASSERT_EQ(plain.status, 200u) << c.path;
    ASSERT_EQ(packed.status, 200u) << c.path;
    EXPECT_EQ(plain.headers.get("content-type"), c.type) << c.path;
    EXPECT_FALSE(plain.headers.get("content-encoding")) << c.path;
    EXPECT_EQ(packed.headers.get("content-encoding"), "gzip") << c.path;
    EXPECT_EQ(packed.headers.get("vary"), "accept-encoding") << c.path;
    EXPECT_FALSE(plain.body_text().empty()) << c.path;
    EXPECT_EQ(gunzip(std::string(packed.body_text())), plain.body_text()) << c.path;
    // Shared, not copied into each answer.
    EXPECT_EQ(http::held_bytes(plain) + http::held_bytes(packed), 0u) << c.path;
  }
  EXPECT_EQ(get(*api, "/openapi.json", false).body_text(), R"({"openapi":"3.1.0"})");
}

TEST(DocsViewer, PageLoadsOnlyTheDescriptionAndNoInlineScript) {
  const auto api = describe("{}");
  const std::string page(get(*api, "/docs/index.html", false).body_text());
  EXPECT_NE(page.find(R"(spec-url="/openapi.json")"), std::string::npos);
  // The content-security policy allows scripts from files only.
  const std::regex script("<script([^>]*)>");
  int scripts = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), script), end; it != end; ++it, ++scripts) {
    EXPECT_NE((*it)[1].str().find("src=\"/docs/"), std::string::npos) << (*it)[0];
  }
  // The count keeps the loop from passing on a page where the pattern found no script.
  EXPECT_EQ(scripts, 2);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+=)")));  // no inline event handlers either
}

TEST(DocsViewer, RevalidatesByTagAndRefusesOtherPathsAndMethods) {
  const auto api = describe("{}");
  const auto first = get(*api, "/docs/rapidoc-min.js", true);
  const auto tag = std::string(*first.headers.get("etag"));
  EXPECT_EQ(first.headers.get("cache-control"), "no-cache");
  // The tag came from a gzip answer, but this request accepts no encoding; it still gets 304 with
  // an empty body.
  const auto again =
      viewer_answer(make_request("GET", "/docs/rapidoc-min.js", {{"if-none-match", tag}}), *api, assets::docs_files());
  EXPECT_EQ(again.status, 304u);
  EXPECT_TRUE(again.body_text().empty());

  EXPECT_EQ(get(*api, "/docs/nothing.js", true).status, 404u);
  EXPECT_EQ(get(*api, "/docs/../index.html", true).status, 404u);
  const auto redirect = get(*api, "/docs", true);
  EXPECT_EQ(redirect.status, 303u);
  EXPECT_EQ(redirect.headers.get("location"), "/docs/");
  const auto post = viewer_answer(make_request("POST", "/docs/"), *api, assets::docs_files());
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.headers.get("allow"), "GET,HEAD");
  // The prefix counts only with its slash, so /docsx does not belong to the viewer.
  EXPECT_TRUE(is_viewer_path("/docs/x") && is_viewer_path("/openapi.json") && !is_viewer_path("/docsx"));
}

}  // namespace
}  // namespace corvane::web::docs
