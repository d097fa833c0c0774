/*
 * Decides who owns a service name on the link. A coroutine sends the probes and announcements,
 * while receive(), called between its steps on the same executor, records what other hosts say.
 * The two share state without a lock: receive() sets the conflict and deferral flags, and the
 * coroutine reads them after each sleep. A generation counter retires a suspended sequence once a
 * restart or stop has replaced it.
 */
#include "mdns/probe.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvane::mdns {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using SortKey = std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>;

// Name, TTL and cache-flush bit stay out of the key. A record that cannot be encoded gets empty
// data and so sorts first within its class and type.
std::vector<SortKey> sorted_keys(const std::vector<Record>& records) {
  std::vector<SortKey> out;
  for (const auto& r : records) {
    auto data = encode_rdata(r);
    out.emplace_back(r.klass, r.type, data ? std::move(*data) : std::vector<std::uint8_t>{});
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The order SRV, then TXT is fixed: conflicts_with() reads them back by index.
std::vector<Record> unique_records(const ServiceInfo& s) {
  Record srv;
  srv.name = s.full_name();
  srv.type = kTypeSrv;
  srv.cache_flush = true;
  srv.ttl = s.host_ttl;
  srv.port = s.port;
  srv.target = s.host;
  Record txt;
  txt.name = s.full_name();
  txt.type = kTypeTxt;
  txt.cache_flush = true;
  txt.ttl = s.other_ttl;
  for (const auto& [k, v] : s.txt) txt.txt.push_back(k + "=" + v);
  return {srv, txt};
}

// Sorting puts TXT (16) ahead of SRV (33), so differing TXT data decides before the port or target
// is looked at.
std::strong_ordering compare_probes(const std::vector<Record>& ours, const std::vector<Record>& theirs) {
  const auto a = sorted_keys(ours);
  const auto b = sorted_keys(theirs);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = a[i] <=> b[i]; c != 0) return c;
  }
  return a.size() <=> b.size();
}

bool conflicts_with(const Record& r, const ServiceInfo& s) {
  // Zero TTL means the sender is giving the name up, which is no claim to it.
  if (r.ttl == 0 || r.klass != kClassIn || !same_name(r.name, s.full_name())) return false;
  const auto own = unique_records(s);
  if (r.type == kTypeSrv) return r.port != own[0].port || !same_name(r.target, own[0].target);
  if (r.type == kTypeTxt) return r.txt != own[1].txt;
  return false;
}

std::string next_instance_name(std::string_view instance) {
  std::string_view base = instance;
  unsigned long number = 1;
  if (const auto open = instance.rfind(" ("); open != std::string_view::npos && instance.ends_with(')')) {
    const auto digits = instance.substr(open + 2, instance.size() - open - 3);
    // Nine digits at most keep std::stoul in range. "Printer (9)" gives base "Printer" and 10
    // next; "Name ()" has no digits, stays whole and becomes "Name () (2)".
    if (!digits.empty() && digits.size() <= 9 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      base = instance.substr(0, open);
      number = std::stoul(std::string(digits));
    }
  }
  const std::string suffix = fmt::format(" ({})", number + 1);
  // With the suffix " (2)" a 63-byte base is cut to 59 bytes. The suffix is at most 13 bytes long,
  // so the subtraction cannot wrap.
  std::size_t keep = std::min(base.size(), 63 - suffix.size());
  // Never cut a UTF-8 sequence in two.
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return std::string(base.substr(0, keep)) + suffix;
}

NameClaim::NameClaim(ServiceInfo info, std::shared_ptr<ports::Timer> timer, Hooks hooks)
    : info_(std::move(info)),
      registered_(info_.full_name()),
      timer_(std::move(timer)),
      hooks_(std::move(hooks)),
      random_(std::random_device{}()) {}

