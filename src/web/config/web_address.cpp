/*
 * Decides whether the web server could listen at the address a new configuration gives it.
 * check_web_address passes an unchanged address at once; otherwise check_web_listener opens a
 * trial listener and, where that result alone does not settle the matter, looks through the
 * device's listening sockets. That list comes from the kernel's socket diagnostics, with the /proc
 * tables as the second source, and both reduce IPv4-mapped addresses to IPv4 because
 * listener_blocks compares them in that form. Nothing is kept between calls, so an answer holds
 * for the moment it was made.
 */
#include "web/config/web_address.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "config/address_checks.hpp"
#include "runtime/listen.hpp"

namespace corvane::web::config_api {

namespace {

namespace asio = boost::asio;

// A clause for the middle of a sentence: each message that uses it puts the comma before it and
// the full stop after it.
constexpr std::string_view kAfterRestart = "so Corvane could not answer there after its next start";
// The TCP state of a listening socket, in the kernel's numbering.
constexpr unsigned kTcpListen = 10;

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

// Closes the socket on every way out of diag_dump. Copying is deleted because two copies would
// close the same number twice, and the second close could hit a descriptor opened meanwhile.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One dump of the listening TCP sockets of `family` through the socket
// diagnostics netlink; false when it cannot be had whole.
bool diag_dump(int family, std::vector<TcpListener>& out) {
  const Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return false;
  // The empty braces zero every field that is not set below, so no port narrows the dump.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // The field is a bit mask with one bit for each state: 1 << 10 asks for listening sockets alone
  // and leaves connections out.
  request.body.idiag_states = 1U << kTcpListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(request)))
    return false;
  alignas(nlmsghdr) char buffer[16384];
  // The answer may take several datagrams, and only NLMSG_DONE proves that it is complete.
  // Listeners already added to `out` stay there when a later step fails, so the caller has to drop
  // the vector on false.
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
      nlmsghdr header;
      std::memcpy(&header, buffer + at, sizeof(header));
      // Checked before anything else uses the length: a shorter value could keep `at` from moving
      // on, and a larger one would lead the reads below past the received bytes. It also keeps
      // `end - body` from wrapping below zero.
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - at) return false;
      if (header.nlmsg_type == NLMSG_DONE) return true;
      if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;  // NLMSG_ERROR among them
      const std::size_t body = at + NLMSG_HDRLEN;
      const std::size_t end = at + header.nlmsg_len;
      // Moved on before the message is read, so that the `continue` for another address family
      // goes to the next message and not to the same one again.
      at += NLMSG_ALIGN(header.nlmsg_len);
      if (end - body < sizeof(inet_diag_msg)) return false;
      inet_diag_msg msg;
      std::memcpy(&msg, buffer + body, sizeof(msg));
      TcpListener listener;
      // The port arrives in network byte order, and so does the address; the address bytes are
      // copied unchanged because Asio's bytes_type expects that order.
      listener.port = ntohs(msg.id.idiag_sport);
      listener.inode = msg.idiag_inode;
      if (msg.idiag_family == AF_INET) {
        asio::ip::address_v4::bytes_type bytes;
        // The source field has room for an IPv6 address; an IPv4 address fills only its first four
        // bytes.
        std::memcpy(bytes.data(), msg.id.idiag_src, bytes.size());
        listener.address = asio::ip::address_v4(bytes);
      } else if (msg.idiag_family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), msg.id.idiag_src, bytes.size());
        listener.address = asio::ip::address_v6(bytes);
      } else {
        continue;
      }
      // The attributes after the message: IPv6 listeners carry whether they
      // are IPv6 only.
      for (std::size_t a = body + NLMSG_ALIGN(sizeof(inet_diag_msg)); a + sizeof(rtattr) <= end;) {
        rtattr attribute;
        std::memcpy(&attribute, buffer + a, sizeof(attribute));
        // A malformed attribute ends the scan of the attributes only. The listener is still
        // recorded, with `v6only` as read so far, which is false by default and so the stricter
        // reading.
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > end - a) break;
        // RTA_LENGTH(0) is the size of the attribute's header, so a greater length means that at
        // least one byte of value follows.
        if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > RTA_LENGTH(0))
          listener.v6only = buffer[a + RTA_LENGTH(0)] != 0;
        a += RTA_ALIGN(attribute.rta_len);
      }
      listener.address = unmapped(listener.address);
      out.push_back(listener);
    }
  }
}

