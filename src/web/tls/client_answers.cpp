#include "web/tls/client_answers.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/detail/wait_queue.hpp"
#include "runtime/timeout.hpp"

namespace corvane::web::tls {

namespace {

namespace asio = boost::asio;
using runtime::detail::Completions;
using runtime::detail::WaitCore;
using runtime::detail::Waiter;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::int64_t ticks(ports::MonoTime t) {
  return std::chrono::duration_cast<ports::Duration>(t.time_since_epoch()).count();
}

}  // namespace

struct AccountRoom::Out::Entry {
  std::shared_ptr<runtime::Budget> client;
  std::size_t bytes = 0;
  // When its client last took a part of it (ticks of the monotonic clock).
  std::atomic<std::int64_t> taken_at{0};
  std::function<void()> let_go;
  std::function<bool()> ended;
  bool letting_go = false;  // under the core's lock
};

// The account's room: a budget whose takers that must wait are served in
// the order of what their clients hold, and the account's answers on their
// way out. Everything here is under the wait core's lock.
struct AccountRoom::Core final : runtime::detail::BudgetCore {
  using BudgetCore::BudgetCore;
  // The takers that wait, as they came (each waiter's tag is its ticket).
  struct Ask {
    std::uint64_t ticket;
    std::size_t n;
    std::shared_ptr<runtime::Budget> client;
  };
  std::vector<Ask> asks;
  std::uint64_t next_ticket = 1;
  std::vector<std::shared_ptr<Out::Entry>> outs;

  // The taker served first: whose client holds the least, of as much the
  // first to come.
  std::size_t first() const {
    std::size_t best = kNone;
    std::size_t least = 0;
    for (std::size_t i = 0; i < asks.size(); ++i) {
      const auto h = asks[i].client->held();
      if (best == kNone || h < least) {
        best = i;
        least = h;
      }
    }
    return best;
  }
  // Whether a new taker whose client holds `h` would be served after one
  // that waits.
  bool behind(std::size_t h) const {
    return std::any_of(asks.begin(), asks.end(), [h](const Ask& a) { return a.client->held() <= h; });
  }

  // Gives room to the waiting takers in order while the first one fits.
  void serve(Completions& done) override {
    for (;;) {
      const auto i = first();
      if (i == kNone || !fits(asks[i].n)) return;
      const auto ticket = asks[i].ticket;
      const auto n = asks[i].n;
      asks.erase(asks.begin() + static_cast<std::ptrdiff_t>(i));
      // A waiter whose context shut down has left without a word.
      bool found = false;
      extract_if(
          [&](const Waiter& w) {
            if (w.tag != ticket) return false;
            found = true;
            return true;
          },
          done);
      if (found) held += n;
    }
  }

 protected:
  void on_waiter_cancelled(Completions& done) override {
    std::vector<std::uint64_t> waiting;
    extract_if(
        [&](const Waiter& w) {
          waiting.push_back(w.tag);
          return false;
        },
        done);
    std::erase_if(asks, [&](const Ask& a) {
      return std::find(waiting.begin(), waiting.end(), a.ticket) == waiting.end();
    });
    serve(done);
  }
};

AccountRoom::Share::Share(Share&& o) noexcept : core_(std::move(o.core_)), n_(std::exchange(o.n_, 0)) {}

AccountRoom::Share& AccountRoom::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

AccountRoom::Share::~Share() {
  release();
}

void AccountRoom::Share::release() {
  if (core_ && n_ > 0) core_->give_back(n_);
  core_.reset();
  n_ = 0;
}

void AccountRoom::Share::resize(std::size_t n) {
  if (core_) core_->change(n_, n);
  n_ = n;
}

bool AccountRoom::Share::try_grow(std::size_t n) {
  if (n <= n_) return true;
  if (!core_ || !core_->try_grow(n_, n)) return false;
  n_ = n;
  return true;
}

AccountRoom::AccountRoom(std::size_t share) : core_(std::make_shared<Core>(share)) {}

AccountRoom::~AccountRoom() = default;

AccountRoom::Share AccountRoom::force(std::size_t n) {
  std::lock_guard lk(core_->mu);
  core_->held += n;
  return Share(core_, n);
}

std::optional<AccountRoom::Share> AccountRoom::try_take(std::size_t n, const runtime::Budget& client) {
  std::lock_guard lk(core_->mu);
  if (!core_->fits(n) || core_->behind(client.held())) return std::nullopt;
  core_->held += n;
  return Share(core_, n);
}

asio::awaitable<AccountRoom::Share> AccountRoom::wait(std::size_t n,
                                                      std::shared_ptr<runtime::Budget> client) {
  auto core = core_;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lk(core->mu);
    ticket = core->next_ticket++;
  }
  auto ready = [&core, &client, n, ticket] {
    if (core->fits(n) && !core->behind(client->held())) {
      core->held += n;
      return true;
    }
    core->asks.push_back(Core::Ask{ticket, n, client});
    return false;
  };
  std::shared_ptr<WaitCore> waiting = core;
  co_await WaitCore::wait(std::move(waiting), ticket, std::move(ready));
  co_return Share(std::move(core), n);
}

