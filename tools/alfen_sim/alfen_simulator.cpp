#include "alfen_sim/alfen_simulator.hpp"

#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::vector<std::uint16_t> f32_words(float v) {
  auto bits = std::bit_cast<std::uint32_t>(v);
  return {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits & 0xFFFF)};
}

std::vector<std::uint16_t> f64_words(double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  return {static_cast<std::uint16_t>(bits >> 48), static_cast<std::uint16_t>(bits >> 32),
          static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits)};
}

std::vector<std::uint16_t> text_words(std::string_view text, std::uint16_t count) {
  std::vector<std::uint16_t> words(count, 0);
  for (std::size_t i = 0; i < text.size() && i / 2 < count; ++i) {
    auto byte = static_cast<std::uint8_t>(text[i]);
    words[i / 2] |= (i % 2 == 0) ? static_cast<std::uint16_t>(byte << 8) : byte;
  }
  return words;
}
}  // namespace

SimFault sim_fault_from_name(std::string_view name) {
  if (name == "close") return SimFault::CloseOnRequest;
  if (name == "half") return SimFault::HalfReply;
  if (name == "silent") return SimFault::Silent;
  if (name == "short") return SimFault::ShortReply;
  if (name == "long") return SimFault::LongReply;
  if (name == "echo") return SimFault::WrongEcho;
  if (name == "transaction") return SimFault::WrongTransaction;
  return SimFault::None;
}

struct AlfenSimulator::Impl {
  Options options;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::uint16_t> registers;
  struct Refusal {
    std::uint8_t code;
    bool writes_only;
  };
  std::map<std::pair<std::uint8_t, std::uint16_t>, Refusal> refusals;
  std::deque<SimFault> queued_faults;
  SimFault standing_fault = SimFault::None;
  std::vector<SimRequest> log;
  std::size_t accepted = 0;
  std::size_t open = 0;

