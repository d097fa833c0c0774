// A small multicast DNS responder and DNS-SD browser (RFC 6762, RFC 6763)
// that runs on a thread of its own over one UDP socket on port 5353. The
// socket is bound with SO_REUSEADDR and SO_REUSEPORT, so it lives beside a
// system responder (avahi-daemon) that already holds the port. Registered
// services are probed for (a service whose name another host holds takes a
// new one), announced twice, answered on query, and withdrawn with a goodbye
// (TTL 0) when unregistered or when the responder shuts down.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "ports/clock.hpp"

namespace corvane::mdns {

struct ServiceInfo {
  std::string service_type;  // "_name._tcp.local."
  std::string instance;      // one label, unescaped
  std::string host;          // "name.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
  std::uint32_t host_ttl = 120;
  std::uint32_t other_ttl = 4500;

  // The instance label (escaped), ".", the service type.
  std::string full_name() const;
};

// Checks the parts of a service record: a service type of the form
// "_x._tcp.local." or "_x._udp.local.", a non-empty instance label of at
// most 63 bytes, a host name ending in ".local." and TXT entries that fit.
Result<ServiceInfo, std::string> make_service_info(std::string service_type, std::string instance,
                                                   std::string host, std::uint16_t port,
                                                   std::vector<std::pair<std::string, std::string>> txt);

// One event of a browse.
struct BrowseEvent {
  enum class Kind : std::uint8_t {
    SearchStarted,
    ServiceFound,
    ServiceResolved,
    ServiceRemoved,
    SearchStopped,
    // A host at another address announces a service under the full name of
    // one that this responder announces (`source` names it); once per
    // name and address.
    NameTaken,
    // A service of this responder goes by a new name (`full_name`), since
    // another host holds the one it had.
    Renamed
  };
  Kind kind = Kind::SearchStarted;
  std::string service_type;
  std::string full_name;
  std::string source;  // NameTaken: the other host's address
};

// The event stream of a browse: the responder's thread pushes, one reader
// waits. Closed when the responder shuts down.
class BrowseStream {
 public:
  // Blocks until the next event; none once the stream is closed and empty.
  std::optional<BrowseEvent> next();
  void push(BrowseEvent event);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BrowseEvent> events_;
  bool closed_ = false;
};

// An IPv4 address of a network interface, as the system lists it.
struct InterfaceAddress {
  std::string name;
  std::array<std::uint8_t, 4> address{};
  std::array<std::uint8_t, 4> netmask{};
  bool up = false;
  bool multicast = false;
  bool loopback = false;
};

// The IPv4 addresses of the interfaces of this host.
std::vector<InterfaceAddress> system_interfaces();

// The interface addresses on which services that listen on `listeners`
// (numeric addresses) are announced: of those that are up and can multicast,
// each that carries one of the listener addresses; all of them for an
// unspecified address ("0.0.0.0", "::"); loopback interfaces only for an
// address of the loopback range. An IPv4-mapped IPv6 address counts as its
// IPv4 address; other IPv6 addresses and text that is no address match no
// interface. Each address once, in the order of `all`.
std::vector<InterfaceAddress> announce_interfaces(const std::vector<InterfaceAddress>& all,
                                                  const std::vector<std::string>& listeners);

// Whether `source` is on the network of one of `interfaces` (the address
// under the interface's netmask).
bool on_link(const std::array<std::uint8_t, 4>& source, const std::vector<InterfaceAddress>& interfaces);

struct ResponderOptions {
  std::uint16_t port = 5353;
  std::string group = "224.0.0.251";
  std::shared_ptr<ports::Timer> timer;  // the system timers when null
  // The addresses that the announced services listen on. The responder
  // joins, sends and answers only on the interfaces of announce_interfaces;
  // unless that is every interface, it also ignores packets from sources off
  // their networks.
  std::vector<std::string> listen_addresses{"0.0.0.0"};
  // Called once, on the responder's thread, with what went wrong when the
  // responder stops on an error of its own (its socket fails, or one of its
  // tasks throws): it then answers nothing and announces nothing, its
  // browse streams are closed, and only shutdown() is left to do. Its
  // services are not withdrawn: their records expire with their lifetimes.
  std::function<void(const std::string&)> on_failure;
};

class MdnsResponder {
 public:
  // Opens the socket, joins the group on the interfaces of the listen
  // addresses (announce_interfaces) and starts the thread. Fails when there
  // is no such interface.
  static Result<std::unique_ptr<MdnsResponder>, std::string> create(ResponderOptions options = {});
  // Shuts down.
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Called on the responder's thread with the full name a service had, the
  // one it goes by now and the address of the host that holds the first.
  using RenameHandler =
      std::function<void(const std::string& before, const std::string& now, const std::string& holder)>;

  // Called on the responder's thread with the full name the service is
  // announced under, once its probing has won a name, and again whenever
  // it comes to be announced under another one.
  using AnnounceHandler = std::function<void(const std::string& full_name)>;

  // Probes for the service's name, then announces the service and answers
  // for it. When another host holds the name, the service takes the next
  // free one ("Name (2)", "Name (3)", ...) and `on_renamed` is told.
  Result<void, std::string> register_service(const ServiceInfo& info, RenameHandler on_renamed = {},
                                             AnnounceHandler on_announced = {});
  // Withdraws the service (goodbye once announced) and waits until it is
  // sent. `full_name` is the name it was registered under.
  void unregister(const std::string& full_name);
  // Starts a browse of the service type.
  Result<std::shared_ptr<BrowseStream>, std::string> browse(const std::string& service_type);
  // Withdraws every service, closes every browse stream and ends the thread.
  void shutdown();
  // Whether the responder has stopped on an error (see on_failure).
  bool failed() const;

  struct Impl;

 private:
  explicit MdnsResponder(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::mdns
