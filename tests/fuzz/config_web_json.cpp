// "config-web.json", the copy of the web account kept beside "config.yaml"
// for recovery, as start-up reads it when "config.yaml" is lost or broken.
#include <cstddef>
#include <cstdint>

#include "config/web_account_copy.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_scratch_file("config-web.json", fuzz::as_text(data, size));
  auto web = config::read_web_account_copy(fuzz::scratch_dir() / "config.yaml");
  (void)web;
  return 0;
}
