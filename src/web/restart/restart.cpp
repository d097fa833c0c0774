#include "web/restart/restart.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/error.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"
#include "updater/installation.hpp"

extern char** environ;

namespace corvane::web::restart {

namespace {

constexpr std::string_view kTarget = "corvane::web::restart";
constexpr auto kFlushLimit = std::chrono::seconds(2);

std::optional<std::string> current_executable() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

void restart_process() {
  auto exe = current_executable();
  if (!exe) {
    LOG_WARN(kTarget, "Unable to resolve current executable for Corvane restart");
    give_up_restart();
  }
  restart_executable(*exe);
}

void restart_executable(const std::string& executable) {
  auto args = updater::collect_restart_arguments();
  std::string exe = executable;
  std::vector<char*> argv;
  argv.push_back(exe.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Lines still queued for the log file would be lost with the old image.
  logging::flush_log_file(kFlushLimit);
  ::execv(exe.c_str(), argv.data());
  LOG_WARN(kTarget, "exec() failed during Corvane restart",
           logging::display("error", last_os_error().message()), logging::text("executable", exe));

  pid_t child = 0;
  int rc = ::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc == 0) ::_exit(0);
  LOG_WARN(kTarget, "Spawn-based restart failed during Corvane restart",
           logging::display("error", io_error_text(std::error_code(rc, std::generic_category()))),
           logging::text("executable", exe));
  give_up_restart();
}

void give_up_restart() {
  // The driver was stopped for the restart and stays so until the process
  // is replaced: ending here lets the service manager start a fresh one.
  LOG_ERROR(kTarget, "Corvane restart failed; exiting so that the service manager starts it again");
  logging::flush_log_file(kFlushLimit);
  ::_exit(1);
}

}  // namespace corvane::web::restart
