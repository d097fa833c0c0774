// The chart history: the sampler over a real snapshot channel, the append
// rules (spacing, retention, the point limit, a clock set back) and
// GET /api/history with its query.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/rfc3339.hpp"
#include "support/recorded_room.hpp"
#include "web/history/history.hpp"
#include "web_support.hpp"

namespace corvane::web::history {
namespace {

using testing::drain;
using testing::FakeClock;
using testing::run_sync;

// 2024-05-01T12:00:00Z, the fake clock's start.
constexpr double kT0 = 1714564800.0;

ports::UtcTime at(double unix_seconds) {
  return ports::UtcTime(
      std::chrono::duration_cast<ports::UtcTime::duration>(std::chrono::duration<double>(unix_seconds)));
}

driver::DriverSnapshot snapshot_at(double unix_seconds) {
  driver::DriverSnapshot s;
  s.timestamp = core::format_rfc3339_with_offset(at(unix_seconds), std::chrono::seconds(0));
  s.mode = 0;
  s.set_current = 16.0f;
  s.applied_current = 10.0f;
  s.station_max_current = 32.0f;
  s.active_phases = 3;
  s.ac_current = 9.5;
  s.ac_power = 6555.0;
  s.excess_pv_power_w = 1200.0f;
  return s;
}

// A sampler running on a private io_context over a real watch channel.
struct Sampler {
  boost::asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  runtime::watch::Sender<driver::DriverSnapshot> tx{driver::DriverSnapshot{}};
  std::shared_ptr<ChartHistory> history = std::make_shared<ChartHistory>();
  bool ended = false;

  Sampler() {
    auto task = [](Sampler* self,
                   runtime::watch::Receiver<driver::DriverSnapshot> rx) -> boost::asio::awaitable<void> {
      co_await run_sampler(self->history, std::move(rx), self->clock);
      self->ended = true;
    };
    boost::asio::co_spawn(ctx, task(this, tx.subscribe()), boost::asio::detached);
    drain(ctx);
  }

  void publish(driver::DriverSnapshot s) {
    tx.send(std::move(s));
    drain(ctx);
  }

  std::vector<ChartPoint> points() {
    return run_sync(ctx, history->window(-std::numeric_limits<double>::infinity(), 0));
  }

