// The GX charger-instance runner: each operation goes as one JSON request to
// the instance manager program of our own, which the GX's python3 runs as a
// child ("python3 -c <manager text>", the request on standard input), bounded
// in time; the child's JSON answer becomes the result.
//
//   auto runner = gx_instances::make_manager_runner({.executable = exe});
//   auto answer = co_await runner->run(InstanceAction::list());
//   if (!answer) ... answer.error() is the text to show
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "gx_instances/instance_action.hpp"
#include "ports/clock.hpp"

namespace corvane::process {
struct ChildOutcome;
}

namespace corvane::gx_instances {

inline constexpr std::string_view kTimedOut = "GX operation timed out; refresh before retrying";
inline constexpr std::string_view kOperationFailed = "GX operation failed";
inline constexpr std::chrono::seconds kManagerLimit{180};

// The program's answer, or the text of its failure. A bad answer never ends
// the service.
using RunnerResult = Result<nlohmann::json, std::string>;

class InstanceRunner {
 public:
  virtual ~InstanceRunner() = default;
  // Cancelling the awaiting coroutine ends the manager program.
  virtual boost::asio::awaitable<RunnerResult> run(InstanceAction action) = 0;
};

struct ManagerRunnerOptions {
  std::filesystem::path root = "/data";  // where the GX's installations live
  std::filesystem::path executable;      // the running program, used for new and updated chargers
  // Waited on for the limit; the system timer when empty.
  std::shared_ptr<ports::Timer> timer;
  // Where the job's start is read, from which the limit counts (starting
  // the program included); when empty, the timer if it is a clock too, else
  // the system clock.
  std::shared_ptr<ports::Clock> clock;
  ports::Duration limit = kManagerLimit;
  // Looked up on the search path unless it holds a "/".
  std::string interpreter = "python3";
  // The programs' texts; the embedded ones when empty.
  std::string manager_source;
  std::string transaction_source;
};

std::shared_ptr<InstanceRunner> make_manager_runner(ManagerRunnerOptions options);

// The request written to the manager's standard input: one compact JSON
// object with the keys executable, operation, root and transaction_source.
std::string manager_request(const InstanceAction& action, const std::filesystem::path& root,
                            const std::filesystem::path& executable, const std::string& transaction_source);

// Reads the finished program's output: JSON (else the reader's error with its
// line and column), then the value on exit status 0, its string "error" or
// "GX operation failed" otherwise.
RunnerResult manager_outcome(const process::ChildOutcome& outcome);

}  // namespace corvane::gx_instances
