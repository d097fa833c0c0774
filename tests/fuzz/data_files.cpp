// The other files and peer texts the service reads: the VRM connection file,
// the GX broker pairing file and the token answer of the GX token API, the
// product-metrics state file, "demo-state.json", and the GX device list of a
// D-Bus reply. The first byte picks the reader, the rest is the text. What
// the service writes back from a file it read must read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/gx_device_list.hpp"
#include "charger_adapters/demo/demo_state.hpp"
#include "fuzz_support.hpp"
#include "gx_broker/pairing.hpp"
#include "gx_broker/token.hpp"
#include "product_metrics/product_metrics.hpp"
#include "vrm/service.hpp"

using namespace corvane;

namespace {

[[noreturn]] void written_form_fails(const char* what, const std::string& text) {
  std::fprintf(stderr, "the written %s does not read again:\n%s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto c = vrm::parse_vrm_connection(text)) {
        const auto again = vrm::vrm_connection_text(*c);
        if (!vrm::parse_vrm_connection(again)) written_form_fails("VRM connection", again);
      }
      break;
    case 1:
      if (auto p = gx_broker::parse_stored_pairing(text)) {
        (void)gx_broker::paired_broker_from_stored(*p);
        const auto again = gx_broker::stored_pairing_text(*p);
        if (!gx_broker::parse_stored_pairing(again)) written_form_fails("pairing", again);
      }
      break;
    case 2:
      (void)gx_broker::parse_issued_token(text);
      break;
    case 3:
      if (auto s = product_metrics::parse_saved(text)) {
        const auto again = product_metrics::serialize_saved(*s);
        if (!product_metrics::parse_saved(again)) written_form_fails("product-metrics state", again);
      }
      break;
    case 4:
      fuzz::write_scratch_file("demo-state.json", text);
      (void)charger_adapters::load_demo_state(fuzz::scratch_dir());
      (void)charger_adapters::parse_demo_state(text);
      break;
    default:
      (void)app::parse_device_list_reply(text);
      break;
  }
  return 0;
}
