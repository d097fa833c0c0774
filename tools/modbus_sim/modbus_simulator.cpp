/*
 * Serves a scripted register bank over Modbus TCP. One background thread runs the io_context, with
 * a coroutine that accepts and one more per connection that reads a frame, works out its answer
 * under the mutex, and then delays, spoils or sends it. Callers on other threads change the bank
 * and the script under the same mutex. Work on sockets and held answers is posted to the
 * background thread, as those sets have no lock.
 */
#include "modbus_sim/modbus_simulator.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "modbus/codec.hpp"
#include "runtime/listen.hpp"

namespace corvane::tools {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Asio errors come back as the first tuple element instead of being thrown, so the coroutines test
// `ec` and end quietly.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

// Names not listed give None rather than an error.
SimFault sim_fault_from_name(std::string_view name) {
  if (name == "close") return SimFault::CloseOnRequest;
  if (name == "half") return SimFault::HalfReply;
  if (name == "silent") return SimFault::Silent;
  if (name == "short") return SimFault::ShortReply;
  if (name == "long") return SimFault::LongReply;
  if (name == "echo") return SimFault::WrongEcho;
  if (name == "transaction") return SimFault::WrongTransaction;
  if (name == "address") return SimFault::WrongAddress;
  return SimFault::None;
}

// Addresses wrap at 16 bits: two words put at 65535 land in 65535 and 0.
void RegisterBank::put(std::uint8_t unit, std::uint16_t address, const std::vector<std::uint16_t>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    registers_[{unit, static_cast<std::uint16_t>(address + i)}] = words[i];
  }
}

// A register that was not set reads as 0; find() leaves the map unchanged, as operator[] would add
// an entry.
std::uint16_t RegisterBank::get(std::uint8_t unit, std::uint16_t address) const {
  auto it = registers_.find({unit, address});
  return it == registers_.end() ? 0 : it->second;
}

// State shared between the callers' threads and the simulator's thread. `mu` guards the bank, the
// script, the log and the counters, and is also held while write_rule runs.
struct ModbusSimulator::Impl {
  Options options;
  WriteRule write_rule;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  RegisterBank bank;
  struct Refusal {
    std::uint8_t code;
    bool writes_only;
  };
  std::map<std::pair<std::uint8_t, std::uint16_t>, Refusal> refusals;
  std::set<std::pair<std::uint8_t, std::uint16_t>> pins;
  // Used up one per request, ahead of standing_fault.
  std::deque<SimFault> queued_faults;
  SimFault standing_fault = SimFault::None;
  std::vector<SimRequest> log;
  std::set<std::uint8_t> units;  // empty: all
  std::size_t accepted = 0;
  std::size_t open = 0;
  struct Hold {
    std::uint8_t unit;
    std::uint16_t address;
    std::uint16_t value;
  };
  std::vector<Hold> holds;  // writes whose answer is to wait
  // Registers whose writes are answered only after a while.
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::chrono::milliseconds> slow;
  std::size_t held = 0;  // answers waiting now

  // The sockets being served and the waits of held answers; touched on the
  // simulator's thread only.
  std::set<tcp::socket*> serving;
  // Points to timers inside suspended serve() frames; a frame takes its own out once it resumes.
  std::set<asio::steady_timer*> held_gates;

  // Last, so that they go first: connection frames still count down `open`.
  asio::io_context io;
  // Keeps the thread running while nothing listens (stop_listening).
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Called once per decoded request, so a queued fault is used up even when the request is
  // refused.
  SimFault take_fault() {
    if (!queued_faults.empty()) {
      auto f = queued_faults.front();
      queued_faults.pop_front();
      return f;
    }
    return standing_fault;
  }

  std::optional<std::uint8_t> refusal_for(std::uint8_t unit, std::uint16_t address, std::uint16_t count,
                                          bool write) const {
    // The counter is 32 bits wide so that a range ending at 65535 has an end: address 65535 with
    // count 1 stops at 65536, which 16 bits cannot hold. The first refused register met decides
    // the code.
    for (std::uint32_t a = address; a < std::uint32_t{address} + count; ++a) {
      auto it = refusals.find({unit, static_cast<std::uint16_t>(a)});
      if (it != refusals.end() && (write || !it->second.writes_only)) return it->second.code;
    }
    return std::nullopt;
  }

