/*
 * Renders Markdown with cmark-gfm in one pass: extensions are registered once per process,
 * attached to a fresh parser, and the finished tree is written out as HTML. Empty input and any
 * failed step give an empty string, so a caller can't tell the two apart.
 */
#include "updater/release_notes.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

namespace corvane::updater {

namespace {

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

std::string render_release_notes_html(std::string_view markdown) {
  if (markdown.empty()) return {};
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  // No CMARK_OPT_UNSAFE: raw HTML is replaced by a comment, never copied.
  const int options = CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES;
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
  if (!parser) return {};
  // Attached before any text is fed, since the parser consults its extensions while it reads. A
  // name that isn't found is skipped, and its syntax stays plain text.
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return {};
  // The extension list belongs to the parser, which therefore has to live until rendering is done.
  char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  if (html == nullptr) return {};
  std::string out(html);
  // The buffer came from cmark's default allocator and goes back to the same one once copied.
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

}  // namespace corvane::updater
