// The WARP charger's event stream: WebSocket text frames, each holding one
// or more {"topic", "payload"} messages, parsed whole and applied to the
// adapter's state. Input: frames separated by a zero byte.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "charger_adapters/warp_http/stream.hpp"
#include "fuzz_support.hpp"

using namespace corvane;
namespace warp = charger_adapters::warp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  warp::WarpState state(std::make_shared<fuzz::FixedClock>(), ports::SystemClock::shared(), 0);
  auto rest = fuzz::as_text(data, size);
  while (!rest.empty()) {
    const auto [frame, after] = fuzz::split_at(rest, std::string_view("\0", 1));
    (void)warp::parse_warp_frame(frame);
    (void)warp::apply_warp_frame(state, frame);
    if (frame.size() == rest.size()) break;
    rest = after;
  }
  return 0;
}
