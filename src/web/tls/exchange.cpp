#include "web/tls/exchange.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timeout.hpp"
#include "web/tls/handshake.hpp"

namespace corvane::web::tls::listener_detail {

namespace {

namespace asio = boost::asio;

using Decided = std::optional<http::Admission>;

// Logs the failure of the application's decision on a head as
// log_failure does; the request is answered 500.
void log_admission_failure(const http::Request& head, std::string_view error) {
  std::string request = head.method + ' ' + head.target.substr(0, head.target.find('?'));
  LOG_ERROR(kTarget, "request admission failed", logging::text("request", request),
            logging::text("error", error));
}

// The text of the exception in flight.
std::string current_error() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<Decided> admit_later(asio::awaitable<http::Admission> check, const http::Request& head) {
  try {
    co_return co_await std::move(check);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    log_admission_failure(head, e.what());
  } catch (...) {
    log_admission_failure(head, current_error());
  }
  co_return std::nullopt;
}

// The application's decision on a head: at once (every request admitted
// when the application makes no check), or the wait for it; none when the
// check failed.
http::Soon<Decided> admit(const http::Application& app, const http::Request& head) {
  if (!app.admit) return Decided(http::Admission{});
  try {
    auto decision = app.admit(head);
    if (auto* now = std::get_if<http::Admission>(&decision)) return Decided(std::move(*now));
    return admit_later(std::move(std::get<asio::awaitable<http::Admission>>(decision)), head);
  } catch (...) {
    log_admission_failure(head, current_error());
  }
  return Decided();
}

// 503 for an event stream beyond the bounds of its address or of all.
http::Response too_many_streams() {
  return own_answer(503, "Too many event streams are open; try again later", kStreamsRetryAfter);
}

// Whether reading the body of an admitted request may hold more than the
// default limit: a declared length above it, or a body of unknown length on
// a route that takes more.
bool large_body(const Exchange& x, std::size_t limit) {
  if (!x.body_to_come || limit <= http::kDefaultBodyLimit) return false;
  return !x.declared || *x.declared > http::kDefaultBodyLimit;
}

// The listener's own answer when there is no room for a request: 413 for a
// body beyond its limit, 503 (with when to come back) while others hold the
// room.
struct NoRoom {
  unsigned status;
  std::string_view text;
  std::optional<std::chrono::seconds> retry_after;
};

// The request's place among its address's requests without sign-in, and
// room for its body within its route's limit: the large-body permit, or a
// share of the budget.
std::optional<NoRoom> make_room(Exchange& x, Shared& shared, const http::Admission& admission) {
  if (!admission.without_sign_in) {
    x.place.signed_in();
  } else if (!x.place.without_sign_in()) {
    return NoRoom{503, "Too many requests without sign-in from this address are in progress; try again later",
                  kOpenRequestsRetryAfter};
  }
  const auto limit = admission.body_limit;
  if (x.declared && *x.declared > limit) return NoRoom{413, kBodyTooLargeText, std::nullopt};
  if (large_body(x, limit)) {
    x.large = shared.large_bodies.try_acquire();
    if (!x.large) {
      return NoRoom{503, "Another large request body is being received; try again later",
                    kLargeBodyRetryAfter};
    }
  } else if (x.body_to_come) {
    // A body up to the default limit may hold its declared length, else
    // (a length not given) the route's limit. A small one takes nothing:
    // the large bodies that fill the budget never keep it out.
    const auto share = x.declared ? static_cast<std::size_t>(*x.declared) : limit;
    if (share > shared.small_body) {
      x.share = shared.body_budget.take(share);
      if (!x.share)
        return NoRoom{503, "Too many request bodies are being received; try again later",
                      kBodyBudgetRetryAfter};
    }
  }
  return std::nullopt;
}

struct Served;

// Room for one answer among those being made and those made and not yet
// sent: its connection's, its client's, its client's account's (for a
// client of one) and the service's. Taken for an estimate before the
// answer is made (claimed for more by a handler that will hold more while
// it makes it), then held for what the answer holds until it is out.
class Room final : public http::AnswerRoom {
 public:
  Room(ConnectionAnswers& of, ClientRoom client, Shared& shared)
      : of_(of), client_(std::move(client)), shared_(shared) {}
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  ~Room() override {
    mine.release();
    theirs_.release();
    account_.release();
    all_.release();
    if (served_ && --of_.served == 0 && of_.waiting > 0) of_.none_served.notify_one();
  }
  const ClientRoom& client() const { return client_; }
  void served(Served s);
  void hold(std::size_t n) {
    mine.resize(n);
    theirs_.resize(n);
    if (client_.account) account_.resize(n);
    all_.resize(n);
  }
  // Room beyond the estimate is waited for like any other, the connection's
  // first, then the client's and its account's, also for a connection's
  // first answer: only an answer's estimate is the connection's own. What
  // the answer had goes back first, so that no handler waits while it holds
  // room that another one waits for.
  asio::awaitable<void> claim(std::size_t bytes) override {
    if (has(bytes)) co_return;
    mine.release();
    theirs_.release();
    account_.release();
    all_.release();
    mine = co_await of_.unsent.take(bytes);
    theirs_ = co_await client_.own->take(bytes);
    if (client_.account) {
      account_ = co_await client_.account->take(bytes, client_.own, *shared_.timer, *shared_.clock);
    }
    all_ = co_await shared_.unsent.take(bytes);
  }
  // The same room where it need not be waited for: false, with the room as
  // it was, where claim would wait.
  bool claim_at_once(std::size_t bytes) {
    if (has(bytes)) return true;
    const auto had_mine = mine.size();
    const auto had_theirs = theirs_.size();
    const auto had_account = account_.size();
    if (mine.try_grow(bytes)) {
      if (theirs_.try_grow(bytes)) {
        if (!client_.account || account_.try_grow(bytes)) {
          if (all_.try_grow(bytes)) return true;
          if (client_.account) account_.resize(had_account);
        }
        theirs_.resize(had_theirs);
      }
      mine.resize(had_mine);
    }
    return false;
  }
  // Whether a made answer that holds `bytes` goes out in the room of its
  // client (and account) and of the service taken for it: what its handler
  // claimed, else an estimate for its connection's first answer and as
  // much as a connection may hold for one beside others of its connection.
  // One that holds more claims room for what it holds before it goes out,
  // whoever made it.
  bool holds(std::size_t bytes) const {
    return bytes <= theirs_.size() && (!client_.account || bytes <= account_.size()) && bytes <= all_.size();
  }
  // What the answer holds of its account's room (none: of no account).
  std::size_t of_account() const { return client_.account ? account_.size() : 0; }
  runtime::BudgetShare mine;

