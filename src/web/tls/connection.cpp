#include "web/tls/connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <memory>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>

#include "web/tls/http1.hpp"
#include "web/tls/http2.hpp"
#include "web/tls/http2_session.hpp"

namespace corvane::web::tls::listener_detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string_view text_of(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

}  // namespace

ConnectionDeadline::~ConnectionDeadline() {
  st_->socket = nullptr;
  st_->timer.cancel();
}

void ConnectionDeadline::arm(const std::shared_ptr<State>& st) {
  st->armed = true;
  st->timer.expires_at(st->deadline);  // ends an earlier wait, which then finds itself outdated
  st->timer.async_wait([st, generation = ++st->generation](const boost::system::error_code&) {
    if (generation != st->generation || !st->socket) return;
    st->armed = false;
    if (st->deadline == Clock::time_point::max()) return;  // armed again when next set
    if (st->deadline > Clock::now()) {
      arm(st);
      return;
    }
    boost::system::error_code ec;
    st->socket->close(ec);
  });
}

asio::awaitable<void> until_acknowledged(tcp::socket& sock) {
  constexpr std::chrono::milliseconds kLookAgain{5};
  const auto give_up = std::chrono::steady_clock::now() + runtime::kAnswerWaitLimit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    int queued = 0;
    if (!sock.is_open() || ::ioctl(sock.native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) co_return;
    if (std::chrono::steady_clock::now() >= give_up) co_return;
    pause.expires_after(kLookAgain);
    auto [ec] = co_await pause.async_wait(kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> linger(tcp::socket& sock, ConnectionDeadline& deadline) {
  constexpr std::size_t kLingerRead = 16 * 1024;
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    deadline.expires_after(kLingerTime);  // closes the socket, which ends the read below
    const auto room = std::make_unique<char[]>(kLingerRead);
    for (;;) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(room.get(), kLingerRead), kTuple);
      if (rec || n == 0) break;
    }
  }
  sock.close(ec);
}

asio::awaitable<void> serve_connection(TlsStream& tls, TlsClientAddr addr, const http::Application& app,
                                       Shared& shared, const ListenerOptions& opts,
                                       ConnectionLimits::Slot& slot) {
  http::Request client;
  attach_client_addr(&addr, client);
  ConnectionDeadline deadline(co_await asio::this_coro::executor, tls.socket());
  ConnectionAnswers answers(opts.unsent_per_connection);
  const ConnectionContext c{tls, app, shared, opts, slot, client, answers};
  // The client's first bytes choose the protocol: the HTTP/2 connection
  // preface, or else HTTP/1.1 (whose first request they begin). They are
  // read as the first request head would be, within the idle timeout; a
  // failed read is met again by HTTP/1.1, which ends the connection.
  // The buffer is then HTTP/1.1's, which bounds what it holds.
  beast::flat_buffer buffer(kReadBufferLimit);
  deadline.expires_after(opts.idle_timeout);
  while (buffer.size() < http2::kPreface.size() && http2::kPreface.starts_with(text_of(buffer))) {
    auto [ec, n] =
        co_await tls.async_read_some(buffer.prepare(beast::read_size(buffer, kMostPerRead)), kTuple);
    buffer.commit(n);
    if (ec) break;
  }
  if (text_of(buffer).starts_with(http2::kPreface)) {
    co_await serve_http2(c, deadline, text_of(buffer));
  } else {
    co_await serve_http1(c, deadline, buffer);
  }
}

}  // namespace corvane::web::tls::listener_detail
