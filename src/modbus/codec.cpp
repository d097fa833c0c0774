/*
 * Translates between typed Modbus messages and bytes: a seven-byte header followed by a PDU that
 * starts with the function code. For a request, encode_request builds the PDU and encode_frame
 * puts the header before it; encode_response_frame does both for a response in one buffer. In the
 * other direction, decode_header reads the header, and decode_request or decode_response takes the
 * PDU. No state is kept between calls, and the decoders report malformed input through their
 * Result. Sixteen-bit fields go high byte first, while coils are packed low bit first.
 */
#include "modbus/codec.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace corvane::modbus {

namespace {

// Reads two bytes, high byte first: 0x12 0x34 gives 0x1234. The span is indexed without a bounds
// check, so the caller must know that at + 1 lies inside it.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put_words(std::vector<std::uint8_t>& out, const std::vector<std::uint16_t>& words) {
  for (auto w : words) put16(out, w);
}

// Reads n words from byte offset at; the caller must have checked that 2 * n bytes follow it.
std::vector<std::uint16_t> words_of(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::vector<std::uint16_t> words;
  words.reserve(n);
  for (std::size_t i = 0; i < n; ++i) words.push_back(be16(b, at + 2 * i));
  return words;
}

// A multiple-write or device-identification PDU must stay below 254 bytes.
constexpr std::size_t kLongPdu = 254;

// Gives functions with different success types one way to return a text reason, since the error
// converts to each of their Result types.
Err<std::string> refuse(std::string why) {
  return Err(std::move(why));
}

std::string short_pdu(std::uint8_t fc) {
  return fmt::format("Modbus request 0x{:02X} is too short", fc);
}
std::string trailing(std::uint8_t fc) {
  return fmt::format("Modbus request 0x{:02X} has bytes left over", fc);
}

// Address and quantity, exactly four data bytes.
Result<std::pair<std::uint16_t, std::uint16_t>, std::string> two_fields(std::span<const std::uint8_t> pdu) {
  // A function code and two 16-bit fields make five bytes. The error texts read pdu[0], so the PDU
  // must not be empty; decode_request has ruled that out before it calls.
  if (pdu.size() < 5) return refuse(short_pdu(pdu[0]));
  if (pdu.size() > 5) return refuse(trailing(pdu[0]));
  return std::pair{be16(pdu, 1), be16(pdu, 3)};
}

}  // namespace

std::string_view exception_name(std::uint8_t code) {
  switch (code) {
    case exception::kIllegalFunction:
      return "IllegalFunction";
    case exception::kIllegalDataAddress:
      return "IllegalDataAddress";
    case exception::kIllegalDataValue:
      return "IllegalDataValue";
    case exception::kServerDeviceFailure:
      return "ServerDeviceFailure";
    case exception::kAcknowledge:
      return "Acknowledge";
    case exception::kServerDeviceBusy:
      return "ServerDeviceBusy";
    case exception::kMemoryParityError:
      return "MemoryParityError";
    case exception::kGatewayPathUnavailable:
      return "GatewayPathUnavailable";
    case exception::kGatewayTargetDevice:
      return "GatewayTargetDevice";
    // Codes without a name share this one, so a caller that needs the number has to report it
    // separately.
    default:
      return "Custom";
  }
}

// Covers the same codes as exception_name, so a new code needs a case in both.
std::string_view exception_text(std::uint8_t code) {
  switch (code) {
    case exception::kIllegalFunction:
      return "Illegal function";
    case exception::kIllegalDataAddress:
      return "Illegal data address";
    case exception::kIllegalDataValue:
      return "Illegal data value";
    case exception::kServerDeviceFailure:
      return "Server device failure";
    case exception::kAcknowledge:
      return "Acknowledge";
    case exception::kServerDeviceBusy:
      return "Server device busy";
    case exception::kMemoryParityError:
      return "Memory parity error";
    case exception::kGatewayPathUnavailable:
      return "Gateway path unavailable";
    case exception::kGatewayTargetDevice:
      return "Gateway target device failed to respond";
    default:
      return "Custom";
  }
}

