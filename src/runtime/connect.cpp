/*
 * Creates the TCP descriptor with a direct socket call, so that close-on-exec is set in the same
 * step, and hands it to Asio; connecting runs this opening first and then waits on the socket.
 */
#include "runtime/connect.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::runtime {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

boost::system::error_code open_cloexec(tcp::socket& socket, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  if (socket.is_open()) socket.close(ec);
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {errno, boost::system::system_category()};
  socket.assign(endpoint.protocol(), fd, ec);
  // The socket owns the descriptor only once assign has succeeded; after a failure it would leak
  // unless closed here.
  if (ec) ::close(fd);
  return ec;
}

asio::awaitable<boost::system::error_code> connect_cloexec(tcp::socket& socket,
                                                           const tcp::endpoint& endpoint) {
  if (auto ec = open_cloexec(socket, endpoint)) co_return ec;
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace corvane::runtime
