/*
 * Answers requests for the API viewer and the API description, picking gzip or plain bytes to suit
 * the client. The method is checked first, then the two fixed paths, and what remains is looked up
 * by name in the embedded table. The description is produced on demand, and its two forms are then
 * reused by later answers.
 */
#include "web/docs/viewer.hpp"

#include "web/assets/assets.hpp"
#include "web/http/json_response.hpp"
#include "web/layers/layers.hpp"

namespace corvane::web::docs {

namespace {

http::Response status_only(unsigned status) {
  http::Response r;
  r.status = status;
  return r;
}

// The encoding headers of the form the client takes; whether that is gzip.
bool encode_for(http::Response& r, const http::Request& req) {
  // Added whichever form is chosen, so that a cache does not hand gzip bytes to a client that
  // cannot read them.
  r.headers.add("vary", "accept-encoding");
  if (!layers::accepts_gzip(req)) return false;
  r.headers.set("content-encoding", "gzip");
  return true;
}

}  // namespace

bool is_viewer_path(std::string_view path) {
  return path == "/docs" || path == "/openapi.json" || path.starts_with("/docs/");
}

void ApiDescription::work_out() const {
  // Concurrent first requests wait here while one of them does the work. If that one throws, the
  // flag stays unset and the next call tries again.
  std::call_once(once_, [this] {
    auto json = std::make_shared<const std::string>(make_());
    // Compression reads the text, so it has to come before the move into the member.
    gzip_ = std::make_shared<const std::string>(layers::gzip_compress(*json, 9));
    json_ = std::move(json);
  });
}

http::SharedBytes ApiDescription::json() const {
  work_out();
  return http::SharedBytes::single_copy(*json_, json_);
}

http::SharedBytes ApiDescription::gzip() const {
  work_out();
  return http::SharedBytes::single_copy(*gzip_, gzip_);
}

std::shared_ptr<const ApiDescription> describe(std::function<std::string()> make) {
  return std::make_shared<const ApiDescription>(std::move(make));
}

std::shared_ptr<const ApiDescription> describe(std::string json) {
  return describe([json = std::move(json)] { return json; });
}

http::Response viewer_answer(const http::Request& req, const ApiDescription& api, assets::EmbeddedTable files) {
  if (req.method != "GET" && req.method != "HEAD") {
    auto r = status_only(405);
    r.headers.set("allow", "GET,HEAD");
    return r;
  }
  const std::string_view path = req.path();
  if (path == "/docs") {
    auto r = status_only(303);
    r.headers.set("location", "/docs/");
    return r;
  }
  if (path == "/openapi.json") {
    // The empty text only sets up the JSON headers; the bytes come from the shared body.
    auto r = http::json_text_response(200, std::string());
    r.shared_body = encode_for(r, req) ? api.gzip() : api.json();
    return r;
  }
  // Drops the six characters of "/docs/", so "/docs/a.js" looks up "a.js". The path must have
  // passed is_viewer_path, since substr throws on one shorter than that.
  std::string_view name = path.substr(6);
  if (name.empty()) name = "index.html";
  const assets::EmbeddedFile* file = assets::find_file(files, name);
  if (!file) return status_only(404);
  // The digest is that of the plain bytes, so both forms share one tag; it is weak because their
  // bytes differ.
  const std::string tag = assets::weak_tag(file->digest);
  http::Response r;
  // A match avoids inflating or sending the file, yet still picks up the caching headers at the
  // end.
  if (assets::if_none_match_matches(req.headers.text("if-none-match"), tag)) {
    r.status = 304;
  } else {
    r.headers.set("content-type", std::string(name.ends_with(".html") ? std::string_view("text/html; charset=utf-8")
                                                                      : assets::content_type_for(name)));
    r.shared_body = encode_for(r, req) ? assets::stored_bytes(*file) : assets::inflated_bytes(*file);
  }
  // The viewer's addresses carry no version: revalidate, and answer 304 while unchanged.
  r.headers.set("cache-control", "no-cache");
  r.headers.set("etag", tag);
  return r;
}

}  // namespace corvane::web::docs
