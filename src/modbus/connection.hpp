// One Modbus TCP client connection: sends requests with increasing
// transaction ids to the unit it is set to and reads each answer through a
// response-counting stream, so that a peer closing the connection is
// reported as closed before a response or as an incomplete response.
//
// It sends one request at a time; the owner serialises its requests and sets
// the time limits around them. After any failure the connection is in an
// unknown state and the owner drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "modbus/codec.hpp"
#include "modbus/failure.hpp"
#include "runtime/connect.hpp"

namespace corvane::modbus {

class Connection {
 public:
  // Takes over a connected socket.
  explicit Connection(boost::asio::ip::tcp::socket socket, std::uint8_t unit_id = 255);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void set_unit_id(std::uint8_t unit_id) { unit_id_ = unit_id; }
  std::uint8_t unit_id() const { return unit_id_; }

  // Sends one request and reads its answer. An exception answer is the
  // failure ExceptionAnswer; an answer with another transaction id, protocol
  // id, unit id or function code, or one that does not decode, is
  // ProtocolMismatch; socket errors and a closed connection are IoFailure.
  boost::asio::awaitable<Outcome<Response>> call(Request request);

  // The same for the common requests; an answer of another kind is a
  // ProtocolMismatch.
  boost::asio::awaitable<Outcome<std::vector<std::uint16_t>>> read_holding_registers(std::uint16_t address,
                                                                                     std::uint16_t count);
  boost::asio::awaitable<Outcome<std::vector<std::uint16_t>>> read_input_registers(std::uint16_t address,
                                                                                   std::uint16_t count);
  boost::asio::awaitable<Outcome<void>> write_single_register(std::uint16_t address, std::uint16_t value);
  boost::asio::awaitable<Outcome<void>> write_multiple_registers(std::uint16_t address,
                                                                 std::vector<std::uint16_t> values);

  int native_handle();
  // Closes the socket (and so the connection).
  void close();

 private:
  boost::asio::awaitable<Outcome<void>> read_exact(std::uint8_t* data, std::size_t size);

  boost::asio::ip::tcp::socket socket_;
  std::uint8_t unit_id_;
  std::uint16_t next_transaction_ = 1;
  // Bytes read since the last request was written.
  std::uint64_t received_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// Clients open their sockets through the runtime's close-on-exec helpers.
using runtime::connect_cloexec;
using runtime::open_cloexec;

// "host:port", with an IPv6 host in brackets ("[::1]:502"). A host that is
// already bracketed is kept as it is.
std::string join_host_port(std::string_view host, std::uint16_t port);

}  // namespace corvane::modbus