std::optional<ports::Duration> AccountRoom::let_go_for(std::size_t n, const runtime::Budget& client,
                                                       ports::MonoTime now) {
  std::vector<std::function<void()>> going;
  std::optional<ports::Duration> next;
  // The answers of ended sign-ins, asked outside the lock (the question
  // reads the sign-ins' state).
  std::vector<std::shared_ptr<Out::Entry>> asked;
  {
    std::lock_guard lk(core_->mu);
    for (const auto& e : core_->outs) {
      if (!e->letting_go && e->ended && e->client.get() != &client) asked.push_back(e);
    }
  }
  std::erase_if(asked, [](const std::shared_ptr<Out::Entry>& e) { return !e->ended(); });
  {
    std::lock_guard lk(core_->mu);
    const auto& c = *core_;
    // Those of ended sign-ins go, all of them, still on their way out.
    for (const auto& e : asked) {
      if (e->letting_go || std::find(c.outs.begin(), c.outs.end(), e) == c.outs.end()) continue;
      e->letting_go = true;
      going.push_back(e->let_go);
    }
    // What the request waits for beyond the room there is, and what the
    // answers let go already will give back.
    std::size_t short_of = c.held;
    if (n <= c.capacity) short_of = c.held + n > c.capacity ? c.held + n - c.capacity : 0;
    std::size_t coming = 0;
    for (const auto& e : c.outs) {
      if (e->letting_go) coming += e->bytes;
    }
    const auto own = client.held();
    // Each client that holds room here or waits for it has an even share of
    // the room: one that will hold no more than that with what it waits for
    // has the answers of the clients beyond their share let go, however
    // they are read.
    std::vector<const runtime::Budget*> clients{&client};
    auto count = [&clients](const runtime::Budget* b) {
      if (std::find(clients.begin(), clients.end(), b) == clients.end()) clients.push_back(b);
    };
    for (const auto& e : c.outs) count(e->client.get());
    for (const auto& a : c.asks) count(a.client.get());
    const auto share = c.capacity / clients.size();
    const bool within_share = own + n <= share;
    struct Going {
      Out::Entry* entry;
      bool stalled;
    };
    std::vector<Going> stalled;
    for (const auto& e : c.outs) {
      const auto holds = e->client->held();
      if (e->letting_go || e->client.get() == &client || holds <= own) continue;
      const auto since = ports::Duration(ticks(now) - e->taken_at.load());
      if (since >= kStalledAnswer || (within_share && holds > share)) {
        stalled.push_back({e.get(), since >= kStalledAnswer});
      } else {
        const auto due = std::chrono::duration_cast<ports::Duration>(kStalledAnswer) - since;
        next = next ? std::min(*next, due) : due;
      }
    }
    // The stalled ones first, the longest stalled first; then those beyond
    // their share, the longest unread first.
    std::sort(stalled.begin(), stalled.end(), [](const Going& a, const Going& b) {
      if (a.stalled != b.stalled) return a.stalled;
      return a.entry->taken_at.load() < b.entry->taken_at.load();
    });
    for (const auto& g : stalled) {
      if (coming >= short_of) {
        // Due at once should what is coming not be enough.
        next = std::chrono::duration_cast<ports::Duration>(kStalledAnswer);
        break;
      }
      g.entry->letting_go = true;
      coming += g.entry->bytes;
      going.push_back(g.entry->let_go);
    }
  }
  for (auto& go : going) go();
  return next;
}

asio::awaitable<void> AccountRoom::let_go_stalled(std::size_t n, std::shared_ptr<runtime::Budget> client,
                                                  ports::Timer& timer, const ports::Clock& clock) {
  for (;;) {
    auto next = std::chrono::duration_cast<ports::Duration>(kStalledAnswer);
    if (const auto due = let_go_for(n, *client, clock.now_monotonic())) next = *due;
    co_await timer.sleep(next);
  }
}

