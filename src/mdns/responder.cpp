/*
 * Announces services and browses for others over one UDP multicast socket, served by one thread
 * that runs an io_context. Public calls that touch the claims or browses are posted to that
 * thread, so these lists need no lock. Each received packet is decoded and shown to the name
 * claims first; then a response feeds the browses and a query is answered from the announced
 * claims. Browse results reach readers on other threads through a stream with its own mutex. An
 * error closes the socket but leaves the thread running until shutdown, so that later calls still
 * get a reply.
 */
#include "mdns/responder.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii_text.hpp"
#include "mdns/dns.hpp"
#include "mdns/probe.hpp"

namespace corvane::mdns {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// In seconds; applied to replies for queriers that do not use the mDNS port.
constexpr std::uint32_t kLegacyTtlCap = 10;

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && same_name(s.substr(s.size() - suffix.size()), suffix);
}

// The caller must have checked that the family is AF_INET. address_v4 takes the number in host
// order, hence ntohl; to_bytes() gives network order again.
std::array<std::uint8_t, 4> ipv4_bytes(const sockaddr* sa) {
  const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
  return asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)).to_bytes();
}

}  // namespace

// Gives one entry per IPv4 address, so an interface with two addresses appears twice. If the
// system call fails the list is empty.
std::vector<InterfaceAddress> system_interfaces() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.address = ipv4_bytes(i->ifa_addr);
    if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET) a.netmask = ipv4_bytes(i->ifa_netmask);
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<InterfaceAddress> announce_interfaces(const std::vector<InterfaceAddress>& all,
                                                  const std::vector<std::string>& listeners) {
  bool every = false;
  bool loopback = false;
  std::vector<std::array<std::uint8_t, 4>> exact;
  for (const auto& text : listeners) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    if (ec) continue;
    if (address.is_v6()) {
      const auto v6 = address.to_v6();
      if (v6.is_unspecified()) {
        every = true;
        continue;
      }
      if (v6.is_loopback()) {
        loopback = true;
        continue;
      }
      if (!v6.is_v4_mapped()) continue;
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    }
    const auto v4 = address.to_v4();
    if (v4.is_unspecified()) {
      every = true;
    } else if (v4.is_loopback()) {
      loopback = true;
      exact.push_back(v4.to_bytes());
    } else {
      exact.push_back(v4.to_bytes());
    }
  }
  std::vector<InterfaceAddress> out;
  for (const auto& i : all) {
    // Holds for exact matches too: a listen address on an interface that is down or cannot
    // multicast selects nothing.
    if (!i.up || !i.multicast) continue;
    const bool carries = std::find(exact.begin(), exact.end(), i.address) != exact.end();
    if (!every && !carries && !(loopback && i.loopback)) continue;
    const bool seen =
        std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.address == i.address; });
    if (!seen) out.push_back(i);
  }
  return out;
}

bool on_link(const std::array<std::uint8_t, 4>& source, const std::vector<InterfaceAddress>& interfaces) {
  return std::any_of(interfaces.begin(), interfaces.end(), [&](const InterfaceAddress& i) {
    for (std::size_t b = 0; b < 4; ++b) {
      if ((source[b] & i.netmask[b]) != (i.address[b] & i.netmask[b])) return false;
    }
    return true;
  });
}

// Escaping keeps a dot in the instance from splitting the label: "A.B" under "_http._tcp.local."
// becomes "A\.B._http._tcp.local.".
std::string ServiceInfo::full_name() const {
  return escape_label(instance) + "." + service_type;
}