std::string_view to_string(HeaderError e) {
  switch (e) {
    case HeaderError::ZeroLength:
      return "Modbus frame with zero length";
    case HeaderError::ProtocolId:
      return "Modbus frame with another protocol id";
  }
  // The cases above return for both enumerators; this line only keeps control from running off the
  // end of the function.
  return "Modbus frame with another protocol id";
}

// The span has a fixed extent, so the size is settled by the type and needs no check. Length is
// judged first: a header wrong in both ways reports ZeroLength. A length of 1 passes, as it counts
// the unit id alone; the empty PDU it leaves is refused by decode_request and decode_response.
Result<Header, HeaderError> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  Header h;
  h.transaction_id = be16(bytes, 0);
  h.protocol_id = be16(bytes, 2);
  h.length = be16(bytes, 4);
  h.unit_id = bytes[6];
  if (h.length == 0) return Err(HeaderError::ZeroLength);
  if (h.protocol_id != 0) return Err(HeaderError::ProtocolId);
  return h;
}

std::array<std::uint8_t, kHeaderSize> encode_header(const Header& h) {
  return {static_cast<std::uint8_t>(h.transaction_id >> 8),
          static_cast<std::uint8_t>(h.transaction_id),
          static_cast<std::uint8_t>(h.protocol_id >> 8),
          static_cast<std::uint8_t>(h.protocol_id),
          static_cast<std::uint8_t>(h.length >> 8),
          static_cast<std::uint8_t>(h.length),
          h.unit_id};
}

std::vector<std::uint8_t> encode_frame(std::uint16_t transaction_id, std::uint8_t unit_id,
                                       std::span<const std::uint8_t> pdu) {
  // The length counts the unit id as well as the PDU, hence the + 1: a PDU of 5 bytes gives length
  // 6 and a frame of 12 bytes.
  Header h{transaction_id, 0, static_cast<std::uint16_t>(pdu.size() + 1), unit_id};
  auto head = encode_header(h);
  // Sized once and filled: appending to a reserved vector makes GCC 12 see an
  // impossible reallocation path and warn about it.
  std::vector<std::uint8_t> frame(kHeaderSize + pdu.size());
  // std::copy returns the position after the header, which is where the PDU starts.
  auto out = std::copy(head.begin(), head.end(), frame.begin());
  std::copy(pdu.begin(), pdu.end(), out);
  return frame;
}

// The visitor has one overload per request type and no catch-all, so a new alternative of Request
// does not compile until it gets a code here. CustomRequest brings its own code.
std::uint8_t function_code(const Request& request) {
  struct Visitor {
    std::uint8_t operator()(const ReadCoils&) const { return function::kReadCoils; }
    std::uint8_t operator()(const ReadDiscreteInputs&) const { return function::kReadDiscreteInputs; }
    std::uint8_t operator()(const ReadHoldingRegisters&) const { return function::kReadHoldingRegisters; }
    std::uint8_t operator()(const ReadInputRegisters&) const { return function::kReadInputRegisters; }
    std::uint8_t operator()(const WriteSingleCoil&) const { return function::kWriteSingleCoil; }
    std::uint8_t operator()(const WriteSingleRegister&) const { return function::kWriteSingleRegister; }
    std::uint8_t operator()(const WriteMultipleCoils&) const { return function::kWriteMultipleCoils; }
    std::uint8_t operator()(const WriteMultipleRegisters&) const { return function::kWriteMultipleRegisters; }
    std::uint8_t operator()(const ReportServerId&) const { return function::kReportServerId; }
    std::uint8_t operator()(const MaskWriteRegister&) const { return function::kMaskWriteRegister; }
    std::uint8_t operator()(const ReadWriteMultipleRegisters&) const {
      return function::kReadWriteMultipleRegisters;
    }
    std::uint8_t operator()(const ReadDeviceIdentification&) const {
      return function::kReadDeviceIdentification;
    }
    std::uint8_t operator()(const CustomRequest& r) const { return r.function; }
  };
  return std::visit(Visitor{}, request);
}

