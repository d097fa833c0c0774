// The interactive API viewer under /docs and the API description at
// /openapi.json. They sit outside the router's layers, so this module does
// its own method check and compression: the viewer's files are compiled in
// gzip-compressed (webui's embedding with --gzip) and sent as they are to
// clients that take gzip, inflated for the others (one copy shared by the
// answers, as the web interface's files are).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "web/assets/embedded.hpp"
#include "web/http/message.hpp"

namespace corvane::web::docs {

// "/docs", everything below "/docs/" and "/openapi.json".
bool is_viewer_path(std::string_view path);

// The API description, compact JSON, kept with its gzip form once it has
// been worked out: at its first request, not at start-up, where building,
// printing and compressing the document was a good part of the web server's
// way to accepting, before anybody asks for it (most never do).
class ApiDescription {
 public:
  explicit ApiDescription(std::function<std::string()> make) : make_(std::move(make)) {}
  // Each form as an answer's body: the one copy kept here, which the
  // answers share (and keep while they are sent).
  http::SharedBytes json() const;
  http::SharedBytes gzip() const;

 private:
  void work_out() const;
  std::function<std::string()> make_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<const std::string> json_;
  mutable std::shared_ptr<const std::string> gzip_;
};
// The description of the document that `make` prints, when first asked for.
std::shared_ptr<const ApiDescription> describe(std::function<std::string()> make);
// The description of `json`.
std::shared_ptr<const ApiDescription> describe(std::string json);

// The answer for one viewer path: 405 for methods other than GET and HEAD,
// 303 from "/docs" to "/docs/", the page at "/docs/" and "/docs/index.html",
// the viewer's other files by name, 404 for anything else. `files` holds
// gzip-compressed contents with the digests of the plain bytes.
http::Response viewer_answer(const http::Request& req, const ApiDescription& api, assets::EmbeddedTable files);

}  // namespace corvane::web::docs
