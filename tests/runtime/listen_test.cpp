/*
 * Checks on real loopback sockets that listeners from bind_listener and sockets from
 * accept_cloexec are closed on exec, and that failures come back as values to inspect. Each test
 * owns the io_context whose executor the listener uses. The accept test also drives that context
 * by hand, in small steps, to catch its coroutine both after a finished accept and while suspended
 * in the next.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/listen.hpp"

namespace corvane::runtime {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(BindListener, ListensCloseOnExec) {
  asio::io_context io;
  for (const char* address : {"127.0.0.1", "::1"}) {
    auto bound = bind_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address(address), 0));
    if (!bound && std::string_view(address) == "::1") continue;  // no IPv6 here
    ASSERT_TRUE(bound) << address << ": " << bound.error().message();
    EXPECT_NE(::fcntl(bound->native_handle(), F_GETFD) & FD_CLOEXEC, 0) << address;
    tcp::acceptor::reuse_address reuse;
    bound->get_option(reuse);
    EXPECT_TRUE(reuse.value());
    // Port 0 asks the system for a free port, so the real one must be read back before a client
    // can connect.
    const auto port = bound->local_endpoint().port();
    EXPECT_NE(port, 0);
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address(address), port));
    tcp::socket accepted = bound->accept();
    EXPECT_TRUE(accepted.is_open());
  }
}

// Accepted connections are close-on-exec from their accept, with their peer;
// closing the listener ends a wait with operation_aborted.
TEST(AcceptCloexec, AcceptsCloseOnExecAndEndsWithTheListener) {
  asio::io_context io;
  auto bound = bind_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(bound);
  tcp::socket client(io);
  client.open(tcp::v4());
  client.bind(tcp::endpoint(asio::ip::make_address("127.0.0.7"), 0));
  client.connect(bound->local_endpoint());
  std::optional<Accepted> first, second;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first.emplace(co_await accept_cloexec(*bound, io.get_executor()));
        second.emplace(co_await accept_cloexec(*bound, io.get_executor()));
      },
      asio::detached);
  // io.run() would block here, because the coroutine goes on to a second accept that has no client
  // yet.
  io.run_one();
  while (!first) io.run_one();
  ASSERT_FALSE(first->ec) << first->ec.message();
  EXPECT_NE(::fcntl(first->socket.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(first->peer, client.local_endpoint());
  io.poll();
  EXPECT_FALSE(second) << "waits for the next connection";
  // Closing completes the pending accept, which leaves io.run() without work and lets it return.
  bound->close();
  io.run();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ec, asio::error::operation_aborted);
}

TEST(BindListener, GivesTheSystemError) {
  asio::io_context io;
  auto first = bind_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first);
  // The first listener still holds this port, so reuse_address does not help the second.
  auto second = bind_listener(io.get_executor(), first->local_endpoint());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::error_code(EADDRINUSE, std::system_category()));
}

}  // namespace
}  // namespace corvane::runtime