// Writes the function code, then the fields in wire order, with the branch picked at compile time
// from the request's type. The chain has no final else: a type without a branch would yield its
// function code alone, so a new request type with fields needs one here. decode_request reads the
// same layouts and has to change along with them.
std::vector<std::uint8_t> encode_request(const Request& request) {
  std::vector<std::uint8_t> out;
  out.push_back(function_code(request));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ReadCoils> || std::is_same_v<T, ReadDiscreteInputs> ||
                      std::is_same_v<T, ReadHoldingRegisters> || std::is_same_v<T, ReadInputRegisters>) {
          put16(out, r.address);
          put16(out, r.quantity);
        } else if constexpr (std::is_same_v<T, WriteSingleCoil>) {
          put16(out, r.address);
          // On and off have one fixed value each, and decode_request accepts no others.
          put16(out, r.on ? 0xFF00 : 0x0000);
        } else if constexpr (std::is_same_v<T, WriteSingleRegister>) {
          put16(out, r.address);
          put16(out, r.value);
        } else if constexpr (std::is_same_v<T, WriteMultipleCoils>) {
          put16(out, r.address);
          put16(out, static_cast<std::uint16_t>(r.coils.size()));
          // Rounds up to whole bytes: 10 coils give (10 + 7) / 8 = 2 bytes, and 0 coils give none.
          std::size_t bytes = (r.coils.size() + 7) / 8;
          out.push_back(static_cast<std::uint8_t>(bytes));
          std::size_t base = out.size();
          // The new bytes start at zero, so only coils that are on need work, and the unused high
          // bits of the last byte stay 0.
          out.resize(base + bytes, 0);
          for (std::size_t i = 0; i < r.coils.size(); ++i) {
            // Coil 9 lands in byte 9 / 8 = 1 at bit 9 % 8 = 1.
            if (r.coils[i]) out[base + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
          }
        } else if constexpr (std::is_same_v<T, WriteMultipleRegisters>) {
          put16(out, r.address);
          put16(out, static_cast<std::uint16_t>(r.values.size()));
          // The count is a single byte, so the list must not exceed 127 values. decode_request
          // takes at most 123: 6 + 246 = 252 bytes stays below kLongPdu, 6 + 248 = 254 does not.
          out.push_back(static_cast<std::uint8_t>(r.values.size() * 2));
          put_words(out, r.values);
        } else if constexpr (std::is_same_v<T, ReportServerId>) {
        } else if constexpr (std::is_same_v<T, MaskWriteRegister>) {
          put16(out, r.address);
          put16(out, r.and_mask);
          put16(out, r.or_mask);
        } else if constexpr (std::is_same_v<T, ReadWriteMultipleRegisters>) {
          put16(out, r.read_address);
          put16(out, r.read_quantity);
          put16(out, r.write_address);
          // Only the write quantity is taken from the list; the read quantity above goes out as
          // given.
          put16(out, static_cast<std::uint16_t>(r.values.size()));
          out.push_back(static_cast<std::uint8_t>(r.values.size() * 2));
          put_words(out, r.values);
        } else if constexpr (std::is_same_v<T, ReadDeviceIdentification>) {
          // The MEI type, which decode_request insists on in the same place.
          out.push_back(0x0E);
          out.push_back(r.read_code);
          out.push_back(r.object_id);
        } else if constexpr (std::is_same_v<T, CustomRequest>) {
          out.insert(out.end(), r.data.begin(), r.data.end());
        }
      },
      request);
  return out;
}

