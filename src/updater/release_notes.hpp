// Release notes from Markdown to HTML for the update page.
#pragma once

#include <string>
#include <string_view>

namespace corvane::updater {

// CommonMark with tables, footnotes, strikethrough and task lists, written as
// standard HTML. Raw HTML in the notes is never passed on: the renderer runs
// without its unsafe option, so HTML blocks and inline HTML are left out.
std::string render_release_notes_html(std::string_view markdown);

}  // namespace corvane::updater