 private:
  bool has(std::size_t bytes) const { return bytes <= mine.size() && holds(bytes); }

  ConnectionAnswers& of_;
  ClientRoom client_;
  Shared& shared_;
  runtime::BudgetShare theirs_;
  AccountRoom::Share account_;
  runtime::BudgetShare all_;
  bool served_ = false;
};

// The room of the client, its account and the service for an answer of the
// connection.
struct Served {
  runtime::BudgetShare theirs;
  AccountRoom::Share account;
  runtime::BudgetShare all;
};

void Room::served(Served s) {
  theirs_ = std::move(s.theirs);
  account_ = std::move(s.account);
  all_ = std::move(s.all);
  served_ = true;
  ++of_.served;
}

// That room at once when the connection has no other answer being made or
// on its way out (as an HTTP/1.1 connection's one answer, whatever the
// others hold); otherwise room for as much as a connection may hold, when
// its client, its account and the service have some now. None when it
// must wait for that.
std::optional<Served> room_of_all(const ConnectionContext& c, const ClientRoom& client) {
  if (c.answers.served == 0) {
    Served first;
    first.theirs = client.own->force(kAnswerEstimate);
    if (client.account) first.account = client.account->force(kAnswerEstimate);
    first.all = c.shared.unsent.force(kAnswerEstimate);
    return first;
  }
  const auto bound = c.answers.unsent.capacity();
  Served served;
  auto theirs = client.own->try_take(bound);
  if (!theirs) return std::nullopt;
  served.theirs = std::move(*theirs);
  if (client.account) {
    auto account = client.account->try_take(bound, *client.own);
    if (!account) return std::nullopt;
    served.account = std::move(*account);
  }
  auto all = c.shared.unsent.try_take(bound);
  if (!all) return std::nullopt;
  served.all = std::move(*all);
  return served;
}

// The wait for that room for `bound` bytes: the client's first, then its
// account's.
asio::awaitable<Served> room_of_all_later(const ClientRoom& client, Shared& shared, std::size_t bound) {
  Served served;
  served.theirs = co_await client.own->take(bound);
  if (client.account)
    served.account = co_await client.account->take(bound, client.own, *shared.timer, *shared.clock);
  served.all = co_await shared.unsent.take(bound);
  co_return served;
}

// An answer on its way out among its account's, and its noting of its
// client's taking, for as long as this lives: one that holds room of its
// account may be let go for room (AccountRoom: also once its sign-in has
// ended, as `ended` tells), on its connection's executor, while it is on
// its way (its carrier gives it up); what the account calls once it has
// gone does nothing.
class OnItsWay {
 public:
  OnItsWay(Carrier& carrier, Exchange& x, const Room& room, const asio::any_io_executor& ex,
           const Shared& shared, std::function<bool()> ended)
      : x_(x) {
    const auto bytes = room.of_account();
    if (bytes == 0) return;
    auto let_go = [ex, alive = std::weak_ptr<const int>(alive_), &carrier, &x] {
      asio::post(ex, [alive, &carrier, &x] {
        if (!alive.lock()) return;
        LOG_DEBUG(
            kTarget, "let an answer go that its client took nothing of, for room",
            logging::text("request", x.req.method + ' ' + x.req.target.substr(0, x.req.target.find('?'))),
            logging::text("address", x.req.client_ip.value_or("")));
        carrier.give_up(x);
      });
    };
    out_ = room.client().account->out(room.client().own, bytes, *shared.clock, std::move(let_go),
                                      std::move(ended));
    x.out = out_.get();
  }
  OnItsWay(const OnItsWay&) = delete;
  OnItsWay& operator=(const OnItsWay&) = delete;
  ~OnItsWay() { x_.out = nullptr; }

