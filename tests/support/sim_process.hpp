// A simulator program run as a child process and driven through its command
// lines: it prints "listening PORT" first, then answers each command line
// with its output lines and "ok" (or a line starting with "error").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace corvane::testing {

class SimProcess {
 public:
  // Runs `argv` (argv[0] is the program's path); throws when it does not
  // report its port. Ending it checks how it ended (a test fails when the
  // simulator died by itself, crashed or did not quit).
  explicit SimProcess(std::vector<std::string> argv);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // Runs one command; gives the lines printed before "ok". Throws on an
  // "error" answer or when the program has ended.
  std::vector<std::string> command(const std::string& text);

 private:
  std::string line();
  void end(bool complain);

  std::string program_;

  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace corvane::testing
