// The Modbus TCP server core of our simulators: a register bank per unit,
// refused registers (Modbus exceptions), pinned registers that ignore
// writes, writes answered only when the test lets them or only after a
// while, scripted faults of
// the next requests
// (closing the connection, half answers, silence, wrong word counts, echoes or
// transaction ids), a switch that refuses new connections, and a log of every
// request received. Each simulator of a peer family builds on it with its own
// registers and write rules.
//
// It runs on a thread of its own and listens on the loopback address (or the
// host given) on a free port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  WrongAddress,      // a write answer that names the next register
};

// "close", "half", "silent", "short", "long", "echo", "transaction",
// "address"; None for anything else.
SimFault sim_fault_from_name(std::string_view name);

// Registers by unit and address; unset registers read 0.
class RegisterBank {
 public:
  void put(std::uint8_t unit, std::uint16_t address, const std::vector<std::uint16_t>& words);
  std::uint16_t get(std::uint8_t unit, std::uint16_t address) const;

 private:
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::uint16_t> registers_;
};

class ModbusSimulator {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
  };
  // Applies a write (function 6 or 16) to the bank; the exception code when
  // it is refused. Called under the simulator's lock.
  using WriteRule =
      std::function<std::optional<std::uint8_t>(RegisterBank& bank, std::uint8_t unit, std::uint16_t address,
                                                const std::vector<std::uint16_t>& values)>;

  // Without a write rule every write is refused with "Illegal data address".
  explicit ModbusSimulator(Options options, WriteRule write_rule = {});
  virtual ~ModbusSimulator();
  ModbusSimulator(const ModbusSimulator&) = delete;
  ModbusSimulator& operator=(const ModbusSimulator&) = delete;

  std::uint16_t port() const;
  const std::string& host() const;

  void set_words(std::uint8_t unit, std::uint16_t address, std::vector<std::uint16_t> words);
  std::vector<std::uint16_t> words(std::uint8_t unit, std::uint16_t address, std::uint16_t count) const;
  // Runs `change` on the register bank under the simulator's lock, between
  // requests (a peer model that changes registers on its own).
  void edit(const std::function<void(RegisterBank& bank)>& change);

  // Every request that touches `address` on `unit` is answered with the
  // exception `code`; writes only when `writes_only`.
  void refuse(std::uint8_t unit, std::uint16_t address, std::uint8_t code, bool writes_only = true);
  void clear_refusals();
  // Writes to `address` on `unit` are taken and answered, but the register
  // keeps its value (a charger that ignores the setting).
  void pin(std::uint8_t unit, std::uint16_t address);
  void clear_pins();
  // The next write of `value` to `address` on `unit` (the first word of a
  // multiple write) is taken at once, but its answer waits until
  // release_answers(): a peer that is slow to confirm what it did.
  void hold_answer(std::uint8_t unit, std::uint16_t address, std::uint16_t value);
  // How many answers wait now.
  std::size_t held_answers() const;
  // Sends every waiting answer and drops the holds that no write met.
  void release_answers();
  // Every write to `address` on `unit` is taken at once, but answered only
  // `delay` later (0: at once again): a peer that is always slow to confirm.
  void answer_slowly(std::uint8_t unit, std::uint16_t address, std::chrono::milliseconds delay);
  // The next `count` requests meet `fault` (count < 0: every request until
  // cleared).
  void fail_next(SimFault fault, int count = 1);
  void clear_faults();

  // Only these units answer; any other gets "Gateway target device failed to
  // respond". Empty (the start): every unit answers.
  void set_units(std::vector<std::uint8_t> units);

  // Stops accepting: connecting is refused until listen() is called again
  // (on the same port). Open connections are closed as well.
  void stop_listening();
  void listen();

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