  // A refusal comes first and keeps the rule from running, so a refused write changes nothing. The
  // whole write is refused if any of its registers is.
  std::optional<std::uint8_t> write(std::uint8_t unit, std::uint16_t address,
                                    const std::vector<std::uint16_t>& values) {
    if (auto code = refusal_for(unit, address, static_cast<std::uint16_t>(values.size()), true)) return code;
    // Without a rule, clients cannot write at all.
    if (!write_rule) return modbus::exception::kIllegalDataAddress;
    // A pinned register takes the write (it is answered as usual) but keeps
    // its value.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> kept;
    for (std::uint32_t a = address; a < std::uint32_t{address} + values.size(); ++a) {
      const auto reg = static_cast<std::uint16_t>(a);
      if (pins.count({unit, reg}) != 0) kept.emplace_back(reg, bank.get(unit, reg));
    }
    auto code = write_rule(bank, unit, address, values);
    // Only pins inside the written range are restored; a pinned register elsewhere that the rule
    // changes as a side effect takes its new value.
    for (const auto& [reg, value] : kept) bank.put(unit, reg, {value});
    return code;
  }

  // Whether the answer to `request` is to wait; takes the hold it meets
  // (under mu).
  bool take_hold(std::uint8_t unit, const modbus::Request& request) {
    // A write of several registers is matched by its start address and first word; reads do not
    // match.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> written;
    if (auto* w = std::get_if<modbus::WriteSingleRegister>(&request)) {
      written.emplace(w->address, w->value);
    } else if (auto* m = std::get_if<modbus::WriteMultipleRegisters>(&request); m && !m->values.empty()) {
      written.emplace(m->address, m->values.front());
    }
    if (!written) return false;
    auto it = std::find_if(holds.begin(), holds.end(), [&](const Hold& h) {
      return h.unit == unit && h.address == written->first && h.value == written->second;
    });
    if (it == holds.end()) return false;
    // A hold serves one write, so two equal holds catch two writes. It is taken even if the write
    // was answered with an exception.
    holds.erase(it);
    ++held;
    return true;
  }

  // How long the answer to a write of `request` waits (under mu).
  std::chrono::milliseconds slowness(std::uint8_t unit, const modbus::Request& request) const {
    // As with holds, the start address of the write decides; a slow register in the middle of a
    // range has no effect.
    std::optional<std::uint16_t> address;
    if (auto* w = std::get_if<modbus::WriteSingleRegister>(&request)) {
      address = w->address;
    } else if (auto* m = std::get_if<modbus::WriteMultipleRegisters>(&request)) {
      address = m->address;
    }
    if (!address) return {};
    auto it = slow.find({unit, *address});
    return it == slow.end() ? std::chrono::milliseconds{} : it->second;
  }

