// The Modbus client's side: an answer frame as a charger or GX sends it back
// (MBAP head, then the PDU decoded and matched to the request's function
// code), and the register words of a read as the charger adapters turn them
// into text and numbers.
//
// Input: the first byte picks the request's function code, the rest is the
// answer frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "charger_adapters/bender_modbus/adapter.hpp"
#include "charger_adapters/peblar_modbus/decode.hpp"
#include "charger_adapters/register_engine/codecs.hpp"
#include "modbus/codec.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + modbus::kHeaderSize) return 0;
  static constexpr std::array<std::uint8_t, 4> kRequests = {
      modbus::function::kReadHoldingRegisters, modbus::function::kReadInputRegisters,
      modbus::function::kWriteSingleRegister, modbus::function::kWriteMultipleRegisters};
  const std::uint8_t fc = kRequests[data[0] % kRequests.size()];
  std::span<const std::uint8_t> in(data + 1, size - 1);
  auto header = modbus::decode_header(in.first<modbus::kHeaderSize>());
  (void)header;
  const auto pdu = in.subspan(modbus::kHeaderSize);
  auto decoded = modbus::decode_response(pdu);
  if (!decoded) return 0;
  (void)modbus::answers(*decoded, fc);
  if (auto* read = std::get_if<modbus::ReadRegistersResponse>(&*decoded)) {
    const std::span<const std::uint16_t> words(read->words);
    (void)charger_adapters::decode_text(words);
    (void)charger_adapters::parse_register_text(words);
    (void)charger_adapters::peblar::decode_peblar_text(words);
    if (!words.empty()) (void)charger_adapters::peblar::decode_pilot_state(words[0]);
    (void)charger_adapters::peblar::decode_electrical(words, 0.001);
    (void)charger_adapters::peblar::decode_energy(words);
    (void)charger_adapters::peblar::decode_phase_values(words, 10.0);
  }
  // What goes back out must encode again.
  (void)modbus::encode_response(*decoded);
  return 0;
}
