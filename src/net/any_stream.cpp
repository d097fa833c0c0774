/*
 * Forwards reads, writes and closes to a plain TCP or a TLS stream. The constructor sets exactly
 * one of `tcp_` and `tls_`, and the operations branch on it. The header's templates copy the
 * buffers and erase the handler before calling in here; reads then pass an optional byte budget on
 * their way to the stream.
 */
#include "net/any_stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace corvane::net {

AnyStream::AnyStream(TcpStream& stream) : executor_(stream.get_executor()), tcp_(&stream) {}

AnyStream::AnyStream(TlsStream& stream) : executor_(stream.get_executor()), tls_(&stream) {}

// Each call with a number starts a fresh budget. Reads in flight and earlier copies of the view
// keep the one they had.
void AnyStream::limit_reads(std::optional<std::size_t> bytes) {
  read_limit_ = bytes ? std::make_shared<ReadLimit>(ReadLimit{*bytes, false}) : nullptr;
}

bool AnyStream::read_limit_reached() const {
  return read_limit_ && read_limit_->reached;
}

void AnyStream::start_read(const ReadBuffers& buffers, IoHandler handler, executor_type ex) {
  if (read_limit_) {
    auto limit = read_limit_;
    if (limit->left == 0 && boost::asio::buffer_size(buffers) > 0) {
      limit->reached = true;
      // Posted rather than called, so that the handler does not run inside the call that started
      // the read.
      boost::asio::post(ex, [h = std::move(handler)]() mutable {
        std::move(h)(boost::asio::error::message_size, std::size_t{0});
      });
      return;
    }
    // Fetched before `handler` is moved away. The wrapping lambda has no cancellation slot of its
    // own, so without the binding a cancellation would not reach the read.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    IoHandler counted(boost::asio::bind_cancellation_slot(
        slot, [limit, h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
          // Clamped so that the unsigned count cannot wrap.
          limit->left -= n < limit->left ? n : limit->left;
          std::move(h)(ec, n);
        }));
    // With 100 bytes left, a 4096-byte buffer is offered as 100, so one read cannot exceed the
    // budget.
    start_read_unlimited(buffers.prefix(limit->left), std::move(counted), std::move(ex));
    return;
  }
  start_read_unlimited(buffers, std::move(handler), std::move(ex));
}

void AnyStream::start_read_unlimited(const ReadBuffers& buffers, IoHandler handler, executor_type ex) {
  if (tls_) {
    tls_->async_read_some(buffers, boost::asio::bind_executor(std::move(ex), std::move(handler)));
  } else {
    tcp_->async_read_some(buffers, boost::asio::bind_executor(std::move(ex), std::move(handler)));
  }
}

void AnyStream::start_write(const WriteBuffers& buffers, IoHandler handler, executor_type ex) {
  if (tls_) {
    tls_->async_write_some(buffers, boost::asio::bind_executor(std::move(ex), std::move(handler)));
  } else {
    tcp_->async_write_some(buffers, boost::asio::bind_executor(std::move(ex), std::move(handler)));
  }
}

void AnyStream::close() {
  boost::system::error_code ec;
  auto& socket = tls_ ? tls_->next_layer().socket() : tcp_->socket();
  // The overload with an error code does not throw; the result is dropped.
  socket.close(ec);
}

// The using-declaration is needed because the plain name would otherwise find this member instead
// of Beast's functions.
void AnyStream::teardown(boost::beast::role_type role, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  if (tls_) {
    teardown(role, *tls_, ec);
  } else {
    teardown(role, *tcp_, ec);
  }
}

void AnyStream::start_teardown(boost::beast::role_type role, CloseHandler handler, executor_type ex) {
  using boost::beast::websocket::async_teardown;
  if (tls_) {
    async_teardown(role, *tls_, boost::asio::bind_executor(std::move(ex), std::move(handler)));
  } else {
    async_teardown(role, *tcp_, boost::asio::bind_executor(std::move(ex), std::move(handler)));
  }
}

}  // namespace corvane::net