Result<ServiceInfo, std::string> make_service_info(std::string service_type, std::string instance,
                                                   std::string host, std::uint16_t port,
                                                   std::vector<std::pair<std::string, std::string>> txt) {
  auto labels = split_name(service_type);
  // Accepts types like "_ipp._tcp.local.": exactly three labels, the first an underscore plus at
  // least one character. The final dot is required because full_name() appends this text
  // unchanged.
  if (!labels || labels->size() != 3 || (*labels)[0].size() < 2 || (*labels)[0][0] != '_' ||
      ((*labels)[1] != "_tcp" && (*labels)[1] != "_udp") || !same_name((*labels)[2], "local") ||
      service_type.back() != '.') {
    return Err(fmt::format("invalid service type {}", service_type));
  }
  // A DNS label holds at most 63 bytes; the unescaped text is what counts.
  if (instance.empty() || instance.size() > 63) return Err(fmt::format("invalid instance name {}", instance));
  if (!ends_with_ci(host, ".local.") || !split_name(host))
    return Err(fmt::format("invalid host name {}", host));
  for (const auto& [k, v] : txt) {
    // A TXT string has a one-byte length, and the "=" counts too: a 5-byte key allows a 249-byte
    // value. A "=" inside the key would move the point where readers split the entry.
    if (k.empty() || k.find('=') != std::string::npos || k.size() + v.size() + 1 > 255) {
      return Err(fmt::format("invalid TXT entry {}", k));
    }
  }
  ServiceInfo info;
  info.service_type = std::move(service_type);
  info.instance = std::move(instance);
  info.host = std::move(host);
  info.port = port;
  info.txt = std::move(txt);
  return info;
}

// ------------------------------------------------------------ stream

std::optional<BrowseEvent> BrowseStream::next() {
  std::unique_lock lk(mu_);
  // Sleeps until there is an event or the stream is closed; the predicate also covers spurious
  // wakeups.
  cv_.wait(lk, [&] { return !events_.empty() || closed_; });
  // Events queued before close() are still handed out; the end is reported once the queue is
  // empty.
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// May be called from any thread. Events pushed after close() are dropped, and at 1024 waiting
// events the oldest gives way to the new one.
void BrowseStream::push(BrowseEvent event) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // A reader that stopped reading does not make the stream grow for ever.
    if (events_.size() >= 1024) events_.pop_front();
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
}

void BrowseStream::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // Each waiting reader has to wake up and see the end, so one notification would not do.
  cv_.notify_all();
}

// ------------------------------------------------------------ responder

struct MdnsResponder::Impl : std::enable_shared_from_this<Impl> {
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io;
  udp::socket socket{io};
  udp::endpoint group;
  // Local addresses on which the group was joined. Multicasts go out once for each, and the A
  // records are made from them.
  std::vector<asio::ip::address_v4> interfaces;
  // Every address of this host's interfaces: the source of the responder's
  // own packets as they come back.
  std::vector<std::array<std::uint8_t, 4>> own_addresses;
  // The interfaces' addresses and netmasks when not every interface is
  // served: packets from elsewhere are ignored.
  std::optional<std::vector<InterfaceAddress>> only;
  std::shared_ptr<ports::Timer> timer;
  std::thread thread;
  // Set by shutdown() on the caller's thread and read on the responder's, hence atomic.
  std::atomic<bool> stopped{false};
  // Set once by fail(). Other threads read it too, through failed() and register_service().
  std::atomic<bool> failed{false};
  std::function<void(const std::string&)> on_failure;

  // Touched on the responder's thread only.
  std::vector<std::shared_ptr<NameClaim>> claims;
  // One running search. The three lists keep an event from being reported twice; their keys are
  // lower case because DNS names ignore case.
  struct Browse {
    std::string type;
    std::shared_ptr<BrowseStream> stream;
    std::vector<std::string> found;     // lower-case full names
    std::vector<std::string> resolved;  // lower-case full names
    std::vector<std::string> taken;     // lower-case full name and source of each NameTaken
  };
  std::vector<Browse> browses;

