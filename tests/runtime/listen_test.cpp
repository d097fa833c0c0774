#include <gtest/gtest.h>

#include <fcntl.h>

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
    const auto port = bound->local_endpoint().port();
    EXPECT_NE(port, 0);
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address(address), port));
    tcp::socket accepted = bound->accept();
    EXPECT_TRUE(accepted.is_open());
  }
}

TEST(BindListener, GivesTheSystemError) {
  asio::io_context io;
  auto first = bind_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first);
  auto second = bind_listener(io.get_executor(), first->local_endpoint());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::error_code(EADDRINUSE, std::system_category()));
}

}  // namespace
}  // namespace corvane::runtime
