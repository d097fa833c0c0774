// The server side of a TLS connection, driven on the non-blocking TCP socket
// itself: each operation calls into OpenSSL, which reads and writes the
// socket directly (no buffer pair in between, no copy of the bytes on their
// way), and waits for the socket to become readable or writable when OpenSSL
// asks for it, then calls again. An Asio stream (AsyncReadStream,
// AsyncWriteStream) for Beast's HTTP reads and writes; the listener's own
// (included by its sources only), as it brings Asio's socket.
//
// Operations complete as Asio's do: never inside the call that starts them,
// on the completion handler's executor, cancelled by its cancellation slot
// (terminal) or by closing the socket (operation_aborted). One read and one
// write may be in progress at a time, all on one strand.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

struct ssl_st;
struct ssl_ctx_st;

namespace corvane::web::tls {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = boost::asio::ip::tcp::socket;

  // The largest body of a TLS record: pieces of one write up to this size
  // go out together, as one record.
  static constexpr std::size_t kRecord = 16384;

  // The server side of a connection over `socket` (open or already closed),
  // with the settings of `context`. Throws std::bad_alloc when OpenSSL cannot
  // make its state.
  TlsStream(boost::asio::ip::tcp::socket socket, ssl_ctx_st* context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& socket() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_; }
  ssl_st* native_handle() noexcept { return ssl_; }

  // The server handshake. `received` holds the client's bytes already taken
  // from the socket (its first record), read before the socket's; they must
  // stay valid until the handshake completes. Completes with (error_code).
  template <class Token>
  auto async_handshake(boost::asio::const_buffer received, Token&& token) {
    received_ = received;
    return start<false>([](TlsStream& s) { return s.try_handshake(); }, std::forward<Token>(token));
  }
  template <class Token>
  auto async_handshake(Token&& token) {
    return async_handshake(boost::asio::const_buffer(), std::forward<Token>(token));
  }

  // Reads into the first non-empty buffer. Completes with (error_code,
  // bytes): asio::error::eof after the peer's close_notify,
  // asio::ssl::error::stream_truncated when the connection ended without it.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const auto buffer = first_of(buffers);
    return start<true>([buffer](TlsStream& s) { return s.try_read(buffer); }, std::forward<Token>(token));
  }

  // Writes the first buffers: those that add up to less than a record go
  // out together as one record, a larger first buffer on its own. Completes
  // with (error_code, bytes).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const auto pieces = gather(buffers);
    return start<true>([pieces](TlsStream& s) { return s.try_write(pieces); }, std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's. Completes with (error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<false>([](TlsStream& s) { return s.try_shutdown(); }, std::forward<Token>(token));
  }

  // What one call into OpenSSL left to do: nothing (done, or failed), or
  // wait for the socket and call again.
  enum class Want { Nothing, Read, Write };
  struct Attempt {
    Want want = Want::Nothing;
    std::size_t bytes = 0;
    boost::system::error_code ec;
  };

  // The buffers of one write (copies of the caller's, which stay valid
  // until it completes).
  struct Pieces {
    static constexpr std::size_t kMax = 16;
    std::array<boost::asio::const_buffer, kMax> items{};
    std::size_t count = 0;
  };

  Attempt try_handshake();
  Attempt try_read(boost::asio::mutable_buffer buffer);
  Attempt try_write(const Pieces& pieces);
  Attempt try_shutdown();

 private:
  struct Io;  // the socket as OpenSSL sees it
  friend struct Io;

  template <class MutableBuffers>
  static boost::asio::mutable_buffer first_of(const MutableBuffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  template <class ConstBuffers>
  static Pieces gather(const ConstBuffers& buffers) {
    Pieces p;
    std::size_t total = 0;
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end && p.count < Pieces::kMax && total < kRecord; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      p.items[p.count++] = b;
      total += b.size();
    }
    return p;
  }

  // One operation: tries, waits for the socket while OpenSSL asks for it,
  // tries again. A result at the first try is posted, so that the handler
  // never runs inside the initiating call.
  template <bool WithBytes, class Try>
  class Operation {
   public:
    Operation(TlsStream& stream, Try attempt) : stream_(stream), try_(std::move(attempt)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code waited = {}) {
      if (posted_) return finish(self);
      if (waited) {
        result_ = Attempt{.ec = waited};
        return finish(self);
      }
      result_ = try_(stream_);
      if (result_.want != Want::Nothing) {
        started_ = true;
        const auto wait = result_.want == Want::Read ? boost::asio::socket_base::wait_read
                                                     : boost::asio::socket_base::wait_write;
        stream_.socket_.async_wait(wait, std::move(self));
        return;
      }
      if (!started_) {
        posted_ = true;
        boost::asio::post(std::move(self));
        return;
      }
      finish(self);
    }

   private:
    template <class Self>
    void finish(Self& self) {
      if constexpr (WithBytes) {
        self.complete(result_.ec, result_.bytes);
      } else {
        stream_.received_ = {};  // a handshake's bytes are the caller's again
        self.complete(result_.ec);
      }
    }

    TlsStream& stream_;
    Try try_;
    Attempt result_;
    bool started_ = false;  // a wait has been started: the initiating call is over
    bool posted_ = false;
  };

  template <bool WithBytes, class Try, class Token>
  auto start(Try attempt, Token&& token) {
    using Signature = std::conditional_t<WithBytes, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(Operation<WithBytes, Try>(*this, std::move(attempt)),
                                                        token, socket_);
  }

  boost::asio::ip::tcp::socket socket_;
  ssl_st* ssl_ = nullptr;
  // The client's bytes taken from the socket before the handshake.
  boost::asio::const_buffer received_;
  // What the socket last reported to OpenSSL: its end, or an error.
  bool eof_ = false;
  int socket_error_ = 0;
};

}  // namespace corvane::web::tls