  // Callers rely on the order PTR, SRV, TXT, then addresses: answer() picks records by index. The
  // PTR carries no cache-flush bit because other hosts have PTR records under the same service
  // type, and the bit would push theirs out of caches.
  std::vector<Record> records_of(const ServiceInfo& s, bool goodbye) const {
    const std::uint32_t other = goodbye ? 0 : s.other_ttl;
    const std::uint32_t host = goodbye ? 0 : s.host_ttl;
    std::vector<Record> out;
    Record ptr;
    ptr.name = s.service_type;
    ptr.type = kTypePtr;
    ptr.ttl = other;
    ptr.target = s.full_name();
    out.push_back(ptr);
    Record srv;
    srv.name = s.full_name();
    srv.type = kTypeSrv;
    srv.cache_flush = true;
    srv.ttl = host;
    srv.port = s.port;
    srv.target = s.host;
    out.push_back(srv);
    Record txt;
    txt.name = s.full_name();
    txt.type = kTypeTxt;
    txt.cache_flush = true;
    txt.ttl = other;
    for (const auto& [k, v] : s.txt) txt.txt.push_back(k + "=" + v);
    out.push_back(txt);
    // A goodbye leaves the addresses out: the host name belongs to the machine and outlives the
    // service.
    if (!goodbye) {
      for (const auto& a : address_records(s)) out.push_back(a);
    }
    return out;
  }

  // Lists the addresses of each served interface, whichever interface the packet leaves by.
  std::vector<Record> address_records(const ServiceInfo& s) const {
    std::vector<Record> out;
    for (const auto& ifa : interfaces) {
      Record a;
      a.name = s.host;
      a.type = kTypeA;
      a.cache_flush = true;
      a.ttl = s.host_ttl;
      a.a = ifa.to_bytes();
      out.push_back(a);
    }
    return out;
  }

  // Encodes once and sends a copy through each interface. A message that cannot be encoded is
  // dropped, and a send error on one interface does not keep the others from getting theirs.
  void send_multicast(const Message& m) {
    auto bytes = encode(m);
    if (!bytes) return;
    for (const auto& ifa : interfaces) {
      boost::system::error_code ec;
      socket.set_option(asio::ip::multicast::outbound_interface(ifa), ec);
      socket.send_to(asio::buffer(*bytes), group, 0, ec);
    }
  }

  void send_to(const Message& m, const udp::endpoint& to) {
    auto bytes = encode(m);
    if (!bytes) return;
    boost::system::error_code ec;
    socket.send_to(asio::buffer(*bytes), to, 0, ec);
  }

  void announce(const ServiceInfo& s, bool goodbye) {
    Message m;
    // Response bit (0x8000) plus authoritative answer bit (0x0400).
    m.flags = 0x8400;
    m.answers = records_of(s, goodbye);
    send_multicast(m);
  }

  // Finds a claim by the name it was registered under or by its present one. A service registered
  // as "Desk" and renamed "Desk (2)" is found by either full name, so an owner can still
  // unregister it by the first.
  std::vector<std::shared_ptr<NameClaim>>::iterator claim_of(const std::string& full_name) {
    return std::find_if(claims.begin(), claims.end(), [&](const auto& c) {
      return same_name(c->registered_name(), full_name) || same_name(c->info().full_name(), full_name);
    });
  }

  // Tells the browses of the service's type that it goes by a new name.
  void report_renamed(const ServiceInfo& now) {
    for (auto& b : browses) {
      if (same_name(b.type, now.service_type))
        b.stream->push({BrowseEvent::Kind::Renamed, b.type, now.full_name(), {}});
    }
  }

  void send_query(const std::string& type) {
    Message q;
    q.questions.push_back(Question{type, kTypePtr, kClassIn, false});
    send_multicast(q);
  }

  // Takes the type by value: the coroutine outlives the call that started it and needs its own
  // copy.
  asio::awaitable<void> query_loop(std::string type) {
    auto delay = std::chrono::seconds(1);
    for (;;) {
      if (stopped || failed) co_return;
      send_query(type);
      co_await timer->sleep(delay);
      // The pauses run 1, 2, 4 and so on up to 2048 seconds, then stay at 3600.
      delay = std::min<std::chrono::seconds>(delay * 2, std::chrono::seconds(3600));
    }
  }

