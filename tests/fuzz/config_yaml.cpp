// "config.yaml" as the service loads it: the YAML reader, the document rules
// (schema version, retired settings, migrations) and the typed reader, then
// the checks and the writer. A configuration that loads must be written in
// a form that loads again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

namespace {

std::optional<config::Config> load_text(std::string_view text) {
  const auto path = fuzz::write_scratch_file("config.yaml", text);
  auto loaded = config::Config::load(path);
  if (!loaded || !*loaded) return std::nullopt;
  return std::move(**loaded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = load_text(fuzz::as_text(data, size));
  if (!config) return 0;
  if (config->validate()) config->normalize();
  (void)config->to_json_value();
  const std::string written = config->to_yaml_text();
  auto again = load_text(written);
  if (!again) {
    std::fprintf(stderr, "the written configuration does not load again:\n%s\n", written.c_str());
    std::abort();
  }
  if (again->to_yaml_text() != written) {
    std::fprintf(stderr, "the written configuration changes when loaded again:\n%s\n---\n%s\n",
                 written.c_str(), again->to_yaml_text().c_str());
    std::abort();
  }
  return 0;
}
