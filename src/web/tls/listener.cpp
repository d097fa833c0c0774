#include "web/tls/listener.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "runtime/compact_strand.hpp"
#include "runtime/listen.hpp"
#include "runtime/notify.hpp"
#include "runtime/reactor_thread.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "web/tls/client_addr.hpp"
#include "web/tls/connection.hpp"
#include "web/tls/handshake.hpp"
#include "web/tls/handshake_places.hpp"
#include "web/tls/server_config.hpp"

namespace corvane::web::tls {

namespace {

using listener_detail::Shared;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr std::string_view kTarget = kListenerTarget;

// Each connection's TLS state, buffers and request work are allocated on
// whichever worker thread runs it, and the allocator keeps what they free in
// that thread's pool, so after a burst of requests every worker holds on to
// free memory of its own. Once no connection has been open for a moment,
// free memory goes back to the system in one sweep (at most one pending).
constexpr std::chrono::milliseconds kIdleTrimDelay{200};
// How long the connection threads are waited for when the listener's task
// is dropped without its own end (the runtime shutting down) before they
// are left to run what is left on them for the rest of the process, and
// how often they are looked at meanwhile.
constexpr std::chrono::seconds kLeftRunningAfter{2};
constexpr std::chrono::milliseconds kLookAgain{5};

void connection_closed(const std::shared_ptr<Shared>& shared, const asio::any_io_executor& ex) {
  if (shared->open.fetch_sub(1) != 1 || shared->trim_pending.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(ex, kIdleTrimDelay);
  timer->async_wait([timer, shared](const boost::system::error_code& ec) {
    shared->trim_pending = false;
    if (!ec && shared->open.load() == 0) ::malloc_trim(0);
  });
}

// Counts a connection, from its accept, for as long as it lasts.
class OpenConnection {
 public:
  OpenConnection(std::shared_ptr<Shared> shared, asio::any_io_executor ex)
      : shared_(std::move(shared)), ex_(std::move(ex)) {
    ++shared_->open;
  }
  ~OpenConnection() { connection_closed(shared_, ex_); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
  asio::any_io_executor ex_;
};

// Detaches the connection from its closer however its task ends; declared
// after the stream, so that it runs before the stream goes.
class CloserReset {
 public:
  explicit CloserReset(Closer& c) : c_(c) {}
  ~CloserReset() { c_.detach(); }
  CloserReset(const CloserReset&) = delete;
  CloserReset& operator=(const CloserReset&) = delete;

 private:
  Closer& c_;
};

// One accepted connection: its handshake, in its place among the
// handshakes (`permit`, `pending`), then, once established, its requests in
// its place in the connection table. `closer` ends it from elsewhere.
asio::awaitable<void> connection_task(tcp::socket socket, tcp::endpoint peer,
                                      std::shared_ptr<TlsServerConfig> tls,
                                      std::shared_ptr<const http::Application> app,
                                      runtime::SemaphorePermit permit, std::shared_ptr<Shared> shared,
                                      ListenerOptions opts, std::shared_ptr<Closer> closer,
                                      std::unique_ptr<ConnectionLimits::Handshake> pending) {
  const auto strand = co_await asio::this_coro::executor;
  // Counted from the start: free memory goes back to the system only once
  // nothing, not even a handshake, has been in progress for a moment.
  const OpenConnection counted(shared, shared->trim_on);
  std::unique_ptr<TlsStream> stream;  // made by the handshake, the socket moved into it
  const CloserReset gone(*closer);
  if (!closer->attach(strand, &socket)) co_return;
  bool established = false;
  try {
    const auto& clock = *shared->clock;
    established = co_await run_handshake(socket, stream, tls->context, peer, *shared->timer, *closer,
                                         [&] { pending->progress(clock.now_monotonic()); });
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    LOG_ERROR(kTarget, "TLS handshake task failed", logging::display("error", e.what()));
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "TLS handshake task failed", logging::display("error", e.what()));
  }
  permit.release();
  pending.reset();
  tls.reset();
  if (!established) co_return;
  auto slot = shared->limits.open(peer.address(), shared->clock->now_monotonic(),
                                  [closer, peer, of = std::weak_ptr<Shared>(shared)] {
                                    const auto listener = of.lock();
                                    if (listener && !listener->stopping) {
                                      LOG_DEBUG(kTarget, "closed a web connection for room",
                                                logging::display("address", endpoint_text(peer)));
                                    }
                                    closer->request();
                                  });
  if (!slot) {
    reject(peer, "too many open connections");
    co_return;
  }
  // A stop that asked every open connection to close before this one had
  // its place would never close it (an HTTP/2 connection ends only by its
  // socket's end).
  if (shared->stopping) co_return;
  TlsClientAddr addr{peer};
  co_await serve_connection(*stream, std::move(addr), *app, *shared, opts, *slot);
  closer->detach();
  slot.reset();
  stream.reset();  // its memory is free before the connection stops counting
}

// The listener's connection tasks, each from its handshake to its end. The
// listener ends only once every one of them has: they use what the
// connection threads hold (an HTTP/2 connection's streams the connection's
// state, a handler in a blocking job its own frame, which the job writes
// to), so nothing of theirs may go while one runs.
class Running : public std::enable_shared_from_this<Running> {
 public:
  // Runs `task` on `where` (a connection thread's executor, or a strand of
  // the listener's); false, the task dropped unstarted, once stopped.
  bool spawn(const asio::any_io_executor& where, asio::awaitable<void> task) {
    auto cancel = std::make_shared<asio::cancellation_signal>();
    // Spawned under the lock: a stop that finds the task finds its signal
    // connected to it (what stop emits would otherwise race with the
    // connecting, or be lost). The spawn only hands the task's first step to
    // `where`, whose context this thread does not run, so the task cannot
    // end (and take the lock) before it is let go.
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    const std::uint64_t id = next_++;
    tasks_.emplace(id, Task{where, cancel});
    asio::co_spawn(where, std::move(task),
                   asio::bind_cancellation_slot(
                       cancel->slot(), [self = shared_from_this(), id, cancel](const std::exception_ptr& ep) {
                         if (ep && !runtime::is_cancellation(ep))
                           runtime::report_task_failure(runtime::describe_exception(ep));
                         self->ended(id);
                       }));
    return true;
  }

  // No task starts from now on, and each one running is cancelled where it
  // waits (an HTTP/2 connection, whose socket the limits close, ends its
  // streams' tasks first). A blocking job is not cancelled: its task ends
  // once the job has. Gives how many still run.
  std::size_t stop() {
    std::vector<Task> running;
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        stopped_ = true;
        for (const auto& [id, task] : tasks_) running.push_back(task);
      }
    }
    for (auto& task : running) {
      asio::post(task.where, [cancel = task.cancel] { cancel->emit(asio::cancellation_type::terminal); });
    }
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

  bool none() const {
    std::lock_guard lock(mutex_);
    return tasks_.empty();
  }

  // Until no task runs (once stopped, none starts again).
  asio::awaitable<void> until_none() {
    while (!none()) co_await none_left_.notified();
  }

 private:
  struct Task {
    asio::any_io_executor where;
    std::shared_ptr<asio::cancellation_signal> cancel;
  };

  void ended(std::uint64_t id) {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      tasks_.erase(id);
      last = stopped_ && tasks_.empty();
    }
    if (last) none_left_.notify_one();
  }

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Task> tasks_;
  runtime::Notify none_left_;
};

// The threads that serve the connections when the listener has its own
// (ListenerOptions::connection_threads), each connection on one in turn.
// The accepted socket moves to its thread's context as its handshake
// starts (the waiting ones stay on the listener's, which outlives them).
// They stop once every connection on them has ended.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto started = runtime::ReactorThread::start("corvane-web");
      if (!started) {
        // Those started serve them all; without any, the listener's
        // executor does.
        LOG_WARN(kTarget, "web connection thread not started", logging::display("error", started.error()));
        break;
      }
      threads_.push_back(std::move(*started));
    }
  }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  bool empty() const { return threads_.empty(); }

  // The next thread's executor, with `socket` moved to its context; none
  // (the socket left as it was) once closed.
  std::optional<asio::any_io_executor> take(tcp::socket& socket) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    auto& thread = *threads_[next_++ % threads_.size()];
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return std::nullopt;
    tcp::socket moved(thread.executor());
    moved.assign(protocol, socket.release(ec), ec);
    if (ec) return std::nullopt;
    socket = std::move(moved);
    return thread.executor();
  }

  // Stops the threads. With `still_running`, some connection still runs on
  // them: they are left to run it to its end for the rest of the process
  // instead, as stopping them would drop it where it waits.
  void close(bool still_running) {
    std::vector<std::unique_ptr<runtime::ReactorThread>> stopping;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      stopping.swap(threads_);
    }
    if (!still_running) return;
    static std::mutex kept_mutex;
    static auto* kept = new std::vector<std::unique_ptr<runtime::ReactorThread>>();  // never freed
    std::lock_guard lock(kept_mutex);
    for (auto& t : stopping) kept->push_back(std::move(t));
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::size_t next_ = 0;
  std::vector<std::unique_ptr<runtime::ReactorThread>> threads_;
};