  // Answers the questions of a query about our services.
  void answer(const Message& query, const udp::endpoint& from) {
    Message reply;
    reply.flags = 0x8400;
    std::vector<Record> additional;
    // Known-answer suppression: the querier lists what it already has, and a record is left out if
    // its remaining lifetime is at least half of ours. For a TTL of 4500, a listed 2250 suppresses
    // it and 2249 does not.
    const auto known = [&](const Record& r) {
      return std::any_of(query.answers.begin(), query.answers.end(), [&](const Record& k) {
        return k.type == r.type && same_name(k.name, r.name) && same_name(k.target, r.target) &&
               k.ttl * 2 >= r.ttl;
      });
    };
    for (const auto& q : query.questions) {
      for (const auto& claim : claims) {
        // While a claim is still probing, the name may belong to another host, so nothing is said
        // about it.
        if (!claim->announced()) continue;
        const ServiceInfo& s = claim->info();
        const auto records = records_of(s, false);
        if ((q.type == kTypePtr || q.type == kTypeAny) && same_name(q.name, s.service_type)) {
          if (!known(records[0])) {
            reply.answers.push_back(records[0]);
            // SRV, TXT and addresses travel along, which saves the browser further queries.
            additional.insert(additional.end(), records.begin() + 1, records.end());
          }
        }
        // The DNS-SD query for service types: the answer points to the type, not to an instance.
        if ((q.type == kTypePtr || q.type == kTypeAny) &&
            same_name(q.name, "_services._dns-sd._udp.local.")) {
          Record r;
          r.name = q.name;
          r.type = kTypePtr;
          r.ttl = s.other_ttl;
          r.target = s.service_type;
          reply.answers.push_back(r);
        }
        // This also defends the name: another host's probe asks for type ANY under it and gets our
        // SRV and TXT records back.
        if (same_name(q.name, s.full_name())) {
          if (q.type == kTypeSrv || q.type == kTypeAny) reply.answers.push_back(records[1]);
          if (q.type == kTypeTxt || q.type == kTypeAny) reply.answers.push_back(records[2]);
          if (q.type == kTypeSrv || q.type == kTypeAny) {
            auto a = address_records(s);
            additional.insert(additional.end(), a.begin(), a.end());
          }
        }
        if (same_name(q.name, s.host) && (q.type == kTypeA || q.type == kTypeAny)) {
          auto a = address_records(s);
          reply.answers.insert(reply.answers.end(), a.begin(), a.end());
        }
      }
    }
    // Silence is the right reply here: on multicast, other hosts may hold the answer.
    if (reply.answers.empty()) return;
    reply.additionals = std::move(additional);
    if (from.port() != 5353 && from.port() != group.port()) {
      // A one-shot (legacy) querier: answer it directly, with its id and
      // questions, and short lifetimes.
      reply.id = query.id;
      reply.questions = query.questions;
      for (auto* section : {&reply.answers, &reply.additionals}) {
        for (auto& r : *section) {
          // The flush bit is the top bit of the class; a plain DNS client would read it as an
          // unknown class.
          r.cache_flush = false;
          r.ttl = std::min(r.ttl, kLegacyTtlCap);
        }
      }
      send_to(reply, from);
      return;
    }
    send_multicast(reply);
  }

