// The room that one client's answers hold between them, whichever of its
// connections carry them: among the answers being made and those made and
// not yet sent (kUnsentAnswers, which every connection shares), each client
// has a share of its own (kUnsentPerClient), so that one client that asks
// for much and reads nothing of it, on however many connections, leaves the
// rest of the room to the others. Who the client of a request is, the
// application says when it admits the request (http::Admission::client: the
// service takes a signed-in session, else the client's address); by
// default it is the connection's client address. A client's share is kept
// for as long as an answer of its holds room, and goes with the last.
//
// The clients of one account (http::Admission::account: the sessions of the
// web account) hold a share of their own together (kUnsentPerAccount)
// beside their own shares, so that however many sessions ask and read
// nothing, the clients that are not signed in keep the rest of the room.
// Among the account's clients, room goes to the one that holds the least
// first, and a request that must wait for room that the others hold has
// the answers let go that their clients take nothing of (AccountRoom).
// Thread-safe: the connections of every connection thread share one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ports/clock.hpp"
#include "runtime/budget.hpp"

namespace corvane::web::tls {

// How long an answer on its way out may go without its client taking any
// of it while a request of another client of its account waits for the
// room it holds: a client that reads takes a part of its answer far more
// often than this, one whose answers stay unread (a tab asleep, a lost
// connection, a client that asks and never reads) is let go sooner than at
// the idle time-out.
inline constexpr std::chrono::seconds kStalledAnswer{1};

// The room that the answers of one account's clients hold together, and
// the answers of theirs on their way out. A request of one of its clients
// that must wait for room here is served before those of clients that hold
// more than its own client does (the least first; of as much, the first to
// come); meanwhile, the answers on their way out of the account's other
// clients that hold more than its own, and whose clients have taken
// nothing of them for kStalledAnswer, are let go, the longest stalled
// first, until what they hold covers what it waits for. Each client that
// holds room here or waits for it has an even share of the room: a request
// whose client will hold no more than its share with what it waits for
// also has the answers of the clients beyond their share let go, however
// they read them. So a
// session that holds nothing gets room for its answer however many of the
// account's other sessions hold the room with answers they read slowly or
// not at all, while a session that reads keeps what it holds within its
// share; sessions that hold as much do not take it from each other. The
// answers of a session
// that has ended (signed out, ended by a new password) are let go for a
// request that waits, all of them, whatever they hold and however they
// are read.
class AccountRoom {
 public:
  struct Core;

  explicit AccountRoom(std::size_t share);
  ~AccountRoom();
  AccountRoom(const AccountRoom&) = delete;
  AccountRoom& operator=(const AccountRoom&) = delete;

  // Room held among the account's, given back when the value goes (or with
  // release()).
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept;
    Share& operator=(Share&& o) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();
    std::size_t size() const { return n_; }
    // As runtime::BudgetShare's.
    void resize(std::size_t n);
    bool try_grow(std::size_t n);
    void release();

   private:
    friend class AccountRoom;
    Share(std::shared_ptr<Core> c, std::size_t n) : core_(std::move(c)), n_(n) {}
    std::shared_ptr<Core> core_;
    std::size_t n_ = 0;
  };

  // Room for `n` bytes at once, whatever is held: for a holder whose room
  // is bounded otherwise (a connection's first estimate).
  Share force(std::size_t n);
  // Room for `n` bytes for a request of `client` (its own room) when there
  // is some now and no request that would be served before it waits.
  std::optional<Share> try_take(std::size_t n, const runtime::Budget& client);
  // The same, waited for as the class says, letting stalled answers go.
  // Throws system_error(operation_aborted) when cancelled; no room is lost
  // then.
  boost::asio::awaitable<Share> take(std::size_t n, std::shared_ptr<runtime::Budget> client,
                                     ports::Timer& timer, const ports::Clock& clock);

  // One answer of `client` on its way out among the account's, for as long
  // as the value lives: `bytes` of the account's room, its client's last
  // taking of it (at first its start), and how it is let go (`let_go`,
  // called at most once, from any thread). With `ended`, whether the
  // sign-in it answers has ended (asked from any thread, never under the
  // room's lock): such an answer is let go for a request that waits,
  // whatever it holds and however its client takes it.
  class Out {
   public:
    ~Out();
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    // The client took a part of the answer now.
    void taken();

    struct Entry;

   private:
    friend class AccountRoom;
    Out(std::shared_ptr<Core> core, std::shared_ptr<Entry> entry, const ports::Clock& clock);
    std::shared_ptr<Core> core_;
    std::shared_ptr<Entry> entry_;
    const ports::Clock& clock_;
  };
  std::unique_ptr<Out> out(std::shared_ptr<runtime::Budget> client, std::size_t bytes,
                           const ports::Clock& clock, std::function<void()> let_go,
                           std::function<bool()> ended = {});

 private:
  // Lets go of the stalled answers that `n` more bytes for `client` need;
  // how long until another one will be stalled (none: no answer that
  // could be is on its way out).
  std::optional<ports::Duration> let_go_for(std::size_t n, const runtime::Budget& client,
                                            ports::MonoTime now);
  boost::asio::awaitable<void> let_go_stalled(std::size_t n, std::shared_ptr<runtime::Budget> client,
                                              ports::Timer& timer, const ports::Clock& clock);
  boost::asio::awaitable<Share> wait(std::size_t n, std::shared_ptr<runtime::Budget> client);

  std::shared_ptr<Core> core_;
};

// The rooms of one request's client: its own, and its account's (null for a
// client of no account).
struct ClientRoom {
  std::shared_ptr<runtime::Budget> own;
  std::shared_ptr<AccountRoom> account;
};

class ClientAnswers {
 public:
  ClientAnswers(std::size_t share, std::size_t account_share);
  ~ClientAnswers();
  ClientAnswers(const ClientAnswers&) = delete;
  ClientAnswers& operator=(const ClientAnswers&) = delete;

  // The room of `client`'s answers, made when none of its answers holds
  // any: the same for every holder while one holds it. Of `account` too,
  // when it names one (kept the same way).
  ClientRoom of(const std::string& client, const std::string& account = {});

  // Clients, and accounts, whose room is held now.
  std::size_t clients() const;
  std::size_t accounts() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace corvane::web::tls