// The listener's stop: no connection starts any more, every established
// one is asked to close and every connection task to end where it waits.
// Gives how many tasks still run.
std::size_t stop_connections(Shared& shared, Running& running) {
  shared.stopping = true;
  const auto left = running.stop();
  shared.limits.close_all();
  return left;
}

// When the listener's task ends, the connection threads stop: by then its
// connections have ended (the end of serve_https waits for them). Where the
// task is dropped without that end (the runtime shutting down, its blocking
// jobs done), the connections are stopped here and given a moment to end;
// threads with a connection still on them are left running, not stopped
// under it.
class CloseOnExit {
 public:
  CloseOnExit(std::shared_ptr<ConnectionThreads> t, std::shared_ptr<Shared> shared,
              std::shared_ptr<Running> running)
      : t_(std::move(t)), shared_(std::move(shared)), running_(std::move(running)) {}
  ~CloseOnExit() {
    stop_connections(*shared_, *running_);
    if (!t_) return;
    const auto give_up = std::chrono::steady_clock::now() + kLeftRunningAfter;
    while (!running_->none() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kLookAgain);
    }
    t_->close(!running_->none());
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  std::shared_ptr<ConnectionThreads> t_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Running> running_;
};

// Failed accepts come in bursts (a full descriptor table fails every accept
// until a descriptor is free). The first failure of a burst is logged at
// once; the others are counted, and logged as one line with their number a
// minute after the previous line or, once the burst has ended (no failure
// for 10 s), at the next accept. While descriptors or memory are short, the
// pause after each failure in a row doubles.
class AcceptFailures {
 public:
  explicit AcceptFailures(const ports::Clock& clock) : clock_(clock) {}

