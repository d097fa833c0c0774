#include "web/tls/http2.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "web/tls/exchange.hpp"
#include "web/tls/handshake.hpp"
#include "web/tls/http2_session.hpp"

namespace corvane::web::tls::listener_detail {

namespace {

namespace asio = boost::asio;
// One read from the client at a time, handed to the framing at once.
constexpr std::size_t kReadRoom = 16 * 1024;
// What is taken from the framing for one write.
constexpr std::size_t kWriteChunk = 64 * 1024;
// How long the end of a connection may take: its streams' tasks, its last
// frames, the TLS close.
constexpr std::chrono::seconds kEndTime{5};

// One stream's request on its way, and what the connection knows of it.
struct Stream final : Exchange {
  explicit Stream(std::int32_t i) : id(i) {}
  std::int32_t id;
  // Body bytes that have come and are not taken yet (no more than the
  // stream's window: the client may send more only once they are).
  std::string inbox;
  bool body_ended = false;
  // The answer's head, and its end, among the bytes taken for a write, and
  // among those written; a part of it among the bytes taken, not yet
  // written.
  bool sent_head = false;
  bool flushed_head = false;
  bool sent_whole = false;
  bool flushed_whole = false;
  bool sent_part = false;
  bool gone = false;  // closed, by either side
  bool task_done = false;
  // Wakes the stream's task whenever something of the above changes.
  runtime::Notify event;
  asio::cancellation_signal cancel;
};

std::optional<std::uint64_t> declared_length(const http::Request& req) {
  const auto v = req.headers.get("content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  const auto* end = v->data() + v->size();
  if (auto [p, ec] = std::from_chars(v->data(), end, n); ec != std::errc{} || p != end) return std::nullopt;
  return n;
}

class Http2Connection;

// What the framing tells, passed on to the connection (a base of its own:
// the connection's only base is the request path's Carrier).
class SessionEvents final : public http2::Session::Owner {
 public:
  explicit SessionEvents(Http2Connection& c) : c_(c) {}
  void head(std::int32_t id, http::Request&& req, bool ends) override;
  void body(std::int32_t id, std::string_view bytes) override;
  void body_end(std::int32_t id) override;
  void sent(std::int32_t id, bool whole) override;
  void drained(std::int32_t id) override;
  void closed(std::int32_t id) override;
  void stamp(http::Response& res) override;

 private:
  Http2Connection& c_;
};

class Http2Connection final : public Carrier {
 public:
  Http2Connection(const ConnectionContext& c, ConnectionDeadline& deadline, asio::any_io_executor ex)
      : c_(c),
        deadline_(deadline),
        write_deadline_(ex, c.tls.socket()),
        ex_(std::move(ex)),
        events_(*this),
        session_(events_, c.opts.http2) {}

  asio::awaitable<void> run(std::string_view received) {
    const bool open = session_.receive(received, now());
    start([this] {
      asio::co_spawn(ex_, write_loop(), [this](const std::exception_ptr&) {
        writer_done_ = true;
        ended_.notify_one();
      });
    });
    wake_writer();
    if (open) {
      co_await read_loop();
    } else {
      ended_for_cause();
      ended_by_us_ = true;
    }
    co_await finish();
  }

  // --- what the framing tells (SessionEvents)

  void head(std::int32_t id, http::Request&& req, bool ends) {
    // The framing bounds the streams open at once; this bounds the tasks,
    // whose streams may have ended before them (a handler that does not
    // stop where it waits when its stream is reset).
    const auto unanswered = std::count_if(streams_.begin(), streams_.end(),
                                          [](const auto& st) { return !st->sent_whole && !st->task_done; });
    if (ending_ || static_cast<std::size_t>(unanswered) >= c_.opts.http2.max_streams) {
      session_.reset(id, http2::Reset::Refused);
      return;
    }
    auto owned = std::make_unique<Stream>(id);
    auto& st = *owned;
    st.req = std::move(req);
    st.req.client_ip = c_.client.client_ip;
    st.req.client_port = c_.client.client_port;
    st.body_to_come = !ends;
    st.body_ended = ends;
    if (!ends) st.declared = declared_length(st.req);
    st.head = st.req.method == "HEAD";
    st.place = c_.slot.request();
    st.hold = c_.shared.answers->hold();
    streams_.push_back(std::move(owned));
    start([this, &st] {
      asio::co_spawn(
          ex_, serve_request(*this, st, c_),
          asio::bind_cancellation_slot(
              st.cancel.slot(), [this, &st](const std::exception_ptr& e, Step) { task_ended(st, e); }));
    });
  }

  void body(std::int32_t id, std::string_view bytes) {
    auto* st = find(id);
    if (!st) {
      session_.consume(id, bytes.size());
      return;
    }
    st->inbox.append(bytes);
    st->event.notify_one();
  }

  void body_end(std::int32_t id) {
    if (auto* st = find(id)) {
      st->body_ended = true;
      st->event.notify_one();
    }
  }

  void sent(std::int32_t id, bool whole) {
    auto* st = find(id);
    if (!st) return;
    if (whole) {
      st->sent_whole = true;
    } else {
      st->sent_head = st->sent_part = true;
    }
  }

  void drained(std::int32_t id) {
    if (auto* st = find(id)) st->event.notify_one();
  }

  void closed(std::int32_t id) {
    auto* st = find(id);
    if (!st) return;
    st->gone = true;
    st->event.notify_one();
    // A stream ended before its answer was out: its task ends where it waits
    // (in the application too). One whose answer is out only lets its hold go.
    if (!st->sent_whole && !st->task_done) st->cancel.emit(asio::cancellation_type::terminal);
  }

  void stamp(http::Response& res) const { stamp_unread(c_.app, res); }

  // The stream is reset under the answer; while a write of the
  // connection's is under way (its client takes nothing at all, perhaps),
  // the reset could not go out before it, and the connection ends instead.
  void give_up(Exchange& x) override {
    if (writing_) {
      close_socket();
    } else {
      reset(of(x));
    }
  }

  // --- the request path's steps, as HTTP/2 carries them

  asio::awaitable<Step> answer_instead(Exchange& x, http::Response& res, bool) override {
    auto& st = of(x);
    if (st.gone) co_return Step::Close;
    leave_body(st);
    answer(st, std::move(res));
    co_await let_go(st);
    co_return Step::Close;
  }

  asio::awaitable<BodyRead> receive_body(Exchange& x, const http::Admission& admission) override {
    auto& st = of(x);
    if (const auto expect = st.req.headers.get("expect");
        expect && http::iequals(*expect, "100-continue") && !st.body_ended && st.inbox.empty()) {
      session_.continue_head(st.id);
      wake_writer();
    }
    const auto idle = c_.opts.idle_timeout;
    std::optional<ports::MonoTime> whole_by;
    if (admission.body_deadline) whole_by = now() + *admission.body_deadline;
    std::uint64_t received = 0;
    for (;;) {
      if (!st.inbox.empty()) {
        std::string block;
        block.swap(st.inbox);
        if (block.size() > admission.body_limit - std::min<std::uint64_t>(received, admission.body_limit)) {
          session_.consume(st.id, block.size());
          co_return BodyRead::TooLarge;
        }
        received += block.size();
        if (st.spooled) {
          auto write = [file = st.spooled, &block] { return file->append(block); };
          auto written = co_await runtime::spawn_blocking(write);
          if (!written) {
            LOG_WARN(kTarget, "could not spool a request body",
                     logging::display("error", written.error().to_string()));
            reset(st);
            co_return BodyRead::Ended;
          }
        } else {
          st.req.body.append(block);
        }
        session_.consume(st.id, block.size());
        wake_writer();
        continue;
      }
      if (st.body_ended) co_return BodyRead::Complete;
      if (st.gone) co_return BodyRead::Ended;
      auto limit = ports::Duration(idle);
      if (whole_by) limit = std::min(limit, *whole_by - now());
      bool woken = false;
      if (limit > ports::Duration::zero()) woken = co_await wait(st, limit);
      if (!woken) {
        reset(st);
        co_return BodyRead::Ended;
      }
    }
  }

  asio::awaitable<Step> send(Exchange& x, http::Response& res) override {
    auto& st = of(x);
    if (st.gone) co_return Step::Close;
    leave_body(st);
    if (!res.stream || st.head) {
      answer(st, std::move(res));
      co_await let_go(st);
      co_return Step::Close;
    }
    // A streamed answer: its head, then each piece as the stream yields it,
    // the next asked for only once the last has been taken out. It has no
    // end that a restart could wait for: its hold goes once its head is out.
    const auto pieces = res.stream;
    st.sent_head = st.flushed_head = false;
    session_.answer(st.id, std::move(res), false);
    wake_writer();
    const bool head_out = co_await until_flushed(st, false);
    if (!head_out) co_return Step::Close;
    st.hold.release();
    for (;;) {
      auto piece = co_await pieces->next();
      if (st.gone) co_return Step::Close;
      const bool last = !piece;
      session_.add_piece(st.id, std::move(piece));
      wake_writer();
      if (last) break;
      while (session_.pieces_waiting(st.id) > 0) {
        if (st.gone) co_return Step::Close;
        const bool woken = co_await wait(st, c_.opts.idle_timeout);
        if (!woken) {
          reset(st);
          co_return Step::Close;
        }
      }
    }
    co_await until_flushed(st, true);
    co_return Step::Close;
  }

 private:
  static Stream& of(Exchange& x) { return static_cast<Stream&>(x); }

  ports::MonoTime now() const { return c_.shared.clock->now_monotonic(); }

  // Starts a task from a plain handler of the connection's own: co_spawn
  // begins a task in place when it may, and a task begun in the middle of
  // another one (the reader, in the framing's callbacks) would run inside
  // that one's turn.
  template <class Spawn>
  void start(Spawn spawn) {
    asio::post(ex_, std::move(spawn));
  }

  Stream* find(std::int32_t id) {
    for (auto& st : streams_) {
      if (st->id == id) return st.get();
    }
    return nullptr;
  }

  void wake_writer() { write_wake_.notify_one(); }

  void reset(Stream& st) {
    if (st.gone) return;
    session_.reset(st.id, http2::Reset::Cancel);
    wake_writer();
  }

  // Nothing more of the stream's body is read: what has come is let go,
  // what still comes is dropped, and the stream ends once its answer is out.
  void leave_body(Stream& st) {
    if (st.body_ended) return;
    session_.drop_body(st.id);
    session_.consume(st.id, st.inbox.size());
    std::string().swap(st.inbox);
  }

  // Waits for the stream's next event, at most `limit`: false when it did
  // not come.
  asio::awaitable<bool> wait(Stream& st, ports::Duration limit) {
    auto woken = co_await runtime::race(c_.shared.timer->sleep(limit), st.event.notified());
    co_return static_cast<bool>(woken);
  }

  // Until the stream's answer head (`whole`: all of it) is written; false
  // when the stream went first, or the client took nothing of it for the
  // idle timeout (the stream is then reset): each part of it written starts
  // that wait anew, so that a slow but steady reader gets an answer of any
  // length.
  asio::awaitable<bool> until_flushed(Stream& st, bool whole) {
    while (!(whole ? st.flushed_whole : st.flushed_head)) {
      if (st.gone) co_return false;
      const bool woken = co_await wait(st, c_.opts.idle_timeout);
      if (!woken) {
        reset(st);
        co_return false;
      }
    }
    co_return true;
  }

  // Sends an answer that is not streamed.
  void answer(Stream& st, http::Response&& res) {
    session_.answer(st.id, std::move(res), st.head);
    wake_writer();
  }

  // The answer's hold goes once it is out (while a restart is announced,
  // once the client has acknowledged it).
  asio::awaitable<void> let_go(Stream& st) {
    const bool out = co_await until_flushed(st, true);
    if (!out) co_return;
    if (acknowledgement_due(st.hold, *c_.shared.answers)) co_await until_acknowledged(c_.tls.socket());
    st.hold.release();
  }

  void task_ended(Stream& st, const std::exception_ptr& e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& se) {
        if (se.code() != asio::error::operation_aborted) report_failure(se.what());
      } catch (const std::exception& ex) {
        report_failure(ex.what());
      } catch (...) {
        report_failure("unknown exception");
      }
    }
    if (!st.sent_whole) reset(st);
    // Body bytes never taken go back to the connection's window.
    session_.consume(st.id, st.inbox.size());
    std::string().swap(st.inbox);
    st.gone = true;
    st.task_done = true;
    // The record goes once the task's completion is over (its cancellation
    // slot is the record's).
    asio::post(ex_, [this, &st] {
      std::erase_if(streams_, [&](const auto& s) { return s.get() == &st; });
      ended_.notify_one();
    });
  }

