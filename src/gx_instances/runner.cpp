/*
 * Runs one charger-instance operation in a child Python process and turns what the child prints
 * into a result. The constructor fills the empty options, and run() then builds the request with
 * manager_request, hands it to the child and passes the finished child to manager_outcome.
 * Failures come back as text at each stage: starting or waiting, writing the request, reading the
 * JSON, and the program's own report.
 */
#include "gx_instances/runner.hpp"

#include <utility>
#include <vector>

#include "config/io/json_doc.hpp"
#include "config/io/json_text.hpp"
#include "gx_instances/scripts.hpp"
#include "process/child_process.hpp"

namespace corvane::gx_instances {

namespace {

class ManagerRunner final : public InstanceRunner {
 public:
  explicit ManagerRunner(ManagerRunnerOptions o) : o_(std::move(o)) {
    // The timer has to be settled before the clock, because the clock is first sought in the timer
    // object.
    if (!o_.timer) o_.timer = ports::SystemClock::shared();
    // The timer's own clock where it has one (the system's, or a test's),
    // so that both measure the same time.
    if (!o_.clock) o_.clock = std::dynamic_pointer_cast<ports::Clock>(o_.timer);
    // Reached when the given timer is not a clock as well, so the cast above gave null.
    if (!o_.clock) o_.clock = ports::SystemClock::shared();
    if (o_.manager_source.empty()) o_.manager_source = std::string(scripts::instance_manager());
    if (o_.transaction_source.empty()) o_.transaction_source = std::string(scripts::update_transaction());
  }

  boost::asio::awaitable<RunnerResult> run(InstanceAction action) override {
    process::ChildOptions child;
    child.timer = o_.timer;
    child.limit = o_.limit;
    child.clock = o_.clock;
    child.stdin_bytes = manager_request(action, o_.root, o_.executable, o_.transaction_source);
    // The program reports its failures as JSON on standard output, so manager_outcome needs
    // nothing from standard error.
    child.capture_stderr = false;
    std::vector<std::string> argv;
    argv.push_back(o_.interpreter);
    // With "-c" the interpreter takes the program from the next argument, which leaves standard
    // input free for the request.
    argv.push_back(std::string("-c"));
    argv.push_back(o_.manager_source);
    auto done = co_await process::run_child_async(std::move(argv), std::move(child));
    if (!done) {
      if (done.error().timed_out) co_return Err(std::string(kTimedOut));
      co_return Err(std::move(done).error().message);
    }
    // The request must reach the program: a failed write is the job's
    // failure, whatever the program printed.
    if (done->stdin_error) co_return Err(std::move(*done->stdin_error));
    co_return manager_outcome(*done);
  }

 private:
  ManagerRunnerOptions o_;
};

}  // namespace

std::shared_ptr<InstanceRunner> make_manager_runner(ManagerRunnerOptions options) {
  return std::make_shared<ManagerRunner>(std::move(options));
}

std::string manager_request(const InstanceAction& action, const std::filesystem::path& root,
                            const std::filesystem::path& executable, const std::string& transaction_source) {
  nlohmann::json request = {{"executable", executable.string()},
                            {"operation", action.to_json()},
                            {"root", root.string()},
                            {"transaction_source", transaction_source}};
  // The replace handler puts U+FFFD where a string is not valid UTF-8, as a path may be; the
  // default handler would throw instead.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The JSON is checked before the exit status, so unreadable output gives the reader's error even
// when the program failed. With exit status 1, {"error":"name in use"} gives "name in use", while
// {"error":5} or [] gives kOperationFailed. With status 0 the value is returned as it is, even if
// it has an "error" key.
RunnerResult manager_outcome(const process::ChildOutcome& outcome) {
  config::JsonTextReader reader(outcome.stdout_text);
  auto value = reader.read_value(config::KeyPath{});
  if (!value) return Err(value.error().to_string());
  // Text after the first JSON value makes the whole answer an error.
  if (auto end = reader.finish(config::KeyPath{}); !end) return Err(end.error().to_string());
  nlohmann::json answer = config::doc_to_json(*value);
  if (outcome.success()) return answer;
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) return Err(error->get<std::string>());
  }
  return Err(std::string(kOperationFailed));
}

}  // namespace corvane::gx_instances
