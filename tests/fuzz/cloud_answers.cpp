// JSON answers of the chargers' HTTP and cloud APIs and of the VRM portal as
// the adapters read them: the go-e status object, the Zaptec state list, the
// Easee token and command answers, the VRM Dynamic ESS rates. The first byte
// picks the reader, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "charger_adapters/easee_cloud/commands.hpp"
#include "charger_adapters/easee_cloud/http.hpp"
#include "charger_adapters/goe_http/decode.hpp"
#include "charger_adapters/zaptec_cloud/decode.hpp"
#include "fuzz_support.hpp"
#include "net/json.hpp"
#include "vrm/client.hpp"

using namespace corvane;
namespace ca = charger_adapters;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto body = net::parse_json(fuzz::as_text(data + 1, size - 1));
  if (!body) return 0;
  const fuzz::FixedClock clock;
  switch (data[0] % 6) {
    case 0:
      (void)ca::goe::decode_status(*body, clock.now_monotonic());
      break;
    case 1: {
      ca::zaptec::ObservationMap previous;
      auto first = ca::zaptec::decode_observations(*body, "0a1b2c3d-0000-4000-8000-000000000001", previous,
                                                   clock.now_utc());
      if (first)
        (void)ca::zaptec::decode_observations(*body, "0a1b2c3d-0000-4000-8000-000000000001", *first,
                                              clock.now_utc());
      break;
    }
    case 2:
      (void)ca::easee::parse_token_answer(*body, clock.now_monotonic());
      break;
    case 3:
      (void)ca::easee::parse_command_receipt(200, *body, true, "EH123456");
      (void)ca::easee::parse_command_receipt(202, *body, false, "EH123456");
      break;
    case 4:
      (void)vrm::parse_vrm_rates(*body, vrm::rates_window(1'780'000'000));
      break;
    default:
      (void)vrm::parse_vrm_id(*body);
      break;
  }
  return 0;
}