  // Follows answers about browsed service types.
  void observe(const Message& m, const udp::endpoint& from) {
    // Two passes for each browse: PTR records first, then SRV. An SRV record that stands before
    // its PTR in the packet is thus still matched to the instance.
    for (auto& b : browses) {
      report_taken_names(m, from, b);
      for (const auto* section : {&m.answers, &m.additionals}) {
        for (const auto& r : *section) {
          if (r.type == kTypePtr && same_name(r.name, b.type)) {
            const std::string key = ascii_lower(r.target);
            const bool known = std::find(b.found.begin(), b.found.end(), key) != b.found.end();
            // A goodbye. Forgetting the name in both lists lets a service that returns be reported
            // as found and resolved again.
            if (r.ttl == 0) {
              if (known) {
                std::erase(b.found, key);
                std::erase(b.resolved, key);
                b.stream->push({BrowseEvent::Kind::ServiceRemoved, b.type, r.target});
              }
            } else if (!known && b.found.size() < 256) {
              b.found.push_back(key);
              b.stream->push({BrowseEvent::Kind::ServiceFound, b.type, r.target});
            }
          }
        }
      }
      for (const auto* section : {&m.answers, &m.additionals}) {
        for (const auto& r : *section) {
          if (r.type != kTypeSrv || r.ttl == 0) continue;
          const std::string key = ascii_lower(r.name);
          // Instances not found through a PTR of the browsed type are skipped, which also bounds
          // the resolved list by the 256 names of the found list.
          if (std::find(b.found.begin(), b.found.end(), key) == b.found.end()) continue;
          if (std::find(b.resolved.begin(), b.resolved.end(), key) != b.resolved.end()) continue;
          b.resolved.push_back(key);
          b.stream->push({BrowseEvent::Kind::ServiceResolved, b.type, r.name});
        }
      }
    }
  }

  // A response from another host that carries a PTR or SRV record of a
  // name this responder announces under the browsed type.
  void report_taken_names(const Message& m, const udp::endpoint& from, Browse& b) {
    if (!from.address().is_v4()) return;
    const auto source = from.address().to_v4().to_bytes();
    // Our own multicasts come back through the loopback option and must not count as another host.
    if (std::find(own_addresses.begin(), own_addresses.end(), source) != own_addresses.end()) return;
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& r : *section) {
        if (r.ttl == 0) continue;
        // The instance name is the target of a PTR record but the owner name of an SRV record;
        // other types say nothing here.
        const std::string* name = r.type == kTypePtr && same_name(r.name, b.type) ? &r.target
                                  : r.type == kTypeSrv                           ? &r.name
                                                                                 : nullptr;
        if (!name) continue;
        // Compares with the name in use now. A claim hit by this same packet still has its old
        // name, because renaming happens later, in its own coroutine.
        const bool ours = std::any_of(claims.begin(), claims.end(), [&](const auto& c) {
          return same_name(c->info().service_type, b.type) && same_name(c->info().full_name(), *name);
        });
        if (!ours) continue;
        const std::string address = from.address().to_string();
        // The key joins name and sender, so a second host using the same name is reported as well.
        const std::string key = ascii_lower(*name) + " " + address;
        if (std::find(b.taken.begin(), b.taken.end(), key) != b.taken.end() || b.taken.size() >= 256) continue;
        b.taken.push_back(key);
        b.stream->push({BrowseEvent::Kind::NameTaken, b.type, *name, address});
      }
    }
  }

  // Stops the responder on an error of its own (on its thread): nothing is
  // answered or announced any more, the browses learn that it has ended, and
  // the owner is told. The thread goes on running until shutdown().
  void fail(const std::string& why) {
    // The exchange lets the first error win; later ones, and errors during shutdown, are ignored.
    if (stopped || failed.exchange(true)) return;
    // Clearing the list is not enough: a running sequence holds its own reference to the claim and
    // ends only if it is told to.
    for (const auto& c : claims) c->stop();
    claims.clear();
    for (auto& b : browses) {
      b.stream->push({BrowseEvent::Kind::SearchStopped, b.type, {}});
      b.stream->close();
    }
    browses.clear();
    boost::system::error_code ignored;
    // Closing completes the pending receive, and receive_loop() then sees the flag and ends.
    socket.close(ignored);
    // Comes last, when the state is already cleared, and runs on the responder's thread.
    if (on_failure) on_failure(why);
  }

  // What ends a task of the responder's: an exception fails the responder.
  auto task_end(std::string task) {
    // The result is a completion handler for co_spawn, which passes a null pointer when the
    // coroutine ended normally.
    return [this, task = std::move(task)](std::exception_ptr e) {
      if (!e) return;
      fail(fmt::format("{} failed: {}", task, describe(e)));
    };
  }

  // Rethrowing is the way to look inside an exception_ptr; what is not a std::exception has no
  // text to give.
  static std::string describe(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    } catch (...) {
      return "unknown error";
    }
  }

  asio::awaitable<void> receive_loop() {
    std::vector<std::uint8_t> buf(9000);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = co_await socket.async_receive_from(asio::buffer(buf), from,
                                                               asio::redirect_error(asio::use_awaitable, ec));
      // Tested before the error code: shutdown() and fail() close the socket, and the resulting
      // error must not be reported as a failure.
      if (stopped || failed) co_return;
      if (ec) {
        fail(fmt::format("receiving on UDP port {} failed: {}", group.port(), ec.message()));
        co_return;
      }
      // Set when only some interfaces are served; the sender must then lie in the subnet of one of
      // them.
      if (only && (!from.address().is_v4() || !on_link(from.address().to_v4().to_bytes(), *only))) continue;
      auto m = decode(std::span(buf.data(), n));
      // A malformed packet is skipped, so a single bad sender does not end the loop.
      if (!m) continue;
      const std::string source = from.address().to_string();
      // A copy: a claim that renames itself may touch the list.
      for (const auto& claim : std::vector(claims)) claim->receive(*m, source);
      // The claims have seen the message by now, so a conflict in it is noted before browses or
      // queries are dealt with.
      if (m->is_response()) {
        observe(*m, from);
      } else if (!m->questions.empty()) {
        answer(*m, from);
      }
    }
  }

  // Runs `f` on the responder's thread and waits for it.
  template <class F>
  auto run_here(F f) -> decltype(f()) {
    // Must not be called on the responder's thread, which would then wait for itself; this binds
    // the rename and announce handlers as well. An exception thrown by `f` reaches the caller
    // through the future. Callers test `stopped` first, since a stopped io_context would leave
    // get() waiting.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    // Capturing the local task by reference relies on get() below waiting for its result.
    asio::post(io, [&task] { task(); });
    return fut.get();
  }
};