 private:
  Exchange& x_;
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
  std::unique_ptr<AccountRoom::Out> out_;
};

// A handler counted among those of its connection that wait for room.
class Waiting {
 public:
  explicit Waiting(ConnectionAnswers& of) : of_(of) { ++of_.waiting; }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() { --of_.waiting; }

 private:
  ConnectionAnswers& of_;
};

using Again = std::optional<http::Response>;

// 500 for a request whose sign-in could not be decided again.
http::Response check_failed(const http::Application& app, const http::Request& req) {
  auto failed = own_answer(500);
  if (app.stamp_own) app.stamp_own(req, failed);
  return failed;
}

asio::awaitable<Again> decide_again_later(asio::awaitable<Again> decision, const http::Request& req,
                                          const http::Application& app) {
  try {
    co_return co_await std::move(decision);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    log_admission_failure(req, e.what());
  } catch (...) {
    log_admission_failure(req, current_error());
  }
  co_return check_failed(app, req);
}

// The sign-in that let an admitted request through, decided again: none
// while it stands (or when none let it through), else the answer in the
// handlers' place: the refusal, or 500 when the check failed. At once where
// authentication knows at once (a live session).
http::Soon<Again> decide_again(const http::Admission& admission, const http::Request& req,
                               const http::Application& app) {
  if (!admission.confirm) return Again();
  try {
    auto decision = admission.confirm(req);
    if (auto* now = std::get_if<Again>(&decision)) return std::move(*now);
    return decide_again_later(std::move(std::get<asio::awaitable<Again>>(decision)), req, app);
  } catch (...) {
    log_admission_failure(req, current_error());
  }
  return Again(check_failed(app, req));
}

// Whether the request only reads: what its handler made may be let go
// and refused in its place.
bool reads_only(const http::Request& req) {
  return req.method == "GET" || req.method == "HEAD";
}

// The room lent to a request's handlers, noting whether room was claimed
// through it (and so may have been waited for).
class ClaimsNoted final : public http::AnswerRoom {
 public:
  explicit ClaimsNoted(http::AnswerRoom& room) : room_(room) {}
  asio::awaitable<void> claim(std::size_t bytes) override {
    claimed = true;
    return room_.claim(bytes);
  }
  bool claimed = false;

