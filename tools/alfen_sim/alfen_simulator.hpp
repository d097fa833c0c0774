// A Modbus TCP server that answers like an Alfen charger: the socket unit's
// measurements, status text and set-point block, and the station unit's
// identity texts. Tests script it: the status text, any register, refused
// registers (Modbus exceptions) and faults of the next requests (closing the
// connection, half answers, silence, wrong word counts or echoes). It records
// every request it receives.
//
// It runs on a thread of its own and listens on the loopback address (or the
// host given) on a free port.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tools {

struct SimRequest {
  std::uint8_t unit = 0;
  std::uint8_t function = 0;
  std::uint16_t address = 0;
  std::uint16_t count = 0;            // registers read or written
  std::vector<std::uint16_t> values;  // words written

  friend bool operator==(const SimRequest&, const SimRequest&) = default;
};

enum class SimFault : std::uint8_t {
  None,
  CloseOnRequest,    // read the request, close without answering
  HalfReply,         // send half of the answer frame, then close
  Silent,            // read the request, never answer, keep the connection
  ShortReply,        // a read answer with one word fewer
  LongReply,         // a read answer with one word more
  WrongEcho,         // a write answer with another value or quantity
  WrongTransaction,  // an answer with another transaction id
};

// "close", "half", "silent", "short", "long", "echo", "transaction"; None for
// anything else.
SimFault sim_fault_from_name(std::string_view name);

class AlfenSimulator {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    std::uint8_t socket_unit = 1;
    std::uint8_t station_unit = 200;
  };

  AlfenSimulator();
  explicit AlfenSimulator(Options options);
  ~AlfenSimulator();
  AlfenSimulator(const AlfenSimulator&) = delete;
  AlfenSimulator& operator=(const AlfenSimulator&) = delete;

  std::uint16_t port() const;
  const std::string& host() const;

  // Registers.
  void set_words(std::uint8_t unit, std::uint16_t address, std::vector<std::uint16_t> words);
  std::vector<std::uint16_t> words(std::uint8_t unit, std::uint16_t address, std::uint16_t count) const;
  void set_f32(std::uint8_t unit, std::uint16_t address, float value);
  float f32(std::uint8_t unit, std::uint16_t address) const;
  void set_f64(std::uint8_t unit, std::uint16_t address, double value);
  // Two characters per register, high byte first, padded with zero bytes.
  void set_text(std::uint8_t unit, std::uint16_t address, std::uint16_t count, std::string_view text);
  // The socket unit's status registers 1201-1205.
  void set_status(std::string_view text);

  // Every request that touches `address` on `unit` is answered with the
  // exception `code`; writes only when `writes_only`.
  void refuse(std::uint8_t unit, std::uint16_t address, std::uint8_t code, bool writes_only = true);
  void clear_refusals();
  // The next `count` requests meet `fault` (count < 0: every request until
  // cleared).
  void fail_next(SimFault fault, int count = 1);
  void clear_faults();

  // What was received, in order.
  std::vector<SimRequest> requests() const;
  void clear_requests();
  std::size_t connections_accepted() const;
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::tools