// Turns a PDU into a typed request or a reason for refusing it. For the function codes listed, the
// size is checked before the fields are read, and both missing and surplus bytes are refused. Only
// the form is judged: addresses and quantities come out as sent, a quantity of 0 included.
Result<Request, std::string> decode_request(std::span<const std::uint8_t> pdu) {
  if (pdu.empty()) return refuse("Empty Modbus request");
  std::uint8_t fc = pdu[0];
  // The top bit marks an exception response, so it has no place in a request.
  if (fc >= 0x80) return refuse(fmt::format("Invalid Modbus function code 0x{:02X}", fc));
  switch (fc) {
    case function::kReadCoils:
    case function::kReadDiscreteInputs:
    case function::kReadHoldingRegisters:
    case function::kReadInputRegisters: {
      auto f = two_fields(pdu);
      if (!f) return Err(std::move(f).error());
      auto [address, quantity] = *f;
      // The four reads share one layout, so the function code alone picks the type.
      if (fc == function::kReadCoils) return Request{ReadCoils{address, quantity}};
      if (fc == function::kReadDiscreteInputs) return Request{ReadDiscreteInputs{address, quantity}};
      if (fc == function::kReadHoldingRegisters) return Request{ReadHoldingRegisters{address, quantity}};
      return Request{ReadInputRegisters{address, quantity}};
    }
    case function::kWriteSingleCoil: {
      auto f = two_fields(pdu);
      if (!f) return Err(std::move(f).error());
      auto [address, value] = *f;
      if (value != 0xFF00 && value != 0x0000) {
        return refuse(fmt::format("Invalid single-coil value 0x{:04X}", value));
      }
      return Request{WriteSingleCoil{address, value == 0xFF00}};
    }
    case function::kWriteSingleRegister: {
      auto f = two_fields(pdu);
      if (!f) return Err(std::move(f).error());
      return Request{WriteSingleRegister{f->first, f->second}};
    }
    case function::kWriteMultipleCoils: {
      // The limit itself is refused, so 253 bytes is the longest PDU that passes.
      if (pdu.size() >= kLongPdu) return refuse("Modbus request is too long");
      // Function code, address, quantity and byte count take six bytes; without this check pdu[5]
      // might not be there to read.
      if (pdu.size() < 6) return refuse(short_pdu(fc));
      std::uint16_t address = be16(pdu, 1);
      std::uint16_t quantity = be16(pdu, 3);
      std::size_t bytes = pdu[5];
      if (pdu.size() < 6 + bytes) return refuse(short_pdu(fc));
      if (pdu.size() > 6 + bytes) return refuse(trailing(fc));
      // The coils must fit into the data but need not fill it: 3 coils in 2 bytes pass and the
      // other bits are ignored, while 17 coils in 2 bytes are refused.
      if (quantity > bytes * 8) return refuse("More coils than data bytes in Modbus request");
      WriteMultipleCoils r{address, std::vector<bool>(quantity)};
      // Undoes the packing of encode_request: coil 9 comes from pdu[6 + 1], bit 1.
      for (std::size_t i = 0; i < quantity; ++i) r.coils[i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
      return Request{std::move(r)};
    }
    case function::kWriteMultipleRegisters: {
      if (pdu.size() >= kLongPdu) return refuse("Modbus request is too long");
      if (pdu.size() < 6) return refuse(short_pdu(fc));
      std::uint16_t address = be16(pdu, 1);
      std::uint16_t quantity = be16(pdu, 3);
      std::size_t bytes = pdu[5];
      if (pdu.size() < 6 + bytes) return refuse(short_pdu(fc));
      if (pdu.size() > 6 + bytes) return refuse(trailing(fc));
      // Registers must match exactly, unlike coils: a quantity of 3 needs a byte count of 6.
      // words_of relies on this, since it reads by quantity and not by byte count.
      if (bytes != std::size_t{quantity} * 2) return refuse("Modbus byte count does not match the quantity");
      return Request{WriteMultipleRegisters{address, words_of(pdu, 6, quantity)}};
    }
    case function::kReportServerId:
      if (pdu.size() > 1) return refuse(trailing(fc));
      return Request{ReportServerId{}};
    case function::kMaskWriteRegister:
      // The function code and three 16-bit fields make seven bytes.
      if (pdu.size() < 7) return refuse(short_pdu(fc));
      if (pdu.size() > 7) return refuse(trailing(fc));
      return Request{MaskWriteRegister{be16(pdu, 1), be16(pdu, 3), be16(pdu, 5)}};
    case function::kReadWriteMultipleRegisters: {
      if (pdu.size() >= kLongPdu) return refuse("Modbus request is too long");
      // Ten fixed bytes come before the values, which caps them at 121: 10 + 242 = 252 bytes
      // passes the limit above, 10 + 244 = 254 does not.
      if (pdu.size() < 10) return refuse(short_pdu(fc));
      ReadWriteMultipleRegisters r;
      r.read_address = be16(pdu, 1);
      r.read_quantity = be16(pdu, 3);
      r.write_address = be16(pdu, 5);
      std::uint16_t quantity = be16(pdu, 7);
      std::size_t bytes = pdu[9];
      if (pdu.size() < 10 + bytes) return refuse(short_pdu(fc));
      if (pdu.size() > 10 + bytes) return refuse(trailing(fc));
      if (bytes != std::size_t{quantity} * 2) return refuse("Modbus byte count does not match the quantity");
      r.values = words_of(pdu, 10, quantity);
      return Request{std::move(r)};
    }
    case function::kReadDeviceIdentification: {
      if (pdu.size() >= kLongPdu) return refuse("Modbus request is too long");
      if (pdu.size() < 4) return refuse(short_pdu(fc));
      if (pdu.size() > 4) return refuse(trailing(fc));
      if (pdu[1] != 0x0E) return refuse(fmt::format("Unsupported MEI type 0x{:02X}", pdu[1]));
      if (pdu[2] < 1 || pdu[2] > 4)
        return refuse(fmt::format("Invalid device-identification code {}", pdu[2]));
      return Request{ReadDeviceIdentification{pdu[2], pdu[3]}};
    }
    default:
      // Other codes below 0x80 are kept with their raw data and not refused; encode_request would
      // write the same bytes again. The PDU is not empty here, so begin() + 1 is valid.
      return Request{CustomRequest{fc, std::vector<std::uint8_t>(pdu.begin() + 1, pdu.end())}};
  }
}

namespace {

// The PDU size of a response; none when it is too large to send.
std::optional<std::size_t> response_size(const Response& response) {
  if (const auto* r = std::get_if<ReadRegistersResponse>(&response)) {
    // 125 words give 2 + 250 = 252 bytes and pass; 126 give 254 and are refused. The data bytes of
    // a response that passes therefore fit its one-byte count.
    if (r->words.size() >= 128 || 2 + 2 * r->words.size() >= kLongPdu) return std::nullopt;
    return 2 + 2 * r->words.size();
  }
  if (std::holds_alternative<ExceptionResponse>(response)) return 2;
  // Both write responses are a function code and two 16-bit fields. Whatever is not handled above
  // ends up here, so a new kind of response needs its own size, equal to what write_response
  // writes for it.
  return 5;
}

// Writes the PDU of a response that response_size() passed at `out`.
void write_response(const Response& response, std::uint8_t* out) {
  // Holds out by reference and moves it on by two, so each call continues where the last write
  // stopped.
  const auto put = [&out](std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v & 0xFF);
    out += 2;
  };
  // The buffer is a bare pointer without a length, so each branch must write exactly as many bytes
  // as response_size() counted.
  if (const auto* r = std::get_if<ReadRegistersResponse>(&response)) {
    *out++ = r->function;
    *out++ = static_cast<std::uint8_t>(r->words.size() * 2);
    for (const auto w : r->words) put(w);
  } else if (const auto* w = std::get_if<WriteSingleRegisterResponse>(&response)) {
    *out++ = function::kWriteSingleRegister;
    put(w->address);
    put(w->value);
  } else if (const auto* m = std::get_if<WriteMultipleRegistersResponse>(&response)) {
    *out++ = function::kWriteMultipleRegisters;
    put(m->address);
    put(m->quantity);
  } else {
    // Takes the remaining type for granted: std::get throws if the response is of another kind.
    // The set top bit marks the exception, so function 0x03 goes out as 0x83.
    const auto& e = std::get<ExceptionResponse>(response);
    *out++ = static_cast<std::uint8_t>(e.function | 0x80);
    *out = e.code;
  }
}

}  // namespace

