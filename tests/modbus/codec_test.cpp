/*
 * Checks the Modbus TCP codec as pure byte work, with no sockets. Headers, requests and responses
 * are compared with bytes written out by hand or sent through an encoder and back through its
 * decoder. Bad input and oversized answers must come back as an error result, not a value. The
 * frame test ties the layers together, since a response frame has to equal its header followed by
 * the encoded PDU. Each test builds its own data, so their order does not matter.
 */
#include "modbus/codec.hpp"

#include <gtest/gtest.h>

namespace corvane::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ModbusCodec, HeaderRoundTripAndRefusals) {
  Header h{0x1234, 0, 6, 200};
  auto bytes = encode_header(h);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{0x12, 0x34, 0, 0, 0, 6, 200}));
  EXPECT_EQ(*decode_header(bytes), h);

  // Bytes 4 and 5 hold the length. It counts the unit byte, so 0 cannot describe a frame.
  std::array<std::uint8_t, kHeaderSize> zero{0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(decode_header(zero).error(), HeaderError::ZeroLength);
  // Bytes 2 and 3 hold the protocol id, which is 0 for Modbus. The length of 2 is valid, so only
  // the id can cause the refusal.
  std::array<std::uint8_t, kHeaderSize> proto{0, 1, 0, 1, 0, 2, 1};
  EXPECT_EQ(decode_header(proto).error(), HeaderError::ProtocolId);

  EXPECT_EQ(encode_frame(7, 1, Bytes{0x03, 0x04, 0xB1, 0x00, 0x05}),
            (Bytes{0, 7, 0, 0, 0, 6, 1, 0x03, 0x04, 0xB1, 0x00, 0x05}));
}

TEST(ModbusCodec, EveryRequestKindSurvivesEncodeAndDecode) {
  // Nine coils take two data bytes, so the decoder has to go by the quantity; going by the byte
  // count would give back sixteen coils.
  const std::vector<Request> requests = {
      ReadCoils{1, 16},
      ReadDiscreteInputs{2, 9},
      ReadHoldingRegisters{1201, 15},
      ReadInputRegisters{30110, 2},
      WriteSingleCoil{5, true},
      WriteSingleRegister{1215, 3},
      WriteMultipleCoils{10, {true, false, true, true, false, false, false, false, true}},
      WriteMultipleRegisters{1210, {0x4180, 0x0000}},
      ReportServerId{},
      MaskWriteRegister{4, 0x00F2, 0x0025},
      ReadWriteMultipleRegisters{3, 6, 14, {0x00FF, 0x00FF, 0x00FF}},
      ReadDeviceIdentification{1, 0},
      CustomRequest{0x41, {1, 2, 3}},
  };
  for (const auto& r : requests) {
    auto pdu = encode_request(r);
    auto back = decode_request(pdu);
    ASSERT_TRUE(back) << "function " << int(function_code(r)) << ": " << back.error();
    EXPECT_EQ(*back, r) << "function " << int(function_code(r));
  }
  // A round trip would miss an error made alike on both sides, so one request is fixed byte by
  // byte: 1210 is 0x04BA, then two registers and four data bytes.
  EXPECT_EQ(encode_request(WriteMultipleRegisters{1210, {0x4180, 0x0000}}),
            (Bytes{0x10, 0x04, 0xBA, 0x00, 0x02, 0x04, 0x41, 0x80, 0x00, 0x00}));
}

TEST(ModbusCodec, MalformedRequestsAreRefused) {
  // 124 registers and 248 bytes agree with each other, so the refusal rests on size: 6 + 248 = 254
  // bytes, one over the 253 a Modbus PDU may have.
  Bytes long_write{0x10, 0, 0, 0, 124, 248};
  long_write.resize(6 + 248, 0);  // 254 bytes
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"exception bit", {0x81, 0, 0, 0, 1}},
      {"read too short", {0x03, 0, 1, 0}},
      {"read with a byte left over", {0x03, 0, 1, 0, 1, 9}},
      {"byte count not twice the quantity", {0x10, 0, 1, 0, 2, 2, 0, 1}},
      {"data shorter than its byte count", {0x10, 0, 1, 0, 1, 2, 0}},
      {"more coils than data bytes", {0x0F, 0, 0, 0, 9, 1, 0xFF}},
      {"coil value", {0x05, 0, 1, 0x12, 0x34}},
      {"write-multiple of 254 bytes", long_write},
      {"MEI type", {0x2B, 0x0D, 1, 0}},
      {"device-identification code", {0x2B, 0x0E, 5, 0}},
  };
  for (const auto& [name, pdu] : cases) EXPECT_FALSE(decode_request(pdu)) << name;
}

