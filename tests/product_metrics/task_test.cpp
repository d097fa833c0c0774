// The reporting task on the fake clock with a scripted transport: when it
// rolls and sends, how it retries, and how a consent change voids an upload.
#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "product_metrics/helpers.hpp"
#include "product_metrics/task.hpp"
#include "runtime/notify.hpp"
#include "support/async.hpp"
#include "support/log_recorder.hpp"

namespace corvane::product_metrics::test {
namespace {

using namespace std::chrono_literals;
using corvane::testing::run_until;

class ScriptedTransport final : public MetricsTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<testing::FakeClock> clock) : clock_(std::move(clock)) {}

  struct Upload {
    std::int64_t at = 0;  // Unix seconds
    Report report;
  };
  std::vector<Upload> uploads;
  std::deque<UploadOutcome> answers;  // then Sent
  bool hold = false;                  // wait for release() before answering
  bool holding = false;
  runtime::Notify released;

  boost::asio::awaitable<UploadOutcome> upload(Report report) override {
    uploads.push_back(
        {std::chrono::duration_cast<std::chrono::seconds>(clock_->now_utc().time_since_epoch()).count(),
         std::move(report)});
    if (hold) {
      holding = true;
      struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
      } clear{holding};
      co_await released.notified();
    }
    if (answers.empty()) co_return UploadOutcome::Sent;
    const auto a = answers.front();
    answers.pop_front();
    co_return a;
  }

 private:
  std::shared_ptr<testing::FakeClock> clock_;
};

// First base, so the context outlives the fake clock whose sleepers it runs.
struct IoHolder {
  boost::asio::io_context io;
};

class Task : public IoHolder, public ::testing::Test, public MetricsFixture {
 public:
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>(clock);
  std::shared_ptr<ProductMetrics> m;

  void start(std::shared_ptr<ProductMetrics> metrics) {
    m = std::move(metrics);
    m->load_state(dir.path());
    boost::asio::co_spawn(io, run_product_metrics(clock, transport, m), boost::asio::detached);
    ASSERT_TRUE(idle());
  }
  // The task waits for its next tick and no upload is open.
  bool idle() {
    return run_until(
        io, [&] { return clock->sleepers() == 1 && !transport->holding; }, 10s);
  }
  // Moves time on; each call wakes the task at most once.
  void pass(ports::Duration d) {
    clock->advance(d);
    ASSERT_TRUE(idle());
  }
  std::optional<Saved> stored() { return parse_saved(testing::TempDir::read(state_file())); }
};

TEST_F(Task, FirstTickAfterAMinuteSendsAStoredDueReport) {
  auto seed = make();
  Saved s = seed->view().saved;
  s.active.counters = {{"polls", 2}};
  s.next_due = now();
  s.started = now() - 3600;
  s.observed_millis = 125'000;
  dir.write("product-metrics.json", serialize_saved(s));
  *draw = 1234;
  start(make());

  pass(59s);
  EXPECT_TRUE(transport->uploads.empty());
  pass(1s);
  ASSERT_EQ(transport->uploads.size(), 1u);
  const auto& sent = transport->uploads[0].report;
  EXPECT_EQ(sent.report_id, s.active.report_id);
  EXPECT_EQ(sent.counters.at("observed_minutes"), 2u);
  EXPECT_EQ(sent.counters.at("polls"), 2u);
  const auto after = stored();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->pending);
  EXPECT_EQ(after->next_due, now() + 86'400 + 1234);
  EXPECT_NE(after->active.report_id, s.active.report_id);
  EXPECT_TRUE(after->active.counters.empty());
}

TEST_F(Task, AFreshStateReportsAfterADayAndAnHourAtMost) {
  *draw = 3600;  // the latest offset
  start(make());
  const auto created = now();
  m->observe_poll(healthy_poll(1), config);
  clock->advance(40s);
  m->observe_poll(healthy_poll(2), config);
  pass(20s);                     // first tick at 60 s
  pass(86'400s + 3'600s - 61s);  // one tick just before the due time
  EXPECT_TRUE(transport->uploads.empty());
  pass(60s);
  ASSERT_EQ(transport->uploads.size(), 1u);
  EXPECT_GE(transport->uploads[0].at, created + 86'400 + 3'600);
  EXPECT_EQ(transport->uploads[0].report.counters.at("polls"), 2u);
  EXPECT_EQ(transport->uploads[0].report.counters.at("observed_minutes"), 0u);  // 40 s observed
  EXPECT_FALSE(m->view().saved.pending);
}

