#include "web/tls/handshake.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/log.hpp"
#include "runtime/timeout.hpp"
#include "web/tls/client_addr.hpp"
#include "web/tls/http_redirect.hpp"
#include "web/tls/listener.hpp"

namespace corvane::web::tls {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kHandshakeTuple = asio::as_tuple(asio::use_awaitable);

enum class Phase { Closed, Established };

// Answers a plain-HTTP request on the HTTPS port and closes the sending side.
asio::awaitable<Phase> redirect(tcp::socket& sock, const tcp::endpoint& peer, const Closer& closer,
                                const std::function<void()>& progress) {
  boost::system::error_code ec;
  const auto local = sock.local_endpoint(ec);
  if (ec) {
    reject(peer, ec.message());
    co_return Phase::Closed;
  }
  std::array<char, kRequestHeadLimit> buf;
  std::size_t filled = 0;
  std::optional<std::size_t> end;
  while (!end && filled < buf.size()) {
    auto [rec, n] =
        co_await sock.async_read_some(asio::buffer(buf.data() + filled, buf.size() - filled), kHandshakeTuple);
    if (rec == asio::error::eof) break;
    if (rec) {
      if (!closer.requested()) reject(peer, rec.message());
      co_return Phase::Closed;
    }
    progress();
    filled += n;
    if (n > 0 && filled >= 4) end = find_head_end(std::string_view(buf.data(), filled));
  }
  const std::string answer = end ? plain_http_answer(std::string_view(buf.data(), *end), local.port())
                                 : std::string(kBadRequestAnswer);
  auto [wec, written] = co_await asio::async_write(sock, asio::buffer(answer), kHandshakeTuple);
  (void)written;
  if (wec) {
    reject(peer, wec.message());
    co_return Phase::Closed;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) reject(peer, ec.message());
  co_return Phase::Closed;
}

// The first byte the client sends, left in the socket.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> peek(tcp::socket& sock, char& probe) {
  auto [ec, n] = co_await sock.async_receive(asio::buffer(&probe, 1), tcp::socket::message_peek, kHandshakeTuple);
  co_return std::pair{ec, n};
}

// The client's first TLS record (its ClientHello), read as it arrives,
// each arrival reported: its header, then its body into a buffer of its
// size. A failed read, or a header that does not announce a record, ends
// the reading: the handshake itself then meets the same failure or bytes.
struct FirstRecord {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

asio::awaitable<FirstRecord> read_first_record(tcp::socket& sock, const std::function<void()>& progress) {
  constexpr std::size_t kHeader = 5;
  constexpr std::size_t kMaxRecord = 16384 + 2048;  // a TLS record's largest body
  std::array<char, kHeader> header;
  FirstRecord record;
  std::size_t filled = 0;
  while (filled < kHeader) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(header.data() + filled, kHeader - filled),
                                                 kHandshakeTuple);
    if (ec) break;
    progress();
    filled += n;
  }
  std::size_t length = 0;
  if (filled == kHeader) {
    length = (static_cast<std::size_t>(static_cast<unsigned char>(header[3])) << 8) |
             static_cast<unsigned char>(header[4]);
    if (length > kMaxRecord) length = 0;
  }
  record.bytes.reset(new char[kHeader + length]);  // not cleared: it is filled before it is read
  std::copy_n(header.data(), filled, record.bytes.get());
  record.size = filled;
  while (length > 0 && record.size < kHeader + length) {
    auto [ec, n] = co_await sock.async_read_some(
        asio::buffer(record.bytes.get() + record.size, kHeader + length - record.size), kHandshakeTuple);
    if (ec) break;
    progress();
    record.size += n;
  }
  co_return record;
}

// The TLS stream over the accepted socket, made only now that a handshake
// is due (a connection that never gets so far costs no TLS state); the
// closer follows the socket into it.
TlsStream& make_stream(tcp::socket& raw, std::unique_ptr<TlsStream>& stream, asio::ssl::context& tls,
                       Closer& closer) {
  stream = std::make_unique<TlsStream>(std::move(raw), tls.native_handle());
  closer.retarget(&stream->socket());
  return *stream;
}

asio::awaitable<Phase> handshake_phase(tcp::socket& sock, std::unique_ptr<TlsStream>& stream,
                                       asio::ssl::context& tls, const tcp::endpoint& peer, ports::Timer& timer,
                                       Closer& closer, const std::function<void()>& progress) {
  char probe = 0;
  auto first = co_await runtime::timeout(timer.sleep(kFirstByteDeadline), peek(sock, probe));
  if (!first) {
    LOG_DEBUG(kListenerTarget, "timed out incomplete web handshake", logging::display("address", endpoint_text(peer)));
    co_return Phase::Closed;
  }
  const auto [ec, n] = *first;
  if (ec == asio::error::eof || (!ec && n == 0)) co_return Phase::Closed;
  if (ec) {
    if (!closer.requested()) reject(peer, ec.message());
    co_return Phase::Closed;
  }
  progress();
  if (probe >= 'A' && probe <= 'Z') co_return co_await redirect(sock, peer, closer, progress);
  boost::system::error_code hec;
  if (probe == 0x16) {
    // A handshake record: its bytes are followed as they come.
    const auto hello = co_await read_first_record(sock, progress);
    auto& tls_stream = make_stream(sock, stream, tls, closer);
    std::tie(hec) =
        co_await tls_stream.async_handshake(asio::buffer(hello.bytes.get(), hello.size), kHandshakeTuple);
  } else {
    auto& tls_stream = make_stream(sock, stream, tls, closer);
    std::tie(hec) = co_await tls_stream.async_handshake(kHandshakeTuple);
  }
  if (hec) {
    if (!closer.requested()) reject(peer, hec.message());
    co_return Phase::Closed;
  }
  co_return Phase::Established;
}

}  // namespace

void reject(const tcp::endpoint& peer, const std::string& error) {
  LOG_DEBUG(kListenerTarget, "rejected web connection", logging::display("address", endpoint_text(peer)),
            logging::display("error", error));
}

bool Closer::attach(asio::any_io_executor strand, tcp::socket* socket) {
  std::lock_guard lock(mutex_);
  if (requested_) return false;
  strand_ = std::move(strand);
  socket_ = socket;
  return true;
}

void Closer::retarget(tcp::socket* socket) { socket_ = socket; }

void Closer::detach() { socket_ = nullptr; }

void Closer::request() {
  std::lock_guard lock(mutex_);
  if (requested_) return;
  requested_ = true;
  if (!strand_) return;  // closed as it attaches
  asio::post(*strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    if (self->socket_) self->socket_->close(ec);
  });
}

bool Closer::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

asio::awaitable<bool> run_handshake(tcp::socket& socket, std::unique_ptr<TlsStream>& stream,
                                    asio::ssl::context& tls, const tcp::endpoint& peer, ports::Timer& timer,
                                    Closer& closer, const std::function<void()>& progress) {
  auto outcome = co_await runtime::timeout(timer.sleep(kHandshakeDeadline),
                                           handshake_phase(socket, stream, tls, peer, timer, closer, progress));
  if (!outcome) {
    LOG_DEBUG(kListenerTarget, "timed out incomplete web handshake", logging::display("address", endpoint_text(peer)));
    co_return false;
  }
  co_return *outcome == Phase::Established;
}

}  // namespace corvane::web::tls
