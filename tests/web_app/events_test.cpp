#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/notify.hpp"
#include "web/events/sse.hpp"
#include "web/status/endpoints.hpp"
#include "web_support.hpp"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;
using testing::drain;

struct EventStreamTest : ::testing::Test {
  boost::asio::io_context ctx;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::optional<runtime::watch::Sender<driver::DriverSnapshot>> tx{std::in_place, driver::DriverSnapshot{}};
  std::shared_ptr<status::VehicleCell> vehicle = std::make_shared<status::VehicleCell>();
  std::vector<std::string> pieces;
  bool ended = false;

  AppState state() { return AppState{.snapshots = tx->subscribe()}; }

  void publish(std::uint64_t polls) {
    driver::DriverSnapshot s;
    s.total_polls = polls;
    tx->send(std::move(s));
  }

  // Reads the body as a connection would, piece after piece.
  http::Response open(std::shared_ptr<StatusDocumentCache> cache = nullptr,
                      std::shared_ptr<StreamEnd> end = nullptr) {
    auto res = events(state(), vehicle, clock, clock, std::move(cache), std::move(end));
    auto stream = res.stream;
    boost::asio::co_spawn(
        ctx,
        [this, stream]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto piece = co_await stream->next();
            if (!piece) break;
            pieces.push_back(std::move(*piece));
          }
          ended = true;
        },
        boost::asio::detached);
    res.stream.reset();
    drain(ctx);
    return res;
  }

  void advance(std::chrono::seconds d) {
    clock->advance(d);
    drain(ctx);
  }

  void TearDown() override {
    tx.reset();
    drain(ctx);
    EXPECT_TRUE(ended);
  }
};

bool is_status_event(const std::string& piece, std::uint64_t polls) {
  const std::string head = "event: status\ndata: {";
  if (piece.compare(0, head.size(), head) != 0) return false;
  if (piece.size() < 4 || piece.substr(piece.size() - 3) != "}\n\n") return false;
  // Exactly the name line, one data line and the empty line.
  if (std::count(piece.begin(), piece.end(), '\n') != 3) return false;
  return piece.find("\"total_polls\":" + std::to_string(polls) + ",") != std::string::npos;
}

TEST_F(EventStreamTest, AnswersAnEventStreamAndSendsTheCurrentSnapshotAtOnce) {
  publish(7);
  const auto res = open();
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(res.headers.get("cache-control"), "no-cache");
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(is_status_event(pieces[0], 7)) << pieces[0];
}

TEST_F(EventStreamTest, PublicationsBeforeTheStreamRunsGiveOneEventWithTheLatest) {
  open();
  publish(1);
  publish(2);
  drain(ctx);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(is_status_event(pieces[1], 2)) << pieces[1];
  // An unchanged snapshot published again is still an event.
  publish(2);
  drain(ctx);
  EXPECT_EQ(pieces.size(), 3u);
}

TEST_F(EventStreamTest, KeepAliveEveryFifteenSecondsWithoutEvents) {
  open();
  advance(14s);
  EXPECT_EQ(pieces.size(), 1u);
  advance(1s);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1], ":\n\n");
  advance(25s);  // 40 s after the event: keep-alives at 15 and 30 s
  EXPECT_EQ(pieces.size(), 3u);
  // An event restarts the 15 seconds.
  advance(3s);
  publish(5);
  drain(ctx);
  ASSERT_EQ(pieces.size(), 4u);
  advance(14s);
  EXPECT_EQ(pieces.size(), 4u);
  advance(1s);
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[4], ":\n\n");
}

TEST_F(EventStreamTest, VehicleChangeAloneSendsNothingButShowsInStatus) {
  open();
  status::VehicleSnapshot v;
  v.status = status::VehicleStatus::Unmatched;
  vehicle->publish(v);
  drain(ctx);
  EXPECT_EQ(pieces.size(), 1u);
  // Observation is on now, so the vehicle state is judged ("unavailable":
  // the default snapshot is not from a running, linked driver).
  const auto res = get_status(state(), vehicle.get(), *clock);
  EXPECT_NE(res.body.find(R"("vehicle_status":{"state":"unavailable","vehicle":null})"), std::string::npos);
}