  // The answer to one request (under mu).
  modbus::Response answer(std::uint8_t unit, const modbus::Request& request, SimFault fault) {
    using namespace modbus;
    // The log entry is filled along the way and stored at the end, so refused requests are logged
    // too.
    SimRequest entry{unit, function_code(request), 0, 0, {}};
    std::optional<Response> out;
    auto read = [&](std::uint8_t function, std::uint16_t address, std::uint16_t quantity) {
      entry.address = address;
      entry.count = quantity;
      // Checked before the loop, so at least one word exists when ShortReply drops one.
      if (quantity == 0 || quantity > kMaxReadRegisters) {
        out = ExceptionResponse{function, exception::kIllegalDataValue};
      } else if (auto code = refusal_for(unit, address, quantity, false)) {
        out = ExceptionResponse{function, *code};
      } else {
        std::vector<std::uint16_t> words;
        for (std::uint32_t a = address; a < std::uint32_t{address} + quantity; ++a) {
          words.push_back(bank.get(unit, static_cast<std::uint16_t>(a)));
        }
        // A read of 5 registers is answered with 4 words, or with 6 for LongReply.
        if (fault == SimFault::ShortReply) words.pop_back();
        if (fault == SimFault::LongReply) words.push_back(0);
        out = ReadRegistersResponse{function, std::move(words)};
      }
    };
    // A unit outside the set gets a gateway exception instead of silence, and its request does not
    // touch the bank.
    if (!units.empty() && !units.contains(unit)) {
      if (auto* r = std::get_if<ReadHoldingRegisters>(&request)) {
        entry.address = r->address;
        entry.count = r->quantity;
      } else if (auto* i = std::get_if<ReadInputRegisters>(&request)) {
        entry.address = i->address;
        entry.count = i->quantity;
      }
      out = ExceptionResponse{entry.function, exception::kGatewayTargetDevice};
    } else if (auto* r = std::get_if<ReadHoldingRegisters>(&request)) {
      read(function::kReadHoldingRegisters, r->address, r->quantity);
    } else if (auto* i = std::get_if<ReadInputRegisters>(&request)) {
      // Input registers come from the same bank: a peer family keeps them at
      // addresses of their own.
      read(function::kReadInputRegisters, i->address, i->quantity);
    } else if (auto* w = std::get_if<WriteSingleRegister>(&request)) {
      entry.address = w->address;
      entry.count = 1;
      entry.values = {w->value};
      if (auto e = write(unit, w->address, {w->value})) {
        out = ExceptionResponse{function::kWriteSingleRegister, *e};
      } else {
        // The comparisons add 1 when true: writing 6 to 5004 is echoed as 7 under WrongEcho, or as
        // address 5005 under WrongAddress. The bank has already taken the real value.
        out = WriteSingleRegisterResponse{
            static_cast<std::uint16_t>(w->address + (fault == SimFault::WrongAddress)),
            static_cast<std::uint16_t>(w->value + (fault == SimFault::WrongEcho))};
      }
    } else if (auto* m = std::get_if<WriteMultipleRegisters>(&request)) {
      entry.address = m->address;
      entry.count = static_cast<std::uint16_t>(m->values.size());
      entry.values = m->values;
      if (m->values.empty() || m->values.size() > kMaxWriteRegisters) {
        out = ExceptionResponse{function::kWriteMultipleRegisters, exception::kIllegalDataValue};
      } else if (auto e = write(unit, m->address, m->values)) {
        out = ExceptionResponse{function::kWriteMultipleRegisters, *e};
      } else {
        out = WriteMultipleRegistersResponse{
            static_cast<std::uint16_t>(m->address + (fault == SimFault::WrongAddress)),
            static_cast<std::uint16_t>(m->values.size() + (fault == SimFault::WrongEcho))};
      }
    } else {
      out = ExceptionResponse{entry.function, exception::kIllegalFunction};
    }
    log.push_back(std::move(entry));
    return std::move(*out);
  }

