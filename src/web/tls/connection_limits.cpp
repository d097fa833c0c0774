#include "web/tls/connection_limits.hpp"

#include <map>
#include <mutex>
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

}  // namespace

struct ConnectionLimits::State {
  struct Entry {
    std::uint64_t id;
    address peer;
    std::uint64_t idle_since;  // 0: busy
    std::function<void()> close;
  };

  ConnectionCaps caps;
  mutable std::mutex mutex;
  std::map<address, std::size_t> pending;
  std::vector<Entry> open;  // few enough for a plain scan
  std::uint64_t next_id = 1;
  std::uint64_t tick = 1;  // orders the moments connections became idle

  Entry* find(std::uint64_t id) {
    for (auto& e : open) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }
};

ConnectionLimits::ConnectionLimits(ConnectionCaps caps) : st_(std::make_shared<State>()) { st_->caps = caps; }
ConnectionLimits::~ConnectionLimits() = default;

bool ConnectionLimits::begin_handshake(const address& peer) {
  const auto key = key_of(peer);
  std::lock_guard lock(st_->mutex);
  auto& n = st_->pending[key];
  if (!host_itself(key) && n >= st_->caps.pending_per_address) {
    if (n == 0) st_->pending.erase(key);
    return false;
  }
  ++n;
  return true;
}

void ConnectionLimits::end_handshake(const address& peer) {
  const auto key = key_of(peer);
  std::lock_guard lock(st_->mutex);
  auto it = st_->pending.find(key);
  if (it == st_->pending.end()) return;
  if (--it->second == 0) st_->pending.erase(it);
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

std::unique_ptr<ConnectionLimits::Slot> ConnectionLimits::open(const address& peer, std::function<void()> close) {
  const auto key = key_of(peer);
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(st_->mutex);
    auto& table = st_->open;
    // The longest-idle entry among those `among` takes; none when all are busy.
    auto longest_idle = [&](auto among) {
      auto best = table.end();
      for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->idle_since == 0 || !among(*it)) continue;
        if (best == table.end() || it->idle_since < best->idle_since) best = it;
      }
      return best;
    };
    auto victim = table.end();
    bool full = false;
    if (!host_itself(key)) {
      std::size_t same = 0;
      for (const auto& e : table) same += e.peer == key ? 1 : 0;
      if (same >= st_->caps.open_per_address) {
        full = true;
        victim = longest_idle([&](const State::Entry& e) { return e.peer == key; });
      }
    }
    if (!full && table.size() >= st_->caps.open) {
      full = true;
      victim = longest_idle([](const State::Entry&) { return true; });
    }
    if (full) {
      if (victim == table.end()) return nullptr;
      evicted = std::move(victim->close);
      table.erase(victim);
    }
    id = st_->next_id++;
    table.push_back(State::Entry{id, key, st_->tick++, std::move(close)});
  }
  if (evicted) evicted();
  return std::make_unique<Slot>(st_, id);
}

bool ConnectionLimits::close_longest_idle() {
  std::function<void()> evicted;
  {
    std::lock_guard lock(st_->mutex);
    auto& table = st_->open;
    auto best = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->idle_since != 0 && (best == table.end() || it->idle_since < best->idle_since)) best = it;
    }
    if (best == table.end()) return false;
    evicted = std::move(best->close);
    table.erase(best);
  }
  if (evicted) evicted();
  return true;
}

ConnectionLimits::Slot::~Slot() {
  std::lock_guard lock(st_->mutex);
  auto& table = st_->open;
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->id == id_) {
      table.erase(it);
      return;
    }
  }
}

void ConnectionLimits::Slot::idle() {
  std::lock_guard lock(st_->mutex);
  if (auto* e = st_->find(id_); e && e->idle_since == 0) e->idle_since = st_->tick++;
}

void ConnectionLimits::Slot::busy() {
  std::lock_guard lock(st_->mutex);
  if (auto* e = st_->find(id_)) e->idle_since = 0;
}

}  // namespace corvane::web::tls
