// A repository's release listing (GitHub or GitLab API JSON) as the updater
// reads it: the JSON body, each release's tag judged as a version and a
// prerelease, and its Markdown notes rendered to HTML.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "net/json.hpp"
#include "updater/release_notes.hpp"
#include "updater/versions.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto doc = net::parse_json(text);
  if (!doc || !doc->is_array()) {
    // Notes alone: the renderer takes any text.
    (void)updater::render_release_notes_html(text);
    return 0;
  }
  for (const auto& e : *doc) {
    if (!e.is_object()) continue;
    for (const char* key : {"tag_name", "body", "description"}) {
      const auto it = e.find(key);
      if (it == e.end() || !it->is_string()) continue;
      const auto& value = it->get_ref<const std::string&>();
      if (std::string_view(key) == "tag_name") {
        (void)updater::parse_release_version(value);
        (void)updater::is_prerelease_tag(value);
      } else {
        (void)updater::render_release_notes_html(value);
      }
    }
  }
  return 0;
}