  // Serves one connection, one request at a time, until the peer leaves, a frame fails to decode
  // or a fault ends it. The frame owns the socket, so returning closes it.
  asio::awaitable<void> serve(tcp::socket socket) {
    // Undoes the registration on every way out, including when the io_context destroys a suspended
    // frame.
    struct Served {
      Impl* self;
      tcp::socket* socket;
      ~Served() {
        self->serving.erase(socket);
        std::lock_guard lk(self->mu);
        --self->open;
      }
    } served{this, &socket};
    serving.insert(&socket);
    std::vector<std::uint8_t> pdu;
    for (;;) {
      std::array<std::uint8_t, modbus::kHeaderSize> head{};
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), kAwait);
      if (ec) co_return;
      auto header = modbus::decode_header(std::span<const std::uint8_t, modbus::kHeaderSize>(head));
      if (!header) co_return;
      // The length field counts the unit id, which was read with the header: length 6 leaves a
      // 5-byte PDU.
      pdu.resize(header->length - 1u);
      auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(pdu), kAwait);
      if (ec2) co_return;
      auto request = modbus::decode_request(pdu);
      // Undecodable requests end the connection without an exception answer, and are not logged.
      if (!request) co_return;

      SimFault fault;
      modbus::Response response;
      bool hold = false;
      std::chrono::milliseconds delay{};
      {
        // One lock covers fault, answer, hold and delay, so other threads see a write together
        // with its log entry and held count. It ends before the waits below, because a mutex kept
        // across co_await would block the whole simulator.
        std::lock_guard lk(mu);
        fault = take_fault();
        response = answer(header->unit_id, *request, fault);
        hold = take_hold(header->unit_id, *request);
        delay = slowness(header->unit_id, *request);
      }
      if (delay.count() > 0) {
        // Suspends this connection alone; the thread goes on serving the others.
        asio::steady_timer wait(io, delay);
        co_await wait.async_wait(kAwait);
      }
      if (hold) {
        // This deadline is not reached in practice, so the wait ends when release_answers()
        // cancels the timer.
        asio::steady_timer gate(io, asio::steady_timer::time_point::max());
        held_gates.insert(&gate);
        co_await gate.async_wait(kAwait);
        held_gates.erase(&gate);
        std::lock_guard lk(mu);
        --held;
      }
      // The request has been carried out by now, so a client that loses its answer may still find
      // its write in the bank.
      if (fault == SimFault::CloseOnRequest) co_return;
      if (fault == SimFault::Silent) {
        // Hold the connection open until the client goes away.
        std::array<std::uint8_t, 256> sink{};
        // Further requests are read and thrown away, without being logged or using up faults.
        for (;;) {
          auto [e, k] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
          if (e) co_return;
        }
      }
      auto encoded = modbus::encode_response(response);
      if (!encoded) co_return;
      std::uint16_t tid = header->transaction_id;
      if (fault == SimFault::WrongTransaction) ++tid;
      auto frame = modbus::encode_frame(tid, header->unit_id, *encoded);
      // A 12-byte write answer is cut to 6 bytes, and the connection is then closed.
      if (fault == SimFault::HalfReply) frame.resize(frame.size() / 2);
      auto [we, wn] = co_await asio::async_write(socket, asio::buffer(frame), kAwait);
      if (we || fault == SimFault::HalfReply) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) {
        // The abort is tested as well as is_open(), because listen() may have opened the acceptor
        // again before this cancelled wait resumes. Without it two loops would accept on the same
        // acceptor.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      {
        // Counted before the coroutine starts, as its Served guard counts `open` down again.
        std::lock_guard lk(mu);
        ++accepted;
        ++open;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Opens the acceptor on the configured port (the first time) or on the
  // port it had (later times).
  void open_acceptor() {
    // Keeping the number lets clients reconnect to the same address after stop_listening() and
    // listen().
    tcp::endpoint endpoint(asio::ip::make_address(options.host), port != 0 ? port : options.port);
    auto bound = runtime::bind_listener(io.get_executor(), endpoint);
    if (!bound) throw std::system_error(bound.error(), "Modbus simulator cannot listen");
    acceptor = std::move(*bound);
    // With port 0 the system picks one, so the real number is read back.
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  // Runs `f` on the simulator's thread and waits for it.
  template <class F>
  void on_thread(F f) {
    // Must not be called on the simulator's own thread, which would wait for itself, nor with `mu`
    // held, as handlers there need it to get on. The wait also keeps the captured references
    // alive.
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

ModbusSimulator::ModbusSimulator(Options options, WriteRule write_rule) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  // Runs on the simulator's thread with `mu` held, so a rule must work on the bank it is given;
  // calling a locking method of this simulator would deadlock.
  impl_->write_rule = std::move(write_rule);
  // Opened before the thread starts, so port() is known on return, and a failure throws to the
  // caller with no thread to join.
  impl_->open_acceptor();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The work guard would keep run() going, so it has to be stopped explicitly. Connections still
// suspended are destroyed with the io_context, after the join.
ModbusSimulator::~ModbusSimulator() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t ModbusSimulator::port() const {
  return impl_->port;
}
const std::string& ModbusSimulator::host() const {
  return impl_->options.host;
}

// Goes straight to the bank, past refusals, pins and the write rule, and is not logged.
void ModbusSimulator::set_words(std::uint8_t unit, std::uint16_t address, std::vector<std::uint16_t> words) {
  std::lock_guard lk(impl_->mu);
  impl_->bank.put(unit, address, words);
}

std::vector<std::uint16_t> ModbusSimulator::words(std::uint8_t unit, std::uint16_t address,
                                                  std::uint16_t count) const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::uint16_t> out;
  for (std::uint32_t a = address; a < std::uint32_t{address} + count; ++a) {
    out.push_back(impl_->bank.get(unit, static_cast<std::uint16_t>(a)));
  }
  return out;
}

// The lock spans the whole change, so no client reads it half done. `change` must not call back
// into the simulator's locking methods.
void ModbusSimulator::edit(const std::function<void(RegisterBank& bank)>& change) {
  std::lock_guard lk(impl_->mu);
  change(impl_->bank);
}

void ModbusSimulator::refuse(std::uint8_t unit, std::uint16_t address, std::uint8_t code, bool writes_only) {
  std::lock_guard lk(impl_->mu);
  // Replaces an earlier refusal of the same register.
  impl_->refusals[{unit, address}] = Impl::Refusal{code, writes_only};
}

void ModbusSimulator::clear_refusals() {
  std::lock_guard lk(impl_->mu);
  impl_->refusals.clear();
}

void ModbusSimulator::pin(std::uint8_t unit, std::uint16_t address) {
  std::lock_guard lk(impl_->mu);
  impl_->pins.insert({unit, address});
}

void ModbusSimulator::clear_pins() {
  std::lock_guard lk(impl_->mu);
  impl_->pins.clear();
}

void ModbusSimulator::hold_answer(std::uint8_t unit, std::uint16_t address, std::uint16_t value) {
  std::lock_guard lk(impl_->mu);
  impl_->holds.push_back(Impl::Hold{unit, address, value});
}

std::size_t ModbusSimulator::held_answers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->held;
}

void ModbusSimulator::release_answers() {
  {
    // Dropped before on_thread(), because a handler waiting for `mu` would keep the posted cancel
    // from running.
    std::lock_guard lk(impl_->mu);
    impl_->holds.clear();
  }
  impl_->on_thread([impl = impl_.get()] {
    // cancel() just queues the resumption, so held_gates does not change during the loop. For the
    // same reason held_answers() may stay above zero briefly after this returns.
    for (auto* gate : impl->held_gates) gate->cancel();
  });
}

void ModbusSimulator::answer_slowly(std::uint8_t unit, std::uint16_t address,
                                    std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  // Applies to requests taken from now on; an answer already waiting keeps its delay.
  if (delay.count() > 0) {
    impl_->slow[{unit, address}] = delay;
  } else {
    impl_->slow.erase({unit, address});
  }
}

void ModbusSimulator::fail_next(SimFault fault, int count) {
  std::lock_guard lk(impl_->mu);
  // A negative count sets the fault that applies whenever the queue is empty. After (Silent, -1)
  // and then (None, 2), two requests are answered normally and later ones get silence.
  if (count < 0) {
    impl_->standing_fault = fault;
    return;
  }
  for (int i = 0; i < count; ++i) impl_->queued_faults.push_back(fault);
}

void ModbusSimulator::clear_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->queued_faults.clear();
  impl_->standing_fault = SimFault::None;
}

void ModbusSimulator::set_units(std::vector<std::uint8_t> units) {
  std::lock_guard lk(impl_->mu);
  // Duplicates collapse in the set, and an empty list lets all units answer again.
  impl_->units = std::set<std::uint8_t>(units.begin(), units.end());
}

void ModbusSimulator::stop_listening() {
  impl_->on_thread([impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    // Closing makes pending reads fail; their coroutines leave `serving` when they resume, after
    // this loop, so the iteration stays valid.
    for (auto* socket : impl->serving) socket->close(ignored);
  });
}

void ModbusSimulator::listen() {
  impl_->on_thread([impl = impl_.get()] {
    // A second call while listening does nothing, so no second accept loop starts.
    if (!impl->acceptor.is_open()) impl->open_acceptor();
  });
}

std::vector<SimRequest> ModbusSimulator::requests() const {
  std::lock_guard lk(impl_->mu);
  // A copy made under the lock, so the caller can read it while requests keep coming.
  return impl_->log;
}

void ModbusSimulator::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

std::size_t ModbusSimulator::connections_accepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

// Falls when the connection's coroutine ends, so a client that has left is still counted while its
// answer is held or delayed.
std::size_t ModbusSimulator::open_connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->open;
}

}  // namespace corvane::tools
