#include "web/tls/connection_limits.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>
#include <vector>

namespace corvane::web::tls {

namespace {

using boost::asio::ip::address;

// An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
address key_of(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool host_itself(const address& a) {
  if (a.is_v4()) return a.to_v4() == boost::asio::ip::address_v4::loopback();
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

// Addresses whose rate of new handshakes is followed: beyond the first
// number, those whose allowance is whole again are forgotten; beyond the
// second, new addresses are not followed (each costs a few dozen bytes).
constexpr std::size_t kForgetBeyond = 1024;
constexpr std::size_t kFollowAtMost = 8192;

}  // namespace

struct ConnectionLimits::State {
  using Kind = Slot::Request::Kind;
  struct Entry {
    std::uint64_t id;
    address peer;
    std::uint64_t since;     // when it opened or became idle, or its requests began
    ports::MonoTime opened;  // when it opened
    std::function<void()> close;
    // Its requests in progress, by what is known of them.
    std::array<std::uint32_t, 4> requests{};

    std::uint32_t& of(Kind k) { return requests[static_cast<std::size_t>(k)]; }
    std::uint32_t of(Kind k) const { return requests[static_cast<std::size_t>(k)]; }
    // New: no request has come yet.
    bool fresh = true;

    bool idle() const { return requests == std::array<std::uint32_t, 4>{}; }
    // Waiting for its next request, or new and past the grace for its first.
    bool waited(ports::MonoTime now, ports::Duration grace) const {
      return idle() && (!fresh || now - opened >= grace);
    }
    // Busy with requests of which none is known to be a signed-in client's.
    bool unsigned_busy() const { return !idle() && of(Kind::SignedIn) == 0 && of(Kind::Stream) == 0; }
    std::uint32_t unsigned_requests() const { return of(Kind::Unproven) + of(Kind::WithoutSignIn); }
    // Busy with a signed-in client's requests, none an event stream.
    bool signed_busy() const { return of(Kind::SignedIn) > 0 && of(Kind::Stream) == 0; }
  };
  struct Pending {
    std::uint64_t id;
    address peer;
    bool placed;            // has a handshake place (else waits for one)
    ports::MonoTime since;  // when it had its place
    ports::MonoTime last;   // when its client last sent bytes
    std::function<void(GivenUp)> close;
  };
  struct Allowance {
    double handshakes;
    ports::MonoTime at;
  };

  ConnectionCaps caps;
  mutable std::mutex mutex;
  std::map<address, std::size_t> pending;
  std::vector<Pending> handshakes;
  std::map<address, Allowance> allowances;
  std::vector<Entry> open;  // few enough for a plain scan
  std::uint64_t next_id = 1;
  std::uint64_t tick = 1;  // orders the moments connections became idle or busy

  Entry* find(std::uint64_t id) {
    for (auto& e : open) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }

  // Requests of `kind` in progress: of `peer`, or (none) of all.
  std::size_t count(const std::optional<address>& peer, Kind kind) const {
    std::size_t n = 0;
    for (const auto& e : open) {
      if (!peer || e.peer == *peer) n += e.of(kind);
    }
    return n;
  }

  // The allowance of `key` at `now`, refilled since it was last used.
  double refilled(const Allowance& a, ports::MonoTime now) const {
    const std::chrono::duration<double> passed = now - a.at;
    return std::min(static_cast<double>(caps.handshake_burst),
                    a.handshakes + std::max(0.0, passed.count()) * caps.handshakes_per_second);
  }

  // Takes one new handshake from the allowance of `key`; false when none is
  // left.
  bool take_new_handshake(const address& key, ports::MonoTime now) {
    auto it = allowances.find(key);
    if (it == allowances.end()) {
      if (allowances.size() >= kForgetBeyond) {
        std::erase_if(allowances,
                      [&](const auto& kv) { return refilled(kv.second, now) >= caps.handshake_burst; });
      }
      if (allowances.size() >= kFollowAtMost) return true;
      it = allowances.emplace(key, Allowance{static_cast<double>(caps.handshake_burst), now}).first;
    }
    const double left = refilled(it->second, now);
    if (left < 1.0) return false;
    it->second = Allowance{left - 1.0, now};
    return true;
  }

  // New handshakes `key` has begun lately: what its allowance lacks at
  // `now` (none for an address not followed).
  double begun_lately(const address& key, ports::MonoTime now) const {
    auto it = allowances.find(key);
    return it == allowances.end() ? 0.0
                                  : static_cast<double>(caps.handshake_burst) - refilled(it->second, now);
  }

  // Whether a new handshake of `peer` may wait for a place, and which
  // waiting one gives its wait up for it when as many wait as may: of the
  // addresses with the most waiting, the one that has begun the most
  // handshakes lately gives its newest up (a client that connects now and
  // then keeps its one wait against a crowd of addresses with one each).
  // Refused when `peer` has as many waiting itself, so an address with
  // fewer always gets in.
  struct WaitRoom {
    bool refused = false;
    std::optional<std::size_t> victim;  // index in `handshakes`
  };
  WaitRoom room_to_wait(const address& peer, ports::MonoTime now) const {
    std::size_t waiting = 0;
    for (const auto& p : handshakes) waiting += p.placed ? 0 : 1;
    if (waiting < caps.waiting_handshakes) return {};
    std::map<address, std::size_t> per_address;
    std::size_t most = 0;
    for (const auto& p : handshakes) {
      if (!p.placed) most = std::max(most, ++per_address[p.peer]);
    }
    const auto own = per_address.find(peer);
    if ((own != per_address.end() ? own->second : 0) >= most) return {.refused = true};
    std::optional<std::size_t> victim;
    double busiest = 0;
    for (std::size_t i = handshakes.size(); i-- > 0;) {
      if (handshakes[i].placed || per_address[handshakes[i].peer] != most) continue;
      const double begun = begun_lately(handshakes[i].peer, now);
      if (!victim || begun > busiest) {
        victim = i;
        busiest = begun;
      }
    }
    if (!victim) return {.refused = true};
    return {.victim = victim};
  }

  // Places each address holds in the table.
  std::map<address, std::size_t> places() const {
    std::map<address, std::size_t> held;
    for (const auto& e : open) ++held[e.peer];
    return held;
  }

  // The connection that `among` takes that has waited longest for its next
  // request (a new one only once it has had its grace to send its first).
  template <class Among>
  std::vector<Entry>::iterator longest_idle(Among among, ports::MonoTime now) {
    auto idle = open.end();
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (among(*it) && it->waited(now, caps.first_request_grace) &&
          (idle == open.end() || it->since < idle->since))
        idle = it;
    }
    return idle;
  }

  // Of the connections busy with requests without sign-in that `among`
  // takes, the oldest of the address that holds the most places (of
  // several, the one with the most such requests in progress): a crowd's,
  // rather than the one sign-in of a client that has been waiting a while
  // for its password check.
  template <class Among>
  std::vector<Entry>::iterator oldest_unsigned(Among among, std::map<address, std::size_t>& held) {
    std::map<address, std::size_t> requests;
    for (const auto& e : open) {
      if (e.unsigned_busy()) requests[e.peer] += e.unsigned_requests();
    }
    auto found = open.end();
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (!it->unsigned_busy() || !among(*it)) continue;
      if (found == open.end()) {
        found = it;
        continue;
      }
      const auto mine = std::tuple(held[it->peer], requests[it->peer]);
      const auto best = std::tuple(held[found->peer], requests[found->peer]);
      if (mine > best || (mine == best && it->since < found->since)) found = it;
    }
    return found;
  }

