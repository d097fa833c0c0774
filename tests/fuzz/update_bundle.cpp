// An uploaded update bundle (".corvane-update") through its entry rules: a
// bare tar of exactly the three named regular files, names plain, sizes
// within their limits, only zero bytes after the archive, the package built
// for the target. The first input byte picks the build target. Then each
// input line as the path of a package entry through the extraction path
// checks: a path they keep never climbs out of the staging directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "updater/bundle.hpp"
#include "updater/install.hpp"

using namespace corvane;

namespace {

constexpr std::string_view kTargets[] = {"x86_64-unknown-linux-gnu", "aarch64-unknown-linux-gnu",
                                         "armv7-unknown-linux-gnueabihf", ""};

void check_entry_path(std::string_view line) {
  auto path = updater::normalise_entry_path(line);
  if (!path) return;
  // Relative, without "." or ".." components or empty ones.
  if (path->starts_with('/')) std::abort();
  std::string_view rest = *path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") std::abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) std::abort();
  }
  if (updater::kept_entry(*path) && !(*path == "corvane" || *path == "update-watchdog.sh" ||
                                      *path == "webui" || path->starts_with("webui/"))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view target = kTargets[data[0] % std::size(kTargets)];
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  auto bundle = updater::read_update_bundle(bytes, target);
  if (bundle) {
    // The package lies within the input.
    if (bundle->package_offset > bytes.size() ||
        bundle->package_size > bytes.size() - bundle->package_offset) {
      std::abort();
    }
  }
  for (std::string_view rest = bytes; !rest.empty();) {
    const auto nl = rest.find('\n');
    check_entry_path(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