  static void report_failure(std::string_view what) {
    LOG_ERROR(kTarget, "HTTP/2 stream failed", logging::text("error", what));
  }

  void ended_for_cause() {
    if (session_.failure().empty()) return;
    LOG_DEBUG(kTarget, "ended an HTTP/2 connection", logging::display("address", endpoint_text(peer())),
              logging::display("error", std::string(session_.failure())));
  }

  boost::asio::ip::tcp::endpoint peer() const {
    boost::asio::ip::tcp::endpoint ep;
    if (c_.client.client_ip) {
      boost::system::error_code ec;
      ep = {boost::asio::ip::make_address(*c_.client.client_ip, ec), c_.client.client_port};
    }
    return ep;
  }

  // Takes the client's bytes as they come. While no stream is open (or a
  // header block is unfinished) the client has the idle timeout to send its
  // next bytes; while streams are open, their own bounds apply.
  asio::awaitable<void> read_loop() {
    auto room = std::make_unique<char[]>(kReadRoom);
    for (;;) {
      if (session_.open_streams() == 0 || session_.head_in_progress()) {
        deadline_.expires_after(c_.opts.idle_timeout);
      } else {
        deadline_.expires_never();
      }
      auto [ec, n] = co_await c_.tls.async_read_some(asio::buffer(room.get(), kReadRoom), kTuple);
      if (ec) co_return;
      const bool open = session_.receive(std::string_view(room.get(), n), now());
      wake_writer();
      if (!open) {
        ended_for_cause();
        ended_by_us_ = true;
        co_return;
      }
    }
  }