asio::awaitable<AccountRoom::Share> AccountRoom::take(std::size_t n, std::shared_ptr<runtime::Budget> client,
                                                      ports::Timer& timer, const ports::Clock& clock) {
  if (auto now = try_take(n, *client)) co_return std::move(*now);
  auto letting_go = let_go_stalled(n, client, timer, clock);
  auto waiting = wait(n, std::move(client));
  auto taken = co_await runtime::race(std::move(letting_go), std::move(waiting));
  // The letting go never ends of itself.
  if (!taken) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*taken);
}

AccountRoom::Out::Out(std::shared_ptr<Core> core, std::shared_ptr<Entry> entry, const ports::Clock& clock)
    : core_(std::move(core)), entry_(std::move(entry)), clock_(clock) {}

AccountRoom::Out::~Out() {
  std::shared_ptr<Entry> gone;
  std::lock_guard lk(core_->mu);
  auto& outs = core_->outs;
  if (auto it = std::find(outs.begin(), outs.end(), entry_); it != outs.end()) {
    gone = std::move(*it);
    outs.erase(it);
  }
}

void AccountRoom::Out::taken() {
  entry_->taken_at.store(ticks(clock_.now_monotonic()));
}

std::unique_ptr<AccountRoom::Out> AccountRoom::out(std::shared_ptr<runtime::Budget> client, std::size_t bytes,
                                                   const ports::Clock& clock, std::function<void()> let_go,
                                                   std::function<bool()> ended) {
  auto entry = std::make_shared<Out::Entry>();
  entry->client = std::move(client);
  entry->bytes = bytes;
  entry->taken_at.store(ticks(clock.now_monotonic()));
  entry->let_go = std::move(let_go);
  entry->ended = std::move(ended);
  {
    std::lock_guard lk(core_->mu);
    core_->outs.push_back(entry);
  }
  return std::unique_ptr<Out>(new Out(core_, std::move(entry), clock));
}

struct ClientAnswers::State {
  State(std::size_t s, std::size_t a) : share(s), account_share(a) {}
  const std::size_t share;
  const std::size_t account_share;
  mutable std::mutex mu;
  // A client's (an account's) room while a holder keeps it; the entry goes
  // with the room.
  std::unordered_map<std::string, std::weak_ptr<runtime::Budget>> rooms;
  std::unordered_map<std::string, std::weak_ptr<AccountRoom>> accounts;
};

namespace {

// The room of `name` in `rooms` (the state's, under its lock): the one a
// holder keeps, else a new one. Its last holder takes its entry away,
// unless a new room of the same name has taken its place meanwhile; made
// without the lock, which its end takes (and so let go after the lock is).
template <class Room, class State, class Make>
std::shared_ptr<Room> room_of(const std::shared_ptr<State>& st,
                              std::unordered_map<std::string, std::weak_ptr<Room>> State::*rooms,
                              const std::string& name, Make make) {
  {
    std::lock_guard lk(st->mu);
    auto& of = (*st).*rooms;
    if (auto it = of.find(name); it != of.end()) {
      if (auto room = it->second.lock()) return room;
    }
  }
  auto forget = [weak = std::weak_ptr<State>(st), rooms, name](Room* room) {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->mu);
      auto& of = (*s).*rooms;
      if (auto it = of.find(name); it != of.end() && it->second.expired()) of.erase(it);
    }
    delete room;
  };
  std::shared_ptr<Room> made(make(), std::move(forget));
  std::lock_guard lk(st->mu);
  auto& entry = ((*st).*rooms)[name];
  if (auto room = entry.lock()) return room;  // made by another holder meanwhile
  entry = made;
  return made;
}

}  // namespace

ClientAnswers::ClientAnswers(std::size_t share, std::size_t account_share)
    : st_(std::make_shared<State>(share, account_share)) {}

ClientAnswers::~ClientAnswers() = default;

ClientRoom ClientAnswers::of(const std::string& client, const std::string& account) {
  ClientRoom room;
  room.own = room_of(st_, &State::rooms, client, [this] { return new runtime::Budget(st_->share); });
  if (!account.empty()) {
    room.account =
        room_of(st_, &State::accounts, account, [this] { return new AccountRoom(st_->account_share); });
  }
  return room;
}

std::size_t ClientAnswers::clients() const {
  std::lock_guard lk(st_->mu);
  return st_->rooms.size();
}

std::size_t ClientAnswers::accounts() const {
  std::lock_guard lk(st_->mu);
  return st_->accounts.size();
}

}  // namespace corvane::web::tls