  // The new connection that `among` takes with the earliest `since`.
  template <class Among>
  std::vector<Entry>::iterator oldest_fresh(Among among) {
    auto found = open.end();
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (it->fresh && among(*it) && (found == open.end() || it->since < found->since)) found = it;
    }
    return found;
  }

  // The connection to close for room among those of `peer`, at its bound:
  // the longest-idle, else the oldest request without sign-in, else the
  // oldest new connection.
  std::vector<Entry>::iterator own_victim(const address& peer, ports::MonoTime now) {
    const auto own = [&](const Entry& e) { return e.peer == peer; };
    if (auto idle = longest_idle(own, now); idle != open.end()) return idle;
    auto held = places();
    if (auto busy = oldest_unsigned(own, held); busy != open.end()) return busy;
    return oldest_fresh(own);
  }

  // The connection to close for room in a full table at `now`, for a new
  // connection of `newcomer` (none: to free a descriptor, as for an address
  // that holds no place): the longest-idle one of all. Else only from an
  // address that holds more places than the newcomer's would: the oldest
  // request without sign-in of the one holding the most; for a newcomer,
  // then the longest-running signed-in request of the one holding the
  // most, else the oldest new connection. Else, when no address holds more
  // places than those holding the most, and those hold at least as many as
  // the newcomer's would, the oldest request without sign-in of those (a
  // crowd of addresses with a place each). So the request of an address
  // that holds a single place is never closed while another holds more,
  // and a new connection takes nothing from an address that would then
  // hold fewer places than its own. Without a newcomer, last the oldest new
  // connection of all. None when there is none of these.
  std::vector<Entry>::iterator table_victim(ports::MonoTime now, const address* newcomer) {
    const auto all = [](const Entry&) { return true; };
    if (auto idle = longest_idle(all, now); idle != open.end()) return idle;
    auto held = places();
    std::size_t own = 0;
    if (newcomer) {
      const auto it = held.find(*newcomer);
      own = it == held.end() ? 0 : it->second;
    }
    // Places an address must hold to give one up: more than the newcomer's
    // address would hold with it.
    const std::size_t beyond = own + 1;
    const auto many = [&](const Entry& e) { return held[e.peer] > beyond; };
    if (auto busy = oldest_unsigned(many, held); busy != open.end()) return busy;
    if (newcomer) {
      auto hog = open.end();
      for (auto it = open.begin(); it != open.end(); ++it) {
        if (!it->signed_busy() || !many(*it)) continue;
        const bool holds_more = hog == open.end() || held[it->peer] > held[hog->peer];
        const bool older_of_same = hog != open.end() && it->peer == hog->peer && it->since < hog->since;
        if (holds_more || older_of_same) hog = it;
      }
      if (hog != open.end()) return hog;
      if (auto fresh = oldest_fresh(many); fresh != open.end()) return fresh;
    }
    std::size_t most = 0;
    for (const auto& [peer, n] : held) most = std::max(most, n);
    if (most >= beyond) {
      const auto of_most = [&](const Entry& e) { return held[e.peer] == most; };
      if (auto busy = oldest_unsigned(of_most, held); busy != open.end()) return busy;
    }
    if (newcomer) return open.end();
    return oldest_fresh(all);
  }
};