  // Last, so that they go first: connection frames still count down `open`.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  void put(std::uint8_t unit, std::uint16_t address, const std::vector<std::uint16_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      registers[{unit, static_cast<std::uint16_t>(address + i)}] = words[i];
    }
  }
  std::uint16_t get(std::uint8_t unit, std::uint16_t address) const {
    auto it = registers.find({unit, address});
    return it == registers.end() ? 0 : it->second;
  }

  void load_defaults() {
    auto s = options.socket_unit;
    auto st = options.station_unit;
    for (int i = 0; i < 3; ++i) {
      put(s, static_cast<std::uint16_t>(306 + 2 * i), f32_words(230.0f));
      put(s, static_cast<std::uint16_t>(320 + 2 * i), f32_words(10.0f));
      put(s, static_cast<std::uint16_t>(338 + 2 * i), f32_words(2300.0f));
    }
    put(s, 344, f32_words(6900.0f));
    put(s, 374, f64_words(123456.0));
    put(s, 1201, text_words("C2", 5));
    put(s, 1206, f32_words(10.0f));
    put(s, 1208, {0, 60});
    put(s, 1210, f32_words(10.0f));
    put(s, 1212, f32_words(6.0f));
    put(s, 1214, {1});
    put(s, 1215, {3});
    put(st, 117, text_words("ALF_1000", 5));
    put(st, 123, text_words("6.4.0-4210", 17));
    put(st, 140, text_words("NG910", 17));
    put(st, 157, text_words("ACE0123456", 11));
    put(st, 1100, f32_words(32.0f));
    put(st, 1201, text_words("C2", 5));
  }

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
    for (std::uint32_t a = address; a < std::uint32_t{address} + count; ++a) {
      auto it = refusals.find({unit, static_cast<std::uint16_t>(a)});
      if (it != refusals.end() && (write || !it->second.writes_only)) return it->second.code;
    }
    return std::nullopt;
  }

  // The answer to one request (under mu).
  modbus::Response answer(std::uint8_t unit, const modbus::Request& request, SimFault fault) {
    using namespace modbus;
    SimRequest entry{unit, function_code(request), 0, 0, {}};
    std::optional<Response> out;
    if (auto* r = std::get_if<ReadHoldingRegisters>(&request)) {
      entry.address = r->address;
      entry.count = r->quantity;
      if (r->quantity == 0 || r->quantity > kMaxReadRegisters) {
        out = ExceptionResponse{function::kReadHoldingRegisters, exception::kIllegalDataValue};
      } else if (auto code = refusal_for(unit, r->address, r->quantity, false)) {
        out = ExceptionResponse{function::kReadHoldingRegisters, *code};
      } else {
        std::vector<std::uint16_t> words;
        for (std::uint32_t a = r->address; a < std::uint32_t{r->address} + r->quantity; ++a) {
          words.push_back(get(unit, static_cast<std::uint16_t>(a)));
        }
        if (fault == SimFault::ShortReply) words.pop_back();
        if (fault == SimFault::LongReply) words.push_back(0);
        out = ReadRegistersResponse{function::kReadHoldingRegisters, std::move(words)};
      }
    } else if (auto* w = std::get_if<WriteSingleRegister>(&request)) {
      entry.address = w->address;
      entry.count = 1;
      entry.values = {w->value};
      if (auto e = write(unit, w->address, {w->value})) {
        out = ExceptionResponse{function::kWriteSingleRegister, *e};
      } else {
        out = WriteSingleRegisterResponse{
            w->address, static_cast<std::uint16_t>(w->value + (fault == SimFault::WrongEcho))};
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
            m->address, static_cast<std::uint16_t>(m->values.size() + (fault == SimFault::WrongEcho))};
      }
    } else {
      out = ExceptionResponse{entry.function, exception::kIllegalFunction};
    }
    log.push_back(std::move(entry));
    return std::move(*out);
  }

  // Applies a write; the exception code when it is refused.
  std::optional<std::uint8_t> write(std::uint8_t unit, std::uint16_t address,
                                    const std::vector<std::uint16_t>& values) {
    if (auto code = refusal_for(unit, address, static_cast<std::uint16_t>(values.size()), true)) return code;
    if (unit != options.socket_unit) return modbus::exception::kIllegalDataAddress;
    if (address == 1210 && values.size() == 2) {
      put(unit, 1210, values);
      put(unit, 1206, values);  // the charger applies the new set-point
      put(unit, 1208, {0, 60});
      return std::nullopt;
    }
    if (address == 1215 && values.size() == 1) {
      if (values[0] != 1 && values[0] != 3) return modbus::exception::kIllegalDataValue;
      put(unit, 1215, values);
      return std::nullopt;
    }
    return modbus::exception::kIllegalDataAddress;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    struct OpenCount {
      Impl* self;
      ~OpenCount() {
        std::lock_guard lk(self->mu);
        --self->open;
      }
    } counted{this};
    std::vector<std::uint8_t> pdu;
    for (;;) {
      std::array<std::uint8_t, modbus::kHeaderSize> head{};
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), kAwait);
      if (ec) co_return;
      auto header = modbus::decode_header(std::span<const std::uint8_t, modbus::kHeaderSize>(head));
      if (!header) co_return;
      pdu.resize(header->length - 1u);
      auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(pdu), kAwait);
      if (ec2) co_return;
      auto request = modbus::decode_request(pdu);
      if (!request) co_return;

      SimFault fault;
      modbus::Response response;
      {
        std::lock_guard lk(mu);
        fault = take_fault();
        response = answer(header->unit_id, *request, fault);
      }
      if (fault == SimFault::CloseOnRequest) co_return;
      if (fault == SimFault::Silent) {
        // Hold the connection open until the client goes away.
        std::array<std::uint8_t, 256> sink{};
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
      if (fault == SimFault::HalfReply) frame.resize(frame.size() / 2);
      auto [we, wn] = co_await asio::async_write(socket, asio::buffer(frame), kAwait);
      if (we || fault == SimFault::HalfReply) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lk(mu);
        ++accepted;
        ++open;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

AlfenSimulator::AlfenSimulator() : AlfenSimulator(Options{}) {}

AlfenSimulator::AlfenSimulator(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->load_defaults();
  tcp::endpoint endpoint(asio::ip::make_address(impl_->options.host), impl_->options.port);
  auto bound = runtime::bind_listener(impl_->io.get_executor(), endpoint);
  if (!bound) throw std::system_error(bound.error(), "Alfen simulator cannot listen");
  impl_->acceptor = std::move(*bound);
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

AlfenSimulator::~AlfenSimulator() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t AlfenSimulator::port() const {
  return impl_->port;
}
const std::string& AlfenSimulator::host() const {
  return impl_->options.host;
}

void AlfenSimulator::set_words(std::uint8_t unit, std::uint16_t address, std::vector<std::uint16_t> words) {
  std::lock_guard lk(impl_->mu);
  impl_->put(unit, address, words);
}

std::vector<std::uint16_t> AlfenSimulator::words(std::uint8_t unit, std::uint16_t address,
                                                 std::uint16_t count) const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::uint16_t> out;
  for (std::uint32_t a = address; a < std::uint32_t{address} + count; ++a) {
    out.push_back(impl_->get(unit, static_cast<std::uint16_t>(a)));
  }
  return out;
}

void AlfenSimulator::set_f32(std::uint8_t unit, std::uint16_t address, float value) {
  set_words(unit, address, f32_words(value));
}

float AlfenSimulator::f32(std::uint8_t unit, std::uint16_t address) const {
  auto w = words(unit, address, 2);
  return std::bit_cast<float>((std::uint32_t{w[0]} << 16) | w[1]);
}

void AlfenSimulator::set_f64(std::uint8_t unit, std::uint16_t address, double value) {
  set_words(unit, address, f64_words(value));
}

void AlfenSimulator::set_text(std::uint8_t unit, std::uint16_t address, std::uint16_t count,
                              std::string_view text) {
  set_words(unit, address, text_words(text, count));
}

void AlfenSimulator::set_status(std::string_view text) {
  set_text(impl_->options.socket_unit, 1201, 5, text);
}

void AlfenSimulator::refuse(std::uint8_t unit, std::uint16_t address, std::uint8_t code, bool writes_only) {
  std::lock_guard lk(impl_->mu);
  impl_->refusals[{unit, address}] = Impl::Refusal{code, writes_only};
}

void AlfenSimulator::clear_refusals() {
  std::lock_guard lk(impl_->mu);
  impl_->refusals.clear();
}

void AlfenSimulator::fail_next(SimFault fault, int count) {
  std::lock_guard lk(impl_->mu);
  if (count < 0) {
    impl_->standing_fault = fault;
    return;
  }
  for (int i = 0; i < count; ++i) impl_->queued_faults.push_back(fault);
}

void AlfenSimulator::clear_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->queued_faults.clear();
  impl_->standing_fault = SimFault::None;
}

std::vector<SimRequest> AlfenSimulator::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

void AlfenSimulator::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

std::size_t AlfenSimulator::connections_accepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

std::size_t AlfenSimulator::open_connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->open;
}

}  // namespace corvane::tools
