// Outgoing TCP sockets: the one way every client of the program (Modbus,
// MQTT, the tools) opens and connects one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace corvane::runtime {

// Opens `socket` for the protocol of `endpoint` with close-on-exec set from
// the start, so no child started meanwhile can inherit it. A socket that is
// already open is closed first.
boost::system::error_code open_cloexec(boost::asio::ip::tcp::socket& socket,
                                       const boost::asio::ip::tcp::endpoint& endpoint);

// Connects `socket` (opened with close-on-exec) to `endpoint`.
boost::asio::awaitable<boost::system::error_code> connect_cloexec(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace corvane::runtime
