// The web address check against the kernel: the listeners it reads (from
// the socket diagnostics and from the /proc tables) are the sockets this
// test holds, which of them keep the web server from listening is what a
// real bind says, and a port that an outgoing connection alone uses is free.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <gtest/gtest.h>

#include "runtime/listen.hpp"
#include "support/cannot_run.hpp"
#include "web/config/web_address.hpp"

namespace corvane::web::config_api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct HeldSpec {
  const char* host;
  bool v6only;
  const char* listed_as;  // the address the listener tables give
};

// The other programs' listeners of the tests: IPv4, IPv6, :: with and
// without IPv6 only, and an IPv4-mapped address on an IPv6 socket.
const HeldSpec kHeld[] = {
    {"127.0.0.2", false, "127.0.0.2"},
    {"0.0.0.0", false, "0.0.0.0"},
    {"::1", false, "::1"},
    {"::", true, "::"},
    {"::", false, "::"},
    {"::ffff:127.0.0.3", false, "127.0.0.3"},
};
const char* const kWanted[] = {"0.0.0.0", "::", "127.0.0.1", "127.0.0.2", "::1"};

std::uint64_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

class WebAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    boost::system::error_code ec;
    tcp::acceptor probe(io);
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
    if (ec) CORVANE_CANNOT_RUN_HERE("no IPv6 loopback here");
  }

  // A listener at `spec` on `port` (0: one the system chooses).
  std::unique_ptr<tcp::acceptor> hold(const HeldSpec& spec, std::uint16_t port = 0) {
    const auto address = asio::ip::make_address(spec.host);
    auto a = std::make_unique<tcp::acceptor>(io);
    a->open(address.is_v4() ? tcp::v4() : tcp::v6());
    if (address.is_v6()) a->set_option(asio::ip::v6_only(spec.v6only));
    a->set_option(tcp::acceptor::reuse_address(true));
    a->bind({address, port});
    a->listen();
    return a;
  }

  static std::optional<TcpListener> find(const std::vector<TcpListener>& listeners, std::uint64_t inode) {
    for (const auto& l : listeners)
      if (l.inode == inode) return l;
    return std::nullopt;
  }

  asio::io_context io;
};

TEST_F(WebAddress, ListsTheListenersOfTheDevice) {
  std::vector<std::unique_ptr<tcp::acceptor>> held;
  for (const auto& spec : kHeld) held.push_back(hold(spec));
  // A connection: neither of its ends is a listener.
  tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.2"), held[0]->local_endpoint().port()});
  auto accepted = held[0]->accept();

  for (bool diag : {true, false}) {
    SCOPED_TRACE(diag ? "socket diagnostics" : "/proc tables");
    const auto listeners = diag ? tcp_listeners_from_diag() : tcp_listeners_from_proc();
    ASSERT_TRUE(listeners);
    for (std::size_t i = 0; i < held.size(); ++i) {
      SCOPED_TRACE(std::string(kHeld[i].host) + (kHeld[i].v6only ? " v6only" : ""));
      const auto l = find(*listeners, inode_of(held[i]->native_handle()));
      ASSERT_TRUE(l);
      EXPECT_EQ(l->address, asio::ip::make_address(kHeld[i].listed_as));
      EXPECT_EQ(l->port, held[i]->local_endpoint().port());
      // Only the diagnostics tell an IPv6-only listener on :: (the kernel
      // counts one on an IPv6 address of its own as IPv6 only as well).
      if (!diag || std::string_view(kHeld[i].host) == "::") {
        EXPECT_EQ(l->v6only, diag && kHeld[i].v6only);
      }
    }
    EXPECT_FALSE(find(*listeners, inode_of(client.native_handle())));
    EXPECT_FALSE(find(*listeners, inode_of(accepted.native_handle())));
  }
  EXPECT_EQ(parse_proc_net_tcp("  sl  local_address rem_address   st\n   0: 0100007F 00000000:0000 0A\n"),
            std::nullopt);
}

// Every listener against every address the web server might be moved to:
// the verdict is the kernel's own. Without the IPv6-only flag (the /proc
// tables) a listener on :: counts as taking IPv4 too: a refusal too many,
// never one too few.
TEST_F(WebAddress, ListenerBlocksWhereTheKernelRefusesTheBind) {
  for (const auto& spec : kHeld) {
    auto holder = hold(spec);
    const auto port = holder->local_endpoint().port();
    const auto listed = find(*tcp_listeners_from_diag(), inode_of(holder->native_handle()));
    ASSERT_TRUE(listed) << spec.host;
    TcpListener unknown = *listed;
    unknown.v6only = false;
    for (const char* wanted : kWanted) {
      SCOPED_TRACE(std::string(spec.host) + (spec.v6only ? " v6only" : "") + " against " + wanted);
      const auto address = asio::ip::make_address(wanted);
      auto bound = runtime::bind_listener(io.get_executor(), {address, port});
      const bool refused = !bound && bound.error().value() == EADDRINUSE;
      ASSERT_TRUE(bound || refused) << bound.error().message();
      EXPECT_EQ(listener_blocks(*listed, address), refused);
      if (refused) {
        EXPECT_TRUE(listener_blocks(unknown, address));
      }
    }
  }
}

// A port other than the service's own: held by a listener on an address the
// host covers, refused; used only by an outgoing connection, free. A
// link-local address is refused under web.host, whatever the port.
TEST_F(WebAddress, CheckTable) {
  auto other = hold({"127.0.0.2", false, ""});
  const auto held_port = other->local_endpoint().port();
  auto server = hold({"127.0.0.1", false, ""});
  tcp::socket client(io);
  client.connect(server->local_endpoint());
  const auto outgoing_port = client.local_endpoint().port();
  const std::uint16_t current = 1;  // none of these

  struct Row {
    const char* host;
    std::uint16_t port;
    const char* field;  // none: accepted
    std::string error_prefix;
  };
  const std::string in_use = "Port " + std::to_string(held_port) +
                             " is already in use on this device by another "
                             "program, so Corvane could not answer there "
                             "after its next start. Choose another port.";
  const std::string link_local =
      "fe80::1 is a link-local address, which Corvane cannot listen at without the "
      "network interface it belongs to";
  const Row rows[] = {
      {"0.0.0.0", held_port, "web.port", in_use},
      {"::", held_port, "web.port", in_use},
      {"127.0.0.2", held_port, "web.port", in_use},
      {"127.0.0.1", held_port, nullptr, ""},
      {"::1", held_port, nullptr, ""},
      {"127.0.0.1", outgoing_port, nullptr, ""},
      {"0.0.0.0", outgoing_port, nullptr, ""},
      {"fe80::1", held_port, "web.host", link_local},
      {"fe80::1", current, "web.host", link_local},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.host) + " port " + std::to_string(row.port));
    auto checked = check_web_listener(io.get_executor(), row.host, row.port, current);
    if (!row.field) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().field(), row.field);
    EXPECT_EQ(checked.error().message().rfind(row.error_prefix, 0), 0u) << checked.error().message();
  }
}

}  // namespace
}  // namespace corvane::web::config_api
