// The restart into the newly installed program: a detached thread waits,
// starts the update watchdog when the update is on trial and replaces the
// process, keeping its arguments.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logging/setup.hpp"
#include "logging/structured.hpp"
#include "process/child_process.hpp"
#include "updater/installation.hpp"

extern char** environ;

namespace corvane::updater {

namespace fs = std::filesystem;

namespace {

// Bounds each wait for queued log lines, both before the exec and before the exit that follows a
// spawn, so a stuck log file cannot hold up the restart for long.
constexpr auto kLogFlushLimit = std::chrono::seconds(2);
#ifndef CLOSE_RANGE_CLOEXEC
// With this bit close_range marks the descriptors close-on-exec instead of closing them at once;
// the running process still needs them until the exec succeeds.
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

logging::LogContext restart_log() {
  return logging::LogContext{"updater", std::nullopt, std::nullopt, {}};
}

// Takes an error number rather than reading errno, because posix_spawn returns its error while
// execv and waitpid leave theirs in errno.
std::string os_error_text(int e) {
  return io_error_text(std::error_code(e, std::system_category()));
}

// NULL-terminated argument vector: the program, then `args`.
std::vector<char*> argv_of(std::string& program, std::vector<std::string>& args) {
  // The pointers refer into `program` and `args`, so both must outlive the vector and stay
  // unchanged until the call that uses it. Two extra slots hold the program and the closing null:
  // three arguments make five entries.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

class SystemProcessReplacement final : public ProcessReplacement {
 public:
  // Returns only when execv failed, with its error number; on success this process image is gone.
  // The strings are copied because execv wants pointers to mutable characters.
  int exec(const fs::path& target, const std::vector<std::string>& args) override {
    std::string program = target.string();
    std::vector<std::string> copy = args;
    auto argv = argv_of(program, copy);
    ::execv(program.c_str(), argv.data());
    return errno;
  }
  // Returns posix_spawn's own result, zero on success, and does not wait for the child. Unlike
  // exec, the new program gets another process id.
  int spawn(const fs::path& target, const std::vector<std::string>& args) override {
    std::string program = target.string();
    std::vector<std::string> copy = args;
    auto argv = argv_of(program, copy);
    pid_t child = 0;
    return ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  }
  // _exit runs no static destructors or atexit handlers, which could otherwise collide with
  // threads still running. Buffered output is not written either, so the caller flushes the log
  // first.
  void exit_process(int status) override { ::_exit(status); }
};

// Starts the watchdog through an outer shell that backgrounds it, and waits
// for that shell.
void start_watchdog(const fs::path& dir, const fs::path& script) {
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // 20 is the length of the name with its "=". An inherited entry is dropped so that the one
    // appended below is the only value the watchdog's shell can see.
    if (std::strncmp(*e, "CORVANE_INSTALL_DIR=", 20) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("CORVANE_INSTALL_DIR=" + dir.string());
  // Pointers are taken only once `env_text` is complete; a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = "/bin/sh";
  // The script path travels as "$1" and is not pasted into the command, so spaces or quotes in it
  // stay literal; "sh" merely fills "$0". The trailing "&" lets the outer shell end at once, and
  // the redirections detach the watchdog from this process's standard streams.
  std::vector<std::string> args{"-c", "/bin/sh \"$1\" </dev/null >/dev/null 2>&1 &", "sh", script.string()};
  auto argv = argv_of(program, args);
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  const auto log = restart_log();
  if (rc != 0) {
    logging::log_warn(
        log, fmt::format("Could not start the update watchdog: {}. The launcher retries the check at "
                         "the next boot; restore corvane.old manually if the update does not start.",
                         os_error_text(rc)));
    return;
  }
  int status = 0;
  // A signal can interrupt the wait without the shell having ended, so EINTR tries again.
  // Collecting the shell here also leaves no zombie behind.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      logging::log_warn(log,
                        fmt::format("Could not start the update watchdog: {}. The launcher retries the check "
                                    "at the next boot; restore corvane.old manually if the update does not "
                                    "start.",
                                    os_error_text(errno)));
      return;
    }
  }
  // Status 0 shows only that the outer shell ran and put the script in the background; the
  // script's own outcome is not known here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    logging::log_warn(
        log, fmt::format("Could not start the update watchdog ({}). The launcher retries the check at "
                         "the next boot; restore corvane.old manually if the update does not start.",
                         process::wait_status_text(status)));
    return;
  }
  logging::log_info(log,
                    "Started the update watchdog; it restores corvane.old if this update does not start.");
}

