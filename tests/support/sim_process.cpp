#include "support/sim_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace corvane::testing {

SimProcess::SimProcess(std::vector<std::string> argv) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe2 failed");
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_ = fdopen(in[1], "w");
  from_ = fdopen(out[0], "r");
  const auto first = line();
  if (first.rfind("listening ", 0) != 0) {
    this->~SimProcess();
    throw std::runtime_error("simulator did not start: " + argv[0]);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(first.substr(10)));
}

SimProcess::~SimProcess() {
  if (to_ != nullptr) {
    std::fputs("quit\n", to_);
    std::fclose(to_);
    to_ = nullptr;
  }
  if (from_ != nullptr) {
    std::fclose(from_);
    from_ = nullptr;
  }
  if (pid_ <= 0) return;
  int status = 0;
  for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::vector<std::string> SimProcess::command(const std::string& text) {
  std::fputs((text + "\n").c_str(), to_);
  std::fflush(to_);
  std::vector<std::string> out;
  for (auto l = line(); l != "ok"; l = line()) {
    if (l.empty() || l.rfind("error", 0) == 0) throw std::runtime_error(text + ": " + l);
    out.push_back(l);
  }
  return out;
}

std::string SimProcess::line() {
  std::string s;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, from_) != nullptr) {
    s += buf;
    if (!s.empty() && s.back() == '\n') break;
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace corvane::testing
