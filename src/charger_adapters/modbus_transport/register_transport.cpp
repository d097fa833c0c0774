/*
 * Default permit-guarded writes: the permit is checked once, then the call goes to the plain
 * virtual write of the concrete transport.
 */
#include "charger_adapters/modbus_transport/register_transport.hpp"

namespace corvane::charger_adapters {

boost::asio::awaitable<AppResult<void>> RegisterTransport::write_registers_prepared(
    std::uint8_t slave, std::uint16_t address, Words values, ports::PreparedWrite permit) {
  // A lapsed permit ends the call before the transport is touched; time spent inside the write
  // itself is not covered.
  if (auto ok = permit.check(); !ok) co_return Err(std::move(ok).error());
  co_return co_await write_registers(slave, address, std::move(values));
}

boost::asio::awaitable<AppResult<void>> RegisterTransport::write_register_prepared(
    std::uint8_t slave, std::uint16_t address, std::uint16_t value, ports::PreparedWrite permit) {
  if (auto ok = permit.check(); !ok) co_return Err(std::move(ok).error());
  co_return co_await write_register(slave, address, value);
}

}  // namespace corvane::charger_adapters