MdnsResponder::MdnsResponder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsResponder::~MdnsResponder() {
  shutdown();
}

Result<std::unique_ptr<MdnsResponder>, std::string> MdnsResponder::create(ResponderOptions options) {
  auto impl = std::make_shared<Impl>();
  // Without a timer from the caller, the sleeps use the shared system clock.
  impl->timer = options.timer ? options.timer : ports::SystemClock::shared();
  boost::system::error_code ec;
  const auto group_address = asio::ip::make_address_v4(options.group, ec);
  if (ec) return Err(fmt::format("invalid multicast group {}: {}", options.group, ec.message()));
  impl->group = udp::endpoint(group_address, options.port);

  // Opened by hand to get SOCK_CLOEXEC, which keeps programs started by this process from
  // inheriting the socket.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(fmt::format("cannot open the mDNS socket: {}", std::strerror(errno)));
  impl->socket.assign(udp::v4(), fd, ec);
  // The socket object did not take the descriptor over, so it has to be closed here; after a
  // successful assign the object owns it.
  if (ec) {
    ::close(fd);
    return Err(fmt::format("cannot open the mDNS socket: {}", ec.message()));
  }
  // Share port 5353 with a system responder that may already hold it.
  impl->socket.set_option(udp::socket::reuse_address(true), ec);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  // The reuse options above work only if set before the bind. Binding to any address lets packets
  // sent to the group arrive.
  impl->socket.bind(udp::endpoint(asio::ip::address_v4::any(), options.port), ec);
  if (ec) return Err(fmt::format("cannot bind UDP port {}: {}", options.port, ec.message()));
  impl->socket.set_option(asio::ip::multicast::hops(255), ec);
  // Lets other programs on this host hear us; it also brings our own packets back.
  impl->socket.set_option(asio::ip::multicast::enable_loopback(true), ec);

  // Only the groups joined on this socket are received, not those that
  // other sockets of the host joined on other interfaces.
  const int zero = 0;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero));

  const auto all = system_interfaces();
  // Takes the addresses of unserved interfaces as well, so that a packet of ours is recognised
  // whichever of them it shows as source.
  for (const auto& i : all) impl->own_addresses.push_back(i.address);
  const auto chosen = announce_interfaces(all, options.listen_addresses);
  // The chosen interfaces are a subset of what the wildcard gives, so equal counts mean the same
  // set and no filter is needed. With three usable interfaces and one chosen, the filter is on.
  if (chosen.size() != announce_interfaces(all, {"0.0.0.0"}).size()) impl->only = chosen;
  for (const auto& i : chosen) {
    const asio::ip::address_v4 ifa(i.address);
    boost::system::error_code join_ec;
    impl->socket.set_option(asio::ip::multicast::join_group(group_address, ifa), join_ec);
    // The address-in-use error means the group is already joined on that interface, as when it has
    // two addresses; it still serves. Other errors leave the interface out.
    if (!join_ec || join_ec == asio::error::address_in_use) impl->interfaces.push_back(ifa);
  }
  if (impl->interfaces.empty()) {
    std::string listeners;
    for (const auto& l : options.listen_addresses) listeners += (listeners.empty() ? "" : ", ") + l;
    return Err(
        fmt::format("no network interface that can multicast carries the listen address {}", listeners));
  }

  impl->on_failure = std::move(options.on_failure);
  // Only queued here; it starts when the thread below runs the io_context.
  asio::co_spawn(impl->io, impl->receive_loop(), impl->task_end("the mDNS receiver"));
  // `impl` is moved into the returned object, so the thread gets a plain pointer.
  auto* raw = impl.get();
  impl->thread = std::thread([raw] {
    ::pthread_setname_np(::pthread_self(), "corvane-mdns");
    auto guard = asio::make_work_guard(raw->io);
    // A handler that throws fails the responder (not the service); the
    // thread keeps serving the owner's calls until shutdown().
    for (;;) {
      try {
        // An exception from a handler leaves run(), which may simply be called again. The work
        // guard keeps it from returning for lack of work, so a normal return means that io was
        // stopped.
        raw->io.run();
        return;
      } catch (...) {
        raw->fail(fmt::format("the mDNS responder failed: {}", Impl::describe(std::current_exception())));
      }
    }
  });
  return std::unique_ptr<MdnsResponder>(new MdnsResponder(std::move(impl)));
}