ConnectionLimits::ConnectionLimits(ConnectionCaps caps) : st_(std::make_shared<State>()) {
  st_->caps = caps;
}
ConnectionLimits::~ConnectionLimits() = default;

ConnectionLimits::Begun ConnectionLimits::begin_handshake(const address& peer, ports::MonoTime now,
                                                          std::function<void(GivenUp)> close) {
  const auto key = key_of(peer);
  std::function<void(GivenUp)> given_up;
  Begun begun;
  {
    std::lock_guard lock(st_->mutex);
    if (!host_itself(key)) {
      auto it = st_->pending.find(key);
      if (it != st_->pending.end() && it->second >= st_->caps.pending_per_address) {
        return Begun{nullptr, Refusal::TooManyPending};
      }
    }
    const auto room = st_->room_to_wait(key, now);
    if (room.refused) return Begun{nullptr, Refusal::TooManyWaiting};
    if (!host_itself(key) && !st_->take_new_handshake(key, now)) return Begun{nullptr, Refusal::TooManyNew};
    if (room.victim) {
      auto victim = st_->handshakes.begin() + static_cast<std::ptrdiff_t>(*room.victim);
      given_up = std::move(victim->close);
      st_->handshakes.erase(victim);
    }
    ++st_->pending[key];
    const auto id = st_->next_id++;
    st_->handshakes.push_back(State::Pending{id, key, false, now, now, std::move(close)});
    begun.handshake = std::make_unique<Handshake>(st_, id, key);
  }
  if (given_up) given_up(GivenUp::Waiting);
  return begun;
}

ConnectionLimits::Handshake::~Handshake() {
  std::lock_guard lock(st_->mutex);
  std::erase_if(st_->handshakes, [&](const State::Pending& p) { return p.id == id_; });
  auto it = st_->pending.find(peer_);
  if (it != st_->pending.end() && --it->second == 0) st_->pending.erase(it);
}

void ConnectionLimits::Handshake::placed(ports::MonoTime now) {
  std::lock_guard lock(st_->mutex);
  for (auto& p : st_->handshakes) {
    if (p.id == id_) {
      p.placed = true;
      p.since = now;
      p.last = now;
    }
  }
}

void ConnectionLimits::Handshake::progress(ports::MonoTime now) {
  std::lock_guard lock(st_->mutex);
  for (auto& p : st_->handshakes) {
    if (p.id == id_) p.last = now;
  }
}

ConnectionLimits::Yield ConnectionLimits::close_longest_waiting_handshake(ports::MonoTime now,
                                                                          ports::Duration after) {
  std::function<void(GivenUp)> close;
  {
    std::lock_guard lock(st_->mutex);
    auto& all = st_->handshakes;
    auto quiet = all.end();
    auto oldest = all.end();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (!it->placed) continue;
      if (quiet == all.end() || it->last < quiet->last) quiet = it;
      if (oldest == all.end() || it->since < oldest->since) oldest = it;
    }
    if (quiet == all.end()) return Yield{};
    const auto waited = now - quiet->last;
    const auto held = now - oldest->since;
    const auto age = st_->caps.handshake_age;
    auto due = waited >= after ? quiet : held >= age ? oldest : all.end();
    if (due == all.end()) return Yield{false, std::min(after - waited, age - held)};
    close = std::move(due->close);
    all.erase(due);
  }
  if (close) close(GivenUp::Stalled);
  return Yield{true, std::nullopt};
}

