// Listening TCP sockets: the one way every server of the program (the web
// server, the EVCS Modbus server, the simulators in tools/) opens one.
#pragma once

#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/result.hpp"

namespace corvane::runtime {

// A TCP listener on `endpoint`: the socket is created close-on-exec (so no
// child started meanwhile can inherit it), with address reuse, listening
// with the system's largest backlog. The system's error when any step fails.
Result<boost::asio::ip::tcp::acceptor, std::error_code> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

// One accepted connection: the accept's error (operation_aborted once the
// wait is cancelled or the listener closed), else the socket and its peer.
struct Accepted {
  boost::system::error_code ec;
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
};

// Accepts the next connection of `listener` with close-on-exec set from the
// start (no child started meanwhile can inherit it, as one could between an
// accept and a later fcntl); the socket takes `executor`. Connections that
// failed before they were taken are skipped, as Asio's own accept does.
boost::asio::awaitable<Accepted> accept_cloexec(boost::asio::ip::tcp::acceptor& listener,
                                                const boost::asio::any_io_executor& executor);

}  // namespace corvane::runtime