  // Logs as due; gives the pause before the next accept.
  std::chrono::milliseconds failed(const boost::system::error_code& ec) {
    const auto now = clock_.now_monotonic();
    auto text = io_error_text(std::error_code(ec.value(), std::system_category()));
    if (!last_failure_ || now - *last_failure_ >= kBurstGap) {
      flush();
      LOG_ERROR(kTarget, "web listener accept failed", logging::display("error", text));
      last_line_ = now;
    } else {
      ++unlogged_;
      last_error_ = std::move(text);
      if (now - last_line_ >= kRepeatLine) {
        flush();
        last_line_ = now;
      }
    }
    last_failure_ = now;
    const bool short_of_resources = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                                    ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    pause_ = short_of_resources && in_a_row_ > 0 ? std::min(pause_ * 2, kAcceptErrorPauseMax) : kAcceptErrorPause;
    ++in_a_row_;
    return pause_;
  }

  void succeeded() {
    in_a_row_ = 0;
    if (unlogged_ > 0 && clock_.now_monotonic() - *last_failure_ >= kBurstGap) flush();
  }

 private:
  static constexpr std::chrono::seconds kBurstGap{10};
  static constexpr std::chrono::minutes kRepeatLine{1};

  void flush() {
    if (unlogged_ == 0) return;
    LOG_ERROR(kTarget, "web listener accept failed", logging::display("error", last_error_),
              logging::value("repeated", unlogged_));
    unlogged_ = 0;
  }

  const ports::Clock& clock_;
  std::optional<ports::MonoTime> last_failure_;
  ports::MonoTime last_line_{};
  std::uint64_t unlogged_ = 0;
  std::uint64_t in_a_row_ = 0;
  std::string last_error_;
  std::chrono::milliseconds pause_{kAcceptErrorPause};
};

const char* refusal_text(ConnectionLimits::Refusal r) {
  switch (r) {
    case ConnectionLimits::Refusal::TooManyPending:
      return "too many pending handshakes from this address";
    case ConnectionLimits::Refusal::TooManyNew:
      return "too many new connections from this address";
    case ConnectionLimits::Refusal::TooManyWaiting:
      break;
  }
  return "too many connections waiting for a handshake";
}

}  // namespace


