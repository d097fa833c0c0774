// The Modbus TCP codec shared by every Modbus peer of the service: the
// charger transports and probe client, the EVCS server and the GX reader.
// It turns MBAP headers and PDUs into values and back; it does no I/O.
//
// Frame: transaction id (2), protocol id (2, always 0), length (2: the unit
// id and PDU bytes that follow), unit id (1), PDU (function code, data). All
// multi-byte fields are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace corvane::modbus {

inline constexpr std::size_t kHeaderSize = 7;
// The largest PDU of the application protocol (function code and data).
inline constexpr std::size_t kMaxPduSize = 253;
// The most registers one read may ask for, and one multiple write carry.
inline constexpr std::uint16_t kMaxReadRegisters = 125;
inline constexpr std::uint16_t kMaxWriteRegisters = 123;

namespace function {
inline constexpr std::uint8_t kReadCoils = 0x01;
inline constexpr std::uint8_t kReadDiscreteInputs = 0x02;
inline constexpr std::uint8_t kReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t kReadInputRegisters = 0x04;
inline constexpr std::uint8_t kWriteSingleCoil = 0x05;
inline constexpr std::uint8_t kWriteSingleRegister = 0x06;
inline constexpr std::uint8_t kWriteMultipleCoils = 0x0F;
inline constexpr std::uint8_t kWriteMultipleRegisters = 0x10;
inline constexpr std::uint8_t kReportServerId = 0x11;
inline constexpr std::uint8_t kMaskWriteRegister = 0x16;
inline constexpr std::uint8_t kReadWriteMultipleRegisters = 0x17;
inline constexpr std::uint8_t kReadDeviceIdentification = 0x2B;
}  // namespace function

namespace exception {
inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kIllegalDataAddress = 0x02;
inline constexpr std::uint8_t kIllegalDataValue = 0x03;
inline constexpr std::uint8_t kServerDeviceFailure = 0x04;
inline constexpr std::uint8_t kAcknowledge = 0x05;
inline constexpr std::uint8_t kServerDeviceBusy = 0x06;
inline constexpr std::uint8_t kMemoryParityError = 0x08;
inline constexpr std::uint8_t kGatewayPathUnavailable = 0x0A;
inline constexpr std::uint8_t kGatewayTargetDevice = 0x0B;
}  // namespace exception

// "IllegalDataAddress" and the like; "Custom" for a code without a name.
std::string_view exception_name(std::uint8_t code);
// "Illegal data address" and the like; "Custom" for a code without a name.
std::string_view exception_text(std::uint8_t code);

// ---------------------------------------------------------------- header

struct Header {
  std::uint16_t transaction_id = 0;
  std::uint16_t protocol_id = 0;
  std::uint16_t length = 0;  // unit id + PDU
  std::uint8_t unit_id = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

enum class HeaderError : std::uint8_t { ZeroLength, ProtocolId };
// "Modbus frame with zero length", "Modbus frame with another protocol id".
std::string_view to_string(HeaderError e);

// Reads a header. A length of 0 and a protocol id other than 0 are refused;
// the length is not bounded here (the reader decides how much it accepts).
Result<Header, HeaderError> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);
std::array<std::uint8_t, kHeaderSize> encode_header(const Header& header);

// A whole frame: header (protocol 0, length from the PDU) followed by the PDU.
std::vector<std::uint8_t> encode_frame(std::uint16_t transaction_id, std::uint8_t unit_id,
                                       std::span<const std::uint8_t> pdu);

// ---------------------------------------------------------------- requests