std::size_t ConnectionLimits::pending_count(const address& peer) const {
  std::lock_guard lock(st_->mutex);
  auto it = st_->pending.find(key_of(peer));
  return it == st_->pending.end() ? 0 : it->second;
}

std::size_t ConnectionLimits::open_count() const {
  std::lock_guard lock(st_->mutex);
  return st_->open.size();
}

std::unique_ptr<ConnectionLimits::Slot> ConnectionLimits::open(const address& peer, ports::MonoTime now,
                                                               std::function<void()> close) {
  const auto key = key_of(peer);
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(st_->mutex);
    auto& table = st_->open;
    auto victim = table.end();
    bool full = false;
    if (!host_itself(key)) {
      std::size_t same = 0;
      for (const auto& e : table) same += e.peer == key ? 1 : 0;
      if (same >= st_->caps.open_per_address) {
        full = true;
        victim = st_->own_victim(key, now);
      }
    }
    if (!full && table.size() >= st_->caps.open) {
      full = true;
      victim = st_->table_victim(now, &key);
    }
    if (full) {
      if (victim == table.end()) return nullptr;
      evicted = std::move(victim->close);
      table.erase(victim);
    }
    id = st_->next_id++;
    table.push_back(State::Entry{id, key, st_->tick++, now, std::move(close)});
  }
  if (evicted) evicted();
  return std::make_unique<Slot>(st_, id);
}

bool ConnectionLimits::close_longest_idle(ports::MonoTime now) {
  std::function<void()> evicted;
  {
    std::lock_guard lock(st_->mutex);
    auto victim = st_->table_victim(now, nullptr);
    if (victim == st_->open.end()) return false;
    evicted = std::move(victim->close);
    st_->open.erase(victim);
  }
  if (evicted) evicted();
  return true;
}

void ConnectionLimits::close_all() {
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard lock(st_->mutex);
    for (const auto& e : st_->open) {
      if (e.close) closes.push_back(e.close);
    }
  }
  for (auto& close : closes) close();
}

ConnectionLimits::Slot::~Slot() {
  std::lock_guard lock(st_->mutex);
  std::erase_if(st_->open, [&](const State::Entry& e) { return e.id == id_; });
}

ConnectionLimits::Slot::Request ConnectionLimits::Slot::request() {
  std::lock_guard lock(st_->mutex);
  if (auto* e = st_->find(id_)) {
    if (e->idle()) e->since = st_->tick++;
    e->fresh = false;
    ++e->of(Request::Kind::Unproven);
  }
  return Request(st_.get(), id_);
}

ConnectionLimits::Slot::Request::Request(Request&& o) noexcept
    : st_(std::exchange(o.st_, nullptr)), id_(o.id_), kind_(o.kind_) {}

ConnectionLimits::Slot::Request& ConnectionLimits::Slot::Request::operator=(Request&& o) noexcept {
  if (this != &o) {
    end();
    st_ = std::exchange(o.st_, nullptr);
    id_ = o.id_;
    kind_ = o.kind_;
  }
  return *this;
}

void ConnectionLimits::Slot::Request::end() {
  if (!st_) return;
  std::lock_guard lock(st_->mutex);
  if (auto* e = st_->find(id_); e && e->of(kind_) > 0) {
    --e->of(kind_);
    if (e->idle()) e->since = st_->tick++;
  }
  st_ = nullptr;
}

bool ConnectionLimits::Slot::Request::without_sign_in() {
  if (!st_) return true;
  std::lock_guard lock(st_->mutex);
  auto* e = st_->find(id_);
  if (!e) return true;  // already closed for another: it ends anyway
  const auto cap =
      host_itself(e->peer) ? st_->caps.open_requests_of_host : st_->caps.open_requests_per_address;
  if (st_->count(e->peer, Kind::WithoutSignIn) >= cap) return false;
  --e->of(kind_);
  kind_ = Kind::WithoutSignIn;
  ++e->of(kind_);
  return true;
}

void ConnectionLimits::Slot::Request::signed_in() {
  if (!st_) return;
  std::lock_guard lock(st_->mutex);
  if (auto* e = st_->find(id_)) {
    --e->of(kind_);
    kind_ = Kind::SignedIn;
    ++e->of(kind_);
  }
}

bool ConnectionLimits::Slot::Request::stream() {
  if (!st_) return true;
  std::lock_guard lock(st_->mutex);
  auto* e = st_->find(id_);
  if (!e) return true;
  if (st_->count(std::nullopt, Kind::Stream) >= st_->caps.streams ||
      st_->count(e->peer, Kind::Stream) >= st_->caps.streams_per_address) {
    return false;
  }
  --e->of(kind_);
  kind_ = Kind::Stream;
  ++e->of(kind_);
  return true;
}

}  // namespace corvane::web::tls
