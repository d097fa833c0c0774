// The log routes: tail and head with their query, the download's archive,
// and the live log stream on the fake timer.
#include "web/logs/logs.hpp"

#include <algorithm>
#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "logging/capture.hpp"
#include "logging/runtime_level.hpp"
#include "web/logs/support_bundle.hpp"
#include "web_logs/web_logs_support.hpp"
#include "web_logs/zip_support.hpp"
#include "support/recorded_room.hpp"

namespace corvane::web::logs {
namespace {

using namespace std::chrono_literals;

TEST(SelectLogLines, SplitsAtLineFeeds) {
  struct Case {
    std::string text;
    std::uint64_t count;
    bool from_end;
    std::vector<std::string_view> lines;
  };
  const std::vector<Case> cases = {
      {"", 5, true, {}},
      {"a\nb\nc\n", 0, true, {}},
      {"a\nb\nc\n", 2, true, {"b", "c"}},
      {"a\nb\nc\n", 2, false, {"a", "b"}},
      {"a\nb\nc", 5, true, {"a", "b", "c"}},
      {"a\r\nb\r\nc\r\n", 5, false, {"a", "b", "c"}},
      {"a\r\nb\r\nc\r\n", 1, true, {"c"}},
      {"a\r\r\nb\r", 5, true, {"a\r", "b\r"}},  // one CR goes with its LF; a last CR stays
      {"a\r\r\nb\r", 5, false, {"a\r", "b\r"}},
      {"\n", 5, true, {""}},
      {"a\n\n", 5, false, {"a", ""}},
      {"a\n\n", 5, true, {"a", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_log_lines(c.text, c.count, c.from_end), c.lines) << c.text << " " << c.from_end;
  }
}

class LogLinesTest : public testing::LogRouteTest {
 protected:
  http::Response tail(std::string query) { return await(logs_tail(app(), get("/api/logs/tail" + query))); }
  http::Response head(std::string query) { return await(logs_head(app(), get("/api/logs/head" + query))); }
};

constexpr const char* kLog =
    "t1  INFO corvane: one\r\n"
    "t2  WARN corvane: two\r\n"
    "continuation\r\n"
    "t4 ERROR corvane: four\r\n"
    "t5 DEBUG corvane: five\r\n";

TEST_F(LogLinesTest, QueryTable) {
  dir.write("corvane.2026-03-14.log", kLog);
  struct Case {
    const char* query;
    bool tail;
    unsigned status;
    std::string body;
  };
  const std::string all =
      "t1  INFO corvane: one\nt2  WARN corvane: two\ncontinuation\nt4 ERROR corvane: four\nt5 DEBUG corvane: "
      "five";
  const std::vector<Case> cases = {
      {"", true, 200, all},
      {"", false, 200, all},
      {"?lines=2", true, 200, "t4 ERROR corvane: four\nt5 DEBUG corvane: five"},
      {"?lines=2", false, 200, "t1  INFO corvane: one\nt2  WARN corvane: two"},
      {"?lines=0", true, 200, ""},
      {"?lines=3&level=warning", true, 200, "continuation\nt4 ERROR corvane: four"},
      {"?level=Critical", false, 200, "continuation\nt4 ERROR corvane: four"},
      {"?lines=2&level=error", false, 200, ""},  // the count comes first
      {"?module_path=x", true, 200, all},
      {"?level=verbose", true, 400, "Invalid log level"},
      {"?level=", false, 400, "Invalid log level"},
  };
  for (const auto& c : cases) {
    const auto r = c.tail ? tail(c.query) : head(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8") << c.query;
  }
  for (const char* bad : {"?lines=-1", "?lines=many", "?lines=1&lines=2", "?level=info&level=warn"}) {
    const auto r = tail(bad);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << bad << ": " << r.body;
  }
}

TEST_F(LogLinesTest, CountIsCappedAndInvalidUtf8Replaced) {
  std::string text;
  for (int i = 1; i <= 12000; ++i) text += "line " + std::to_string(i) + "\n";
  text += "bad \xff byte\n";
  dir.write("corvane.2026-03-14.log", text);
  const auto r = tail("?lines=50000");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 9999);
  EXPECT_TRUE(r.body.starts_with("line 2002\n"));
  EXPECT_TRUE(r.body.ends_with("line 12000\nbad \xef\xbf\xbd byte"));
}

TEST_F(LogLinesTest, NoFileIsNotAvailable) {
  EXPECT_EQ(tail("").status, 404u);
  EXPECT_EQ(tail("").body, "Log file not available");
  EXPECT_EQ(head("?lines=3").body, "Log file not available");
  EXPECT_EQ(tail("?level=verbose").status, 400u);  // the level is checked first
  const auto d = await(logs_download(app(), get("/api/logs/download")));
  EXPECT_EQ(d.status, 404u);
  EXPECT_EQ(d.body, "Log file not available");
}

TEST_F(LogLinesTest, EmptyFileGivesAnEmptyAnswer) {
  dir.write("corvane.2026-03-14.log", "");
  EXPECT_EQ(tail("").status, 200u);
  EXPECT_EQ(tail("").body, "");
  EXPECT_EQ(head("").body, "");
}

TEST_F(LogLinesTest, DownloadHoldsTheNewestFileAsCorvaneLog) {
  // Another stem and extension: the entry is still "corvane.log".
  {
    auto rt = state();
    rt->config.logging.file = (dir / "charger.txt").string();
  }
  std::string big(kLogReadWindow + 100, 'x');
  big[100] = '\n';
  dir.write("charger.2026-03-14.txt", big);
  const auto r = await(logs_download(app(), get("/api/logs/download")));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type"), "application/zip");
  EXPECT_EQ(r.headers.get("content-disposition"), "attachment; filename=\"corvane-logs.zip\"");
  const auto entry = testing::read_single_entry_zip(body_of(r));
  EXPECT_EQ(entry.name, "corvane.log");
  EXPECT_TRUE(entry.data == big.substr(100));
}

// The answers made from the log claim room for what they hold while they
// are made, so that the listener bounds them: a tail or head for the part
// of the window its lines take and the answer made from them (and, before,
// the block it looks for them with), which follows the lines asked for, not
// the window. The download and the support bundle hold a block of the log
// at a time as their client takes the archive, never the archive whole:
// they claim nothing beyond their first room, whatever the file's size.
TEST_F(LogLinesTest, AnswersMadeFromTheLogClaimRoomForIt) {
  // Text that deflate cannot make much smaller.
  std::mt19937 random(7);
  std::string text;
  while (text.size() < 700'000) {
    for (int i = 0; i < 100; ++i) text += static_cast<char>('!' + random() % 90);
    text += '\n';
  }
  dir.write("corvane.2026-03-14.log", text);
  using Route = std::function<boost::asio::awaitable<http::Response>(const http::Request&)>;
  const Route tail_route = [&](const http::Request& r) { return logs_tail(app(), r); };
  const Route head_route = [&](const http::Request& r) { return logs_head(app(), r); };
  struct Case {
    std::string target;
    Route route;
    bool lines;  // a tail or head: room for what it reads and its answer
    std::size_t held_at_least;
  };
  const std::vector<Case> cases = {
      {"/api/logs/tail?lines=10000", tail_route, true, 690'000},
      {"/api/logs/head?lines=10000", head_route, true, 690'000},
      {"/api/logs/tail?lines=500", tail_route, true, 50'000},
      {"/api/logs/head?lines=20", head_route, true, 2'000},
      {"/api/logs/download", [&](const http::Request& r) { return logs_download(app(), r); }, false, 0},
      {"/api/logs/support-bundle", [&](const http::Request& r) { return support_bundle(app(), r, clock); },
       false, 0},
  };
  for (const auto& c : cases) {
    testing::RecordedRoom room;
    auto req = get(c.target);
    const http::LentRoom lent(req, room);
    const auto r = await(c.route(req));
    ASSERT_EQ(r.status, 200u) << c.target;
    const auto held = http::held_bytes(r);
    if (c.lines) {
      EXPECT_GT(held, c.held_at_least) << c.target;
      EXPECT_GE(room.claimed, 2 * held) << c.target;
      EXPECT_LE(room.claimed, 2 * held + kLinesLookRoom) << c.target;
    } else {
      EXPECT_EQ(room.claimed, 0u) << c.target;
      EXPECT_EQ(held, 0u) << c.target;
      ASSERT_TRUE(r.stream) << c.target;
      const auto body = body_of(r);
      EXPECT_GT(body.size(), 400'000u) << c.target;
      EXPECT_NO_THROW(testing::read_single_entry_zip(body)) << c.target;
    }
  }
}

// A tail or head that reads only the part of the window its lines take
// (where they begin or end looked for a block at a time) is the one
// selected from the whole window: lines of every length (an empty one, one
// longer than a block, one that ends with a CR), files smaller and larger
// than the window, a window that begins inside a line, counts up to more
// lines than there are.
TEST_F(LogLinesTest, LinesReadAsFarAsTheyTakeAreThoseOfTheWholeWindow) {
  std::mt19937 random(11);
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{70'000}, std::size_t{300'000}, kLogReadWindow + 5000}) {
    std::string text;
    while (text.size() < size) {
      const auto kind = random() % 50;
      const std::size_t length = kind == 0 ? 200'000 : kind == 1 ? 0 : random() % 300;
      for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + random() % 26);
      text += kind == 2 ? "\r\n" : "\n";
    }
    if (size > 0 && random() % 2) text += "no line end";
    dir.write("corvane.2026-03-14.log", text);
    for (const bool from_end : {true, false}) {
      auto window = read_log_file_blocking(dir / "corvane.2026-03-14.log", from_end);
      ASSERT_TRUE(window);
      for (const std::uint64_t count : {1, 2, 199, 500, 3000, 10000}) {
        const auto query = "?lines=" + std::to_string(count);
        const auto r = from_end ? tail(query) : head(query);
        ASSERT_EQ(r.status, 200u) << size << query;
        EXPECT_TRUE(r.body == join_log_lines(select_log_lines(window->bytes, count, from_end), std::nullopt))
            << "size " << size << " from_end " << from_end << query;
      }
    }
  }
}

// The live stream, one piece at a time, on the fake clock.
class LogStreamTest : public ::testing::Test {
 protected:
  boost::asio::io_context ctx;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  http::Response response = logs_stream(clock, clock);

  void TearDown() override { logging::detail::reset_runtime_log_level(); }

  // Asks for the next piece; it is there once the returned cell is set.
  std::shared_ptr<std::optional<std::string>> ask() {
    auto cell = std::make_shared<std::optional<std::string>>();
    boost::asio::co_spawn(
        ctx,
        [stream = response.stream, cell]() -> boost::asio::awaitable<void> {
          auto piece = co_await stream->next();
          *cell = piece.value_or("<end>");
        },
        boost::asio::detached);
    testing::drain(ctx);
    return cell;
  }

  std::string next_piece() {
    auto cell = ask();
    EXPECT_TRUE(testing::run_until(
        ctx, [&] { return cell->has_value(); }, 10s));
    return cell->value_or("");
  }
};

TEST_F(LogStreamTest, HeadersAndEvents) {
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(response.headers.get("cache-control"), "no-cache");
  logging::capture_log_line("2026 INFO corvane::x: hello");
  EXPECT_EQ(next_piece(), "event: log\ndata: 2026 INFO corvane::x: hello\n\n");
}

TEST_F(LogStreamTest, KeepAliveEvery15SecondsRestartedByAnEvent) {
  auto first = ask();
  clock->advance(14s);
  testing::drain(ctx);
  EXPECT_FALSE(first->has_value());
  clock->advance(1s);
  ASSERT_TRUE(testing::run_until(
      ctx, [&] { return first->has_value(); }, 10s));
  EXPECT_EQ(**first, ":\n\n");

  auto second = ask();
  clock->advance(10s);
  logging::capture_log_line("a line");
  ASSERT_TRUE(testing::run_until(
      ctx, [&] { return second->has_value(); }, 10s));
  EXPECT_EQ(**second, "event: log\ndata: a line\n\n");

  auto third = ask();
  clock->advance(14s);
  testing::drain(ctx);
  EXPECT_FALSE(third->has_value());
  clock->advance(1s);
  ASSERT_TRUE(testing::run_until(
      ctx, [&] { return third->has_value(); }, 10s));
  EXPECT_EQ(**third, ":\n\n");
}

TEST_F(LogStreamTest, WebLevelFiltersLinesWithALevel) {
  logging::set_runtime_log_level(logging::Level::Warn, std::nullopt);
  auto piece = ask();
  logging::capture_log_line("t  INFO corvane: dropped");
  testing::drain(ctx);
  EXPECT_FALSE(piece->has_value());
  clock->advance(10s);  // dropped lines are no events: the keep-alive still counts from the start
  logging::capture_log_line("no level here");
  ASSERT_TRUE(testing::run_until(
      ctx, [&] { return piece->has_value(); }, 10s));
  EXPECT_EQ(**piece, "event: log\ndata: no level here\n\n");
  logging::capture_log_line("t  WARN corvane: kept\rsecond");
  EXPECT_EQ(next_piece(), "event: log\ndata: t  WARN corvane: kept\ndata: second\n\n");
}

TEST_F(LogStreamTest, LaggingReaderSkipsWhatWasLost) {
  for (int i = 0; i < 1500; ++i) logging::capture_log_line("line " + std::to_string(i));
  for (int i = 1500 - static_cast<int>(logging::kLogBroadcastCapacity); i < 1500; ++i) {
    ASSERT_EQ(next_piece(), "event: log\ndata: line " + std::to_string(i) + "\n\n");
  }
  logging::capture_log_line("after");
  EXPECT_EQ(next_piece(), "event: log\ndata: after\n\n");
}

}  // namespace
}  // namespace corvane::web::logs