struct ReadCoils {
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  friend bool operator==(const ReadCoils&, const ReadCoils&) = default;
};
struct ReadDiscreteInputs {
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  friend bool operator==(const ReadDiscreteInputs&, const ReadDiscreteInputs&) = default;
};
struct ReadHoldingRegisters {
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  friend bool operator==(const ReadHoldingRegisters&, const ReadHoldingRegisters&) = default;
};
struct ReadInputRegisters {
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  friend bool operator==(const ReadInputRegisters&, const ReadInputRegisters&) = default;
};
struct WriteSingleCoil {
  std::uint16_t address = 0;
  bool on = false;
  friend bool operator==(const WriteSingleCoil&, const WriteSingleCoil&) = default;
};
struct WriteSingleRegister {
  std::uint16_t address = 0;
  std::uint16_t value = 0;
  friend bool operator==(const WriteSingleRegister&, const WriteSingleRegister&) = default;
};
struct WriteMultipleCoils {
  std::uint16_t address = 0;
  std::vector<bool> coils;
  friend bool operator==(const WriteMultipleCoils&, const WriteMultipleCoils&) = default;
};
struct WriteMultipleRegisters {
  std::uint16_t address = 0;
  std::vector<std::uint16_t> values;
  friend bool operator==(const WriteMultipleRegisters&, const WriteMultipleRegisters&) = default;
};
struct ReportServerId {
  friend bool operator==(const ReportServerId&, const ReportServerId&) = default;
};
struct MaskWriteRegister {
  std::uint16_t address = 0;
  std::uint16_t and_mask = 0;
  std::uint16_t or_mask = 0;
  friend bool operator==(const MaskWriteRegister&, const MaskWriteRegister&) = default;
};
struct ReadWriteMultipleRegisters {
  std::uint16_t read_address = 0;
  std::uint16_t read_quantity = 0;
  std::uint16_t write_address = 0;
  std::vector<std::uint16_t> values;
  friend bool operator==(const ReadWriteMultipleRegisters&, const ReadWriteMultipleRegisters&) = default;
};
struct ReadDeviceIdentification {
  std::uint8_t read_code = 1;  // 1-4
  std::uint8_t object_id = 0;
  friend bool operator==(const ReadDeviceIdentification&, const ReadDeviceIdentification&) = default;
};
// Any other function code in 0x01-0x7F, with its data bytes as they came.
struct CustomRequest {
  std::uint8_t function = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const CustomRequest&, const CustomRequest&) = default;
};

using Request =
    std::variant<ReadCoils, ReadDiscreteInputs, ReadHoldingRegisters, ReadInputRegisters, WriteSingleCoil,
                 WriteSingleRegister, WriteMultipleCoils, WriteMultipleRegisters, ReportServerId,
                 MaskWriteRegister, ReadWriteMultipleRegisters, ReadDeviceIdentification, CustomRequest>;

std::uint8_t function_code(const Request& request);

// The request PDU. Quantities are written as given; the caller keeps them
// within the protocol's limits.
std::vector<std::uint8_t> encode_request(const Request& request);

// Decodes a request PDU by the request formats of the application protocol.
// Refused (with a description): an empty PDU; a function code of 0x80 or
// above; a PDU shorter than its function's fixed fields or than the byte
// count it gives; bytes left over behind the request; a write-multiple
// byte count that is not twice the quantity; more coils than the data bytes
// hold; a write-multiple, read/write-multiple or device-identification PDU of
// 254 bytes or more; a single-coil value other than 0xFF00 or 0x0000; a
// device-identification request with another MEI type than 0x0E or a read
// code outside 1-4. Quantities are not checked against the limits here.
Result<Request, std::string> decode_request(std::span<const std::uint8_t> pdu);

// ---------------------------------------------------------------- responses

struct ReadRegistersResponse {
  std::uint8_t function = function::kReadHoldingRegisters;  // 0x03 or 0x04
  std::vector<std::uint16_t> words;
  friend bool operator==(const ReadRegistersResponse&, const ReadRegistersResponse&) = default;
};
struct WriteSingleRegisterResponse {
  std::uint16_t address = 0;
  std::uint16_t value = 0;
  friend bool operator==(const WriteSingleRegisterResponse&, const WriteSingleRegisterResponse&) = default;
};
struct WriteMultipleRegistersResponse {
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  friend bool operator==(const WriteMultipleRegistersResponse&,
                         const WriteMultipleRegistersResponse&) = default;
};
struct ExceptionResponse {
  std::uint8_t function = 0;  // the request's function code, without the 0x80 bit
  std::uint8_t code = 0;
  friend bool operator==(const ExceptionResponse&, const ExceptionResponse&) = default;
};

using Response = std::variant<ReadRegistersResponse, WriteSingleRegisterResponse,
                              WriteMultipleRegistersResponse, ExceptionResponse>;

// The response PDU; "answer too large" for a read of 128 words or more or a
// PDU of 254 bytes or more.
Result<std::vector<std::uint8_t>, std::string> encode_response(const Response& response);
// The whole response frame into `frame` (its storage reused): header with
// the transaction and unit id, then the PDU. False, and `frame` unspecified,
// for an answer that encode_response refuses.
bool encode_response_frame(std::vector<std::uint8_t>& frame, std::uint16_t transaction_id, std::uint8_t unit_id,
                           const Response& response);

// Decodes a response PDU of the kinds above. Anything else (another function
// code, a byte count that disagrees with the data, bytes left over) is
// refused with a description.
Result<Response, std::string> decode_response(std::span<const std::uint8_t> pdu);

// Whether a response answers a request of this function code: the same code,
// or the code with the exception bit.
bool answers(const Response& response, std::uint8_t request_function);

}  // namespace corvane::modbus