std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(utf8_lossy(args[i]));
  }
  out += "]";
  return out;
}

}  // namespace

// Covers descriptors from 3 upward and leaves standard input, output and error to be inherited.
// Where the kernel refuses close_range, the open descriptors are listed through /proc and marked
// one by one.
void mark_descriptors_close_on_exec() {
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." give no number, so `end` stays at the start of the name and they are skipped.
    // The directory's own descriptor is left alone because closedir ends it below.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

std::shared_ptr<ProcessReplacement> system_process_replacement() {
  static const auto shared = std::make_shared<SystemProcessReplacement>();
  return shared;
}

// The kernel separates arguments with NUL bytes, so empty ones survive: "corvane\0-a\0\0" is cut
// at 7, 10 and 11 into "corvane", "-a" and "". The first is the program name and is dropped, since
// argv_of puts the new program there.
std::vector<std::string> collect_restart_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Runs on the detached thread, and the order matters: answers go out, descriptors are marked, the
// watchdog starts, state is saved, the log is flushed, then the process is replaced. If both exec
// and spawn fail, the function returns and the old process carries on.
void restart_after_update(const Installation& inst) {
  std::this_thread::sleep_for(inst.restart_delay);
  const fs::path target = installed_binary_path(inst);
  const std::vector<std::string>& args = inst.restart_arguments;
  const auto log = restart_log();
  // The answer that scheduled the restart (and any other in flight) reaches
  // its client first.
  if (!inst.answers->wait_until_answered(runtime::kAnswerWaitLimit)) {
    logging::log_warn(log, "Restarting while a web answer is still being sent");
  }

  // Must come before the watchdog starts, or both it and the new program would inherit open
  // sockets and files.
  mark_descriptors_close_on_exec();
  const fs::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // A marker that is absent or cannot be examined does not yield a regular file, so no watchdog
    // starts and the restart goes on.
    const bool armed = fs::status(dir / kPendingMarkerFile, ec).type() == fs::file_type::regular;
    if (armed) {
      if (auto script = find_update_watchdog(dir)) start_watchdog(dir, *script);
    }
  }

  // The count the GX read last is what the new program restores.
  if (inst.stop_save && !inst.stop_save->save(persistence::kStopSaveLimit)) {
    logging::log_warn(log, "Restarting without the lifetime energy saved to the state file");
  }

  logging::log_debug(log, fmt::format("Attempting exec: {} {}", path_display(target), debug_list(args)));
  // Lines still queued for the log file would be lost with the old image.
  logging::flush_log_file(kLogFlushLimit);
  // Coming back from this call already means failure, so there is no success branch.
  const int exec_error = inst.process->exec(target, args);
  logging::log_warn(log,
                    fmt::format("exec() failed for {}: {}", path_display(target), os_error_text(exec_error)));
  const int spawn_error = inst.process->spawn(target, args);
  // The old process leaves only after the new one was created. The return matters for a
  // ProcessReplacement whose exit_process comes back; the system one does not.
  if (spawn_error == 0) {
    logging::flush_log_file(kLogFlushLimit);
    inst.process->exit_process(0);
    return;
  }
  logging::log_error(
      log, fmt::format("Could not restart {}: {}. Keeping the current process running; repair the "
                       "installed executable and restart Corvane. Further in-app updates are refused "
                       "until then.",
                       path_display(target), os_error_text(spawn_error)));
  // Undoes the announcement made by spawn_restart_thread and reopens the saving that the final
  // save closed off, as this process keeps running.
  inst.answers->withdraw_restart();
  if (inst.stop_save) inst.stop_save->reopen();
}

void spawn_restart_thread(const Installation& inst) {
  // Announced before the thread exists, so the thread never runs ahead of the announcement; if the
  // thread cannot be created, the handler takes it back.
  inst.answers->announce_restart();
  try {
    // The thread gets its own copy of `inst`, because it outlives this call and possibly the
    // caller's object.
    std::thread([inst] { restart_after_update(inst); }).detach();
  } catch (const std::system_error& e) {
    logging::log_error(restart_log(), fmt::format("failed to spawn thread: {}", e.what()));
    inst.answers->withdraw_restart();
  }
}

}  // namespace corvane::updater
