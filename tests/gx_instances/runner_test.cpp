// The instance runner against tiny python3 programs standing in for the
// manager: the request it writes, the outcome table, a program that cannot
// start, and the deadline on the fake timer.
#include <signal.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "gx_instances/runner.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvane::gx_instances {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeClock;
using corvane::testing::run_until;
using corvane::testing::TempDir;
using nlohmann::json;

// The coroutine holds its own reference to the runner until the job ends. *out is set only then,
// so a test can poll it for completion; the optional must outlive the coroutine.
boost::asio::awaitable<void> run_into(std::shared_ptr<InstanceRunner> runner,
                                      std::optional<RunnerResult>* out) {
  *out = co_await runner->run(InstanceAction::update("charger-1"));
}

struct RunnerTest : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

  std::shared_ptr<InstanceRunner> runner(std::string program, std::string interpreter = "python3",
                                         std::string transaction = "# transaction\n",
                                         std::shared_ptr<ports::Clock> job_clock = nullptr) {
    // The timer is the fake clock, so the limit passes only when a test advances it. A slow start
    // of python3 cannot make a job time out by accident.
    return make_manager_runner({.root = "/data",
                                .executable = "/data/corvane/corvane",
                                .timer = clock,
                                .clock = std::move(job_clock),
                                .interpreter = std::move(interpreter),
                                .manager_source = std::move(program),
                                .transaction_source = std::move(transaction)});
  }
  RunnerResult run(std::string program, InstanceAction action = InstanceAction::list()) {
    // The temporary runner lives until the end of this full expression, and so for the whole of
    // run_sync.
    return corvane::testing::run_sync(io, runner(std::move(program))->run(std::move(action)));
  }
};

TEST_F(RunnerTest, TheRequestIsOneCompactObjectWithSortedKeys) {
  // The program returns its standard input as one JSON string, so the parsed answer is the request
  // exactly as written. The accented letter shows that the request carries it as UTF-8 and not as
  // an escape.
  auto echoed = run("import json, sys\nprint(json.dumps(sys.stdin.read()))",
                    InstanceAction::rename("charger-1", "Garage \u00e9"));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->get<std::string>(),
            R"({"executable":"/data/corvane/corvane","operation":{"action":"rename","id":"charger-1",)"
            R"("name":"Garage é"},"root":"/data","transaction_source":"# transaction\n"})");
  EXPECT_EQ(InstanceAction::create("n", "r").to_json().dump(),
            R"({"action":"create","name":"n","request_id":"r"})");
  EXPECT_EQ(InstanceAction::uninstall().to_json().dump(), R"({"action":"uninstall"})");
}

TEST_F(RunnerTest, OutcomeTable) {
  struct Row {
    const char* name;
    std::string program;
    // An empty {} in a row gives an optional without a value, not a JSON null, and so selects the
    // error branch below.
    std::optional<json> value;  // the job's value, else its error below
    std::string error;
  };
  // The output is parsed before the exit status counts: a program that prints nothing gives the
  // parser's text even when it exits with 1 or dies from a signal. Once parsed, a failure status
  // gives the "error" member if that is a string, else the general text. With status 0 the value
  // is kept as it is, even with an "error" in it. In "{} x" the x is the fourth character, hence
  // column 4.
  const Row rows[] = {
      {"error text on failure",
       R"(print('{"error": "Invalid charger identity"}'); raise SystemExit(1))",
       {},
       "Invalid charger identity"},
      {"no error text", R"(print('{"ok": false}'); raise SystemExit(1))", {}, "GX operation failed"},
      {"error that is no string", R"(print('{"error": 3}'); raise SystemExit(2))", {}, "GX operation failed"},
      {"a string answer", R"(print('"error"'); raise SystemExit(1))", {}, "GX operation failed"},
      {"success keeps any value", R"(print('{"error": "kept", "ok": true}'))",
       json{{"error", "kept"}, {"ok", true}}, ""},
      {"standard error is not read", "import sys\nsys.stderr.write('noise')\nprint('[1]')", json::array({1}),
       ""},
      {"nothing printed", "raise SystemExit(1)", {}, "EOF while parsing a value at line 1 column 0"},
      {"trailing text", "print('{} x')", {}, "trailing characters at line 1 column 4"},
      {"killed by a signal",
       "import os, signal\nos.kill(os.getpid(), signal.SIGTERM)",
       {},
       "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(row.program);
    if (row.value) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *row.value);
    } else {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(r.error(), row.error);
    }
  }
}