  // Sends what the framing has due, a chunk at a time; a write that makes
  // no progress for the idle timeout ends the connection.
  asio::awaitable<void> write_loop() {
    std::string out;
    for (;;) {
      out.clear();
      if (!session_.take_output(out, kWriteChunk)) {
        ended_for_cause();
        close_socket();
        co_return;
      }
      if (out.empty()) {
        if (ending_) co_return;
        // An idle connection keeps no large write buffer.
        if (out.capacity() > kReadRoom) std::string().swap(out);
        co_await write_wake_.notified();
        continue;
      }
      Progress progress(write_deadline_, c_.opts.idle_timeout);
      writing_ = true;
      auto [ec, n] = co_await asio::async_write(c_.tls, asio::buffer(out), std::move(progress), kTuple);
      (void)n;
      writing_ = false;
      write_deadline_.expires_never();
      if (ec) {
        close_socket();
        co_return;
      }
      for (auto& st : streams_) {
        bool moved = std::exchange(st->sent_part, false);
        if (st->sent_head && !st->flushed_head) moved = st->flushed_head = true;
        if (st->sent_whole && !st->flushed_whole) moved = st->flushed_whole = true;
        if (moved && st->out) st->out->taken();
        if (moved) st->event.notify_one();
      }
    }
  }