bool MdnsResponder::failed() const {
  return impl_ && impl_->failed;
}

// Success means that the claim has started, not that the name is won; that is reported later
// through `on_announced`, perhaps under another name.
Result<void, std::string> MdnsResponder::register_service(const ServiceInfo& info, RenameHandler on_renamed,
                                                          AnnounceHandler on_announced) {
  if (!impl_ || impl_->stopped) return Err(std::string("the mDNS responder is shut down"));
  if (impl_->failed) return Err(std::string("the mDNS responder has stopped on an error"));
  // A ServiceInfo can also be filled in by hand, so its fields go through the same checks again;
  // just the error is used.
  if (auto check = make_service_info(info.service_type, info.instance, info.host, info.port, info.txt);
      !check) {
    return Err(check.error());
  }
  return impl_->run_here([impl = impl_.get(), info, on_renamed, on_announced]() -> Result<void, std::string> {
    // Asked again on the responder's thread, since it may have failed after the first test.
    if (impl->failed) return Err(std::string("the mDNS responder has stopped on an error"));
    if (impl->claim_of(info.full_name()) != impl->claims.end())
      return Err(fmt::format("{} is already registered", info.full_name()));
    NameClaim::Hooks hooks;
    hooks.send = [impl](const Message& m) { impl->send_multicast(m); };
    // `told` keeps its value between calls. Each sequence announces twice, but the handler runs at
    // the first announcement of a name and again only after a rename.
    hooks.announce = [impl, on_announced, told = std::string()](const ServiceInfo& s) mutable {
      if (impl->stopped) return;
      impl->announce(s, false);
      if (on_announced && told != s.full_name()) {
        told = s.full_name();
        on_announced(told);
      }
    };
    hooks.renamed = [impl, on_renamed](const ServiceInfo& before, const ServiceInfo& now, const std::string& holder) {
      impl->report_renamed(now);
      if (on_renamed) on_renamed(before.full_name(), now.full_name(), holder);
    };
    auto claim = std::make_shared<NameClaim>(info, impl->timer, std::move(hooks));
    // Listed before it starts, so that packets received during probing reach it.
    impl->claims.push_back(claim);
    asio::co_spawn(impl->io, claim->run(), impl->task_end("announcing " + info.full_name()));
    return {};
  });
}