TEST(ModbusCodec, ResponsesEncodeWithinTheSizeLimit) {
  // 125 registers give 250 data bytes, plus function code and byte count: 252. One more register
  // makes 254, past the PDU limit.
  ReadRegistersResponse most{function::kReadHoldingRegisters, std::vector<std::uint16_t>(125, 0xABCD)};
  auto pdu = encode_response(most);
  ASSERT_TRUE(pdu);
  EXPECT_EQ(pdu->size(), 252u);
  EXPECT_EQ((*pdu)[1], 250);
  ReadRegistersResponse too_many{function::kReadHoldingRegisters, std::vector<std::uint16_t>(126, 0)};
  EXPECT_EQ(encode_response(too_many).error(), "answer too large");

  // An exception answer sets the top bit of the function code: 0x41 | 0x80 = 0xC1.
  EXPECT_EQ(*encode_response(ExceptionResponse{0x41, 0x01}), (Bytes{0xC1, 0x01}));
  EXPECT_EQ(*encode_response(WriteSingleRegisterResponse{1215, 3}), (Bytes{0x06, 0x04, 0xBF, 0x00, 0x03}));
}

// A whole response frame written into storage that held a longer one: the
// header and PDU of encode_frame(encode_response), nothing of the old bytes.
TEST(ModbusCodec, ResponseFramesReuseTheirStorage) {
  const Response answers[] = {
      ReadRegistersResponse{function::kReadHoldingRegisters, {0x0102, 0xA0B0}},
      ExceptionResponse{0x03, 0x02},
      WriteSingleRegisterResponse{5009, 1},
      WriteMultipleRegistersResponse{5016, 2},
  };
  // Longer than each answer's frame and shared by all passes, so the storage must both shrink (13
  // bytes to 9) and grow again (9 to 12).
  Bytes frame(300, 0xEE);
  for (const auto& a : answers) {
    ASSERT_TRUE(encode_response_frame(frame, 0x1234, 247, a));
    EXPECT_EQ(frame, encode_frame(0x1234, 247, *encode_response(a)));
  }
  EXPECT_FALSE(encode_response_frame(
      frame, 1, 1, ReadRegistersResponse{function::kReadHoldingRegisters, std::vector<std::uint16_t>(126, 0)}));
}

TEST(ModbusCodec, ResponseDecoding) {
  EXPECT_EQ(*decode_response(Bytes{0x03, 4, 0x43, 0x48, 0, 0}),
            Response(ReadRegistersResponse{3, {0x4348, 0x0000}}));
  EXPECT_EQ(*decode_response(Bytes{0x83, 0x02}), Response(ExceptionResponse{3, 2}));
  EXPECT_EQ(*decode_response(Bytes{0x10, 0x04, 0xBA, 0x00, 0x02}),
            Response(WriteMultipleRegistersResponse{1210, 2}));
  // A byte count that disagrees with the data, an odd byte count, another
  // function, a malformed exception.
  for (const Bytes& bad : {Bytes{0x03, 4, 0, 1}, Bytes{0x03, 3, 0, 1, 2}, Bytes{0x01, 1, 0}, Bytes{0x83}}) {
    EXPECT_FALSE(decode_response(bad));
  }
  // The exception holds the plain function code 3, without the 0x80 bit, so it can be matched to
  // its request.
  EXPECT_TRUE(answers(ExceptionResponse{3, 2}, 3));
  EXPECT_FALSE(answers(WriteSingleRegisterResponse{1, 1}, function::kWriteMultipleRegisters));
}

TEST(ModbusCodec, ExceptionNamesAndTexts) {
  // Code 7 has no name of its own here and falls back to Custom.
  const std::vector<std::tuple<std::uint8_t, std::string_view, std::string_view>> table = {
      {1, "IllegalFunction", "Illegal function"},
      {2, "IllegalDataAddress", "Illegal data address"},
      {3, "IllegalDataValue", "Illegal data value"},
      {4, "ServerDeviceFailure", "Server device failure"},
      {5, "Acknowledge", "Acknowledge"},
      {6, "ServerDeviceBusy", "Server device busy"},
      {8, "MemoryParityError", "Memory parity error"},
      {10, "GatewayPathUnavailable", "Gateway path unavailable"},
      {11, "GatewayTargetDevice", "Gateway target device failed to respond"},
      {7, "Custom", "Custom"},
  };
  for (const auto& [code, name, text] : table) {
    EXPECT_EQ(exception_name(code), name);
    EXPECT_EQ(exception_text(code), text);
  }
}

}  // namespace
}  // namespace corvane::modbus
