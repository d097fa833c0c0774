/*
 * Serialises the exchanges with one charger and publishes whether its connection was open after
 * the last one. lock() hands out a guard object, and the two locked helpers hold it across the
 * request and the recording of the link state. link() reads that state through an atomic, so it
 * does not wait for a running exchange.
 */
#include "charger_adapters/modbus_transport/shared_register_transport.hpp"

namespace corvane::charger_adapters {

SharedRegisterTransport::SharedRegisterTransport(std::shared_ptr<RegisterTransport> transport,
                                                 std::uint8_t initial_link)
    : transport_(std::move(transport)), link_(initial_link) {}

void SharedRegisterTransport::Lock::record_link() const {
  owner_->link_.store(owner_->transport_->is_connected() ? kLinkOpen : kLinkClosed,
                      std::memory_order_release);
}

boost::asio::awaitable<SharedRegisterTransport::Lock> SharedRegisterTransport::lock() {
  auto guard = co_await mutex_.lock();
  co_return Lock(this, std::move(guard));
}

boost::asio::awaitable<AppResult<Words>> SharedRegisterTransport::read_locked(std::uint8_t unit,
                                                                              std::uint16_t address,
                                                                              std::uint16_t count) {
  auto held = co_await lock();
  auto result = co_await held.transport().read_registers(unit, address, count);
  // Recorded before the guard goes, so the stored state belongs to this exchange and not to the
  // next holder's. A failed read is recorded too.
  held.record_link();
  co_return result;
}

boost::asio::awaitable<AppResult<void>> SharedRegisterTransport::write_prepared_locked(
    std::uint8_t unit, std::uint16_t address, Words words, ports::PreparedWrite permit) {
  auto held = co_await lock();
  auto result =
      co_await held.transport().write_registers_prepared(unit, address, std::move(words), std::move(permit));
  held.record_link();
  co_return result;
}

}  // namespace corvane::charger_adapters