TEST_F(EventStreamTest, OneDocumentPerChangeSharedByStatusAndStreams) {
  auto cache = std::make_shared<StatusDocumentCache>();
  auto doc = [&] { return cache->text(tx->borrow(), vehicle.get(), *clock); };
  auto fresh = [&] { return status_document_text(*tx->borrow(), vehicle.get(), *clock); };
  publish(7);
  const auto first = doc();
  EXPECT_EQ(*first, fresh());
  const auto answer = get_status(state(), vehicle.get(), *clock, cache.get());
  EXPECT_EQ(answer.body_text().data(), first->data()) << "the cached document itself, not a copy";
  EXPECT_EQ(answer.body_text(), *first);
  // A stream on the same cache sends that very document, and the next one.
  open(cache);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], "event: status\ndata: " + *first + "\n\n");
  EXPECT_EQ(doc(), first) << "written once, then shared";

  publish(8);
  drain(ctx);
  const auto second = doc();
  EXPECT_NE(second, first);
  EXPECT_EQ(*second, fresh());
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1], "event: status\ndata: " + *second + "\n\n");
  EXPECT_EQ(doc(), second);

  // With vehicle observation on, the vehicle part is judged against the
  // clock: the same snapshot gives a new document once the reading or the
  // snapshot has aged past its window.
  driver::DriverSnapshot running;
  running.timestamp = "1970-01-01T00:00:10+00:00";
  running.driver_state = "Running";
  running.modbus_connected = true;
  running.status = driver::EvcsStatus::Charging;
  tx->send(running);
  clock->set_utc(ports::UtcTime(std::chrono::seconds(12)));
  status::VehicleSnapshot v;
  v.status = status::VehicleStatus::Matched;
  v.observed_at = 11;
  v.vehicle = status::VehicleData{.soc = 55.0};
  vehicle->publish(v);
  const auto matched = doc();
  EXPECT_EQ(*matched, fresh());
  EXPECT_NE(matched->find(R"("state":"matched")"), std::string::npos) << *matched;
  clock->set_utc(ports::UtcTime(std::chrono::seconds(30)));
  const auto aged = doc();
  EXPECT_EQ(*aged, fresh());
  EXPECT_NE(aged->find(R"("vehicle_status":{"state":"unavailable","vehicle":null})"), std::string::npos)
      << *aged;
  // A new reading alone also gives a new document.
  clock->set_utc(ports::UtcTime(std::chrono::seconds(12)));
  v.vehicle->soc = 56.0;
  vehicle->publish(v);
  EXPECT_EQ(*doc(), fresh());
  EXPECT_NE(doc()->find(R"("soc":56.0)"), std::string::npos);
}

TEST_F(EventStreamTest, EndsWhenTheDriverDropsTheChannel) {
  open();
  publish(3);
  tx.reset();
  drain(ctx);
  EXPECT_TRUE(ended);
  EXPECT_EQ(pieces.size(), 2u);
}

// An end the test brings about, as a stream's sign-in ends.
class TestEnd final : public StreamEnd {
 public:
  boost::asio::awaitable<void> ended() override {
    while (!last_) co_await signal_.notified();
  }
  std::optional<SseEvent> last_event() const override { return last_; }
  void end() {
    last_ = SseEvent::data("bye");
    last_->event("signed_out");
    signal_.notify_waiters();
  }

 private:
  runtime::Notify signal_;
  std::optional<SseEvent> last_;
};

TEST_F(EventStreamTest, EndsWithItsLastEventOnceItsEndComes) {
  auto end = std::make_shared<TestEnd>();
  open(nullptr, end);
  advance(15s);  // the keep-alive goes on while the end waits
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1], ":\n\n");
  advance(5s);
  end->end();
  drain(ctx);
  EXPECT_TRUE(ended);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[2], "event: signed_out\ndata: bye\n\n");
  publish(9);  // nothing follows the last event
  advance(15s);
  EXPECT_EQ(pieces.size(), 3u);

  // One whose end came before it was asked for sends only its last event.
  pieces.clear();
  ended = false;
  open(nullptr, end);
  EXPECT_TRUE(ended);
  EXPECT_EQ(pieces, std::vector<std::string>{"event: signed_out\ndata: bye\n\n"});
}

TEST(EventStream, OpenedOnAClosedChannelSendsOneSnapshotAndEnds) {
  boost::asio::io_context ctx;
  auto clock = std::make_shared<testing::FakeClock>();
  std::optional<runtime::watch::Sender<driver::DriverSnapshot>> tx{std::in_place, driver::DriverSnapshot{}};
  AppState state{.snapshots = tx->subscribe()};
  tx.reset();
  auto res = events(state, nullptr, clock, clock);
  auto first = testing::run_sync(ctx, res.stream->next());
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_status_event(*first, 0));
  EXPECT_FALSE(testing::run_sync(ctx, res.stream->next()));
  // The last snapshot still answers GET /api/status.
  EXPECT_EQ(get_status(state, nullptr, *clock).status, 200u);
}

TEST(SseEvent, WireForm) {
  auto named = SseEvent::data("{\"a\":1}");
  named.event("log");
  EXPECT_EQ(named.to_wire(), "event: log\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(SseEvent::data("one\ntwo\r\nthree").to_wire(), "data: one\ndata: two\ndata: three\n\n");
}

}  // namespace
}  // namespace corvane::web
