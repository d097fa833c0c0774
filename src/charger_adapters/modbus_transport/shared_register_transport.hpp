// One charger's RegisterTransport behind its asynchronous lock, with the
// link state of the last exchange. Every exchange with the charger holds the
// lock for the whole request; a batch of reads holds it once for all of its
// requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "charger_adapters/modbus_transport/register_transport.hpp"
#include "runtime/mutex.hpp"

namespace corvane::charger_adapters {

// Link states: found closed after the last exchange, found open, no answer.
inline constexpr std::uint8_t kLinkClosed = 0;
inline constexpr std::uint8_t kLinkOpen = 1;
inline constexpr std::uint8_t kLinkUnknown = 255;

class SharedRegisterTransport {
 public:
  // `initial_link` is the link state before the first exchange.
  SharedRegisterTransport(std::shared_ptr<RegisterTransport> transport, std::uint8_t initial_link);

  // Exclusive use of the transport while it lives; releasing it (also by
  // destruction when the holder is abandoned) lets the next exchange go.
  class Lock {
   public:
    RegisterTransport& transport() const { return *owner_->transport_; }
    // Stores the transport's connection state as the link state.
    void record_link() const;

   private:
    friend class SharedRegisterTransport;
    Lock(SharedRegisterTransport* owner, runtime::MutexGuard guard)
        : owner_(owner), guard_(std::move(guard)) {}
    SharedRegisterTransport* owner_;
    runtime::MutexGuard guard_;
  };

  boost::asio::awaitable<Lock> lock();

  // One read under the lock; the transport's result unchanged. The link
  // state is recorded whether the read succeeded or not.
  boost::asio::awaitable<AppResult<Words>> read_locked(std::uint8_t unit, std::uint16_t address,
                                                       std::uint16_t count);
  // One prepared multiple-register write under the lock, likewise.
  boost::asio::awaitable<AppResult<void>> write_prepared_locked(std::uint8_t unit, std::uint16_t address,
                                                                Words words, ports::PreparedWrite permit);

  // The link state, read without the lock.
  std::uint8_t link() const { return link_.load(std::memory_order_acquire); }

  // The transport itself, for callers that must reach the concrete type.
  const std::shared_ptr<RegisterTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<RegisterTransport> transport_;
  runtime::AsyncMutex mutex_;
  std::atomic<std::uint8_t> link_;
};

}  // namespace corvane::charger_adapters