  std::vector<double> times() {
    std::vector<double> out;
    for (const auto& p : points()) out.push_back(p.t - kT0);
    return out;
  }
};

TEST(ChartSampler, KeepsPointsAtLeastTwoSecondsApartAndEndsWithTheChannel) {
  Sampler s;
  for (double dt : {0.0, 0.5, 1.0, 2.0, 3.9, 4.0}) s.publish(snapshot_at(kT0 + dt));
  EXPECT_EQ(s.times(), (std::vector<double>{0.0, 2.0, 4.0}));

  // An unreadable timestamp takes the clock's whole second.
  auto odd = snapshot_at(0);
  odd.timestamp = "not a time";
  s.clock->advance(std::chrono::milliseconds(10'700));
  s.publish(odd);
  EXPECT_EQ(s.times().back(), 10.0);

  EXPECT_FALSE(s.ended);
  { auto gone = std::move(s.tx); }
  drain(s.ctx);
  EXPECT_TRUE(s.ended);
}

TEST(ChartSampler, PhaseFactorAndCommandedPower) {
  struct Case {
    std::uint8_t phases;
    float applied;
    std::optional<float> commanded_power;
    float allowed_power;  // set current 16 A in Manual
    float station_power;  // 32 A
  };
  const std::vector<Case> cases = {
      {0, 10.0f, std::nullopt, 3680.0f, 7360.0f},
      {1, 10.0f, 2300.0f, 3680.0f, 7360.0f},
      {2, 10.0f, std::nullopt, 3680.0f, 7360.0f},
      {3, 10.0f, 6900.0f, 11040.0f, 22080.0f},
      {4, 10.0f, std::nullopt, 11040.0f, 22080.0f},
      {0, 0.0f, 0.0f, 3680.0f, 7360.0f},
      {2, 0.0f, 0.0f, 3680.0f, 7360.0f},
      {3, 0.0f, 0.0f, 11040.0f, 22080.0f},
  };
  Sampler s;
  double t = kT0;
  for (const auto& c : cases) {
    auto snap = snapshot_at(t);
    snap.active_phases = c.phases;
    snap.applied_current = c.applied;
    s.publish(snap);
    t += 2.0;
  }
  const auto points = s.points();
  ASSERT_EQ(points.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(::testing::Message()
                 << "phases " << int(cases[i].phases) << ", " << cases[i].applied << " A");
    EXPECT_EQ(points[i].commanded_power, cases[i].commanded_power);
    EXPECT_EQ(points[i].allowed_power, cases[i].allowed_power);
    EXPECT_EQ(points[i].station_power, cases[i].station_power);
    EXPECT_EQ(points[i].phases, cases[i].phases);
    EXPECT_EQ(points[i].commanded_current, std::optional<float>(cases[i].applied));
    EXPECT_EQ(points[i].requested_current, std::optional<float>(16.0f));
  }
}

TEST(ChartSampler, AllowedFollowsTheMode) {
  Sampler s;
  for (std::uint8_t mode : {0, 1, 2}) {
    auto snap = snapshot_at(kT0 + 2.0 * mode);
    snap.mode = mode;
    s.publish(snap);
  }
  const auto points = s.points();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].allowed, 16.0f);  // Manual: the set current
  EXPECT_EQ(points[1].allowed, 10.0f);  // Auto: the applied current
  EXPECT_EQ(points[2].allowed, 10.0f);  // Scheduled
  EXPECT_EQ(points[1].mode, 1);
}

TEST(ChartSampler, DropsPointsOlderThanADayBeforeTheNewest) {
  Sampler s;
  s.publish(snapshot_at(kT0));
  s.publish(snapshot_at(kT0 + 10));
  s.publish(snapshot_at(kT0 + 86'410));  // cutoff kT0 + 10: that point stays
  EXPECT_EQ(s.times(), (std::vector<double>{10.0, 86'410.0}));
}

TEST(ChartSampler, HoldsAtMostFiftyThousandPoints) {
  Sampler s;
  auto fill = [](std::shared_ptr<ChartHistory> h) -> boost::asio::awaitable<void> {
    for (std::size_t i = 0; i < kPointLimit; ++i) {
      ChartPoint p;
      p.t = kT0 + 1.5 * static_cast<double>(i);  // the closest spacing kept
      co_await h->append(p);
    }
  };
  run_sync(s.ctx, fill(s.history));
  ASSERT_EQ(run_sync(s.ctx, s.history->size()), kPointLimit);
  s.publish(snapshot_at(kT0 + 75'000));
  const auto times = s.times();
  ASSERT_EQ(times.size(), kPointLimit);
  EXPECT_EQ(times.front(), 1.5);
  EXPECT_EQ(times.back(), 75'000.0);
}

TEST(ChartSampler, ANotANumberCurrentIsWrittenAsNull) {
  Sampler s;
  auto snap = snapshot_at(kT0);
  snap.ac_current = std::nan("");
  snap.set_current = 6.1f;
  s.publish(snap);
  EXPECT_EQ(
      history_json(s.points()),
      "{\"points\":[{\"t\":1714564800.0,\"current\":null,\"commanded_current\":10.0,"
      "\"commanded_power\":6900.0,\"requested_current\":6.099999904632568,\"allowed\":6.099999904632568,"
      "\"station\":32.0,\"phases\":3,\"power\":6555.0,\"allowed_power\":4209.0,"
      "\"station_power\":22080.0,\"mode\":0,\"pv_excess_w\":1200.0}]}");
}

TEST(ChartSampler, AClockSetBackRestartsTheChartFromTheNewTime) {
  struct Case {
    const char* name;
    double back;                   // seconds behind the newest point
    std::vector<double> expected;  // times relative to kT0 afterwards
  };
  const std::vector<Case> cases = {
      // Small differences follow the spacing rule: the point is dropped.
      {"one second", 1.0, {0.0, 2.0, 100.0}},
      {"a minute", 60.0, {0.0, 2.0, 100.0}},
      // A larger step back drops the newer points and keeps the new one.
      {"an hour", 3600.0, {-3500.0}},
      {"61 s, keeping older points", 61.0, {0.0, 2.0, 39.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sampler s;
    for (double dt : {0.0, 2.0, 100.0}) s.publish(snapshot_at(kT0 + dt));
    s.publish(snapshot_at(kT0 + 100.0 - c.back));
    EXPECT_EQ(s.times(), c.expected);
  }
  // After the step the chart grows again from the new time.
  Sampler s;
  s.publish(snapshot_at(kT0 + 7200));
  s.publish(snapshot_at(kT0));
  s.publish(snapshot_at(kT0 + 2));
  EXPECT_EQ(s.times(), (std::vector<double>{0.0, 2.0}));
}

// GET /api/history with points every 2 s up to the clock's time.
struct Reader {
  testing::WebFixture web;
  std::shared_ptr<ChartHistory> history = std::make_shared<ChartHistory>();
  double now = 0.0;

  explicit Reader(std::size_t points, double clock_offset = 0.4) {
    auto fill = [](std::shared_ptr<ChartHistory> h, std::size_t n) -> boost::asio::awaitable<void> {
      for (std::size_t i = 0; i < n; ++i) {
        ChartPoint p;
        p.t = kT0 - 2.0 * static_cast<double>(n - 1 - i);
        co_await h->append(p);
      }
    };
    run_sync(web.ctx, fill(history, points));
    web.clock->advance(
        std::chrono::duration_cast<ports::Duration>(std::chrono::duration<double>(clock_offset)));
    now = kT0;
  }

  http::Response get(const std::string& target) { return get(testing::make_request("GET", target)); }
  // The answer, its body gathered from its pieces where it has them
  // (counted in `pieces`).
  http::Response get(const http::Request& req) {
    auto state = web.state();
    state.history = history;
    auto answer = run_sync(web.ctx, chart_history(state, req, web.clock));
    pieces = 0;
    if (answer.stream) {
      EXPECT_FALSE(answer.stream->lasting());
      while (auto piece = run_sync(web.ctx, answer.stream->next())) {
        answer.body += *piece;
        ++pieces;
      }
    }
    return answer;
  }
  std::size_t pieces = 0;

  // The `t` values of an answer relative to now.
  std::vector<double> times(const http::Response& r) {
    std::vector<double> out;
    const auto doc = nlohmann::json::parse(r.body);
    for (const auto& p : doc.at("points")) out.push_back(p.at("t").get<double>() - now);
    return out;
  }
};

TEST(ChartHistoryEndpoint, WindowsAndLimits) {
  Reader r(400);  // 798 s of points up to now
  auto all = r.get("/api/history");
  EXPECT_EQ(all.status, 200u);
  EXPECT_EQ(all.headers.get("Content-Type"), "application/json");
  auto t = r.times(all);
  ASSERT_EQ(t.size(), 151u);  // -300 .. 0
  EXPECT_EQ(t.front(), -300.0);
  EXPECT_EQ(t.back(), 0.0);

  EXPECT_EQ(r.times(r.get("/api/history?window=0")), (std::vector<double>{0.0}));
  EXPECT_EQ(r.times(r.get("/api/history?window=%2B5&other=x")), (std::vector<double>{-4.0, -2.0, 0.0}));
  EXPECT_EQ(r.times(r.get("/api/history?window=18446744073709551615")).size(), 400u);
  EXPECT_EQ(r.times(r.get("/api/history?window=3&max_points=1")), (std::vector<double>{-2.0}));
}

TEST(ChartHistoryEndpoint, ThinsToEveryStepThPoint) {
  Reader r(5001);
  const auto thinned = r.times(r.get("/api/history?window=100000"));
  ASSERT_EQ(thinned.size(), 2501u);
  for (std::size_t i = 0; i < thinned.size(); ++i) {
    ASSERT_EQ(thinned[i], -10000.0 + 4.0 * static_cast<double>(i)) << i;  // positions 0, 2, ..., 5000
  }
  EXPECT_EQ(r.times(r.get("/api/history?window=100000&max_points=0")).size(), 5001u);
  // n = 150 with at most 100: step 2, 75 points.
  EXPECT_EQ(r.times(r.get("/api/history?window=298&max_points=100")).size(), 75u);
}

TEST(ChartHistoryEndpoint, RefusesAQueryItCannotRead) {
  Reader r(3);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"window=-5", "window: invalid digit found in string"},
      {"window=abc", "window: invalid digit found in string"},
      {"window=", "window: cannot parse integer from empty string"},
      {"window=1&window=2", "duplicate field `window`"},
      {"max_points=18446744073709551616", "max_points: number too large to fit in target type"},
  };
  for (const auto& [query, reason] : cases) {
    SCOPED_TRACE(query);
    const auto a = r.get("/api/history?" + query);
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "Failed to deserialize query string: " + reason);
  }
}

// An answer of a few thousand points claims room for its text before it
// makes it, and then holds what it wrote; a larger one holds no more than a
// piece at a time, made as the client takes the one before, and claims
// nothing: a day of points unthinned is megabytes. Either is the same text.
TEST(ChartHistoryEndpoint, ClaimsWhatItHoldsAndSendsALargeAnswerInPieces) {
  Reader r(kWholeAnswerPoints * 2 + 1);
  struct Case {
    const char* target;
    std::size_t points;
    bool whole;
  };
  const Case cases[] = {
      {"/api/history?window=100000&max_points=7", 7, true},
      {"/api/history?window=100000", 4097, true},
      {"/api/history?window=100000&max_points=8193", 8193, false},
      {"/api/history?window=100000&max_points=0", kWholeAnswerPoints * 2 + 1, false},
      {"/api/history?window=3&max_points=0", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testing::RecordedRoom room;
    auto req = testing::make_request("GET", c.target);
    const http::LentRoom lent(req, room);
    const auto answer = r.get(req);
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers.get("Content-Type"), "application/json");
    const auto times = r.times(answer);
    ASSERT_EQ(times.size(), c.points);
    EXPECT_EQ(answer.stream == nullptr, c.whole);
    if (c.whole) {
      EXPECT_EQ(room.claimed, history_answer_room(c.points));
      EXPECT_EQ(http::held_bytes(answer), answer.body.size()) << "it holds what it wrote";
      EXPECT_LE(answer.body.size(), room.claimed);
    } else {
      EXPECT_EQ(room.claimed, 0u);
      EXPECT_EQ(r.pieces, (c.points + kPiecePoints - 1) / kPiecePoints);
    }
  }
  // The same points as a whole answer of the same span would carry.
  const auto step2 = r.times(r.get("/api/history?window=100000&max_points=8193"));
  for (std::size_t i = 0; i < step2.size(); ++i)
    ASSERT_EQ(step2[i], -4.0 * static_cast<double>(8192 - i)) << i;
}

// The pieces of a large answer are made from the history as it is then:
// the points it drops meanwhile are passed over, those it takes on after
// the answer began are left out, and the text stays one JSON document.
TEST(ChartHistoryEndpoint, APiecewiseAnswerFollowsTheHistoryItReads) {
  Reader r(kWholeAnswerPoints + 1000);
  auto state = r.web.state();
  state.history = r.history;
  auto answer = run_sync(
      r.web.ctx, chart_history(state, testing::make_request("GET", "/api/history?window=100000&max_points=0"),
                               r.web.clock));
  ASSERT_TRUE(answer.stream);
  std::string body = *run_sync(r.web.ctx, answer.stream->next());
  // A day later by the sampler's clock: every point but the newest goes,
  // and a newer one comes.
  auto later = [](std::shared_ptr<ChartHistory> h) -> boost::asio::awaitable<void> {
    ChartPoint p;
    p.t = kT0 + kRetentionSeconds;
    co_await h->append(p);
  };
  run_sync(r.web.ctx, later(r.history));
  while (auto piece = run_sync(r.web.ctx, answer.stream->next())) body += *piece;
  answer.body = body;
  const auto times = r.times(answer);
  ASSERT_EQ(times.size(), kPiecePoints + 1);
  EXPECT_EQ(times.back(), 0.0) << "the newest point of the span, not the one added after";
}

TEST(ChartHistoryEndpoint, AnEmptyHistoryAnswersNoPoints) {
  Reader r(0);
  EXPECT_EQ(r.get("/api/history").body, "{\"points\":[]}");
}

}  // namespace
}  // namespace corvane::web::history
