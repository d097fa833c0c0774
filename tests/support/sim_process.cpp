/*
 * Starts a simulator as a child process and talks to it in text lines over two pipes, one to its
 * standard input and one from its standard output. The constructor returns only once the child has
 * announced its port; after that, command sends one line and gathers the reply up to "ok". The
 * destructor stops the child and reports a bad ending as a test failure.
 */
#include "support/sim_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::testing {
namespace {

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The simulator's file name: the script's where an interpreter runs one.
std::string program_name(const std::vector<std::string>& argv) {
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole string is kept.
  // "/usr/bin/python3" with "sims/meter.py" gives "meter.py".
  auto base = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
  const auto first = base(argv.at(0));
  return first.rfind("python", 0) == 0 && argv.size() > 1 ? base(argv[1]) : first;
}

}  // namespace

SimProcess::SimProcess(std::vector<std::string> argv) : program_(program_name(argv)) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these descriptors out of programs started later; a stray copy of a write
  // end would hide end-of-file from the reader. The copies dup2 makes below do not carry the flag,
  // so the child keeps its standard input and output.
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
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(127);
  }
  close(in[0]);
  // With the parent's copy of the write end closed, reading meets end-of-file if the child dies,
  // instead of blocking.
  close(out[1]);
  to_ = fdopen(in[1], "w");
  from_ = fdopen(out[0], "r");
  const auto first = line();
  if (first.rfind("listening ", 0) != 0) {
    // The destructor does not run when a constructor throws, so the child and pipes are cleaned up
    // here.
    end(false);
    throw std::runtime_error("simulator did not start: " + argv[0]);
  }
  // "listening " is 10 characters long, so "listening 5020" gives 5020.
  port_ = static_cast<std::uint16_t>(std::stoi(first.substr(10)));
}

SimProcess::~SimProcess() {
  end(true);
}

// Ends the simulator with its "quit" command, as the black-box fixtures do,
// and reads how it ended: one that had ended by itself, ends otherwise than
// with status 0, or is still running 30 s after "quit" (then killed) fails
// the current test when `complain`.
void SimProcess::end(bool complain) {
  if (pid_ <= 0) return;
  int status = 0;
  // This call also reaps a child that has already ended, so its status is kept and the wait below
  // is skipped.
  const bool ended_before = waitpid(pid_, &status, WNOHANG) == pid_;
  if (to_ != nullptr) {
    std::fputs("quit\n", to_);
    std::fclose(to_);
    to_ = nullptr;
  }
  if (from_ != nullptr) {
    std::fclose(from_);
    from_ = nullptr;
  }
  bool killed = false;
  if (!ended_before) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= limit) {
        kill(pid_, SIGKILL);
        // Blocks until the killed child is reaped, so no zombie remains.
        waitpid(pid_, &status, 0);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const auto what = "the simulator " + program_ + " (pid " + std::to_string(pid_) + ")";
  // Makes a second call return at once.
  pid_ = -1;
  if (!complain) return;
  if (ended_before) {
    ADD_FAILURE() << what << " ended by itself (" << exit_text(status) << ") before the test stopped it";
  } else if (killed) {
    ADD_FAILURE() << what << " did not end within 30 s of \"quit\", and was killed";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << what << " ended with " << exit_text(status) << " when stopped";
  }
}

std::vector<std::string> SimProcess::command(const std::string& text) {
  std::fputs((text + "\n").c_str(), to_);
  // The stream to a pipe is buffered; unflushed, the command would stay here while line() waits
  // for its answer.
  std::fflush(to_);
  std::vector<std::string> out;
  for (auto l = line(); l != "ok"; l = line()) {
    // line() gives an empty string at end-of-file, so a simulator that dies mid-reply throws here
    // instead of looping forever.
    if (l.empty() || l.rfind("error", 0) == 0) throw std::runtime_error(text + ": " + l);
    out.push_back(l);
  }
  return out;
}

std::string SimProcess::line() {
  std::string s;
  char buf[4096];
  // A line longer than the buffer arrives in pieces of up to 4095 characters, joined until the
  // newline.
  while (std::fgets(buf, sizeof buf, from_) != nullptr) {
    s += buf;
    if (!s.empty() && s.back() == '\n') break;
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace corvane::testing
