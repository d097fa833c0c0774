// MemoryRegisterTransport: a RegisterTransport over holding registers kept in
// memory, for tests of the register engine and the adapters built on it. It
// records every request, can fail or shorten chosen reads, fail writes, and
// play a connection that is open or closed.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "charger_adapters/modbus_transport/register_transport.hpp"

namespace corvane::testing {

class MemoryRegisterTransport final : public charger_adapters::RegisterTransport {
 public:
  using Words = charger_adapters::Words;

  struct Request {
    enum class Kind { Read, WriteMany, WriteOne };
    Kind kind = Kind::Read;
    std::uint8_t unit = 0;
    std::uint16_t address = 0;
    std::uint16_t count = 0;  // registers read or written
    Words values;             // written

    friend bool operator==(const Request&, const Request&) = default;
  };

  // Registers never set read as 0.
  void set(std::uint8_t unit, std::uint16_t address, const Words& words) {
    for (std::size_t i = 0; i < words.size(); ++i)
      regs_[{unit, static_cast<std::uint16_t>(address + i)}] = words[i];
  }
  void set_f32(std::uint8_t unit, std::uint16_t address, float v) {
    auto bits = std::bit_cast<std::uint32_t>(v);
    set(unit, address, {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits)});
  }
  void set_f64(std::uint8_t unit, std::uint16_t address, double v) {
    auto bits = std::bit_cast<std::uint64_t>(v);
    set(unit, address,
        {static_cast<std::uint16_t>(bits >> 48), static_cast<std::uint16_t>(bits >> 32),
         static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits)});
  }
  // Two characters per register, high byte first, padded with zero bytes to
  // `registers`.
  void set_text(std::uint8_t unit, std::uint16_t address, std::string_view text, std::uint16_t registers) {
    Words w(registers, 0);
    for (std::size_t i = 0; i < text.size() && i / 2 < registers; ++i) {
      auto b = static_cast<std::uint8_t>(text[i]);
      w[i / 2] |= (i % 2 == 0) ? static_cast<std::uint16_t>(b << 8) : b;
    }
    set(unit, address, w);
  }
  std::uint16_t get(std::uint8_t unit, std::uint16_t address) const {
    auto it = regs_.find({unit, address});
    return it == regs_.end() ? 0 : it->second;
  }

  // Reads whose first register is `address` on `unit` fail with `error`.
  void fail_reads_at(std::uint8_t unit, std::uint16_t address, AppError error) {
    read_failures_.insert_or_assign(std::make_pair(unit, address), std::move(error));
  }
  // Every read fails with `error` (nullopt: reads work again).
  void fail_all_reads(std::optional<AppError> error) { all_reads_fail_ = std::move(error); }
  // Reads starting at `address` on `unit` answer `missing` words fewer.
  void shorten_reads_at(std::uint8_t unit, std::uint16_t address, std::size_t missing) {
    short_reads_[{unit, address}] = missing;
  }
  // Writes to `address` on `unit` are acknowledged but change nothing.
  void ignore_writes_at(std::uint8_t unit, std::uint16_t address) { ignored_writes_.insert({unit, address}); }
  // Every write fails with `error` (nullopt: writes work again).
  void fail_writes(std::optional<AppError> error) { write_failure_ = std::move(error); }

  void set_connected(bool connected) { connected_ = connected; }
  // Called before each request is answered (for example to move a fake clock).
  void on_request(std::function<void(const Request&)> hook) { hook_ = std::move(hook); }

  const std::vector<Request>& requests() const { return requests_; }
  std::vector<Request> writes() const {
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.kind != Request::Kind::Read) out.push_back(r);
    }
    return out;
  }
  void clear_requests() { requests_.clear(); }

  bool is_connected() const override { return connected_; }

  boost::asio::awaitable<AppResult<Words>> read_registers(std::uint8_t slave, std::uint16_t address,
                                                          std::uint16_t count) override {
    Request r{Request::Kind::Read, slave, address, count, {}};
    requests_.push_back(r);
    if (hook_) hook_(r);
    if (all_reads_fail_) co_return Err(*all_reads_fail_);
    if (auto it = read_failures_.find({slave, address}); it != read_failures_.end())
      co_return Err(it->second);
    std::size_t n = count;
    if (auto it = short_reads_.find({slave, address}); it != short_reads_.end()) n -= std::min(n, it->second);
    Words out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(get(slave, static_cast<std::uint16_t>(address + i)));
    co_return out;
  }

  boost::asio::awaitable<AppResult<void>> write_registers(std::uint8_t slave, std::uint16_t address,
                                                          Words values) override {
    Request r{Request::Kind::WriteMany, slave, address, static_cast<std::uint16_t>(values.size()), values};
    requests_.push_back(r);
    if (hook_) hook_(r);
    if (write_failure_) co_return Err(*write_failure_);
    if (!ignored_writes_.contains({slave, address})) set(slave, address, values);
    co_return AppResult<void>{};
  }

  boost::asio::awaitable<AppResult<void>> write_register(std::uint8_t slave, std::uint16_t address,
                                                         std::uint16_t value) override {
    Request r{Request::Kind::WriteOne, slave, address, 1, {value}};
    requests_.push_back(r);
    if (hook_) hook_(r);
    if (write_failure_) co_return Err(*write_failure_);
    if (!ignored_writes_.contains({slave, address})) set(slave, address, {value});
    co_return AppResult<void>{};
  }

 private:
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::uint16_t> regs_;
  std::map<std::pair<std::uint8_t, std::uint16_t>, AppError> read_failures_;
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::size_t> short_reads_;
  std::set<std::pair<std::uint8_t, std::uint16_t>> ignored_writes_;
  std::optional<AppError> all_reads_fail_;
  std::optional<AppError> write_failure_;
  bool connected_ = true;
  std::function<void(const Request&)> hook_;
  std::vector<Request> requests_;
};

}  // namespace corvane::testing
