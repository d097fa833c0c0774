#include "web/tls/tls_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace corvane::web::tls {

namespace asio = boost::asio;

// OpenSSL's reads and writes of the connection: the client's bytes taken
// before the handshake first, then the socket's, never blocking (whatever
// the socket's own mode) and sent without SIGPIPE. A closed socket reads and
// writes nothing (its descriptor may already be another's).
struct TlsStream::Io {
  static TlsStream& of(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* out, std::size_t size, std::size_t* done) {
    auto& s = of(bio);
    BIO_clear_retry_flags(bio);
    *done = 0;
    if (s.received_.size() > 0) {
      const auto n = std::min(size, s.received_.size());
      std::memcpy(out, s.received_.data(), n);
      s.received_ += n;
      *done = n;
      return 1;
    }
    if (!s.socket_.is_open()) {
      s.socket_error_ = EBADF;
      return 0;
    }
    for (;;) {
      const auto n = ::recv(s.socket_.native_handle(), out, size, MSG_DONTWAIT);
      if (n > 0) {
        *done = static_cast<std::size_t>(n);
        return 1;
      }
      if (n == 0) {
        s.eof_ = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(bio);
      } else {
        s.socket_error_ = errno;
      }
      return 0;
    }
  }

  static int write(BIO* bio, const char* in, std::size_t size, std::size_t* done) {
    auto& s = of(bio);
    BIO_clear_retry_flags(bio);
    *done = 0;
    if (!s.socket_.is_open()) {
      s.socket_error_ = EBADF;
      return 0;
    }
    for (;;) {
      const auto n = ::send(s.socket_.native_handle(), in, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        *done = static_cast<std::size_t>(n);
        return 1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_write(bio);
      } else {
        s.socket_error_ = errno;
      }
      return 0;
    }
  }

  static long control(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DUP:
        return 1;
      case BIO_CTRL_EOF:
        return of(bio).eof_ ? 1 : 0;
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static const BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane socket");
      if (!made || BIO_meth_set_read_ex(made, &read) != 1 || BIO_meth_set_write_ex(made, &write) != 1 ||
          BIO_meth_set_ctrl(made, &control) != 1 || BIO_meth_set_create(made, &create) != 1) {
        throw std::bad_alloc();
      }
      return made;
    }();
    return m;
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, ssl_ctx_st* context) : socket_(std::move(socket)) {
  ssl_ = SSL_new(context);
  BIO* bio = ssl_ ? BIO_new(Io::method()) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // A write that must wait is tried again with the same bytes from another
  // place (gathered anew); the buffers go while the connection is idle.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Reads take what the socket holds, up to a record's buffer, not one
  // record's header and then its body: fewer reads, and a client whose
  // bytes fail the handshake leaves none unread, so the close that follows
  // ends the connection with a FIN rather than a reset.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

namespace {

// The outcome of an OpenSSL call that returned `result`, in Asio's terms:
// eof after close_notify, stream_truncated for an end without it, the
// socket's own error, else OpenSSL's (in Asio's SSL category).
TlsStream::Attempt outcome(SSL* ssl, int result, bool eof, int socket_error) {
  TlsStream::Attempt a;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_NONE:
      break;
    case SSL_ERROR_WANT_READ:
      a.want = TlsStream::Want::Read;
      break;
    case SSL_ERROR_WANT_WRITE:
      a.want = TlsStream::Want::Write;
      break;
    case SSL_ERROR_ZERO_RETURN:
      a.ec = asio::error::eof;
      break;
    case SSL_ERROR_SSL: {
      const auto e = ERR_peek_error();
      if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        a.ec = asio::ssl::error::stream_truncated;
      } else {
        a.ec = boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
      }
      break;
    }
    case SSL_ERROR_SYSCALL:
      if (socket_error != 0) {
        a.ec = boost::system::error_code(socket_error, boost::system::system_category());
      } else if (eof) {
        a.ec = asio::ssl::error::stream_truncated;
      } else {
        a.ec = asio::ssl::error::unspecified_system_error;
      }
      break;
    default:
      a.ec = asio::ssl::error::unexpected_result;
      break;
  }
  ERR_clear_error();
  return a;
}

}  // namespace

TlsStream::Attempt TlsStream::try_handshake() {
  ERR_clear_error();
  socket_error_ = 0;
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return {};
  return outcome(ssl_, r, eof_, socket_error_);
}

TlsStream::Attempt TlsStream::try_read(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) return {};
  ERR_clear_error();
  socket_error_ = 0;
  std::size_t n = 0;
  const int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
  if (r == 1) return Attempt{.bytes = n};
  return outcome(ssl_, r, eof_, socket_error_);
}

TlsStream::Attempt TlsStream::try_write(const Pieces& pieces) {
  if (pieces.count == 0) return {};
  ERR_clear_error();
  socket_error_ = 0;
  std::size_t n = 0;
  int r = 0;
  const auto& first = pieces.items[0];
  if (pieces.count == 1 || first.size() >= kRecord) {
    r = SSL_write_ex(ssl_, first.data(), first.size(), &n);
  } else {
    // Gathered into one record. Gathered anew each time: a write that must
    // wait takes the same bytes again, from wherever they are then.
    std::array<char, kRecord> record;
    std::size_t filled = 0;
    for (std::size_t i = 0; i < pieces.count && filled < record.size(); ++i) {
      const auto take = std::min(pieces.items[i].size(), record.size() - filled);
      std::memcpy(record.data() + filled, pieces.items[i].data(), take);
      filled += take;
    }
    r = SSL_write_ex(ssl_, record.data(), filled, &n);
  }
  if (r == 1) return Attempt{.bytes = n};
  return outcome(ssl_, r, eof_, socket_error_);
}

TlsStream::Attempt TlsStream::try_shutdown() {
  ERR_clear_error();
  socket_error_ = 0;
  // The first call sends close_notify; the next waits for the peer's.
  int r = SSL_shutdown(ssl_);
  if (r == 0) r = SSL_shutdown(ssl_);
  if (r == 1) return {};
  return outcome(ssl_, r, eof_, socket_error_);
}

}  // namespace corvane::web::tls