asio::awaitable<void> serve_https(tcp::acceptor listener, std::shared_ptr<TlsServerConfig> tls,
                                  http::Application app, ListenerOptions options) {
  auto shared = std::make_shared<listener_detail::Shared>(options);
  shared->timer = options.timer ? options.timer : ports::SystemClock::shared();
  shared->clock = options.clock ? options.clock : ports::SystemClock::shared();
  shared->answers = options.answers ? options.answers : runtime::process_answer_gate();
  const auto& timer = shared->timer;
  auto shared_app = std::make_shared<const http::Application>(std::move(app));
  auto ex = co_await asio::this_coro::executor;
  shared->trim_on = runtime::base_executor(ex);
  std::shared_ptr<ConnectionThreads> threads;
  if (options.connection_threads > 0) {
    threads = std::make_shared<ConnectionThreads>(options.connection_threads);
    if (threads->empty()) threads.reset();
  }
  auto running = std::make_shared<Running>();
  const CloseOnExit stop_threads(threads, shared, running);
  auto places = std::make_shared<runtime::Semaphore>(options.max_pending_handshakes);
  auto waiting = std::make_shared<WaitingConnections>();
  auto start = [ex, tls, shared_app, shared, options, threads, running](WaitingConnections::Entry c,
                                                                        runtime::SemaphorePermit permit) {
    c.handshake->placed(shared->clock->now_monotonic());
    std::optional<asio::any_io_executor> where;
    if (threads) {
      where = threads->take(c.socket);
    } else {
      where = runtime::compact_strand(ex);
    }
    // Not started (its socket closed as it goes) once the listener stops.
    if (!where) return;
    auto task = connection_task(std::move(c.socket), c.peer, tls, shared_app, std::move(permit), shared,
                                options, std::move(c.closer), std::move(c.handshake));
    running->spawn(*where, std::move(task));
  };
  std::shared_ptr<ConnectionLimits> limits(shared, &shared->limits);
  HandshakePlaces handing{places, waiting, std::move(limits), shared->clock, shared->timer, start};
  auto hand_out = runtime::spawn(ex, hand_out_places(std::move(handing), kHandshakeYieldAfter));
  AcceptFailures failures(*shared->clock);
  // Accepted sockets take the plain executor, not this task's strand: every
  // operation on a socket asks its executor to count the work, and a strand
  // over an any_io_executor is allocated anew each time. Completions run
  // where their connection's task runs, whatever the socket's executor.
  const auto sockets = runtime::base_executor(ex);
  for (;;) {
    // Each connection is accepted at once and never waited for here: one
    // that its address may not start now costs no more than its accept; the
    // others start their handshake, or wait for a place among the few that
    // may wait (not in the listen queue, where every client would wait
    // behind them).
    auto accepted = co_await runtime::accept_cloexec(listener, sockets);
    const auto ec = accepted.ec;
    auto& sock = accepted.socket;
    const auto peer = accepted.peer;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors: the longest-idle connection gives its own up.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE)
        shared->limits.close_longest_idle(shared->clock->now_monotonic());
      bool stopped = false;
      try {
        co_await timer->sleep(failures.failed(ec));
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        stopped = true;
      }
      if (stopped) break;
      continue;
    }
    failures.succeeded();
    boost::system::error_code pec;
    // Answers go out as soon as they are written (a TLS record per write).
    sock.set_option(tcp::no_delay(true), pec);
    auto closer = std::make_shared<Closer>();
    auto begun = shared->limits.begin_handshake(
        peer.address(), shared->clock->now_monotonic(), [closer, peer](ConnectionLimits::GivenUp why) {
          LOG_DEBUG(kTarget,
                    why == ConnectionLimits::GivenUp::Stalled ? "closed a stalled web handshake for a new connection"
                                                              : "closed a web connection waiting for a handshake place",
                    logging::display("address", endpoint_text(peer)));
          closer->request();
        });
    if (begun.refusal) {
      reject(peer, refusal_text(*begun.refusal));
      sock.close(pec);
      continue;
    }
    WaitingConnections::Entry c{std::move(sock), peer, std::move(closer), std::move(begun.handshake)};
    std::optional<runtime::SemaphorePermit> permit;
    if (waiting->empty()) permit = places->try_acquire();
    if (permit) {
      start(std::move(c), std::move(*permit));
    } else {
      waiting->push(std::move(c));
    }
  }
  // The listener stops. Its task ends once every connection has, with its
  // tasks and the blocking jobs they wait for (what they use lives until
  // then), whatever else is asked of the task meanwhile.
  const listener_detail::NoCancellation ignore;
  co_await asio::this_coro::reset_cancellation_state(ignore);
  boost::system::error_code closed;
  listener.close(closed);
  hand_out.abort();
  if (const auto left = stop_connections(*shared, *running); left > 0) {
    LOG_DEBUG(kTarget, "web listener stopped; waiting for its connections to end",
              logging::value("connections", left));
  }
  co_await running->until_none();
}

}  // namespace corvane::web::tls
