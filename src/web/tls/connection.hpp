// An established HTTPS connection's requests, one after the other (the
// listener's own: included by the listener's sources only, as it brings
// the TLS stream). What every connection of one listener shares lives
// here too.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ports/clock.hpp"
#include "runtime/answer_gate.hpp"
#include "runtime/semaphore.hpp"
#include "web/http/message.hpp"
#include "web/tls/client_addr.hpp"
#include "web/tls/connection_limits.hpp"
#include "web/tls/handshake.hpp"
#include "web/tls/listener.hpp"

namespace corvane::web::tls::listener_detail {

// Bytes of request bodies being received, within a fixed budget.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

  // The bytes taken until the value is dropped; none when they would exceed
  // the budget.
  class Share {
   public:
    Share(BodyBudget* budget, std::size_t n) : budget_(budget), n_(n) {}
    Share(Share&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), n_(o.n_) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        give_back();
        budget_ = std::exchange(o.budget_, nullptr);
        n_ = o.n_;
      }
      return *this;
    }
    ~Share() { give_back(); }

   private:
    void give_back() {
      if (budget_) budget_->used_.fetch_sub(n_);
      budget_ = nullptr;
    }
    BodyBudget* budget_;
    std::size_t n_;
  };

  std::optional<Share> take(std::size_t n) {
    auto used = used_.load();
    do {
      if (n > capacity_ - used) return std::nullopt;
    } while (!used_.compare_exchange_weak(used, used + n));
    return Share(this, n);
  }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

// What every connection of one listener shares.
struct Shared {
  explicit Shared(const ListenerOptions& o) : limits(o.caps), body_budget(o.body_budget) {}
  std::shared_ptr<ports::Timer> timer;
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<runtime::AnswerGate> answers;
  ConnectionLimits limits;
  // One permit: the one body above the default limit that may be in flight.
  runtime::Semaphore large_bodies{1};
  // Bodies up to the default limit.
  BodyBudget body_budget;
  // Connections open now (from their accept), and whether a return of free memory
  // is due once none has been open for a moment.
  std::atomic<std::size_t> open{0};
  std::atomic<bool> trim_pending{false};
  // Where that return of free memory is timed: the listener's executor, which
  // outlives every connection (a connection thread may be stopping).
  boost::asio::any_io_executor trim_on;
};


// Serves the requests of the established connection `tls` until it ends,
// then closes it (with a TLS close unless a request body was left unread).
boost::asio::awaitable<void> serve_connection(TlsStream& tls, TlsClientAddr addr, const http::Application& app,
                                              Shared& shared, const ListenerOptions& opts,
                                              ConnectionLimits::Slot& slot);

}  // namespace corvane::web::tls::listener_detail