// Accepts the original or the present name; an unknown name is ignored.
void MdnsResponder::unregister(const std::string& full_name) {
  if (!impl_ || impl_->stopped) return;
  impl_->run_here([impl = impl_.get(), full_name] {
    if (impl->failed) return;
    auto it = impl->claim_of(full_name);
    if (it == impl->claims.end()) return;
    // A goodbye goes out for an announced name alone: during probing the name may be another
    // host's, and its records should stay in caches.
    if ((*it)->announced()) impl->announce((*it)->info(), true);
    (*it)->stop();
    impl->claims.erase(it);
  });
}

Result<std::shared_ptr<BrowseStream>, std::string> MdnsResponder::browse(const std::string& service_type) {
  if (!impl_ || impl_->stopped) return Err(std::string("the mDNS responder is shut down"));
  if (!split_name(service_type)) return Err(fmt::format("invalid service type {}", service_type));
  auto stream = std::make_shared<BrowseStream>();
  // Pushed before the query loop exists, so it precedes anything found.
  stream->push({BrowseEvent::Kind::SearchStarted, service_type, {}});
  const bool started = impl_->run_here([impl = impl_.get(), service_type, stream] {
    if (impl->failed) return false;
    impl->browses.push_back({service_type, stream, {}, {}});
    asio::co_spawn(impl->io, impl->query_loop(service_type), impl->task_end("browsing " + service_type));
    return true;
  });
  if (!started) return Err(std::string("the mDNS responder has stopped on an error"));
  return stream;
}

void MdnsResponder::shutdown() {
  // The exchange lets the first call do the work; later ones, such as the destructor's, return at
  // once.
  if (!impl_ || impl_->stopped.exchange(true)) return;
  auto* impl = impl_.get();
  asio::post(impl->io, [impl] {
    for (const auto& c : impl->claims) {
      // Calls announce() directly: the claim's announce hook does nothing once `stopped` is set,
      // and the goodbye must still go out. It has to precede closing the socket.
      if (c->announced()) impl->announce(c->info(), true);
      c->stop();
    }
    impl->claims.clear();
    for (auto& b : impl->browses) {
      b.stream->push({BrowseEvent::Kind::SearchStopped, b.type, {}});
      b.stream->close();
    }
    impl->browses.clear();
    boost::system::error_code ignored;
    impl->socket.close(ignored);
    // Makes run() return, which ends the thread.
    impl->io.stop();
  });
  if (impl->thread.joinable()) {
    // When a handler on the responder's own thread calls this, a join would wait for itself, so
    // the thread is detached.
    if (impl->thread.get_id() == std::this_thread::get_id()) {
      impl->thread.detach();
    } else {
      impl->thread.join();
    }
  }
}

}  // namespace corvane::mdns
