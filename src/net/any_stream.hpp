// A byte stream with its type erased: a plain or TLS connection seen through
// one type. Beast's HTTP and Asio's composed reads and writes over it are
// compiled once, for this type, instead of once for each concrete stream and
// each completion handler; the concrete stream's own operations are compiled
// once too, for the one erased handler type. The connection's set-up, TLS
// handshake and deadlines stay with the concrete stream, which must outlive
// the view. A WebSocket over the view closes it as it would close the
// concrete stream (TLS close included).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ip {
class tcp;
}
namespace boost::beast {
class unlimited_rate_policy;
template <class Protocol, class Executor, class RatePolicy>
class basic_stream;
template <class NextLayer>
class ssl_stream;
}  // namespace boost::beast

namespace corvane::net {

// Up to `MaxBuffers` buffers of a sequence, copied: a read or write of some
// bytes may use only the first buffers of what it was given.
template <class Buffer, std::size_t MaxBuffers>
class BufferList {
 public:
  static constexpr std::size_t kMaxBuffers = MaxBuffers;
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  template <class Sequence>
  static BufferList from(const Sequence& sequence) {
    BufferList list;
    auto it = boost::asio::buffer_sequence_begin(sequence);
    const auto end = boost::asio::buffer_sequence_end(sequence);
    for (; it != end && list.count_ < kMaxBuffers; ++it) {
      Buffer b(*it);
      if (b.size() > 0) list.items_[list.count_++] = b;
    }
    return list;
  }

  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

  // The first `n` bytes of the buffers.
  BufferList prefix(std::size_t n) const {
    BufferList list;
    for (std::size_t i = 0; i < count_ && n > 0; ++i) {
      const std::size_t k = items_[i].size() < n ? items_[i].size() : n;
      list.items_[list.count_++] = Buffer(items_[i].data(), k);
      n -= k;
    }
    return list;
  }

 private:
  std::array<Buffer, kMaxBuffers> items_{};
  std::size_t count_ = 0;
};

// Reads fill one buffer or two (Beast's read buffers). A write takes as many
// buffers as the socket takes in one call: Beast hands over an HTTP head as a
// buffer per header field, and a write cut short after a few of them would
// send the head in pieces (a TLS record each, and a send each).
using ReadBuffers = BufferList<boost::asio::mutable_buffer, 8>;
using WriteBuffers = BufferList<boost::asio::const_buffer, 64>;
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using CloseHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using TcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor,
                                               boost::beast::unlimited_rate_policy>;
  using TlsStream = boost::beast::ssl_stream<TcpStream>;

  explicit AnyStream(TcpStream& stream);
  explicit AnyStream(TlsStream& stream);

  executor_type get_executor() const noexcept { return executor_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, ReadBuffers b) {
          executor_type ex = boost::asio::get_associated_executor(handler, executor_);
          start_read(b, IoHandler(std::move(handler)), std::move(ex));
        },
        token, ReadBuffers::from(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, WriteBuffers b) {
          executor_type ex = boost::asio::get_associated_executor(handler, executor_);
          start_write(b, IoHandler(std::move(handler)), std::move(ex));
        },
        token, WriteBuffers::from(buffers));
  }

  // Closes the socket at once (no TLS close).
  void close();

  // Reads of this view (and of its copies made from now on) deliver `bytes`
  // more in all; the read after that fails with
  // boost::asio::error::message_size. None: no limit. For what a peer may
  // send before a composed read that keeps its own buffer ends (a
  // WebSocket handshake's answer).
  void limit_reads(std::optional<std::size_t> bytes);
  // Whether a read failed for the limit.
  bool read_limit_reached() const;

  // The WebSocket close of the underlying stream.
  void teardown(boost::beast::role_type role, boost::system::error_code& ec);
  void start_teardown(boost::beast::role_type role, CloseHandler handler, executor_type ex);

 private:
  // `ex` is where the handler completes (its own associated executor):
  // Asio 1.81 cannot post through the executor that an erased handler
  // carries, so it travels beside the handler.
  void start_read(const ReadBuffers& buffers, IoHandler handler, executor_type ex);
  void start_read_unlimited(const ReadBuffers& buffers, IoHandler handler, executor_type ex);
  void start_write(const WriteBuffers& buffers, IoHandler handler, executor_type ex);

  executor_type executor_;
  TcpStream* tcp_ = nullptr;
  TlsStream* tls_ = nullptr;
  // The bytes reads may still deliver (shared with the handlers of reads
  // in flight, which may outlive the view); null: no limit.
  struct ReadLimit {
    std::size_t left = 0;
    bool reached = false;
  };
  std::shared_ptr<ReadLimit> read_limit_;
};

// Found by Beast's WebSocket stream through argument-dependent lookup.
inline void beast_close_socket(AnyStream& stream) {
  stream.close();
}

inline void teardown(boost::beast::role_type role, AnyStream& stream, boost::system::error_code& ec) {
  stream.teardown(role, ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, TeardownHandler&& handler) {
  AnyStream::executor_type ex = boost::asio::get_associated_executor(handler, stream.get_executor());
  stream.start_teardown(role, CloseHandler(std::forward<TeardownHandler>(handler)), std::move(ex));
}

}  // namespace corvane::net