  void close_socket() {
    boost::system::error_code ec;
    c_.tls.socket().close(ec);
  }

  // The connection ends: its streams' tasks end where they wait, what is
  // due (a GOAWAY) goes out, then the TLS close, within kEndTime; or, when
  // the connection ends for what the client sent (while it may be sending
  // on), our side ends first so that the client reads our GOAWAY.
  asio::awaitable<void> finish() {
    ending_ = true;
    deadline_.expires_after(kEndTime);
    for (auto& st : streams_) {
      st->gone = true;
      if (!st->task_done) st->cancel.emit(asio::cancellation_type::terminal);
    }
    while (!streams_.empty()) co_await ended_.notified();
    wake_writer();
    while (!writer_done_) co_await ended_.notified();
    if (ended_by_us_) {
      co_await linger(c_.tls.socket(), deadline_);
    } else {
      co_await c_.tls.async_shutdown(kTuple);
    }
  }

  const ConnectionContext& c_;
  ConnectionDeadline& deadline_;  // the reader's, and the end's
  ConnectionDeadline write_deadline_;
  asio::any_io_executor ex_;
  SessionEvents events_;
  http2::Session session_;
  std::vector<std::unique_ptr<Stream>> streams_;  // those whose task runs
  runtime::Notify write_wake_;
  runtime::Notify ended_;  // a task or the writer ended
  bool writer_done_ = false;
  bool writing_ = false;  // a write is under way
  bool ending_ = false;
  bool ended_by_us_ = false;  // for what the client sent
};

void SessionEvents::head(std::int32_t id, http::Request&& req, bool ends) {
  c_.head(id, std::move(req), ends);
}
void SessionEvents::body(std::int32_t id, std::string_view bytes) {
  c_.body(id, bytes);
}
void SessionEvents::body_end(std::int32_t id) {
  c_.body_end(id);
}
void SessionEvents::sent(std::int32_t id, bool whole) {
  c_.sent(id, whole);
}
void SessionEvents::drained(std::int32_t id) {
  c_.drained(id);
}
void SessionEvents::closed(std::int32_t id) {
  c_.closed(id);
}
void SessionEvents::stamp(http::Response& res) {
  c_.stamp(res);
}

}  // namespace

asio::awaitable<void> serve_http2(const ConnectionContext& c, ConnectionDeadline& deadline,
                                  std::string_view received) {
  // The connection ends in its own order (its streams' tasks first, which
  // use its state), never where a cancellation of its task would stop it:
  // a listener that stops closes its socket instead.
  const NoCancellation own_end;
  co_await asio::this_coro::reset_cancellation_state(own_end);
  Http2Connection connection(c, deadline, co_await asio::this_coro::executor);
  co_await connection.run(received);
}

}  // namespace corvane::web::tls::listener_detail
