// The EVCS Modbus TCP server's side of a connection: a stream of MBAP
// frames as a GX (or anything on the LAN) sends them, each decoded and
// answered through the register map (reads, register writes with their
// commands and pending entries), and the answer encoded, as the
// connection's request loop does, with the part of a long PDU that the
// connection keeps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "../modbus_server/evcs_snapshot.hpp"
#include "driver/commands.hpp"
#include "driver/snapshot.hpp"
#include "fuzz_support.hpp"
#include "modbus/codec.hpp"
#include "modbus_server/connections.hpp"
#include "modbus_server/register_map.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"

using namespace corvane;

namespace {

struct Server {
  runtime::watch::Sender<driver::DriverSnapshot> snapshots{modbus_server::test::base_snapshot()};
  std::pair<runtime::mpsc::UnboundedSender<driver::DriverCommand>,
            runtime::mpsc::UnboundedReceiver<driver::DriverCommand>>
      queue = runtime::mpsc::unbounded_channel<driver::DriverCommand>();
  modbus_server::EvcsServiceContext ctx{driver::CommandSender::queue(queue.first),
                                        snapshots.subscribe(),
                                        std::make_shared<modbus_server::PendingRegisterWrites>(),
                                        modbus_server::kFirmwareVersion,
                                        config::EvcsModel::Evcs32aNsV2,
                                        std::make_shared<fuzz::FixedClock>()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server server;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= modbus::kHeaderSize) {
    auto header = modbus::decode_header(in.first<modbus::kHeaderSize>());
    if (!header) break;
    in = in.subspan(modbus::kHeaderSize);
    const std::size_t pdu_size = header->length - 1u;
    if (in.size() < pdu_size) break;
    // The connection keeps the first kKeptPduBytes of a longer PDU: they
    // must decode as the whole does.
    const auto whole = modbus::decode_request(in.first(pdu_size));
    auto request = modbus::decode_request(in.first(std::min(pdu_size, modbus_server::kKeptPduBytes)));
    if (bool(whole) != bool(request) ||
        (whole && modbus::function_code(*whole) != modbus::function_code(*request))) {
      std::abort();
    }
    in = in.subspan(pdu_size);
    if (!request) break;
    const auto answer = modbus_server::handle_modbus_request(server.ctx, *request);
    auto pdu = modbus::encode_response(answer);
    if (!pdu) break;
    auto frame = modbus::encode_frame(header->transaction_id, header->unit_id, *pdu);
    (void)frame;
    while (server.queue.second.try_recv()) {
    }
  }
  return 0;
}
