/*
 * Opens listening sockets and takes connections from them through direct system calls, handing
 * each descriptor to Asio once it exists. Accepting is a loop: it tries accept4 first, suspends
 * until the listener is readable when nothing is pending, then tries again.
 */
#include "runtime/listen.hpp"

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::runtime {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::error_code system_error_code(const boost::system::error_code& ec) {
  return {ec.value(), std::system_category()};
}

}  // namespace

Result<tcp::acceptor, std::error_code> bind_listener(const asio::any_io_executor& executor,
                                                     const tcp::endpoint& endpoint) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Err(std::error_code(errno, std::system_category()));
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Err(system_error_code(ec));
  }
  // Address reuse has to be set before bind to count for it; each later step runs only while ec is
  // still clear.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // The acceptor owns the descriptor by now, so its destructor closes it on this return.
  if (ec) return Err(system_error_code(ec));
  return acceptor;
}

asio::awaitable<Accepted> accept_cloexec(tcp::acceptor& listener, const asio::any_io_executor& executor) {
  Accepted out{{}, tcp::socket(executor), {}};
  // The listener's descriptor must not block: the accept is tried first and
  // waited for only when no connection is there.
  if (!listener.non_blocking()) {
    listener.non_blocking(true, out.ec);
    if (out.ec) co_return out;
  }
  for (;;) {
    tcp::endpoint peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    const int fd = ::accept4(listener.native_handle(), peer.data(), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.resize(length);
      out.socket.assign(peer.protocol(), fd, out.ec);
      if (out.ec) {
        ::close(fd);
        co_return out;
      }
      out.peer = peer;
      co_return out;
    }
    const int error = errno;
    // An interrupted call or a connection that died in the queue says nothing about the listener,
    // so the next accept is tried at once.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      out.ec = boost::system::error_code(error, boost::system::system_category());
      co_return out;
    }
    // Readiness is only a hint: if another accept takes the connection first, accept4 gives EAGAIN
    // and the loop waits again.
    auto [waited] =
        co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) {
      out.ec = waited;
      co_return out;
    }
  }
}

}  // namespace corvane::runtime