// Builds the PDU alone, without a header. The size is settled first, so the buffer is allocated
// once and an answer over the limit is refused before anything is written.
Result<std::vector<std::uint8_t>, std::string> encode_response(const Response& response) {
  const auto size = response_size(response);
  if (!size) return refuse("answer too large");
  std::vector<std::uint8_t> out(*size);
  write_response(response, out.data());
  return out;
}

// Builds header and PDU in the caller's buffer, replacing what it held; a buffer passed in again
// keeps its capacity. When the answer is too large it returns false and leaves the buffer
// untouched.
bool encode_response_frame(std::vector<std::uint8_t>& frame, std::uint16_t transaction_id, std::uint8_t unit_id,
                           const Response& response) {
  const auto size = response_size(response);
  if (!size) return false;
  frame.resize(kHeaderSize + *size);
  // Two registers make a PDU of 2 + 4 = 6 bytes, so the length field is 7 and the whole frame 13
  // bytes.
  const auto head = encode_header(Header{transaction_id, 0, static_cast<std::uint16_t>(*size + 1), unit_id});
  std::copy(head.begin(), head.end(), frame.begin());
  write_response(response, frame.data() + kHeaderSize);
  return true;
}

// Understands exception responses and the answers to four functions: the two register reads and
// the two register writes. Other answers, such as those to coil reads, are refused. Whether the
// response fits the request is a separate question, put to answers().
Result<Response, std::string> decode_response(std::span<const std::uint8_t> pdu) {
  if (pdu.empty()) return refuse("Empty Modbus response");
  std::uint8_t fc = pdu[0];
  if (fc & 0x80) {
    if (pdu.size() != 2) return refuse("Malformed Modbus exception response");
    // The top bit is taken off again, so 0x83 0x02 becomes function 3 with code 2.
    return Response{ExceptionResponse{static_cast<std::uint8_t>(fc & 0x7F), pdu[1]}};
  }
  switch (fc) {
    case function::kReadHoldingRegisters:
    case function::kReadInputRegisters: {
      if (pdu.size() < 2) return refuse("Malformed Modbus read response");
      std::size_t bytes = pdu[1];
      // The byte count must be even, as half a word cannot be decoded, and must cover the rest of
      // the PDU exactly: a count of 4 needs 6 bytes and gives two words.
      if (bytes % 2 != 0 || pdu.size() != 2 + bytes) {
        return refuse(fmt::format("Modbus read response byte count {} does not match its {} data bytes",
                                  bytes, pdu.size() - 2));
      }
      return Response{ReadRegistersResponse{fc, words_of(pdu, 2, bytes / 2)}};
    }
    case function::kWriteSingleRegister:
      if (pdu.size() != 5) return refuse("Malformed Modbus write-single-register response");
      return Response{WriteSingleRegisterResponse{be16(pdu, 1), be16(pdu, 3)}};
    case function::kWriteMultipleRegisters:
      if (pdu.size() != 5) return refuse("Malformed Modbus write-multiple-registers response");
      return Response{WriteMultipleRegistersResponse{be16(pdu, 1), be16(pdu, 3)}};
    default:
      return refuse(fmt::format("Unexpected Modbus function code 0x{:02X} in response", fc));
  }
}

// Matches a response to a request by function code alone; address, quantity and transaction id are
// not compared. An exception is matched by the function it refuses, which decode_response stores
// without the top bit. A read of input registers does not answer a read of holding registers,
// although both share one response type.
bool answers(const Response& response, std::uint8_t request_function) {
  if (auto* e = std::get_if<ExceptionResponse>(&response)) return e->function == request_function;
  if (auto* r = std::get_if<ReadRegistersResponse>(&response)) return r->function == request_function;
  if (std::holds_alternative<WriteSingleRegisterResponse>(response)) {
    return request_function == function::kWriteSingleRegister;
  }
  // Only the multiple-register write is left, so a new kind of response needs its own test before
  // this line.
  return request_function == function::kWriteMultipleRegisters;
}

}  // namespace corvane::modbus