asio::awaitable<void> NameClaim::run() {
  auto executor = co_await asio::this_coro::executor;
  std::weak_ptr<NameClaim> weak = weak_from_this();
  // The callback is stored in the claim itself, so it holds a weak pointer; a shared one would
  // keep the claim alive for ever.
  restart_ = [weak, executor](std::uint64_t generation) {
    if (auto self = weak.lock()) asio::co_spawn(executor, self->sequence(generation), asio::detached);
  };
  co_await sequence(generation_);
}

Message NameClaim::probe() const {
  Message m;
  m.questions.push_back(Question{info_.full_name(), kTypeAny, kClassIn, false});
  m.authorities = unique_records(info_);
  return m;
}

asio::awaitable<void> NameClaim::sequence(std::uint64_t generation) {
  // Keeps the claim alive while a sequence runs.
  auto self = shared_from_this();
  const auto current = [&] { return generation == generation_; };
  for (;;) {
    // A conflict seen before this round started (it restarts the sequence)
    // counts for this round.
    phase_ = Phase::Probing;
    // A short random wait first, so that hosts started together do not
    // probe in step.
    co_await timer_->sleep(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random_)));
    // Any sleep may have let receive() or stop() bump the generation; going on would run two
    // sequences for one claim.
    if (!current()) co_return;
    if (conflicts_in_row_ >= kConflictsBeforeSlowDown) {
      co_await timer_->sleep(5s);
      if (!current()) co_return;
    }
    // A flag set during a sleep ends the loop when that sleep is over. Undisturbed, the three
    // probes take 750 ms.
    for (int i = 0; i < 3 && !conflict_ && !deferred_; ++i) {
      hooks_.send(probe());
      co_await timer_->sleep(250ms);
      if (!current()) co_return;
    }
    // A conflict outranks a lost tie-break: the deferral concerned the old name and is dropped
    // with it.
    if (conflict_) {
      ++conflicts_in_row_;
      const ServiceInfo before = info_;
      info_.instance = next_instance_name(info_.instance);
      const std::string holder = *std::exchange(conflict_, std::nullopt);
      deferred_ = false;
      if (hooks_.renamed) hooks_.renamed(before, info_, holder);
      continue;
    }
    if (deferred_) {
      deferred_ = false;
      // The other host goes first; if it takes the name, the next round
      // sees its announcement.
      co_await timer_->sleep(1s);
      if (!current()) co_return;
      continue;
    }
    conflicts_in_row_ = 0;
    // From here on receive() answers a conflict with a restart instead of setting the flag.
    phase_ = Phase::Announced;
    hooks_.announce(info_);
    co_await timer_->sleep(1s);
    if (!current()) co_return;
    hooks_.announce(info_);
    co_return;
  }
}

void NameClaim::receive(const Message& m, const std::string& source) {
  if (phase_ == Phase::Stopped) return;
  if (m.is_response()) {
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
      for (const auto& r : *section) {
        if (!conflicts_with(r, info_)) continue;
        if (phase_ == Phase::Probing) {
          if (!conflict_) conflict_ = source;
        } else {
          // Someone else claims the name we announced: probe again; if the
          // other host defends it, the service takes a new name.
          phase_ = Phase::Probing;
          // The new number also ends a sequence still waiting to send its second announcement. The
          // name is kept for this round, since conflict_ stays unset.
          if (restart_) restart_(++generation_);
        }
        return;
      }
    }
    return;
  }
  if (phase_ != Phase::Probing) return;
  std::vector<Record> theirs;
  for (const auto& r : m.authorities) {
    if (same_name(r.name, info_.full_name())) theirs.push_back(r);
  }
  // Our own probe coming back compares equal and does not defer.
  if (!theirs.empty() && compare_probes(unique_records(info_), theirs) < 0) deferred_ = true;
}

void NameClaim::stop() {
  // The phase silences receive(); the generation ends a sequence that is asleep.
  phase_ = Phase::Stopped;
  ++generation_;
}

}  // namespace corvane::mdns
