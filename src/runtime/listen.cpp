#include "runtime/listen.hpp"

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(system_error_code(ec));
  return acceptor;
}

}  // namespace corvane::runtime
