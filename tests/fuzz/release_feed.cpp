// The public release feed ("v1/releases.json") as the updater reads it:
// the strict document reader, each release's tag, metadata and assets
// checked, and its notes rendered from Markdown to HTML.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "updater/release_feed.hpp"
#include "updater/release_notes.hpp"
#include "updater/versions.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  updater::ReleaseFeed feed;
  (void)updater::read_release_feed(text, feed);
  auto releases = updater::parse_release_feed(text, "https://releases.example.invalid");
  if (!releases) return 0;
  for (const auto& r : *releases) {
    (void)updater::parse_release_version(r.tag_name);
    (void)updater::render_release_notes_html(r.body);
  }
  return 0;
}