// The number of a hexadecimal field of the /proc tables.
template <typename T>
bool hex_field(std::string_view text, T& out) {
  // The whole text must be a number that fits T: "1F90" gives 8080 in 16 bits, while an empty
  // text, "1F90x" or "12345" fails.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The inodes of this process's sockets.
std::set<std::uint64_t> own_socket_inodes() {
  // Each open descriptor is a link, and that of a socket reads like "socket:[12345]", which yields
  // 12345. If the directory cannot be opened the set is empty, and the service's own sockets then
  // count as another program's.
  std::set<std::uint64_t> inodes;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return inodes;
  while (const dirent* entry = ::readdir(dir)) {
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof(target));
    // A link that fills the buffer may have been cut short, so it is skipped; the text of a socket
    // link is far shorter than 64 bytes.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
    link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
    std::uint64_t inode = 0;
    const auto [end, ec] = std::from_chars(link.data(), link.data() + link.size(), inode);
    if (ec == std::errc() && end == link.data() + link.size()) inodes.insert(inode);
  }
  ::closedir(dir);
  return inodes;
}

// Whether a listener that is not the service's own web listener holds
// `port` where a listener at `address` would need it; none when the
// listeners cannot be read.
std::optional<bool> held_by_another(const asio::ip::address& address, std::uint16_t port, bool own_port) {
  const auto listeners = tcp_listeners();
  if (!listeners) return std::nullopt;
  // Only on the service's current port are its own sockets left out. On a different port nothing
  // is excluded, so a listener of this very process there counts as a holder as well.
  const auto own = own_port ? own_socket_inodes() : std::set<std::uint64_t>{};
  for (const auto& listener : *listeners) {
    if (listener.port != port || own.contains(listener.inode)) continue;
    if (listener_blocks(listener, address)) return true;
  }
  return false;
}

AppError port_in_use(std::uint16_t port) {
  return AppError::validation("web.port",
                              fmt::format("Port {} is already in use on this device by another program, {}. "
                                          "Choose another port.",
                                          port, kAfterRestart));
}

}  // namespace

asio::ip::address web_bind_address(const std::string& host) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(config::web_listen_host(host), ec);
  if (ec) return asio::ip::address_v4::loopback();
  return address;
}

std::uint16_t effective_web_port(const AppState& state, const config::Config& next) {
  // The port of a named instance wins over `next.web.port`, so a different port in the saved
  // settings has no effect on the check.
  const auto& instance = state.startup->instance;
  return instance ? instance->instance.web_port : next.web.port;
}

std::optional<std::vector<TcpListener>> tcp_listeners_from_diag() {
  std::vector<TcpListener> out;
  // Both families must be read. Half a list could hide the listener that matters, so one failure
  // gives up the whole result and tcp_listeners turns to /proc.
  if (!diag_dump(AF_INET, out) || !diag_dump(AF_INET6, out)) return std::nullopt;
  return out;
}

// Reads strictly: one line that does not parse rejects the whole text, because a skipped line
// could be the listener that holds the port. Lines in another state are passed over once their
// fields and state have been read.
std::optional<std::vector<TcpListener>> parse_proc_net_tcp(std::string_view text) {
  std::vector<TcpListener> out;
  bool header = true;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::istringstream line(std::string(text.substr(0, eol)));
    // The last line may lack its newline; the rest of the text is then removed whole, which ends
    // the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (std::exchange(header, false)) continue;
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(line >> slot)) continue;  // an empty line
    // The inode is the tenth field, so the ones before it are read only to reach it.
    if (!(line >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      return std::nullopt;
    unsigned state_number = 0;
    if (!hex_field(state, state_number)) return std::nullopt;
    if (state_number != kTcpListen) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string_view hex = std::string_view(local).substr(0, colon);
    TcpListener listener;
    // In "0100007F:1F90" the part after the colon is the port, 0x1F90 or 8080.
    if (!hex_field(std::string_view(local).substr(colon + 1), listener.port)) return std::nullopt;
    // The address is printed as the 32-bit words it is kept in, each as a
    // number of the machine's byte order.
    std::array<std::uint8_t, 16> bytes{};
    // Eight digits are one word, an IPv4 address; 32 digits are four words, an IPv6 address.
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    for (std::size_t i = 0; i < hex.size() / 8; ++i) {
      std::uint32_t word = 0;
      if (!hex_field(hex.substr(i * 8, 8), word)) return std::nullopt;
      // Copying the word's memory undoes the kernel's printing: on a little-endian machine
      // 0100007F is stored as the bytes 7F 00 00 01, which is 127.0.0.1.
      std::memcpy(bytes.data() + i * 4, &word, 4);
    }
    if (hex.size() == 8) {
      listener.address = asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    } else {
      listener.address = unmapped(asio::ip::address_v6(bytes));
    }
    // Unlike the address, port and state, the inode is printed in decimal, so hex_field would
    // misread it.
    const auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), listener.inode);
    if (ec != std::errc() || end != inode.data() + inode.size()) return std::nullopt;
    out.push_back(listener);
  }
  // Still set only when the text was empty. A table without even its heading counts as unreadable,
  // not as a device without listeners.
  if (header) return std::nullopt;
  return out;
}