// The programs compiled into the service, on a temporary root.
TEST_F(RunnerTest, TheEmbeddedManagerAnswersOnAnEmptyRoot) {
  TempDir root;
  // No program text is given here, so the runner uses the embedded ones.
  auto embedded = make_manager_runner({.root = root.path(), .executable = "/bin/true", .timer = clock});
  auto listed = corvane::testing::run_sync(io, embedded->run(InstanceAction::list()));
  ASSERT_TRUE(listed) << listed.error();
  // An empty root still lists one charger, the default one.
  ASSERT_EQ((*listed)["chargers"].size(), 1u);
  EXPECT_EQ((*listed)["chargers"][0]["id"], "default");
  EXPECT_EQ((*listed)["chargers"][0]["state"], "Stopped");
  auto refused = corvane::testing::run_sync(io, embedded->run(InstanceAction::restart("default")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Use this charger's own Control Panel for software, restart and removal");
  // Neither the listing nor the refused restart may create anything for the manager under the
  // root.
  EXPECT_FALSE(std::filesystem::exists(root / "corvane-manager"));
}

TEST_F(RunnerTest, AnInterpreterThatCannotStartGivesTheSystemsText) {
  auto r =
      corvane::testing::run_sync(io, runner("print(1)", "/nonexistent/python3")->run(InstanceAction::list()));
  // The failed start comes back as the job's error with the text for ENOENT, not as an exit status
  // or a parse error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// The program closes its input before the request is written (the request
// is larger than the socket takes at once): the job fails with the system's
// text, although the program answered.
TEST_F(RunnerTest, ARequestThatCannotBeWrittenFailsWithTheSystemsText) {
  // 4 << 20 is 4194304 characters, so the write is still under way when the program closes
  // descriptor 0. The printed {} would count as success on its own, but the failed write decides.
  // It has to arrive as an EPIPE error: an unhandled SIGPIPE would end the test process.
  auto r = corvane::testing::run_sync(
      io, runner("import os\nos.close(0)\nprint('{}')", "python3", std::string(4 << 20, '#'))
              ->run(InstanceAction::list()));
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
}

// A clock on which starting the program takes `spent`: every reading after
// the first is that much later than the fake clock.
class SlowStart final : public ports::Clock {
 public:
  SlowStart(std::shared_ptr<FakeClock> base, ports::Duration spent) : base_(std::move(base)), spent_(spent) {}
  ports::UtcTime now_utc() const override { return base_->now_utc(); }
  ports::MonoTime now_monotonic() const override {
    // The first reading compares 0 > 0 and gets no addition; it stands for the start of the job.
    // Later readings are `spent` ahead. The counter is mutable because this method is const.
    return base_->now_monotonic() + (reads_++ > 0 ? spent_ : ports::Duration::zero());
  }
  double unix_seconds() const override { return base_->unix_seconds(); }

 private:
  std::shared_ptr<FakeClock> base_;
  ports::Duration spent_;
  mutable int reads_ = 0;
};

// The limit counts from the start of the job: the time that starting the
// program took is gone from it.
TEST_F(RunnerTest, TheLimitCountsFromTheStartOfTheJob) {
  std::optional<RunnerResult> result;
  auto slow = std::make_shared<SlowStart>(clock, 10s);
  boost::asio::co_spawn(io,
                        run_into(runner("import time\ntime.sleep(600)", "python3", "# t\n", slow), &result),
                        boost::asio::detached);
  // Wait until the deadline sleeps on the fake clock. If the clock moved earlier, the wait would
  // start from the later time and the advance below would not reach its end.
  ASSERT_TRUE(run_until(
      io, [&] { return clock->sleepers() > 0; }, 20s));
  // 10 s count as used by the start, so only the limit less 10 s may remain. If the whole limit
  // were set, this advance would end 10 s short and the job would still be running.
  clock->advance(kManagerLimit - 10s);
  ASSERT_TRUE(run_until(
      io, [&] { return result.has_value(); }, 20s));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "GX operation timed out; refresh before retrying");
}

TEST_F(RunnerTest, TheDeadlineEndsTheJobAndTheProgram) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  // The JSON form of the path also serves as a quoted Python string. CPython closes the unnamed
  // file object right after the write, so the process id is on disk before the long sleep begins.
  const std::string program = "import os, time\nopen(" + json(pid_file.string()).dump() +
                              ", 'w').write(str(os.getpid()))\ntime.sleep(600)\n";
  std::optional<RunnerResult> result;
  boost::asio::co_spawn(io, run_into(runner(program), &result), boost::asio::detached);
  // Both conditions are needed: stoi throws on an empty file, and the clock may move only once the
  // deadline is waiting on it.
  ASSERT_TRUE(run_until(
      io, [&] { return !TempDir::read(pid_file).empty() && clock->sleepers() > 0; }, 20s));
  const pid_t pid = std::stoi(TempDir::read(pid_file));

  // One second short of the limit the job must still be running, and the 100 ms give a premature
  // end the chance to show. The next second reaches the limit exactly, and that is enough to end
  // it.
  clock->advance(kManagerLimit - 1s);
  ASSERT_FALSE(run_until(
      io, [&] { return result.has_value(); }, 100ms));
  clock->advance(1s);
  ASSERT_TRUE(run_until(
      io, [&] { return result.has_value(); }, 20s));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "GX operation timed out; refresh before retrying");
  // Killed and reaped: the process id names no process any more.
  EXPECT_TRUE(run_until(
      io, [&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 20s));
}

}  // namespace
}  // namespace corvane::gx_instances
