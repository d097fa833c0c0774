// A register handler over a snapshot channel, a command queue and a fake
// clock: tests publish snapshots, send requests and look at the commands.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "driver/commands.hpp"
#include "driver/snapshot.hpp"
#include "evcs_snapshot.hpp"
#include "modbus_server/register_map.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "support/fake_clock.hpp"

namespace corvane::modbus_server::test {

class EvcsFixture : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  runtime::watch::Sender<driver::DriverSnapshot> snapshots{base_snapshot()};
  std::pair<runtime::mpsc::UnboundedSender<driver::DriverCommand>,
            runtime::mpsc::UnboundedReceiver<driver::DriverCommand>>
      queue = runtime::mpsc::unbounded_channel<driver::DriverCommand>();
  std::optional<runtime::mpsc::UnboundedReceiver<driver::DriverCommand>> commands_rx{std::move(queue.second)};
  EvcsServiceContext ctx{driver::CommandSender::queue(queue.first),
                         snapshots.subscribe(),
                         std::make_shared<PendingRegisterWrites>(),
                         kFirmwareVersion,
                         config::EvcsModel::Evcs32aNsV2,
                         clock};
  EvcsConnectionState state;

  template <class F>
  void modify(F f) {
    snapshots.send_modify(f);
  }

  // Reads as a connection does: with one state kept from read to read (the
  // words of the last snapshot among it), so that every test also shows that
  // a newer snapshot or a pending write is never hidden behind those words.
  ModbusAnswer read(std::uint16_t start, std::uint16_t count) {
    handle_modbus_request(ctx, modbus::ReadHoldingRegisters{start, count}, state);
    return state.answer;
  }
  std::vector<std::uint16_t> words(std::uint16_t start, std::uint16_t count) {
    auto a = read(start, count);
    auto* r = std::get_if<modbus::ReadRegistersResponse>(&a);
    EXPECT_NE(r, nullptr) << "read " << start << "+" << count << " refused";
    return r ? r->words : std::vector<std::uint16_t>{};
  }
  std::uint16_t word(std::uint16_t reg) {
    auto w = words(reg, 1);
    return w.empty() ? 0xDEAD : w[0];
  }
  // The exception code of an answer, 0 for a normal response.
  static std::uint8_t code(const ModbusAnswer& a) {
    auto* e = std::get_if<modbus::ExceptionResponse>(&a);
    return e ? e->code : 0;
  }
  ModbusAnswer write(std::uint16_t reg, std::uint16_t value) {
    return handle_modbus_request(ctx, modbus::WriteSingleRegister{reg, value});
  }
  ModbusAnswer write_many(std::uint16_t start, std::vector<std::uint16_t> values) {
    return handle_modbus_request(ctx, modbus::WriteMultipleRegisters{start, std::move(values)});
  }
  std::vector<driver::DriverCommand> take_commands() {
    std::vector<driver::DriverCommand> out;
    while (auto c = commands_rx->try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

}  // namespace corvane::modbus_server::test