std::optional<std::vector<TcpListener>> tcp_listeners_from_proc() {
  std::vector<TcpListener> out;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    if (!in) {
      // A kernel without IPv6 has no table for it.
      if (std::string_view(path).ends_with('6')) continue;
      return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto listeners = parse_proc_net_tcp(text.str());
    if (!listeners) return std::nullopt;
    out.insert(out.end(), listeners->begin(), listeners->end());
  }
  return out;
}

std::optional<std::vector<TcpListener>> tcp_listeners() {
  if (auto listeners = tcp_listeners_from_diag()) return listeners;
  return tcp_listeners_from_proc();
}

bool listener_blocks(const TcpListener& held, const asio::ip::address& wanted) {
  const auto address = unmapped(wanted);
  const auto& at = held.address;
  if (at.is_v4()) {
    // An IPv4 listener meets an IPv4 listener on the same address or where
    // either takes every address, and :: (which takes IPv4 too).
    if (address.is_v4()) return address == at || address.is_unspecified() || at.is_unspecified();
    // The wanted address is IPv6 here, so only :: reaches into IPv4 and meets the held address.
    return address.is_unspecified();
  }
  if (at.is_unspecified()) {
    // :: meets every IPv6 address, and every IPv4 one unless it is IPv6 only.
    return address.is_v6() || !held.v6only;
  }
  return address.is_v6() && (address.is_unspecified() || address == at);
}

AppResult<void> check_web_listener(const asio::any_io_executor& executor, const std::string& host,
                                   std::uint16_t port, std::uint16_t current_port) {
  const auto address = web_bind_address(host);
  // Tested before the trial, so that the owner reads this explanation and not the text for
  // whatever error a bind would give. is_v6 has to come first because to_v6 throws on an IPv4
  // address.
  if (address.is_v6() && address.to_v6().is_link_local()) {
    return Err(AppError::validation(
        "web.host", fmt::format("{} is a link-local address, which Corvane cannot listen at without the "
                                "network interface it belongs to, {}. Choose 0.0.0.0 (every address of this "
                                "device), :: or another of its own addresses.",
                                host, kAfterRestart)));
  }
  // If the service listens on 8080 and only the host changes, a trial on 8080 would run into the
  // service's own listener. Port 0 lets the system choose a free one, so the trial then proves the
  // address and says nothing about 8080.
  const bool own_port = port == current_port;
  // The listener closes as soon as the result goes.
  auto tried = runtime::bind_listener(executor, asio::ip::tcp::endpoint(address, own_port ? 0 : port));
  if (tried) {
    // On a new port, opening the listener has already answered both questions. On the current port
    // the list of listeners decides, and if it cannot be read the address passes, since the trial
    // found no fault with it.
    if (!own_port) return {};
    // The service's own listener holds the port, so a listener of another
    // program on an address the new one covers is looked for instead.
    if (held_by_another(address, port, true).value_or(false)) return Err(port_in_use(port));
    return {};
  }
  switch (tried.error().value()) {
    // Here an unreadable list counts as held, the reverse of the case above, because the bind has
    // already failed and nothing speaks against that result.
    case EADDRINUSE:
      // Outgoing connections take ports too, and give them back when they
      // end: only a listener keeps the web server out.
      if (held_by_another(address, port, false).value_or(true)) return Err(port_in_use(port));
      return {};
    case EACCES:
      return Err(AppError::validation(
          "web.port", fmt::format("Port {} is kept for programs with system privileges on this device, {}. "
                                  "Choose a port from 1024 up.",
                                  port, kAfterRestart)));
    case EADDRNOTAVAIL:
      return Err(AppError::validation(
          "web.host", fmt::format("{} is not an address of this device, {}. Choose 0.0.0.0 (every address of "
                                  "this device) or one of its own addresses.",
                                  host, kAfterRestart)));
    default:
      // On the current port only the host can be the reason, so the error points at "web.host";
      // otherwise it points at "web.port". The message names the address that was tried, which
      // differs from the configured text when that text was no address.
      return Err(AppError::validation(
          own_port ? "web.host" : "web.port",
          fmt::format("Corvane cannot listen at {} port {} on this device ({}), {}.", address.to_string(),
                      port, tried.error().message(), kAfterRestart)));
  }
}

AppResult<void> check_web_address(const asio::any_io_executor& executor, const AppState& state,
                                  const config::Config& next) {
  const std::uint16_t port = effective_web_port(state, next);
  // Saving other settings does not open a listener at all. The host is compared as it is written,
  // so another spelling of the same address goes through the full check on the current port.
  if (next.web.host == state.host && port == state.port) return {};
  return check_web_listener(executor, next.web.host, port, state.port);
}

}  // namespace corvane::web::config_api
