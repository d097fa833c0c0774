// corvane_modbus_tool: one Modbus request through the service's own client,
// for black-box tests against other Modbus implementations.
//
//   corvane_modbus_tool read HOST PORT UNIT ADDRESS COUNT       (the probe client)
//   corvane_modbus_tool write HOST PORT UNIT ADDRESS WORD...    (the probe client)
//   corvane_modbus_tool alfen-read HOST PORT UNIT ADDRESS COUNT (the Alfen transport)
//   corvane_modbus_tool alfen-write HOST PORT UNIT ADDRESS WORD (the Alfen transport, single register)
//
// Prints the words read (or "ok"); a failure prints "error: " and the
// error's display text (for the Alfen transport "error: CLASS: text") and
// exits with 1.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "charger_adapters/alfen/transport.hpp"
#include "modbus/client.hpp"
#include "modbus/connection.hpp"

namespace asio = boost::asio;
using namespace corvane;

namespace {

int report(const AppError& e) {
  if (const auto* io = e.charger_io_error()) {
    std::cout << "error: " << to_string(io->cls) << ": " << io->message << std::endl;
  } else {
    std::cout << "error: " << e.to_string() << std::endl;
  }
  return 1;
}

void print_words(const std::vector<std::uint16_t>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) std::cout << (i ? " " : "") << words[i];
  std::cout << std::endl;
}

// GCC 12 pairs the frame's class operator new (Asio's recycling allocator,
// not inlined) with the std::free it inlines from the matching operator
// delete and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<int> run(std::vector<std::string> args) {
  const std::string& cmd = args[0];
  const std::string& host = args[1];
  auto port = static_cast<std::uint16_t>(std::stoul(args[2]));
  auto unit = static_cast<std::uint8_t>(std::stoul(args[3]));
  auto address = static_cast<std::uint16_t>(std::stoul(args[4]));
  std::vector<std::uint16_t> values;
  for (std::size_t i = 5; i < args.size(); ++i)
    values.push_back(static_cast<std::uint16_t>(std::stoul(args[i], nullptr, 0)));

  if (cmd == "read" || cmd == "write") {
    modbus::ModbusClient client(host, port);
    if (auto c = co_await client.connect(); !c) co_return report(c.error());
    if (cmd == "read") {
      auto r = co_await client.read_holding_registers(unit, address, values.empty() ? 1 : values[0]);
      if (!r) co_return report(r.error());
      print_words(*r);
    } else {
      auto r = co_await client.write_multiple_registers(unit, address, values);
      if (!r) co_return report(r.error());
      std::cout << "ok" << std::endl;
    }
    co_return 0;
  }
  charger_adapters::AlfenTransport transport(modbus::join_host_port(host, port),
                                             ports::SystemClock::shared());
  if (cmd == "alfen-read") {
    auto r = co_await transport.read_registers(unit, address, values.empty() ? 1 : values[0]);
    if (!r) co_return report(r.error());
    print_words(*r);
    co_return 0;
  }
  if (cmd == "alfen-write" && values.size() == 1) {
    auto r = co_await transport.write_register(unit, address, values[0]);
    if (!r) co_return report(r.error());
    std::cout << "ok" << std::endl;
    co_return 0;
  }
  std::cerr << "unknown command " << cmd << std::endl;
  co_return 2;
}
#pragma GCC diagnostic pop

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: corvane_modbus_tool read|write|alfen-read|alfen-write HOST PORT UNIT ADDRESS ..."
              << std::endl;
    return 2;
  }
  asio::io_context ctx;
  int status = 2;
  std::vector<std::string> args(argv + 1, argv + argc);
  asio::co_spawn(ctx, run(std::move(args)), [&](std::exception_ptr ep, int rc) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
      }
      status = 2;
    } else {
      status = rc;
    }
  });
  ctx.run();
  return status;
}
