// Listening TCP sockets: the one way every server of the program (the web
// server, the EVCS Modbus server, the simulators in tools/) opens one.
#pragma once

#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"

namespace corvane::runtime {

// A TCP listener on `endpoint`: the socket is created close-on-exec (so no
// child started meanwhile can inherit it), with address reuse, listening
// with the system's largest backlog. The system's error when any step fails.
Result<boost::asio::ip::tcp::acceptor, std::error_code> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace corvane::runtime
