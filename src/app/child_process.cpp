/*
 * Runs an outside program to its end and returns how it ended together with what it wrote to
 * stdout and stderr. The coroutine entry hands the work to the shared blocking pool, where the
 * blocking form spawns the child, drains both pipes and only then waits for it. That order
 * matters: a child that fills a pipe nobody reads would block and never exit.
 */
#include "app/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error.hpp"
#include "runtime/blocking_pool.hpp"

extern char** environ;

namespace corvane::app {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    // Makes a second reset harmless: the destructor must not close a number the system may have
    // handed out again.
    fd = -1;
  }
};

std::string errno_text(int err) {
  return io_error_text(std::error_code(err, std::generic_category()));
}

// Reads both pipes until each reaches its end.
void collect(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup also sets revents, so the read below still runs and returns 0 at the end of the
      // pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll ignores negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::string ChildOutcome::status_text() const {
  if (!signalled) return fmt::format("exit status: {}", exit_code);
  const char* name = sigabbrev_np(signal);
  // Signal 9 gives "signal: 9 (SIGKILL)"; a signal without an abbreviation keeps its number only.
  if (name) return fmt::format("signal: {} (SIG{})", signal, name);
  return fmt::format("signal: {}", signal);
}

Result<ChildOutcome, SpawnError> run_child_blocking(const std::vector<std::string>& argv) {
  if (argv.empty()) return Err(SpawnError{true, "no program given"});
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Err(SpawnError{false, errno_text(errno)});
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Err(SpawnError{false, errno_text(errno)});
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lose close-on-exec, so the child keeps 1 and 2 while the pipe's
  // original descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (rc != 0) return Err(SpawnError{rc == ENOENT, errno_text(rc)});
  // While the parent holds a write end, collect would never see the end of that pipe.
  out_w.reset();
  err_w.reset();

  ChildOutcome outcome;
  collect(out_r.fd, err_r.fd, outcome.stdout_text, outcome.stderr_text);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(SpawnError{false, errno_text(errno)});
  }
  if (WIFSIGNALED(status)) {
    outcome.signalled = true;
    outcome.signal = WTERMSIG(status);
  } else {
    outcome.exit_code = WEXITSTATUS(status);
  }
  return outcome;
}

boost::asio::awaitable<Result<ChildOutcome, SpawnError>> run_child(std::vector<std::string> argv) {
  // The job owns the strings, as the child's argument array points into them.
  auto job = [argv = std::move(argv)] { return run_child_blocking(argv); };
  co_return co_await runtime::spawn_blocking(runtime::BlockingPool::shared(), std::move(job));
}

}  // namespace corvane::app
