/*
 * Runs a program to its end and returns its output and exit status, or a spawn error. One path
 * blocks a thread: it spawns, drains both pipes with poll, then calls waitpid, and a coroutine
 * wrapper moves that whole call to the blocking pool. The other path spawns on the pool, then
 * reads, writes and waits as coroutines, raced against a time limit if one is given. Both drain
 * the output before they wait for the exit, since a child blocked on a full pipe would not end.
 */
#include "process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/syscall.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timeout.hpp"

extern char** environ;

namespace corvane::process {

namespace {

std::string errno_text(int err) {
  return io_error_text(std::error_code(err, std::generic_category()));
}

// Expects the status of a child that has ended, since whatever is not a signal death is read as an
// exit code. On Linux a status of 9 gives signal 9, and 256 gives exit code 1.
void set_outcome_status(ChildOutcome& outcome, int status) {
  if (WIFSIGNALED(status)) {
    outcome.signalled = true;
    outcome.signal = WTERMSIG(status);
  } else {
    outcome.exit_code = WEXITSTATUS(status);
  }
}

// Reads both pipes until each reaches its end.
void collect(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[4096];
  // One loop serves both pipes, because reading one to its end first could leave the child blocked
  // on the other once that is full.
  while (open > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents, so this accepts whichever event came and lets
      // read report the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll ignores negative descriptors, so the finished pipe drops out while the other keeps
        // its index and sink. The descriptor itself is closed by its owner, the caller.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::string ChildOutcome::status_text() const {
  if (!signalled) return fmt::format("exit status: {}", exit_code);
  // The abbreviation is null for numbers without a name, such as real-time signals. Signal 9 gives
  // "signal: 9 (SIGKILL)".
  const char* name = sigabbrev_np(signal);
  if (name) return fmt::format("signal: {} (SIG{})", signal, name);
  return fmt::format("signal: {}", signal);
}

std::string wait_status_text(int status) {
  // Stopped and continued states are neither an exit nor a signal death, so they are printed raw
  // before set_outcome_status could misread them.
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) return fmt::format("wait status: {}", status);
  ChildOutcome outcome;
  set_outcome_status(outcome, status);
  return outcome.status_text();
}

Result<ChildOutcome, SpawnError> run_child_blocking(const std::vector<std::string>& argv) {
  // An empty argv sets the same flag as ENOENT from the spawn below.
  if (argv.empty()) return Err(SpawnError{true, "no program given"});
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of this child and of others spawned at the same
  // time. The copies that dup2 makes on 1 and 2 lack the flag, so they survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Err(SpawnError{false, errno_text(errno)});
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Err(SpawnError{false, errno_text(errno)});
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from argv, which outlives the spawn call; the cast is there because
  // posix_spawnp takes char* though it leaves the strings unchanged.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  // The error comes back as the return value, not in errno, so rc is what gets tested and turned
  // into text.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Err(SpawnError{rc == ENOENT, errno_text(rc)});
  // The parent's write ends must close before collect runs: while one stays open its pipe never
  // reaches its end, and poll would wait forever.
  out_w.reset();
  err_w.reset();

  ChildOutcome outcome;
  collect(out_r.get(), err_r.get(), outcome.stdout_text, outcome.stderr_text);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(SpawnError{false, errno_text(errno)});
  }
  set_outcome_status(outcome, status);
  return outcome;
}

boost::asio::awaitable<Result<ChildOutcome, SpawnError>> run_child(std::vector<std::string> argv) {
  // The job owns argv, so the strings stay alive on the pool thread for the whole run.
  auto job = [argv = std::move(argv)] { return run_child_blocking(argv); };
  co_return co_await runtime::spawn_blocking(runtime::BlockingPool::shared(), std::move(job));
}

namespace {

namespace asio = boost::asio;

// Plain numbers without ownership, so the result can be copied; run_spawned takes the descriptors
// over and closes them.
struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;  // -1: standard error not captured
  int in_fd = -1;   // -1: no standard input bytes
};

// Starts the child with its pipes; the parent's ends are close-on-exec.
// Standard input is a socket pair (writes to it never raise SIGPIPE).
Result<Spawned, SpawnError> spawn_piped(const std::vector<std::string>& argv, bool with_stdin,
                                        bool capture_stderr) {
  if (argv.empty()) return Err(SpawnError{true, "no program given"});
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Err(SpawnError{false, errno_text(errno)});
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  UniqueFd err_r, err_w;
  if (capture_stderr) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Err(SpawnError{false, errno_text(errno)});
    err_r.reset(err_pipe[0]);
    err_w.reset(err_pipe[1]);
  }
  UniqueFd in_parent, in_child;
  if (with_stdin) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return Err(SpawnError{false, errno_text(errno)});
    in_parent.reset(pair[0]);
    in_child.reset(pair[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  if (capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Err(SpawnError{rc == ENOENT, errno_text(rc)});

  // No later step can fail, so the parent's ends are released to the caller here. The child's ends
  // stay with their UniqueFd and close on return, which lets the output pipes reach their end when
  // the child is done.
  Spawned s;
  s.pid = pid;
  s.out_fd = out_r.release();
  s.err_fd = err_r.release();
  s.in_fd = in_parent.release();
  return s;
}

// Kills and reaps the child unless it was reaped: the runner was abandoned or
// its limit passed.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    // This test matters beyond skipping a reaped child: kill with a pid of -1 would signal every
    // process the caller may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // A destructor cannot await and waitpid may block, so the reaping goes to the pool. The pid is
    // captured by value because the guard is gone by the time the job runs.
    runtime::BlockingPool::shared().execute([pid = pid_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
  }
  // Call this as soon as waitpid has returned the child, because the kernel may then give the pid
  // to another process.
  void reaped() { pid_ = -1; }

 private:
  pid_t pid_;
};

asio::awaitable<std::string> read_to_end(int fd) {
  std::string text;
  if (fd < 0) co_return text;
  // The descriptor object takes over fd and closes it when this coroutine ends.
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd);
  char buf[4096];
  while (true) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    text.append(buf, n);
    // Cancellation is thrown so that partial text is not taken for the full output. Other errors,
    // end of file among them, finish the read with what has arrived.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) break;
  }
  co_return text;
}

// The system's text when the write failed. A child that does not read its
// input is the caller's to judge.
asio::awaitable<std::optional<std::string>> feed(int fd, std::string bytes) {
  if (fd < 0) co_return std::nullopt;
  // The socket owns fd, and closing it at the end of this coroutine is what shows the child the
  // end of its input.
  asio::local::stream_protocol::socket s(co_await asio::this_coro::executor, asio::local::stream_protocol(),
                                         fd);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return io_error_text(std::error_code(ec.value(), std::system_category()));
  co_return std::nullopt;
}

// Waits for the child's end without blocking: its pidfd becomes readable then;
// where the kernel has none, the child is polled.
asio::awaitable<int> wait_exit(pid_t pid) {
  auto ex = co_await asio::this_coro::executor;
  int status = 0;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    asio::posix::stream_descriptor d(ex, pidfd);
    // Readiness tells that the child has ended but does not reap it; the waitpid below collects
    // the status.
    co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
  asio::steady_timer pause(ex);
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) co_return status;
    // Real wait statuses are not negative, so -1 is free to mark a failed wait for run_spawned.
    if (r < 0 && errno != EINTR) co_return -1;
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<ChildOutcome, SpawnError>> run_spawned(Spawned s, std::string stdin_bytes) {
  // Built before the first suspension, so an exception or an abandoned coroutine from here on
  // kills and reaps the child.
  ChildGuard guard(s.pid);
  UniqueFd out(s.out_fd), err(s.err_fd), in(s.in_fd);
  auto ex = co_await asio::this_coro::executor;
  // The three transfers must overlap: a child may fill its output pipe before it has read all its
  // input, and feeding it first would then block both sides. Each coroutine takes over its
  // descriptor through release.
  auto [order, e1, out_text, e2, err_text, e3, stdin_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, read_to_end(out.release()), asio::deferred),
          asio::co_spawn(ex, read_to_end(err.release()), asio::deferred),
          asio::co_spawn(ex, feed(in.release(), std::move(stdin_bytes)), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // The group hands back exceptions as values, so a failed transfer surfaces only when rethrown
  // here; the guard then ends the child.
  for (const auto& e : {e1, e2, e3}) {
    if (e) std::rethrow_exception(e);
  }
  int status = co_await wait_exit(s.pid);
  if (status < 0) co_return Err(SpawnError{false, errno_text(errno)});
  guard.reaped();
  ChildOutcome outcome;
  outcome.stdout_text = std::move(out_text);
  outcome.stderr_text = std::move(err_text);
  outcome.stdin_error = std::move(stdin_error);
  set_outcome_status(outcome, status);
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<Result<ChildOutcome, SpawnError>> run_child_async(std::vector<std::string> argv,
                                                                         ChildOptions options) {
  // Without input bytes there is no socket pair, and the child reads /dev/null, which ends at
  // once.
  const bool with_stdin = !options.stdin_bytes.empty();
  // Taken before the spawn, so time spent queueing for the pool and starting the program counts
  // against the limit.
  const auto started = options.clock ? std::optional(options.clock->now_monotonic()) : std::nullopt;
  auto spawn_job = [argv = std::move(argv), with_stdin, err = options.capture_stderr] {
    return spawn_piped(argv, with_stdin, err);
  };
  auto spawned = co_await runtime::spawn_blocking(runtime::BlockingPool::shared(), std::move(spawn_job));
  if (!spawned) co_return Err(std::move(spawned).error());
  if (!options.timer || !options.limit)
    co_return co_await run_spawned(*spawned, std::move(options.stdin_bytes));
  auto left = *options.limit;
  if (started) {
    const auto spent = options.clock->now_monotonic() - *started;
    // With a limit of 5 s, 2 s spent leaves 3 s and 6 s spent leaves zero. A negative reading
    // counts as zero, so it cannot lengthen the limit.
    left = spent >= left ? ports::Duration::zero() : left - std::max(spent, ports::Duration::zero());
  }
  // If the sleep ends first, run_spawned is abandoned and its guard kills and reaps the child.
  auto raced = co_await runtime::race(options.timer->sleep(left),
                                      run_spawned(*spawned, std::move(options.stdin_bytes)));
  // The third field is set here alone, which tells a passed limit from a failed spawn or wait.
  if (!raced) co_return Err(SpawnError{false, "the program did not finish in time", true});
  co_return std::move(*raced);
}

}  // namespace corvane::process