TEST_F(Task, AFailedUploadIsRetriedWithTheSameReportAfterAnHour) {
  testing::LogRecorder log;
  *draw = 300;
  start(make());
  m->observe_poll(healthy_poll(1), config);
  transport->answers = {UploadOutcome::Rejected};  // as a 500 answer is
  pass(86'400s + 300s);
  ASSERT_EQ(transport->uploads.size(), 1u);
  const auto failed_at = transport->uploads[0].at;
  EXPECT_EQ(log.count({"DEBUG", "Product diagnostics upload deferred"}), 1u);
  ASSERT_TRUE(stored() && stored()->pending);
  EXPECT_EQ(stored()->next_due, failed_at + 3'600 + 300);

  m->observe_poll(healthy_poll(2), config);  // the new active report keeps counting
  pass(3'600s);
  EXPECT_EQ(transport->uploads.size(), 1u);
  pass(300s);
  ASSERT_EQ(transport->uploads.size(), 2u);
  EXPECT_EQ(transport->uploads[1].at - failed_at, 3'900);
  EXPECT_EQ(transport->uploads[1].report, transport->uploads[0].report);
  EXPECT_EQ(m->view().saved.active.counters.at("polls"), 1u);
  EXPECT_FALSE(m->view().saved.pending);
}

TEST_F(Task, SwitchingOffDuringAnUploadVoidsIt) {
  start(make());
  m->observe_poll(healthy_poll(1), config);
  transport->hold = true;
  clock->advance(86'400s);
  ASSERT_TRUE(run_until(
      io, [&] { return transport->holding; }, 10s));
  ASSERT_TRUE(std::filesystem::exists(state_file()));  // queued and saved before sending
  config.product_metrics_enabled = false;
  m->apply_settings(config);
  ASSERT_TRUE(idle());  // the upload was abandoned without its answer
  EXPECT_EQ(transport->uploads.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  EXPECT_FALSE(m->view().saved.pending);
  pass(15 * 60s);  // idle ticks while off write nothing
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  EXPECT_EQ(transport->uploads.size(), 1u);
}

TEST_F(Task, EightDaysUnreachableDropsBothReports) {
  start(make());
  m->observe_poll(healthy_poll(1), config);
  transport->answers.assign(1000, UploadOutcome::Failed);
  pass(86'400s);
  ASSERT_EQ(transport->uploads.size(), 1u);
  const auto queued_at = transport->uploads[0].at;
  const auto queued_id = transport->uploads[0].report.report_id;
  const auto active_id = m->view().saved.active.report_id;
  while (now() - queued_at <= 604'800) pass(3'600s);  // one retry per hour
  EXPECT_EQ(transport->uploads.size(), 1u + 168u);
  EXPECT_EQ(transport->uploads.back().report.report_id, queued_id);
  const auto v = m->view();
  EXPECT_FALSE(v.saved.pending);
  EXPECT_NE(v.saved.active.report_id, active_id);
  EXPECT_EQ(v.saved.started, now());
  EXPECT_EQ(v.saved.next_due, now() + 86'400);
}

// Without a peer: a report that fails the schema is refused before any
// request; a valid one to a closed port has no answer.
TEST(HttpUpload, RejectedBeforeSendingAndFailedWithoutAnswer) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto clock = std::make_shared<testing::FakeClock>();
  auto transport = make_http_transport(fmt::format("http://127.0.0.1:{}{}", port, kEndpointPath), clock);
  ASSERT_TRUE(transport);
  testing::TempDir dir;
  Report report = new_report(config::ChargerIntegration{}, no_gx(dir));
  auto run = [&](Report r) {
    std::optional<UploadOutcome> out;
    boost::asio::co_spawn(io, (*transport)->upload(std::move(r)),
                          [&](std::exception_ptr, UploadOutcome o) { out = o; });
    EXPECT_TRUE(run_until(
        io, [&] { return out.has_value(); }, 10s));
    return out;
  };
  EXPECT_EQ(run(report), UploadOutcome::Failed);
  report.counters["mode_auto"] = 2;
  EXPECT_EQ(run(report), UploadOutcome::Rejected);
  EXPECT_FALSE(make_http_transport("ftp://example.invalid/x", clock));
}

}  // namespace
}  // namespace corvane::product_metrics::test