 private:
  http::AnswerRoom& room_;
};

// Logs a handler's failure with the method and the path (the query may
// carry secrets); the request is answered 500.
void log_failure(const http::Request& req, std::string_view error) {
  std::string request = req.method + ' ' + req.target.substr(0, req.target.find('?'));
  LOG_ERROR(kTarget, "request handler failed", logging::text("request", request),
            logging::text("error", error));
}

}  // namespace

http::Response own_answer(unsigned status, std::string_view text,
                          std::optional<std::chrono::seconds> retry_after) {
  http::Response res;
  res.status = status;
  if (!text.empty()) res.headers.add("Content-Type", kPlainText);
  if (retry_after) res.headers.add("Retry-After", std::to_string(retry_after->count()));
  res.body = text;
  return res;
}

void stamp_unread(const http::Application& app, http::Response& res) {
  static const http::Request none;
  if (app.stamp_own) app.stamp_own(none, res);
}

asio::awaitable<Step> serve_request(Carrier& carrier, Exchange& x, const ConnectionContext& c) {
  const http::Application& app = c.app;
  Shared& shared = c.shared;
  // The listener's own answers carry what every answer of the application
  // carries; each is a local here, handed on by reference.
  const auto stamped = [&](http::Response& res) -> http::Response& {
    if (app.stamp_own) app.stamp_own(x.req, res);
    return res;
  };
  // Nothing of the body is read, and no "100 Continue" promised, before
  // the application admits the request. A check that fails answers 500.
  auto admitting = admit(app, x.req);
  Decided admission;
  if (http::ready(admitting)) {
    admission = std::move(std::get<Decided>(admitting));
  } else {
    admission = co_await std::move(std::get<asio::awaitable<Decided>>(admitting));
  }
  if (!admission) {
    auto failed = own_answer(500);
    co_return co_await carrier.answer_instead(x, stamped(failed), true);
  }
  if (admission->refusal) co_return co_await carrier.answer_instead(x, *admission->refusal, false);
  if (const auto no_room = make_room(x, shared, *admission)) {
    auto refusal = own_answer(no_room->status, no_room->text, no_room->retry_after);
    co_return co_await carrier.answer_instead(x, stamped(refusal), true);
  }
  if (x.body_to_come) {
    if (admission->body_spool_dir) {
      auto create = [&dir = *admission->body_spool_dir] { return SpoolFile::create(dir); };
      auto created = co_await runtime::spawn_blocking(create);
      if (!created) {
        LOG_WARN(kTarget, "could not create a spool file for a request body",
                 logging::display("error", created.error().to_string()));
        auto failed = own_answer(500);
        co_return co_await carrier.answer_instead(x, stamped(failed), true);
      }
      x.spooled = std::make_shared<SpoolFile>(std::move(*created));
    }
    const auto read = co_await carrier.receive_body(x, *admission);
    if (read == BodyRead::TooLarge) {
      auto refusal = own_answer(413, kBodyTooLargeText);
      co_return co_await carrier.answer_instead(x, stamped(refusal), true);
    }
    if (read == BodyRead::Malformed) {
      auto refusal = own_answer(400);
      co_return co_await carrier.answer_instead(x, stamped(refusal), true);
    }
    if (read == BodyRead::Ended) co_return Step::Close;
  }
  if (x.spooled) x.req.body_file = std::move(x.spooled);

  // The handler waits for room for its answer (most often there is some at
  // once, and then nothing waits): its connection's, then its client's and
  // the service's, which a connection that comes to have no other answer
  // meanwhile has at once. Its client is the one the admission names, else
  // the connection's address.
  const std::string& client =
      admission->client.empty() && c.client.client_ip ? *c.client.client_ip : admission->client;
  if (!c.answers.client_room.own || c.answers.client != client || c.answers.account != admission->account) {
    c.answers.client_room = shared.clients.of(client, admission->account);
    c.answers.client = client;
    c.answers.account = admission->account;
  }
  Room room(c.answers, c.answers.client_room, shared);
  if (auto mine = c.answers.unsent.try_take(kAnswerEstimate)) {
    room.mine = std::move(*mine);
  } else {
    room.mine = co_await c.answers.unsent.take(kAnswerEstimate);
  }
  for (;;) {
    if (auto all = room_of_all(c, room.client())) {
      room.served(std::move(*all));
      break;
    }
    const Waiting waiting(c.answers);
    auto none_served = c.answers.none_served.notified();
    auto taking = room_of_all_later(room.client(), shared, c.answers.unsent.capacity());
    auto taken = co_await runtime::race(std::move(none_served), std::move(taking));
    if (taken) {
      room.served(std::move(*taken));
      break;
    }
  }

  // The room is lent to the handlers for their call. An answer that holds
  // more than the room it has claims room for what it holds before it goes
  // out; where that must be waited for, an answer the application can make
  // again (Request::make_again: a GET's or HEAD's, by its handler alone) is
  // let go meanwhile and made again once there is room (what it holds would
  // otherwise wait with it), any other waits as it is.
  // A request let through on a sign-in is decided again each time a handler
  // is about to act on it (after its body, after the waits for room), and a
  // GET's or HEAD's once more before its answer goes when room was claimed
  // for it since (by its handler, or for the answer it made): one whose
  // sign-in ended meanwhile is refused as a new request would be, and its
  // handlers have the same decision for what they do after waits of their
  // own.
  std::optional<http::Response> answered;
  std::string error;
  x.req.make_again = nullptr;
  http::Responder again;
  ClaimsNoted lent_room(room);
  const http::LentSignIn lent_sign_in(x.req, admission->confirm);
  while (!answered) {
    lent_room.claimed = false;
    auto decided = decide_again(*admission, x.req, app);
    if (http::ready(decided)) {
      answered = std::move(std::get<Again>(decided));
    } else {
      answered = co_await std::move(std::get<asio::awaitable<Again>>(decided));
    }
    if (answered) break;
    try {
      const http::LentRoom lent(x.req, lent_room);
      auto answer = again ? again(x.req) : app.answer(x.req);
      if (auto* now = std::get_if<http::Response>(&answer)) {
        answered = std::move(*now);
      } else {
        answered = co_await std::move(std::get<asio::awaitable<http::Response>>(answer));
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      error = e.what();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown exception";
    }
    if (!answered) break;
    const auto held = http::held_bytes(*answered);
    if (room.holds(held) || room.claim_at_once(held)) break;
    if (again || !x.req.make_again) {
      co_await lent_room.claim(held);
      break;
    }
    answered.reset();
    again = std::move(x.req.make_again);
    x.req.make_again = nullptr;
    co_await room.claim(held);
  }
  x.req.make_again = nullptr;
  if (answered && lent_room.claimed && reads_only(x.req)) {
    // It may have waited for room since its sign-in was decided: what its
    // handler read goes out only while that sign-in still stands.
    auto decided = decide_again(*admission, x.req, app);
    Again refusal;
    if (http::ready(decided)) {
      refusal = std::move(std::get<Again>(decided));
    } else {
      refusal = co_await std::move(std::get<asio::awaitable<Again>>(decided));
    }
    if (refusal) *answered = std::move(*refusal);
  }
  if (!answered) {
    log_failure(x.req, error);
    answered.emplace().status = 500;
  }
  // The body goes before its room is given back.
  std::string().swap(x.req.body);
  x.req.body_file.reset();
  x.large.reset();
  x.share.reset();
  if (answered->stream && answered->stream->lasting() && !x.head && !x.place.stream()) {
    *answered = too_many_streams();
    stamped(*answered);
  }
  // Its room, until it is out, is what it holds of its own.
  room.hold(http::held_bytes(*answered));
  const auto ex = co_await asio::this_coro::executor;
  const OnItsWay on_its_way(carrier, x, room, ex, shared, admission->ended);
  co_return co_await carrier.send(x, *answered);
}

}  // namespace corvane::web::tls::listener_detail
