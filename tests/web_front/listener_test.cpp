#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "h2_client.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"
#include "web/tls/client_answers.hpp"
#include "web/tls/listener.hpp"

namespace corvane::web::tls {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::seconds;
// The server runs on its own thread: waits are real (bounded) time.
using corvane::testing::eventually;

constexpr std::size_t kBigAnswer = 1 << 20;
constexpr std::size_t kHugeAnswer = 8 << 20;

// An event stream whose first piece never comes.
class EndlessStream final : public http::BodyStream {
 public:
  explicit EndlessStream(std::shared_ptr<testing::FakeClock> clock) : clock_(std::move(clock)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    co_await clock_->sleep(std::chrono::hours(24));
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<testing::FakeClock> clock_;
};

// A body that goes out in two pieces and ends: no event stream.
class TwoPieces final : public http::BodyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    co_return std::string(1, static_cast<char>('a' + 2 - left_--));
  }
  bool lasting() const override { return false; }

 private:
  int left_ = 2;
};

class ListenerTest : public ::testing::Test {
 protected:
  void start(std::size_t max_pending = kMaxPendingHandshakes) {
    start_with([&](ListenerOptions& o) { o.max_pending_handshakes = max_pending; });
  }
  // Room for one big answer and a half on a connection, two and a half in
  // all.
  void start_with_room_for_big_answers() {
    start_with([](ListenerOptions& o) {
      o.unsent_per_connection = kBigAnswer * 3 / 2;
      o.unsent_answers = kBigAnswer * 5 / 2;
    });
  }
  void start_with(const std::function<void(ListenerOptions&)>& adjust) {
    auto id = generate_tls_identity("");
    ASSERT_TRUE(id);
    auto cfg = build_tls_server_config(*id);
    ASSERT_TRUE(cfg);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    ListenerOptions opts;
    opts.timer = clock;
    opts.clock = clock;
    adjust(opts);
    // Admits every request with a 64 KiB body limit, of the client its x-client names if any, of the account
    // its x-account names if any (the path /open without sign-in, with a deadline of 10 s for the whole body;
    // /spool with a limit of 1 MiB, spooled to a file; /small with a limit of 100 bytes) and answers with the
    // size of the body it got (for a spooled one "spooled", its size, and whether its bytes are pattern());
    // /shared answers a shared text, /empty 204, /big 1 MiB of text of its own (counted in big_made; a GET's
    // can be made again, counted in big_remade too), /claimed the same after it claimed room for it (counted
    // in claiming and claimed_made), /huge 8 MiB shared, /events an event stream that never ends and /throw
    // throws; the check of /check-throws throws.
    http::Application app{
        .admit = [dir = spool_dir.path(),
                  ended = ended_clients](const http::Request& head) -> asio::awaitable<http::Admission> {
          if (head.path() == "/check-throws") throw std::runtime_error("check broke");
          http::Admission a{.body_limit = 65536};
          if (head.path() == "/open") {
            a.body_deadline = seconds(10);
            a.without_sign_in = true;
          }
          if (head.path() == "/spool") {
            a.body_limit = 1 << 20;
            a.body_spool_dir = dir;
          }
          if (head.path() == "/small") a.body_limit = 100;
          if (auto who = head.headers.get("x-client")) {
            a.client = std::string(*who);
            a.ended = [ended, name = a.client] { return ended->has(name); };
          }
          if (auto of = head.headers.get("x-account")) a.account = std::string(*of);
          co_return a;
        },
        .answer = [clock = clock, big_made = big_made, big_remade = big_remade, claiming = claiming,
                   claimed_made = claimed_made](http::Request& req) -> asio::awaitable<http::Response> {
          http::Response res;
          if (req.path() == "/big") {
            res.body = std::string(kBigAnswer, 'b');
            ++*big_made;
            if (req.method == "GET") {
              req.make_again = [big_made, big_remade](http::Request&) -> http::Answer {
                ++*big_made;
                ++*big_remade;
                http::Response again;
                again.body = std::string(kBigAnswer, 'b');
                return again;
              };
            }
            co_return res;
          }
          if (req.path() == "/claimed") {
            ++*claiming;
            co_await http::claim_answer_room(req, kBigAnswer);
            res.body = std::string(kBigAnswer, 'c');
            ++*claimed_made;
            co_return res;
          }
          if (req.path() == "/huge") {
            static const auto text = std::make_shared<const std::string>(kHugeAnswer, 'h');
            res.shared_body = text;
            co_return res;
          }
          if (req.path() == "/pieces") {
            res.stream = std::make_shared<TwoPieces>();
            co_return res;
          }
          if (req.path() == "/events") {
            res.headers.add("Content-Type", "text/event-stream");
            res.stream = std::make_shared<EndlessStream>(clock);
            co_return res;
          }
          if (req.path() == "/shared") {
            static const auto text = std::make_shared<const std::string>("shared text");
            res.shared_body = text;
            res.headers.add("X-Kind", "shared");
            res.headers.add("connection", "keep-alive");  // the listener's business: dropped
            co_return res;
          }
          if (req.path() == "/empty") {
            res.status = 204;
            co_return res;
          }
          if (req.path() == "/throw") throw std::runtime_error("handler broke");
          if (req.path() == "/thread") {
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            res.body = name;
            co_return res;
          }
          res.body = std::to_string(req.body.size());
          if (req.body_file) {
            std::string back(req.body_file->size(), '\0');
            auto n = req.body_file->read_at(0, back.data(), back.size());
            const bool same = n && *n == back.size() && back == pattern(back.size());
            res.body = "spooled " + std::to_string(back.size()) + (same ? " same" : " differs");
          }
          co_return res;
        },
    };
    if (adjust_app) adjust_app(app);
    app.stamp_own = stamp_own;
    server = runtime::spawn(io.get_executor(), serve_https(std::move(acceptor), *cfg, std::move(app), opts));
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    server.abort();
    // The listener's own end: its connections and their tasks end before
    // the context goes. Stopped sooner, the connection thread that ends the
    // last of them would wake the listener's task in a context being torn
    // down.
    eventually([&] { return !server.valid() || server.is_finished(); }, std::chrono::seconds(10));
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // A connection from `from` (any address of 127/8); `receive_buffer` sets
  // the client's socket buffer first.
  tcp::socket connect(const char* from = "127.0.0.1", int receive_buffer = 0) {
    tcp::socket s(client_io);
    s.open(tcp::v4());
    if (receive_buffer > 0) s.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return s;
  }
  // A TLS connection after its handshake (the server's certificate is not
  // checked).
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_connect(const char* from = "127.0.0.1",
                                                              int receive_buffer = 0) {
    auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(connect(from, receive_buffer), client_tls);
    stream->handshake(asio::ssl::stream_base::client);
    return stream;
  }
  template <class Stream>
  static std::string read_to_end(Stream& s) {
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }
  // The bytes sent to /spool.
  static std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return out;
  }
  // Files of the spool directory that the process holds open (they have no
  // name there).
  std::size_t open_spool_files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(e.path(), ec).string();
      n += !ec && target.starts_with(spool_dir.path().string() + "/");
    }
    return n;
  }
  // Changes the application, when set before start().
  std::function<void(http::Application&)> adjust_app;
  // The application's stamp on the listener's own answers, when set before start().
  std::function<void(const http::Request&, http::Response&)> stamp_own;
  testing::TempDir spool_dir;
  testing::LogRecorder logs;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::io_context client_io;
  asio::ssl::context client_tls{asio::ssl::context::tls_client};
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  // Answers of /big made, and of them those made again (not by the
  // application); handlers of /claimed that began, and their answers made.
  std::shared_ptr<std::atomic<int>> big_made = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> big_remade = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> claiming = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> claimed_made = std::make_shared<std::atomic<int>>(0);
  // The clients (x-client) whose sign-in has ended.
  struct Ended {
    std::mutex mu;
    std::set<std::string> names;
    void end(std::string name) {
      std::lock_guard lk(mu);
      names.insert(std::move(name));
    }
    bool has(const std::string& name) {
      std::lock_guard lk(mu);
      return names.contains(name);
    }
  };
  std::shared_ptr<Ended> ended_clients = std::make_shared<Ended>();
  std::uint16_t port = 0;
  runtime::JoinHandle<void> server;
  std::thread thread;
};

TEST_F(ListenerTest, PlainHttpIsRedirectedToTheConnectedPort) {
  start();
  auto s = connect();
  asio::write(s, asio::buffer(std::string("GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\nignored")));
  EXPECT_EQ(read_to_end(s),
            "HTTP/1.1 308 Permanent Redirect\r\nLocation: https://127.0.0.1:" + std::to_string(port) +
                "/a?b=1\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  auto big = connect();
  asio::write(big, asio::buffer("GET /" + std::string(9000, 'a')));
  EXPECT_EQ(read_to_end(big), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  auto half = connect();
  asio::write(half, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  half.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(half), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(ListenerTest, StalledClientsAreDroppedAtTheDeadline) {
  start();
  auto s = connect();
  asio::write(s, asio::buffer(std::string("GE")));
  // The first byte is seen (its own deadline is gone); the handshake's runs.
  ASSERT_TRUE(
      eventually([&] { return clock->remaining() == std::vector<ports::Duration>{kHandshakeDeadline}; }));
  clock->advance(seconds(9));
  s.non_blocking(true);
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "still open before the deadline";
  s.non_blocking(false);
  clock->advance(seconds(1));
  EXPECT_EQ(read_to_end(s), "");
  EXPECT_TRUE(eventually([&] {
    return logs.count({"timed out incomplete web handshake", "127.0.0.1:"}) == 1;
  }));
}

TEST_F(ListenerTest, RejectionsAndSilentCloses) {
  start();
  { auto quiet = connect(); }
  auto lower = connect();
  asio::write(lower, asio::buffer(std::string("get / HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_EQ(read_to_end(lower), "");
  EXPECT_TRUE(eventually([&] { return logs.count({"DEBUG", "rejected web connection", "address="}) == 1; }));
  EXPECT_EQ(logs.count({"rejected web connection"}), 1u) << "a connection closed at once is not logged";
  EXPECT_EQ(logs.count({"ERROR"}), 0u);
}

TEST_F(ListenerTest, AHandlerThatThrowsAnswers500AndIsLogged) {
  start();
  auto s = tls_connect();
  asio::write(*s, asio::buffer(std::string("GET /throw?token=secret HTTP/1.1\r\nHost: h\r\n\r\n")));
  std::string answer;
  boost::system::error_code ec;
  asio::read_until(*s, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
  EXPECT_EQ(logs.count({"ERROR", "request handler failed", "GET /throw", "handler broke"}), 1u);
  EXPECT_EQ(logs.count({"secret"}), 0u) << "the query is not logged";
}

TEST_F(ListenerTest, HandshakesInFlightAreBounded) {
  start(/*max_pending=*/2);
  auto a = connect();
  auto b = connect();
  // Each under its first-byte and handshake deadlines.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 4; }));
  auto c = connect();  // waits for a place
  asio::write(c, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  c.non_blocking(true);
  char ch;
  boost::system::error_code ec;
  c.read_some(asio::buffer(&ch, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "not accepted while two handshakes are pending";
  c.non_blocking(false);
  a.close();  // one handshake ends: accepting resumes
  EXPECT_TRUE(read_to_end(c).starts_with("HTTP/1.1 308 Permanent Redirect\r\n"));
}

TEST_F(ListenerTest, BodyDeadlineIsPerRead) {
  start();
  auto s = tls_connect();
  // A first request, so that the handshake (and its deadline) is over.
  std::string answer;
  boost::system::error_code ec;
  asio::write(*s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  asio::read_until(*s, asio::dynamic_buffer(answer), "\r\n\r\n0", ec);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  ASSERT_EQ(clock->sleepers(), 0u);
  // 5 pieces, 20 s apart: longer than the idle deadline in all, each read
  // well within it.
  const std::string piece(1000, 'x');
  asio::write(*s, asio::buffer("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + piece));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }))
        << "the body read waits under its deadline";
    clock->advance(seconds(20));
    asio::write(*s, asio::buffer(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  answer.clear();
  asio::read_until(*s, asio::dynamic_buffer(answer), "\r\n\r\n5000", ec);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;

  // A body that stalls for the idle deadline ends the connection unanswered.
  asio::write(*s, asio::buffer("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345"));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock->advance(seconds(1));
  answer.clear();
  asio::read(*s, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer, "");
}

// A request on an established TLS connection; the answer's head and as
// much of its body as came with it.
template <class Stream>
std::string ask(Stream& s, const std::string& request) {
  std::string answer;
  boost::system::error_code ec;
  asio::write(s, asio::buffer(request), ec);
  if (ec) return "";
  asio::read_until(s, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  return answer;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

// Every handshake place is taken: a new connection waits until the
// handshake that has waited longest for its next byte has waited 250 ms, and
// takes its place.
TEST_F(ListenerTest, AStalledHandshakeGivesItsPlaceToANewConnection) {
  start(/*max_pending=*/2);
  auto a = connect("127.0.0.2");
  asio::write(a, asio::buffer(std::string("\x16")));  // one byte of a TLS record, then nothing
  ASSERT_TRUE(
      eventually([&] { return clock->remaining() == std::vector<ports::Duration>{kHandshakeDeadline}; }));
  clock->advance(std::chrono::milliseconds(100));
  auto b = connect("127.0.0.3");
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 3; }));
  auto c = connect("127.0.0.4");
  asio::write(c, asio::buffer(kGet));
  // c waits 150 ms more, until a has waited 250 ms.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 4; }));
  c.non_blocking(true);
  char ch;
  boost::system::error_code ec;
  c.read_some(asio::buffer(&ch, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
  c.non_blocking(false);
  clock->advance(std::chrono::milliseconds(150));
  // On a busy machine a's byte may have been read after the clock's first
  // step: a then waited that much less, and c's place comes a little later.
  for (int step = 0;
       step < 10 && !eventually([&] { return c.available() > 0; }, std::chrono::milliseconds(500)); ++step) {
    clock->advance(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(read_to_end(a), "");
  EXPECT_TRUE(read_to_end(c).starts_with("HTTP/1.1 308 Permanent Redirect\r\n"));
  EXPECT_TRUE(eventually([&] {
    return logs.count({"DEBUG", "closed a stalled web handshake for a new connection", "127.0.0.2:"}) == 1;
  }));
  EXPECT_EQ(logs.count({"rejected web connection"}), 0u) << "the closed handshake is logged once";
  b.non_blocking(true);
  b.read_some(asio::buffer(&ch, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "b has waited less";
}

// A connection that finds every place taken is taken in at once and waits
// beside the accept loop, never in the listen queue: a few wait, in the
// order they came, and when there are too many, the address with the most
// of them gives its newest up.
TEST_F(ListenerTest, ConnectionsWaitForAPlaceBesideTheAcceptLoop) {
  start_with([](ListenerOptions& o) {
    o.max_pending_handshakes = 1;
    o.caps.waiting_handshakes = 2;
  });
  auto a = connect("127.0.0.2");  // silent: holds the one place
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));
  auto w1 = connect("127.0.0.3");
  asio::write(w1, asio::buffer(kGet));
  // w1 waits until a has waited 250 ms for its first byte.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 3; }));
  auto w2 = connect("127.0.0.3");
  asio::write(w2, asio::buffer(kGet));
  auto d = connect("127.0.0.4");
  asio::write(d, asio::buffer(kGet));
  ASSERT_TRUE(eventually([&] {
    return logs.count({"DEBUG", "closed a web connection waiting for a handshake place", "127.0.0.3:"}) == 1;
  }));
  EXPECT_EQ(read_to_end(w2), "");
  clock->advance(std::chrono::milliseconds(250));
  EXPECT_EQ(read_to_end(a), "");
  EXPECT_TRUE(read_to_end(w1).starts_with("HTTP/1.1 308 Permanent Redirect\r\n"));
  EXPECT_TRUE(read_to_end(d).starts_with("HTTP/1.1 308 Permanent Redirect\r\n"));
  EXPECT_EQ(logs.count({"closed a stalled web handshake for a new connection"}), 1u);
}

const std::string kSlowOpen = "POST /open HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345";

// Requests without sign-in: a few per address at once; the next is told to
// come back, while signed-in requests and other addresses go on.
TEST_F(ListenerTest, RequestsWithoutSignInAreBoundedPerAddress) {
  start_with([](ListenerOptions& o) { o.caps.open_requests_per_address = 1; });
  auto first = tls_connect("127.0.0.2");
  asio::write(*first, asio::buffer(kSlowOpen));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; })) << "its body is being read";
  auto second = tls_connect("127.0.0.2");
  const auto refused = ask(*second, kSlowOpen);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos) << refused;
  EXPECT_NE((refused + read_to_end(*second))
                .find("Too many requests without sign-in from this address are in progress; try again later"),
            std::string::npos);
  auto signed_in = tls_connect("127.0.0.2");
  EXPECT_TRUE(ask(*signed_in, kGet).starts_with("HTTP/1.1 200 OK\r\n"));
  auto other = tls_connect("127.0.0.3");
  asio::write(*other, asio::buffer(kSlowOpen));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 4; }));
  EXPECT_TRUE(ask(*first, "67890").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(ask(*other, "67890").starts_with("HTTP/1.1 200 OK\r\n"));
}

// A full table closes an idle connection for a new one, else the oldest
// request without sign-in.
TEST_F(ListenerTest, RequestsWithoutSignInMakeRoomInAFullTable) {
  start_with([](ListenerOptions& o) { o.caps.open = 2; });
  auto first = tls_connect("127.0.0.2");
  asio::write(*first, asio::buffer(kSlowOpen));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));
  auto idle = tls_connect("127.0.0.3");
  ASSERT_TRUE(ask(*idle, kGet).starts_with("HTTP/1.1 200 OK\r\n"));
  auto next = tls_connect("127.0.0.4");
  EXPECT_EQ(read_to_end(*idle).find("HTTP/"), std::string::npos);
  asio::write(*next, asio::buffer(kSlowOpen));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 4; }));
  auto last = tls_connect("127.0.0.5");
  EXPECT_EQ(read_to_end(*first), "") << "the oldest request without sign-in";
  EXPECT_TRUE(ask(*last, kGet).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(ask(*next, "67890").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ListenerTest, EventStreamsBeyondTheirBoundAreRefused) {
  start_with([](ListenerOptions& o) { o.caps.streams_per_address = 1; });
  const std::string events = "GET /events HTTP/1.1\r\nHost: h\r\n\r\n";
  auto first = tls_connect();
  EXPECT_TRUE(ask(*first, events).starts_with("HTTP/1.1 200 OK\r\n"));
  auto second = tls_connect();
  const auto refused = ask(*second, events);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_NE(refused.find("Retry-After: 30\r\n"), std::string::npos) << refused;
  const std::string text = "Too many event streams are open; try again later";
  std::string body = refused.substr(refused.find("\r\n\r\n") + 4);
  boost::system::error_code ec;
  if (body.size() < text.size()) {
    asio::read(*second, asio::dynamic_buffer(body), asio::transfer_exactly(text.size() - body.size()), ec);
  }
  EXPECT_EQ(body, text);
  // The connection stays for other requests, a body in pieces among them
  // (no event stream); once the first stream has ended, a stream may be
  // opened again.
  EXPECT_TRUE(ask(*second, kGet).starts_with("HTTP/1.1 200 OK\r\n"));
  auto third = tls_connect();
  const auto pieces = ask(*third, "GET /pieces HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(pieces.starts_with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) << pieces;
  std::string rest = pieces.substr(pieces.find("\r\n\r\n") + 4);
  const std::string chunks = "1\r\na\r\n1\r\nb\r\n0\r\n\r\n";
  if (rest.size() < chunks.size()) {
    asio::read(*third, asio::dynamic_buffer(rest), asio::transfer_exactly(chunks.size() - rest.size()), ec);
  }
  EXPECT_EQ(rest, chunks);
  first->next_layer().close();
  clock->advance(std::chrono::hours(24));  // the first stream ends
  EXPECT_TRUE(eventually([&] {
    auto again = tls_connect();
    return ask(*again, events).starts_with("HTTP/1.1 200 OK\r\n");
  }));
}

// The head is the listener's: the application's fields in order, then the
// connection's fate and the body's length; a shared body goes out as it is.
TEST_F(ListenerTest, AnswersAreFramedByTheListener) {
  start();
  auto s = tls_connect();
  asio::write(*s, asio::buffer(std::string("GET /shared HTTP/1.1\r\nHost: h\r\n\r\n"
                                           "HEAD /shared HTTP/1.1\r\nHost: h\r\n\r\n"
                                           "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n"
                                           "GET /shared HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                           "GET /shared HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")));
  EXPECT_EQ(
      read_to_end(*s),
      "HTTP/1.1 200 OK\r\nX-Kind: shared\r\nContent-Length: 11\r\n\r\nshared text"
      "HTTP/1.1 200 OK\r\nX-Kind: shared\r\nContent-Length: 11\r\n\r\n"
      "HTTP/1.1 204 No Content\r\n\r\n"
      "HTTP/1.0 200 OK\r\nX-Kind: shared\r\nConnection: keep-alive\r\nContent-Length: 11\r\n\r\nshared text"
      "HTTP/1.1 200 OK\r\nX-Kind: shared\r\nConnection: close\r\nContent-Length: 11\r\n\r\nshared text");
}

// The application decides and answers at once where it can, after a wait
// where it must; where it throws, the answer is 500 (and a failed
// admission ends the connection, as a failed check does).
TEST_F(ListenerTest, AdmissionsAndAnswersAtOnceOrLater) {
  adjust_app = [](http::Application& app) {
    app.admit = [admit = app.admit](const http::Request& head) -> http::Soon<http::Admission> {
      if (head.path() == "/refused-now") return http::Admission{.refusal = http::Response{.status = 403}};
      if (head.path() == "/admit-throws") throw std::runtime_error("cannot tell");
      if (head.path() == "/waited") return admit(head);
      return http::Admission{.body_limit = 65536};
    };
    app.answer = [answer = app.answer](http::Request& req) -> http::Answer {
      if (req.path() == "/answer-throws") throw std::runtime_error("cannot answer");
      if (req.path() != "/now") return answer(req);
      http::Response res;
      res.body = "now " + req.body;
      return res;
    };
  };
  start();
  auto s = tls_connect();
  asio::write(*s, asio::buffer(std::string("POST /now HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                                           "GET /waited HTTP/1.1\r\nHost: h\r\n\r\n"
                                           "GET /refused-now HTTP/1.1\r\nHost: h\r\n\r\n"
                                           "GET /answer-throws HTTP/1.1\r\nHost: h\r\n\r\n"
                                           "GET /admit-throws HTTP/1.1\r\nHost: h\r\n\r\n")));
  EXPECT_EQ(read_to_end(*s),
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nnow abc"
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n0"
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(logs.count({"ERROR", "request handler failed", "GET /answer-throws", "cannot answer"}), 1u);
  EXPECT_EQ(logs.count({"ERROR", "request admission failed", "GET /admit-throws", "cannot tell"}), 1u);
}

// With threads of its own, the listener serves each connection on one of
// them, handshake and requests alike; stopping it while connections are
// open, in the middle of a body, drops them.
TEST_F(ListenerTest, ConnectionsRunOnThreadsOfTheirOwn) {
  start_with([](ListenerOptions& o) { o.connection_threads = 2; });
  std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(tls_connect());
    for (int j = 0; j < 2; ++j) {
      auto answer = ask(*open.back(), "GET /thread HTTP/1.1\r\nHost: h\r\n\r\n");
      const std::string name = "corvane-web";
      const auto head_end = answer.find("\r\n\r\n") + 4;
      boost::system::error_code ec;
      if (answer.size() < head_end + name.size()) {
        asio::read(*open.back(), asio::dynamic_buffer(answer),
                   asio::transfer_exactly(head_end + name.size() - answer.size()), ec);
      }
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + name)) << answer;
    }
  }
  asio::write(*open[0],
              asio::buffer(std::string("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nxx")));
  server.abort();
  for (auto& s : open) EXPECT_EQ(read_to_end(*s), "");
}

TEST_F(ListenerTest, PendingHandshakesPerAddressAndTheFirstByteDeadline) {
  start_with([](ListenerOptions& o) { o.caps.pending_per_address = 2; });
  auto a = connect("127.0.0.2");
  auto b = connect("127.0.0.2");
  // Each silent connection waits under the first-byte and handshake deadlines.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 4; }));
  // A third one of the same address is closed at once; other addresses and
  // the host itself go on.
  auto refused = connect("127.0.0.2");
  asio::write(refused, asio::buffer(kGet));
  EXPECT_EQ(read_to_end(refused), "");
  EXPECT_TRUE(eventually([&] {
    return logs.count({"rejected web connection",
                       "127.0.0.2:", "too many pending handshakes from this address"}) == 1;
  }));
  for (const char* from : {"127.0.0.3", "127.0.0.1"}) {
    auto other = connect(from);
    asio::write(other, asio::buffer(kGet));
    EXPECT_TRUE(read_to_end(other).starts_with("HTTP/1.1 308 Permanent Redirect\r\n")) << from;
  }
  // A connection that has sent nothing for 3 s is closed, long before the
  // handshake deadline; its address may then connect again.
  clock->advance(seconds(3));
  EXPECT_EQ(read_to_end(a), "");
  EXPECT_EQ(read_to_end(b), "");
  EXPECT_TRUE(eventually([&] {
    return logs.count({"timed out incomplete web handshake", "127.0.0.2:"}) == 2;
  }));
  auto again = connect("127.0.0.2");
  asio::write(again, asio::buffer(kGet));
  EXPECT_TRUE(read_to_end(again).starts_with("HTTP/1.1 308 Permanent Redirect\r\n"));
}

TEST_F(ListenerTest, IdleConnectionsMakeRoomForNewOnes) {
  start_with([](ListenerOptions& o) {
    o.caps.open = 3;
    o.caps.open_per_address = 2;
  });
  auto a1 = tls_connect("127.0.0.2");
  auto a2 = tls_connect("127.0.0.2");
  ASSERT_TRUE(ask(*a2, kGet).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(ask(*a1, kGet).starts_with("HTTP/1.1 200 OK\r\n"));
  // The address is at its bound: its longest-idle connection (a2) is closed
  // for the new one.
  auto a3 = tls_connect("127.0.0.2");
  EXPECT_EQ(read_to_end(*a2), "");
  ASSERT_TRUE(ask(*a3, kGet).starts_with("HTTP/1.1 200 OK\r\n"));
  // The table is full (a1, a3, b1): a1 has waited longest of all.
  auto b1 = tls_connect("127.0.0.3");
  ASSERT_TRUE(ask(*b1, kGet).starts_with("HTTP/1.1 200 OK\r\n"));
  auto b2 = tls_connect("127.0.0.3");
  EXPECT_EQ(read_to_end(*a1), "");
  for (auto* s : {a3.get(), b1.get(), b2.get()})
    EXPECT_TRUE(ask(*s, kGet).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ListenerTest, BodiesShareABudget) {
  start_with([](ListenerOptions& o) {
    o.body_budget = 100;
    o.small_body = 10;
  });
  auto first = tls_connect();
  asio::write(*first, asio::buffer("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 80\r\n\r\n" +
                                   std::string(10, 'x')));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; })) << "the first body is being read";
  // 80 + 30 bytes exceed the budget: 503 before the body, and the
  // connection closes; 80 + 20 fit.
  auto over = tls_connect();
  const auto refused = ask(*over, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 30\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos) << refused;
  EXPECT_NE(
      (refused + read_to_end(*over)).find("Too many request bodies are being received; try again later"),
      std::string::npos);
  auto fits = tls_connect();
  std::string answer =
      ask(*fits, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'y'));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // Once the first body is in and handled, its bytes are free again.
  answer = ask(*first, std::string(70, 'x'));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  answer =
      ask(*fits, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'y'));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // A small body takes nothing from the budget: it goes in while the budget
  // is full; a chunked one counts as large as its route's limit.
  asio::write(*first, asio::buffer("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" +
                                   std::string(10, 'x')));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; })) << "the budget is full";
  auto small = tls_connect();
  answer =
      ask(*small, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n" + std::string(10, 'z'));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  answer = ask(*small, "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
}

// A body refused by its head is never read, yet its client may still be
// sending it (a proxy in front streams it on). Its answer must reach that
// client: the connection is not reset under it while it sends.
TEST_F(ListenerTest, ABodyRefusedByItsHeadDoesNotCostItsClientTheAnswer) {
  start();
  auto s = tls_connect();
  const std::size_t length = 16 << 20;  // more than the socket buffers between us hold
  boost::system::error_code ec;
  asio::write(
      *s, asio::buffer(fmt::format("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", length)),
      ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string piece(64 * 1024, 'x');
  for (std::size_t sent = 0; sent < length && !ec; sent += piece.size())
    asio::write(*s, asio::buffer(piece), ec);
  EXPECT_FALSE(ec) << "the body could not be sent whole: " << ec.message();
  std::string answer;
  asio::read(*s, asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large\r\n"))
      << answer.substr(0, 200) << ec.message();
}

TEST_F(ListenerTest, AnOpenRouteBodyHasAWholeBodyDeadline) {
  start();
  auto s = tls_connect();
  ASSERT_TRUE(ask(*s, kGet).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_EQ(clock->sleepers(), 0u);
  // A piece every 4 s: each read is well within the idle deadline, the
  // whole body is not in after 10 s.
  const std::string piece(100, 'x');
  asio::write(*s, asio::buffer("POST /open HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + piece));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; })) << "the whole body and the read wait";
    clock->advance(seconds(4));
    asio::write(*s, asio::buffer(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));
  clock->advance(seconds(2));
  EXPECT_EQ(read_to_end(*s), "");
}

TEST_F(ListenerTest, SpooledBodiesGoToAFileThatGoesWithTheRequest) {
  start();
  const std::string body = pattern(600 * 1024);  // more than two of the spool's blocks
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 100'000) {
    const auto piece = body.substr(at, 100'000);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string answer;  // its start
  } cases[] = {
      {"with a length",
       fmt::format("POST /spool HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: {}\r\n\r\n",
                   body.size()) +
           body,
       "HTTP/1.1 200 OK\r\n"},
      {"chunked",
       "POST /spool HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "HTTP/1.1 200 OK\r\n"},
      {"declared over the limit",
       fmt::format("POST /spool HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", (1 << 20) + 1),
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"chunked past the limit in its second chunk",
       "POST /spool HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\n", (1 << 20) - 10, std::string((1 << 20) - 10, 'z')) + "14\r\n" +
           std::string(20, 'z') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  for (const auto& c : cases) {
    auto s = tls_connect();
    std::string answer = ask(*s, c.request);
    answer += read_to_end(*s);  // each answer closes the connection
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.what << ": " << answer.substr(0, 200);
    if (c.answer == "HTTP/1.1 200 OK\r\n") {
      EXPECT_TRUE(answer.ends_with("spooled " + std::to_string(body.size()) + " same")) << c.what;
    }
    EXPECT_TRUE(eventually([&] { return open_spool_files() == 0; })) << c.what;
  }

  // A body dropped halfway: its file is open while it arrives, gone with the
  // connection; nothing ever has a name in the directory.
  {
    auto s = tls_connect();
    asio::write(*s, asio::buffer(fmt::format("POST /spool HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n",
                                             body.size()) +
                                 body.substr(0, 300 * 1024)));
    ASSERT_TRUE(eventually([&] { return open_spool_files() == 1; }));
    EXPECT_TRUE(std::filesystem::is_empty(spool_dir.path()));
  }
  EXPECT_TRUE(eventually([&] { return open_spool_files() == 0; }));
  EXPECT_TRUE(std::filesystem::is_empty(spool_dir.path()));
}

// A restart waits for the answers in flight: each is held from its
// request's head until it is written and, while a restart is announced,
// until the client has its bytes; an event stream only until its head is
// out. The connections stay open for further requests.
TEST_F(ListenerTest, ARestartWaitsUntilTheAnswersInFlightAreOut) {
  auto answers = std::make_shared<runtime::AnswerGate>();
  start_with([&](ListenerOptions& o) { o.answers = answers; });
  auto idle = tls_connect();
  ASSERT_TRUE(ask(*idle, kGet).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(eventually([&] { return answers->in_flight() == 0; })) << "an idle connection holds nothing";

  answers->announce_restart();
  // A client with a small buffer asks for a large answer and reads nothing yet.
  auto slow = tls_connect("127.0.0.1", 4096);
  asio::write(*slow, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(eventually([&] { return answers->in_flight() == 1; }));
  EXPECT_FALSE(answers->wait_until_answered(std::chrono::milliseconds(200)))
      << "the answer has not reached its client";
  std::string answer;
  boost::system::error_code ec;
  asio::read_until(*slow, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  const auto whole = answer.find("\r\n\r\n") + 4 + kBigAnswer;
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 100);
  asio::read(*slow, asio::dynamic_buffer(answer), asio::transfer_exactly(whole - answer.size()), ec);
  ASSERT_EQ(answer.size(), whole) << ec.message();
  EXPECT_TRUE(answers->wait_until_answered(seconds(5)));
  EXPECT_TRUE(ask(*slow, kGet).starts_with("HTTP/1.1 200 OK\r\n"));

  auto events = tls_connect();
  const auto head = ask(*events, "GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(answers->wait_until_answered(seconds(5))) << "an open event stream does not hold a restart";
  EXPECT_TRUE(ask(*idle, kGet).starts_with("HTTP/1.1 200 OK\r\n"));
}

// An HTTP/2 client on a TLS connection of the fixture's: it opens with the
// connection preface (no protocol is negotiated) and passes bytes both ways
// until what the test waits for has happened or the server has ended the
// connection.
class H2Over {
 public:
  explicit H2Over(std::unique_ptr<asio::ssl::stream<tcp::socket>> s, std::uint32_t window = 65535,
                  bool auto_window = true)
      : s_(std::move(s)), client(window, auto_window) {}

  // Until `done` holds (true), or the connection ends or 10 s pass (done()).
  bool until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      if (!ended_) send(client.output());
      if (done()) return true;
      if (ended_) return false;
      // What the TLS stream holds already is read first; only then is the
      // socket waited for.
      char buf[16384];
      boost::system::error_code ec;
      s_->next_layer().non_blocking(true);
      const auto n = s_->read_some(asio::buffer(buf), ec);
      s_->next_layer().non_blocking(false);
      if (ec == asio::error::would_block) {
        pollfd p{s_->next_layer().native_handle(), POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      if (ec) {
        ended_ = true;
        continue;
      }
      if (!client.input(std::string_view(buf, n))) ended_ = true;
    }
    return done();
  }
  void send(const std::string& bytes) {
    if (bytes.empty()) return;
    boost::system::error_code ec;
    asio::write(*s_, asio::buffer(bytes), ec);
    if (ec) ended_ = true;
  }
  bool ended() const { return ended_; }
  // Until the server has done what it does with everything sent so far
  // (its answer to a PING sent after it).
  bool all_read() {
    const int pongs = client.pongs();
    client.ping();
    return until([&] { return client.pongs() > pongs; });
  }

 private:
  std::unique_ptr<asio::ssl::stream<tcp::socket>> s_;
  bool ended_ = false;

 public:
  testing::H2Client client;
};

// A client that opens with the HTTP/2 preface is served over HTTP/2 by the
// same application: whole, shared and bodiless answers, HEAD, a download
// larger than its window, an event stream, an upload spooled to a file, a
// handler that throws; the request's fields as HTTP/1.1 would carry them.
TEST_F(ListenerTest, Http2ClientsAreServedByTheSameApplication) {
  start();
  H2Over h(tls_connect());
  auto& c = h.client;
  const auto shared = c.request("GET", "/shared");
  const auto head = c.request("HEAD", "/shared");
  const auto empty = c.request("GET", "/empty");
  const auto big = c.request("GET", "/big");
  std::vector<std::pair<std::string, std::string>> upload_fields{{"content-length", "5"}};
  const auto upload = c.request("POST", "/upload", std::move(upload_fields), "12345");
  const auto events = c.request("GET", "/events");
  const auto thrown = c.request("GET", "/throw?token=secret");
  ASSERT_TRUE(h.until([&] {
    for (auto id : {shared, head, empty, big, upload, thrown}) {
      if (!c.answer(id).ended) return false;
    }
    return c.answer(events).status == 200;
  })) << "ended: "
      << h.ended() << [&] {
           std::string out;
           for (auto id : {shared, head, empty, big, upload, events, thrown}) {
             const auto& a = c.answer(id);
             out += fmt::format(" [{}: {} {}B {}{}]", id, a.status, a.body.size(), a.ended ? "ended" : "open",
                                a.reset ? fmt::format(" reset {}", *a.reset) : "");
           }
           return out;
         }();
  EXPECT_EQ(c.answer(shared).body, "shared text");
  EXPECT_EQ(c.answer(shared).field("x-kind"), std::optional<std::string>("shared"));
  EXPECT_FALSE(c.answer(shared).field("connection"));
  EXPECT_EQ(c.answer(head).field("content-length"), std::optional<std::string>("11"));
  EXPECT_EQ(c.answer(head).body, "");
  EXPECT_EQ(c.answer(empty).status, 204);
  EXPECT_EQ(c.answer(big).body, std::string(kBigAnswer, 'b'));
  EXPECT_EQ(c.answer(upload).body, "5");
  EXPECT_EQ(c.answer(events).field("content-type"), std::optional<std::string>("text/event-stream"));
  EXPECT_FALSE(c.answer(events).ended);
  EXPECT_EQ(c.answer(thrown).status, 500);
  EXPECT_EQ(logs.count({"ERROR", "request handler failed", "GET /throw", "handler broke"}), 1u);
  EXPECT_EQ(logs.count({"secret"}), 0u);

  std::vector<std::pair<std::string, std::string>> spool_fields;
  const auto spool = c.request("POST", "/spool", std::move(spool_fields), pattern(300000));
  ASSERT_TRUE(h.until([&] { return c.answer(spool).ended; }));
  EXPECT_EQ(c.answer(spool).body, "spooled 300000 same");
  EXPECT_TRUE(eventually([&] { return open_spool_files() == 0; })) << "the file goes with the request";
}

// A body beyond its route's limit is refused with 413: at once when its
// length is declared, once it passes the limit when not; the connection
// stays. A body that stalls for the idle timeout ends its stream.
TEST_F(ListenerTest, Http2BodiesWithinTheirLimits) {
  start();
  H2Over h(tls_connect());
  auto& c = h.client;
  const auto declared = c.open("POST", "/upload", {{"content-length", "70000"}});
  std::vector<std::pair<std::string, std::string>> undeclared_fields;
  std::string undeclared_body(70000, 'u');
  const auto undeclared =
      c.request("POST", "/upload", std::move(undeclared_fields), std::move(undeclared_body));
  ASSERT_TRUE(h.until([&] { return c.answer(declared).ended && c.answer(undeclared).ended; }));
  for (auto id : {declared, undeclared}) {
    EXPECT_EQ(c.answer(id).status, 413) << id;
    EXPECT_EQ(c.answer(id).body, "Failed to buffer the request body: length limit exceeded") << id;
  }
  const auto after = c.request("GET", "/shared");
  ASSERT_TRUE(h.until([&] { return c.answer(after).ended; }));
  EXPECT_EQ(c.answer(after).body, "shared text");

  ASSERT_TRUE(h.until([&] { return clock->sleepers() == 0; })) << "the streams before have ended";
  const auto stalled = c.open("POST", "/upload", {{"content-length", "10"}});
  c.feed(stalled, "12345", false);
  ASSERT_TRUE(h.until([&] { return clock->sleepers() == 1; })) << "the body waits under the idle timeout";
  clock->advance(seconds(60));
  ASSERT_TRUE(h.until([&] { return c.answer(stalled).reset.has_value(); }));
  EXPECT_EQ(c.answer(stalled).reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
}

// Streams count among their address's requests without sign-in and its
// event streams, as connections do.
TEST_F(ListenerTest, Http2StreamsCountAsRequests) {
  start_with([](ListenerOptions& o) {
    o.caps.open_requests_per_address = 2;
    o.caps.streams_per_address = 1;
  });
  H2Over h(tls_connect("127.0.0.2"));
  auto& c = h.client;
  std::vector<std::int32_t> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(c.open("POST", "/open", {{"content-length", "10"}}));
    c.feed(open.back(), "12345", false);
  }
  ASSERT_TRUE(h.until([&] { return c.answer(open[2]).ended; }));
  EXPECT_EQ(c.answer(open[2]).status, 503);
  EXPECT_EQ(c.answer(open[2]).body,
            "Too many requests without sign-in from this address are in progress; try again later");
  EXPECT_EQ(c.answer(open[2]).field("retry-after"), std::optional<std::string>("5"));
  for (int i = 0; i < 2; ++i) c.feed(open[i], "67890", true);
  ASSERT_TRUE(h.until([&] { return c.answer(open[0]).ended && c.answer(open[1]).ended; }));
  EXPECT_EQ(c.answer(open[0]).body, "10");
  EXPECT_EQ(c.answer(open[1]).body, "10");

  const auto first = c.request("GET", "/events");
  const auto second = c.request("GET", "/events");
  ASSERT_TRUE(h.until([&] { return c.answer(first).status == 200 && c.answer(second).ended; }));
  EXPECT_EQ(c.answer(second).status, 503);
  EXPECT_EQ(c.answer(second).body, "Too many event streams are open; try again later");
}

// Floods end the connection with GOAWAY(ENHANCE_YOUR_CALM): streams reset
// as soon as they are opened, a header block in more CONTINUATION frames
// than a request needs; a header list beyond the head limit is answered 431
// and streams beyond the limit are refused.
TEST_F(ListenerTest, Http2FloodsAreRefused) {
  start();
  {
    H2Over h(tls_connect());
    auto& c = h.client;
    // Sent before the client has our SETTINGS, which it would keep to.
    std::vector<std::int32_t> held;
    for (int i = 0; i < 9; ++i) held.push_back(c.open("POST", "/upload"));
    h.send(c.output());
    ASSERT_TRUE(h.until([&] { return c.answer(held.back()).reset.has_value(); }));
    EXPECT_EQ(c.answer(held.back()).reset, std::optional<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
    EXPECT_FALSE(c.answer(held.front()).reset) << "the first eight are served";
    for (auto id : held) c.reset(id);
    std::vector<std::pair<std::string, std::string>> big_fields{{"x-big", std::string(9000, 'x')}};
    const auto big = c.request("GET", "/shared", std::move(big_fields));
    ASSERT_TRUE(h.until([&] { return c.answer(big).ended; }));
    EXPECT_EQ(c.answer(big).status, 431);
  }
  {
    H2Over h(tls_connect());
    auto& c = h.client;
    int opened = 0;
    h.until([&] {
      if (c.goaway() || opened >= 1000) return true;
      const auto id = c.request("GET", "/shared");
      h.send(c.output());
      c.reset(id);
      ++opened;
      return false;
    });
    EXPECT_EQ(c.goaway(), std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_LT(opened, 1000);
    EXPECT_TRUE(h.until([&] { return h.ended(); })) << "the connection ends";
    EXPECT_TRUE(eventually([&] {
      return logs.count({"DEBUG", "ended an HTTP/2 connection", "too many streams reset"}) == 1;
    }));
  }
  {
    H2Over h(tls_connect());
    namespace f = testing::h2_frames;
    std::string flood = f::opening() + f::frame(f::kHeaders, f::kEndStream, 1, f::get_block());
    for (int i = 0; i < 20; ++i) flood += f::frame(f::kContinuation, 0, 1, f::literal("x-a", "b"));
    h.send(flood);
    EXPECT_TRUE(h.until([&] { return h.ended(); })) << "the connection ends";
  }
}

// Over HTTP/2 too, a restart waits for each stream's answer until it is
// out, but not for an open event stream.
TEST_F(ListenerTest, Http2AnswersInFlightHoldARestart) {
  auto answers = std::make_shared<runtime::AnswerGate>();
  start_with([&](ListenerOptions& o) { o.answers = answers; });
  answers->announce_restart();
  H2Over h(tls_connect("127.0.0.1", 4096));
  auto& c = h.client;
  const auto events = c.request("GET", "/events");
  ASSERT_TRUE(h.until([&] { return c.answer(events).status == 200; }));
  EXPECT_TRUE(answers->wait_until_answered(seconds(5))) << "an open event stream does not hold a restart";
  const auto big = c.request("GET", "/big");
  h.send(c.output());  // and read nothing yet
  ASSERT_TRUE(eventually([&] { return answers->in_flight() == 1; }));
  EXPECT_FALSE(answers->wait_until_answered(std::chrono::milliseconds(200)))
      << "the answer has not reached its client";
  ASSERT_TRUE(h.until([&] { return c.answer(big).ended; }));
  EXPECT_EQ(c.answer(big).body.size(), kBigAnswer);
  EXPECT_TRUE(answers->wait_until_answered(seconds(5)));
}

// Answers made and not yet sent are bounded: a stream's handler waits while
// its connection holds its bound of them, or, when its connection holds
// any, until all connections together have room for as much as that within
// theirs; a connection that holds none is always answered within its
// estimate. Those that waited are made as the answers before them go out.
TEST_F(ListenerTest, Http2AnswersNotYetSentAreBounded) {
  start_with_room_for_big_answers();
  // Clients that take nothing of the answers yet: their windows are shut.
  H2Over a(tls_connect(), 0);
  std::vector<std::int32_t> on_a;
  for (int i = 0; i < 3; ++i) on_a.push_back(a.client.request("GET", "/big"));
  ASSERT_TRUE(a.until([&] { return a.client.answer(on_a[1]).status == 200; }));
  ASSERT_TRUE(a.all_read());
  EXPECT_EQ(a.client.answer(on_a[2]).status, 0) << "its connection holds its bound";
  H2Over b(tls_connect(), 0);
  std::vector<std::int32_t> on_b;
  for (int i = 0; i < 2; ++i) on_b.push_back(b.client.request("GET", "/shared"));
  ASSERT_TRUE(b.until([&] { return b.client.answer(on_b[0]).status == 200; }))
      << "a connection that holds none is answered";
  ASSERT_TRUE(b.all_read());
  EXPECT_EQ(b.client.answer(on_b[1]).status, 0) << "all connections hold their bound";
  EXPECT_EQ(*big_made, 2);
  H2Over other(tls_connect());
  const auto shared = other.client.request("GET", "/shared");
  ASSERT_TRUE(other.until([&] { return other.client.answer(shared).ended; }));

  a.client.window(1 << 20);
  ASSERT_TRUE(a.until([&] {
    return std::all_of(on_a.begin(), on_a.end(), [&](auto id) { return a.client.answer(id).ended; });
  }));
  b.client.window(1 << 20);
  ASSERT_TRUE(b.until([&] {
    return std::all_of(on_b.begin(), on_b.end(), [&](auto id) { return b.client.answer(id).ended; });
  }));
  for (auto id : on_a) EXPECT_EQ(a.client.answer(id).body.size(), kBigAnswer) << id;
  for (auto id : on_b) EXPECT_EQ(b.client.answer(id).body, "shared text") << id;
  EXPECT_EQ(*big_made, 3);
}

// Stopping the listener while HTTP/2 handlers wait for room, on threads of
// its own: each connection ends with its streams' tasks before it (they use
// the connection's state to the end; the sanitizer build sees any use after
// it is gone), and the clients see their connections end.
TEST_F(ListenerTest, StoppingWhileHttp2HandlersWaitForRoomEndsThemFirst) {
  start_with([](ListenerOptions& o) {
    o.connection_threads = 2;
    o.unsent_per_connection = kBigAnswer * 3 / 2;
    o.unsent_answers = kBigAnswer * 5 / 2;
  });
  std::vector<std::unique_ptr<H2Over>> clients;
  for (int c = 0; c < 4; ++c) {
    clients.push_back(std::make_unique<H2Over>(tls_connect(), 0));
    for (int i = 0; i < 3; ++i) clients.back()->client.request("GET", "/big");
    ASSERT_TRUE(clients.back()->all_read());
  }
  ASSERT_TRUE(eventually([&] { return *big_made >= 2; }));
  server.abort();
  ASSERT_TRUE(eventually([&] { return server.is_finished(); }));
  for (auto& c : clients) {
    c->until([&] { return c->ended(); });
    EXPECT_TRUE(c->ended());
  }
}

// Stopping the listener, on threads of its own, while a handler sits in a
// blocking job that nothing can cancel, beside HTTP/2 handlers waiting for
// room and an HTTP/1.1 event stream: every connection is asked to end where
// it waits, and the listener ends only once the job has and its handler with
// it (the job writes into the handler's frame to its end; the sanitizer
// build sees any use after it is gone). Every client sees its connection
// end.
TEST_F(ListenerTest, StoppingWaitsForAHandlerInABlockingJob) {
  struct Seam {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<bool> handler_done{false};
  };
  auto seam = std::make_shared<Seam>();
  adjust_app = [seam](http::Application& app) {
    app.answer = [inner = app.answer, seam](http::Request& req) -> http::Answer {
      if (req.path() != "/blocking") return inner(req);
      return [](std::shared_ptr<Seam> s) -> asio::awaitable<http::Response> {
        std::string written;  // in this frame, written by the job to its end
        auto job = [&written, s] {
          std::unique_lock lock(s->mutex);
          s->entered = true;
          s->changed.notify_all();
          s->changed.wait(lock, [&] { return s->released; });
          written.assign(4096, 'j');
        };
        co_await runtime::spawn_blocking(job);
        s->handler_done = true;
        http::Response res;
        res.body = written.substr(0, 1);
        co_return res;
      }(seam);
    };
  };
  start_with([](ListenerOptions& o) {
    o.connection_threads = 2;
    o.unsent_per_connection = kBigAnswer * 3 / 2;
    o.unsent_answers = kBigAnswer * 5 / 2;
  });
  H2Over h(tls_connect(), 0);
  h.client.request("GET", "/blocking");
  for (int i = 0; i < 3; ++i) h.client.request("GET", "/big");
  ASSERT_TRUE(h.all_read());
  {
    std::unique_lock lock(seam->mutex);
    ASSERT_TRUE(seam->changed.wait_for(lock, seconds(10), [&] { return seam->entered; }));
  }
  ASSERT_TRUE(eventually([&] { return *big_made >= 1; })) << "the answers wait to go out, or for room";
  auto events = tls_connect();
  asio::write(*events, asio::buffer(std::string("GET /events HTTP/1.1\r\nHost: h\r\n\r\n")));
  std::string head;
  boost::system::error_code ec;
  asio::read_until(*events, asio::dynamic_buffer(head), "\r\n\r\n", ec);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;

  server.abort();
  ASSERT_TRUE(eventually([&] {
    return logs.count({"DEBUG", "web listener stopped; waiting for its connections to end"}) == 1 ||
           server.is_finished();
  }));
  EXPECT_FALSE(server.is_finished()) << "ended while a handler was in its job";
  {
    std::lock_guard lock(seam->mutex);
    seam->released = true;
  }
  seam->changed.notify_all();
  ASSERT_TRUE(eventually([&] { return server.is_finished(); }));
  EXPECT_TRUE(seam->handler_done);
  EXPECT_TRUE(h.until([&] { return h.ended(); }));
  EXPECT_FALSE(read_to_end(*events).ends_with("0\r\n\r\n")) << "the stream was cut, not ended";
}

// The whole of an answer of `size` bytes that comes on `s` (after the
// answers before it), its head and body.
template <class Stream>
std::string read_answer(Stream& s, std::size_t size) {
  std::string answer;
  boost::system::error_code ec;
  asio::read_until(s, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  const auto whole = answer.find("\r\n\r\n") + 4 + size;
  if (ec || answer.size() > whole) return answer;
  asio::read(s, asio::dynamic_buffer(answer), asio::transfer_exactly(whole - answer.size()), ec);
  return answer;
}

// A client that takes nothing of its answers yet (its windows shut) and its
// request for `path`: `headed` once the head of the answer came.
struct Unread {
  Unread(std::unique_ptr<asio::ssl::stream<tcp::socket>> s, const std::string& path)
      : over(std::move(s), 0),
        stream(over.client.request("GET", path)),
        headed(over.until([this] { return answer().status == 200; })) {}
  const testing::H2Client::Answer& answer() { return over.client.answer(stream); }
  // Opens its window and reads until the answer has ended.
  bool taken() {
    over.client.window(1 << 20);
    return over.until([this] { return answer().ended; });
  }
  H2Over over;
  std::int32_t stream;
  bool headed;
};

// A request admitted with a confirmation is decided again before its
// handler acts, once its whole body has come, and without a body as well,
// at once or after a wait: a refusal then answers it in the handler's place
// (the connection goes on), a confirmation that throws answers 500.
TEST_F(ListenerTest, AnAdmittedRequestIsConfirmedBeforeItsHandlerActs) {
  auto asked = std::make_shared<std::vector<std::string>>();
  adjust_app = [asked](http::Application& app) {
    app.admit = [asked](const http::Request&) -> http::Soon<http::Admission> {
      http::Admission a{.body_limit = 65536};
      a.confirm = [asked](const http::Request& req) -> http::Soon<std::optional<http::Response>> {
        asked->push_back(std::string(req.path()) + " " + req.body);
        if (req.path() == "/confirm-throws") throw std::runtime_error("cannot tell");
        std::optional<http::Response> refusal;
        if (req.path().starts_with("/ended")) refusal = http::Response{.status = 401};
        if (req.path() != "/ended-later") return refusal;
        return [](std::optional<http::Response> r) -> asio::awaitable<std::optional<http::Response>> {
          co_return r;
        }(std::move(refusal));
      };
      return a;
    };
  };
  start();
  auto s = tls_connect();
  asio::write(
      *s, asio::buffer(std::string("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                                   "POST /ended HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nde"
                                   "PUT /ended-later HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nf"
                                   "GET /ended HTTP/1.1\r\nHost: h\r\n\r\n"
                                   "POST /confirm-throws HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\ng"
                                   "POST /upload HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                                   "Content-Length: 1\r\n\r\nh")));
  EXPECT_EQ(read_to_end(*s),
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n3"
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n1");
  EXPECT_EQ(*asked, (std::vector<std::string>{"/upload abc", "/ended de", "/ended-later f", "/ended ",
                                              "/confirm-throws g", "/upload h"}));
  EXPECT_EQ(logs.count({"ERROR", "request admission failed", "POST /confirm-throws", "cannot tell"}), 1u);

  // The same over HTTP/2: the refusal once the stream's body has ended.
  H2Over h(tls_connect());
  std::vector<std::pair<std::string, std::string>> fields{{"content-length", "2"}};
  const auto ended = h.client.request("POST", "/ended-later", std::move(fields), "ij");
  ASSERT_TRUE(h.until([&] { return h.client.answer(ended).ended; }));
  EXPECT_EQ(h.client.answer(ended).status, 401);
  EXPECT_EQ(asked->back(), "/ended-later ij");
}

// A request let through on a sign-in that ends while the request waits for
// room, before its handler acts or while its handler waits for room itself,
// acts on nothing and is refused as a new request would be: over HTTP/2 a
// body-less POST and GETs queued behind the unread answers of their
// connection; over HTTP/1.1 a GET whose handler claimed room behind the
// answers of other connections (its answer made, not sent), one whose
// answer waits to be made again, and a HEAD whose answer, which cannot be
// made again, waits for room as it is.
TEST_F(ListenerTest, ASignInThatEndsWhileARequestWaitsForRoomActsOnNothing) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto acted = std::make_shared<std::atomic<int>>(0);
  adjust_app = [ended, acted](http::Application& app) {
    app.admit = [ended](const http::Request&) -> http::Soon<http::Admission> {
      http::Admission a{.body_limit = 65536};
      a.confirm = [ended](const http::Request&) -> http::Soon<std::optional<http::Response>> {
        if (!*ended) return std::optional<http::Response>();
        return std::optional<http::Response>(http::Response{.status = 401});
      };
      return a;
    };
    app.answer = [inner = app.answer, acted](http::Request& req) -> http::Answer {
      if (req.path() != "/act") return inner(req);
      ++*acted;
      return http::Response{.status = 204};
    };
  };
  start_with_room_for_big_answers();
  {
    H2Over h(tls_connect(), 0);
    auto& c = h.client;
    std::vector<std::int32_t> big;
    for (int i = 0; i < 3; ++i) big.push_back(c.request("GET", "/big"));
    ASSERT_TRUE(h.until([&] { return c.answer(big[1]).status == 200; }));
    const auto act = c.request("POST", "/act");
    const auto shared = c.request("GET", "/shared");
    ASSERT_TRUE(h.all_read());
    EXPECT_EQ(c.answer(act).status, 0) << "behind its connection's unread answers";
    *ended = true;
    c.window(1 << 20);
    ASSERT_TRUE(h.until([&] {
      return std::all_of(big.begin(), big.end(), [&](auto id) { return c.answer(id).ended; }) &&
             c.answer(act).ended && c.answer(shared).ended;
    }));
    EXPECT_EQ(c.answer(big[0]).body.size(), kBigAnswer);
    EXPECT_EQ(c.answer(big[1]).body.size(), kBigAnswer);
    EXPECT_EQ(c.answer(big[2]).status, 401);
    EXPECT_EQ(*big_made, 2);
    EXPECT_EQ(c.answer(act).status, 401);
    EXPECT_EQ(*acted, 0);
    EXPECT_EQ(c.answer(shared).status, 401);
  }
  *ended = false;
  Unread a(tls_connect(), "/claimed");
  Unread b(tls_connect(), "/claimed");
  ASSERT_TRUE(a.headed && b.headed);
  auto claimed = tls_connect();
  asio::write(*claimed, asio::buffer(std::string("GET /claimed HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(eventually([&] { return *claiming == 3; }));
  auto remade = tls_connect();
  asio::write(*remade, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(eventually([&] { return *big_made == 3; })) << "made, let go to wait for room";
  auto head = tls_connect();
  asio::write(*head, asio::buffer(std::string("HEAD /big HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(eventually([&] { return *big_made == 4; })) << "made, waits for room";
  *ended = true;
  ASSERT_TRUE(a.taken());
  ASSERT_TRUE(b.taken());
  EXPECT_EQ(a.answer().body.size(), kBigAnswer);
  for (auto* s : {claimed.get(), remade.get(), head.get()}) {
    const auto answer = read_answer(*s, 0);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer.substr(0, 100);
  }
  EXPECT_EQ(*claimed_made, 3);
  EXPECT_EQ(*big_remade, 0);
}

// A handler that claims room for a large answer waits for it among the
// service's, also when its answer is its connection's first (over either
// protocol), while the small answers of other connections still go. Those
// that waited are made as the answers before them go out.
TEST_F(ListenerTest, ClaimedRoomCountsEveryConnectionsFirstAnswer) {
  start_with_room_for_big_answers();
  Unread a(tls_connect(), "/claimed");
  Unread b(tls_connect(), "/claimed");
  ASSERT_TRUE(a.headed && b.headed);
  auto third = tls_connect();
  asio::write(*third, asio::buffer(std::string("GET /claimed HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(eventually([&] { return *claiming == 3; }));
  // Served after the third handler's claim (the server runs on one thread).
  H2Over other(tls_connect());
  const auto shared = other.client.request("GET", "/shared");
  ASSERT_TRUE(other.until([&] { return other.client.answer(shared).ended; }));
  EXPECT_EQ(other.client.answer(shared).body, "shared text");
  EXPECT_EQ(*claimed_made, 2) << "two unread answers hold the room the third claims";

  ASSERT_TRUE(a.taken());
  const auto answer = read_answer(*third, kBigAnswer);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 100);
  EXPECT_TRUE(answer.ends_with(std::string(kBigAnswer, 'c')));
  ASSERT_TRUE(b.taken());
  EXPECT_EQ(a.answer().body.size(), kBigAnswer);
  EXPECT_EQ(b.answer().body.size(), kBigAnswer);
  EXPECT_EQ(*claimed_made, 3);
}

// An answer made without a claim that holds more than the room it had
// claims room for what it holds before it goes out, also when it is its
// connection's first: an answer the application can make again (a GET's
// here) is let go while it waits and made again once there is room, by
// that alone (the application is asked once a request); any other waits as
// it was made.
TEST_F(ListenerTest, AnAnswerThatOutgrowsItsRoomClaimsItBeforeItGoes) {
  start_with_room_for_big_answers();
  Unread a(tls_connect(), "/big");
  Unread b(tls_connect(), "/big");
  ASSERT_TRUE(a.headed && b.headed);
  auto got = tls_connect();
  asio::write(*got, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(eventually([&] { return *big_made == 3; }));
  auto posted = tls_connect();
  asio::write(*posted,
              asio::buffer(std::string("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n")));
  ASSERT_TRUE(eventually([&] { return *big_made == 4; }));
  // Served after both waited (the server runs on one thread): small
  // answers still go.
  H2Over other(tls_connect());
  const auto shared = other.client.request("GET", "/shared");
  ASSERT_TRUE(other.until([&] { return other.client.answer(shared).ended; }));
  EXPECT_EQ(other.client.answer(shared).body, "shared text");

  ASSERT_TRUE(a.taken());
  const auto answer = read_answer(*got, kBigAnswer);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 100);
  EXPECT_TRUE(answer.ends_with(std::string(kBigAnswer, 'b')));
  EXPECT_EQ(*big_made, 5) << "the GET's answer made again once there was room";
  EXPECT_EQ(*big_remade, 1) << "by what the application left to make it again";
  ASSERT_TRUE(b.taken());
  const auto post_answer = read_answer(*posted, kBigAnswer);
  EXPECT_TRUE(post_answer.ends_with(std::string(kBigAnswer, 'b')));
  EXPECT_EQ(*big_made, 5) << "the POST's answer waited as it was made";
  EXPECT_EQ(*big_remade, 1);
}

// Room claimed beyond the whole bound is had once nothing else holds any:
// such an answer is made and sent alone.
TEST_F(ListenerTest, AClaimBeyondTheBoundIsServedAlone) {
  start_with([](ListenerOptions& o) {
    o.unsent_per_connection = kBigAnswer * 2;
    o.unsent_answers = kBigAnswer / 2;
  });
  H2Over a(tls_connect(), 0);
  const auto first = a.client.request("GET", "/claimed");
  ASSERT_TRUE(a.until([&] { return a.client.answer(first).status == 200; }));
  H2Over b(tls_connect(), 0);
  const auto second = b.client.request("GET", "/claimed");
  b.send(b.client.output());
  ASSERT_TRUE(eventually([&] { return *claiming == 2; }));
  ASSERT_TRUE(b.all_read());
  EXPECT_EQ(*claimed_made, 1);
  EXPECT_EQ(b.client.answer(second).status, 0);
  a.client.window(1 << 20);
  ASSERT_TRUE(a.until([&] { return a.client.answer(first).ended; }));
  b.client.window(1 << 20);
  ASSERT_TRUE(b.until([&] { return b.client.answer(second).ended; }));
  EXPECT_EQ(b.client.answer(second).body, std::string(kBigAnswer, 'c'));
}

// One client's answers hold at most its share of the room between them,
// whatever connections, protocols and addresses carry them (the
// application names the client, else the connection's address does): a
// claim beyond the share is had while nothing else of the client holds
// room, its further claims wait for its own answers to go out, and its
// connections' first estimates are still their own. Another client's claim
// finds room beside them, though it came after theirs.
TEST_F(ListenerTest, OneClientsUnreadAnswersLeaveRoomForTheOthers) {
  start_with([](ListenerOptions& o) {
    o.unsent_per_connection = kBigAnswer * 3 / 2;
    o.unsent_answers = kBigAnswer * 5 / 2;
    o.unsent_per_client = kBigAnswer * 3 / 4;
  });
  // Client a takes nothing of its answers (its windows shut).
  const std::vector<std::pair<std::string, std::string>> as_a{{"x-client", "a"}};
  H2Over held(tls_connect("127.0.0.2"), 0);
  const auto first = held.client.request("GET", "/claimed", as_a);
  ASSERT_TRUE(held.until([&] { return held.client.answer(first).status == 200; }));
  H2Over waiting(tls_connect("127.0.0.3"), 0);
  const auto second = waiting.client.request("GET", "/claimed", as_a);
  waiting.send(waiting.client.output());
  ASSERT_TRUE(eventually([&] { return *claiming == 2; }));
  auto small = tls_connect("127.0.0.4");
  asio::write(*small, asio::buffer(std::string("GET /shared HTTP/1.1\r\nHost: h\r\nx-client: a\r\n\r\n")));
  EXPECT_TRUE(read_answer(*small, 11).ends_with("\r\n\r\nshared text")) << "a connection's first estimate";

  // The address of a's second connection, a client of its own.
  H2Over other(tls_connect("127.0.0.3"));
  const auto claimed = other.client.request("GET", "/claimed");
  ASSERT_TRUE(other.until([&] { return other.client.answer(claimed).ended; }));
  EXPECT_EQ(other.client.answer(claimed).body, std::string(kBigAnswer, 'c'));
  ASSERT_TRUE(waiting.all_read());
  EXPECT_EQ(waiting.client.answer(second).status, 0) << "a's second claim waits for its first answer";
  EXPECT_EQ(*claimed_made, 2);

  held.client.window(1 << 20);
  ASSERT_TRUE(held.until([&] { return held.client.answer(first).ended; }));
  waiting.client.window(1 << 20);
  ASSERT_TRUE(waiting.until([&] { return waiting.client.answer(second).ended; }));
  EXPECT_EQ(waiting.client.answer(second).body, std::string(kBigAnswer, 'c'));
  EXPECT_EQ(*claimed_made, 3);
}

// A client of the account `owner`, as a request's fields name it.
std::vector<std::pair<std::string, std::string>> of_owner(std::string client) {
  return {{"x-client", std::move(client)}, {"x-account", "owner"}};
}

// A connection of the account's client `client`, its windows shut, whose
// claimed answer (GET /claimed) has come to be sent and is held unread.
struct HeldClaim {
  std::unique_ptr<H2Over> c;
  std::int32_t stream = 0;
  const auto& answer() const { return c->client.answer(stream); }
};
HeldClaim held_claim(std::unique_ptr<asio::ssl::stream<tcp::socket>> s, std::string client) {
  HeldClaim held{std::make_unique<H2Over>(std::move(s), 0)};
  held.stream = held.c->client.request("GET", "/claimed", of_owner(std::move(client)));
  EXPECT_TRUE(held.c->until([&] { return held.answer().status == 200; }));
  return held;
}

// The application with /sized?N besides: it claims room for N bytes, then
// answers N bytes of its own ('s'); `made` counts those answers.
std::function<void(http::Application&)> with_sized(std::shared_ptr<std::atomic<int>> made) {
  return [made](http::Application& app) {
    app.answer = [inner = app.answer, made](http::Request& req) -> http::Answer {
      if (req.path() != "/sized") return inner(req);
      return
          [](const http::Request& r, std::shared_ptr<std::atomic<int>> m) -> asio::awaitable<http::Response> {
            const auto n = static_cast<std::size_t>(std::stoul(r.target.substr(r.target.find('?') + 1)));
            co_await http::claim_answer_room(r, n);
            http::Response res;
            res.body = std::string(n, 's');
            ++*m;
            co_return res;
          }(req, made);
    };
  };
}

// The clients of one account (its sessions) hold its share of the room
// together, beside each one's own: while two of them hold it with answers
// they do not read, a third one's claim waits for it though its own share
// has room, and has it once their answers go; a client of no account, from
// the same address, has its claim met meanwhile (another request always
// finds room). The third holds as much as each of the others would with its
// claim: nothing of theirs is let go for it.
TEST_F(ListenerTest, TheSessionsOfAnAccountHoldItsShareTogether) {
  start_with([](ListenerOptions& o) {
    o.unsent_per_connection = kBigAnswer * 3 / 2;
    o.unsent_answers = kBigAnswer * 8;
    o.unsent_per_client = kBigAnswer * 5 / 2;
    o.unsent_per_account = kBigAnswer * 5 / 2;
  });
  H2Over a(tls_connect("127.0.0.2"), 0);
  const auto on_a = a.client.request("GET", "/claimed", of_owner("a"));
  ASSERT_TRUE(a.until([&] { return a.client.answer(on_a).status == 200; }));
  H2Over b(tls_connect("127.0.0.3"), 0);
  const auto on_b = b.client.request("GET", "/claimed", of_owner("b"));
  ASSERT_TRUE(b.until([&] { return b.client.answer(on_b).status == 200; }));
  H2Over c(tls_connect("127.0.0.4"), 0);
  const auto on_c = c.client.request("GET", "/claimed", of_owner("c"));
  c.send(c.client.output());
  ASSERT_TRUE(eventually([&] { return *claiming == 3; }));

  H2Over other(tls_connect("127.0.0.2"));
  const auto theirs = other.client.request("GET", "/claimed");
  ASSERT_TRUE(other.until([&] { return other.client.answer(theirs).ended; }));
  EXPECT_EQ(other.client.answer(theirs).body, std::string(kBigAnswer, 'c'));
  clock->advance(kStalledAnswer * 2);
  ASSERT_TRUE(c.all_read());
  ASSERT_TRUE(a.all_read());
  ASSERT_TRUE(b.all_read());
  EXPECT_EQ(c.client.answer(on_c).status, 0) << "the account's room is held";
  EXPECT_FALSE(a.client.answer(on_a).reset);
  EXPECT_FALSE(b.client.answer(on_b).reset);

  a.client.window(1 << 20);
  ASSERT_TRUE(a.until([&] { return a.client.answer(on_a).ended; }));
  c.client.window(1 << 20);
  ASSERT_TRUE(c.until([&] { return c.client.answer(on_c).ended; }));
  EXPECT_EQ(c.client.answer(on_c).body, std::string(kBigAnswer, 'c'));
  b.client.window(1 << 20);
  ASSERT_TRUE(b.until([&] { return b.client.answer(on_b).ended; }));
  EXPECT_EQ(a.client.answer(on_a).body.size(), kBigAnswer);
  EXPECT_EQ(b.client.answer(on_b).body.size(), kBigAnswer);
}

// The answers of a session that has ended give up their room to a request
// of the account that waits, whatever they hold and though they are not
// stalled for long: with a, b and c holding as much (nothing would be let
// go for c), c is answered once a and b have ended, and their answers are
// reset.
TEST_F(ListenerTest, TheAnswersOfAnEndedSessionGiveUpTheirRoom) {
  start_with([](ListenerOptions& o) {
    o.unsent_per_connection = kBigAnswer * 3 / 2;
    o.unsent_answers = kBigAnswer * 8;
    o.unsent_per_client = kBigAnswer * 5 / 2;
    o.unsent_per_account = kBigAnswer * 5 / 2;
  });
  const auto a = held_claim(tls_connect("127.0.0.2"), "a");
  const auto b = held_claim(tls_connect("127.0.0.3"), "b");
  H2Over c(tls_connect("127.0.0.4"));
  const auto on_c = c.client.request("GET", "/claimed", of_owner("c"));
  c.send(c.client.output());
  ASSERT_TRUE(eventually([&] { return *claiming == 3; }));

  ended_clients->end("a");
  ended_clients->end("b");
  // c's wait looks again.
  clock->advance(kStalledAnswer * 2);
  ASSERT_TRUE(c.until([&] { return c.client.answer(on_c).ended; }));
  EXPECT_EQ(c.client.answer(on_c).body, std::string(kBigAnswer, 'c'));
  ASSERT_TRUE(a.c->until([&] { return a.answer().reset.has_value(); }));
  ASSERT_TRUE(b.c->until([&] { return b.answer().reset.has_value(); }));
}

// Within the account's room, the session that holds the least is served
// first, and for it the answers of sessions that hold more which their
// clients have taken nothing of for a while are let go (the longest stalled
// first, no more than its room needs): a's unread answer goes for the owner,
// whose claim came after b's second one and is served before it (b2's would
// fit in what a gave back, and the owner's then not beside it: the owner is
// answered without the clock moving on only when it comes first); b's
// answer, which b takes a part of now and then, stays; and nothing of a's
// goes for b, which holds more than a.
TEST_F(ListenerTest, AStalledAnswerOfASessionThatHoldsMoreIsLetGoForOneThatHoldsLess) {
  auto sized = std::make_shared<std::atomic<int>>(0);
  adjust_app = with_sized(sized);
  start_with([](ListenerOptions& o) {
    o.unsent_per_connection = kBigAnswer * 3 / 2;
    o.unsent_answers = kBigAnswer * 8;
    o.unsent_per_client = kBigAnswer * 5 / 2;
    o.unsent_per_account = kBigAnswer * 11 / 5;
  });
  H2Over a(tls_connect("127.0.0.2"), 0);
  const auto on_a = a.client.request("GET", "/claimed", of_owner("a"));
  ASSERT_TRUE(a.until([&] { return a.client.answer(on_a).status == 200; }));
  H2Over b(tls_connect("127.0.0.3"), 65535, /*auto_window=*/false);
  const auto on_b = b.client.request("GET", "/claimed", of_owner("b"));
  ASSERT_TRUE(b.until([&] { return b.client.answer(on_b).body.size() == 65535; }));
  H2Over b2(tls_connect("127.0.0.4"), 0);
  const auto on_b2 = b2.client.request("GET", "/claimed", of_owner("b"));
  b2.send(b2.client.output());
  ASSERT_TRUE(eventually([&] { return *claiming == 3; }));
  ASSERT_TRUE(b2.all_read());
  EXPECT_EQ(b2.client.answer(on_b2).status, 0) << "the account's room is held";

  // a's answer is stalled; b2's wait has looked again since and let nothing go.
  clock->advance(kStalledAnswer + std::chrono::milliseconds(200));
  ASSERT_TRUE(eventually([&] {
    const auto due = clock->remaining();
    return std::find(due.begin(), due.end(), ports::Duration(kStalledAnswer)) != due.end();
  }));
  ASSERT_TRUE(a.all_read());
  EXPECT_FALSE(a.client.answer(on_a).reset) << "a holds less than b";
  // b takes a part of its answer.
  b.client.consume(on_b, 65535);
  ASSERT_TRUE(b.until([&] { return b.client.answer(on_b).body.size() > 65535; }));

  H2Over owner(tls_connect("127.0.0.5"));
  const auto on_owner =
      owner.client.request("GET", "/sized?" + std::to_string(kBigAnswer / 4), of_owner("o"));
  ASSERT_TRUE(owner.until([&] { return owner.client.answer(on_owner).ended; }));
  EXPECT_EQ(owner.client.answer(on_owner).body, std::string(kBigAnswer / 4, 's'));
  ASSERT_TRUE(a.until([&] { return a.client.answer(on_a).reset.has_value(); }));
  EXPECT_EQ(a.client.answer(on_a).reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
  ASSERT_TRUE(b.all_read());
  EXPECT_FALSE(b.client.answer(on_b).reset) << "b takes its answer";
  EXPECT_TRUE(eventually([&] { return logs.count({"DEBUG", "let an answer go", "GET /claimed"}) == 1; }));

  const auto& answer = b.client.answer(on_b);
  while (!answer.ended && !answer.reset) {
    b.client.consume(on_b, answer.body.size());
    const auto had = answer.body.size();
    ASSERT_TRUE(b.until([&] { return answer.body.size() > had || answer.ended || answer.reset; }));
  }
  EXPECT_EQ(answer.body.size(), kBigAnswer);
  b2.client.window(1 << 20);
  ASSERT_TRUE(b2.until([&] { return b2.client.answer(on_b2).ended; }));
  EXPECT_EQ(b2.client.answer(on_b2).body, std::string(kBigAnswer, 'c'));
}

// However a session reads its answers, those beyond its even share of the
// account's room are let go for a session that will hold no more than its
// share with what it waits for: with the clock still (no answer stalled),
// a and b hold the room between them, and the owner's claim has room once
// one of theirs has gone; the other stays.
TEST_F(ListenerTest, TheAnswersOfASessionBeyondItsShareAreLetGoForOneWithinIts) {
  auto sized = std::make_shared<std::atomic<int>>(0);
  adjust_app = with_sized(sized);
  start_with([](ListenerOptions& o) {
    o.unsent_per_connection = kBigAnswer * 3 / 2;
    o.unsent_answers = kBigAnswer * 8;
    o.unsent_per_client = kBigAnswer * 5 / 2;
    o.unsent_per_account = kBigAnswer * 11 / 5;
  });
  const auto a = held_claim(tls_connect("127.0.0.2"), "a");
  const auto b = held_claim(tls_connect("127.0.0.3"), "b");

  H2Over owner(tls_connect("127.0.0.5"));
  const auto on_owner =
      owner.client.request("GET", "/sized?" + std::to_string(kBigAnswer / 4), of_owner("o"));
  ASSERT_TRUE(owner.until([&] { return owner.client.answer(on_owner).ended; }));
  EXPECT_EQ(owner.client.answer(on_owner).body, std::string(kBigAnswer / 4, 's'));
  ASSERT_TRUE(eventually([&] { return logs.count({"DEBUG", "let an answer go", "GET /claimed"}) == 1; }));
  ASSERT_TRUE(a.c->all_read());
  ASSERT_TRUE(b.c->all_read());
  EXPECT_NE(a.answer().reset.has_value(), b.answer().reset.has_value()) << "one answer's room is enough";
}

// An HTTP/1.1 answer of the account that its client takes nothing of is
// let go with its connection, for another session's claim: the client sees
// its connection end before the answer has.
TEST_F(ListenerTest, AStalledHttp11AnswerIsLetGoWithItsConnection) {
  auto sized = std::make_shared<std::atomic<int>>(0);
  adjust_app = with_sized(sized);
  start_with([](ListenerOptions& o) {
    o.unsent_per_connection = kHugeAnswer * 2;
    o.unsent_answers = kHugeAnswer * 4;
    o.unsent_per_client = kHugeAnswer * 2;
    o.unsent_per_account = kHugeAnswer + kBigAnswer / 2;
  });
  auto held = tls_connect("127.0.0.2", 4096);
  asio::write(*held, asio::buffer("GET /sized?" + std::to_string(kHugeAnswer) +
                                  " HTTP/1.1\r\nHost: h\r\nx-client: a\r\nx-account: owner\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return *sized == 1; }));
  H2Over owner(tls_connect("127.0.0.5"));
  const auto on_owner = owner.client.request("GET", "/sized?" + std::to_string(kBigAnswer), of_owner("o"));
  ASSERT_TRUE(owner.all_read());
  EXPECT_EQ(owner.client.answer(on_owner).status, 0) << "a's answer holds the account's room";
  // a's socket takes a part of its answer now and then until its buffers
  // are full, each time at the clock's time then: the clock moves on by a
  // stall each time the owner's wait has looked again and let nothing go,
  // until a's answer has stalled that long (a few steps, far below the
  // idle time-out).
  const auto answered = [&] { return owner.client.answer(on_owner).ended; };
  const auto looks_again = [&] {
    const auto due = clock->remaining();
    return std::find(due.begin(), due.end(), ports::Duration(kStalledAnswer)) != due.end();
  };
  for (int step = 0; step < 30; ++step) {
    ASSERT_TRUE(owner.until([&] { return answered() || looks_again(); }));
    if (answered()) break;
    clock->advance(kStalledAnswer);
  }
  ASSERT_TRUE(owner.until(answered));
  EXPECT_EQ(owner.client.answer(on_owner).body.size(), kBigAnswer);
  const auto got = read_to_end(*held);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
  EXPECT_LT(got.size(), kHugeAnswer) << "cut before its end";
}

// A client's room (and an account's) is kept while an answer of its holds
// it, and goes with the last one: the clients that come and go leave
// nothing behind.
TEST(ClientAnswers, AClientsRoomGoesWithItsLastHolder) {
  ClientAnswers clients(100, 150);
  auto a = clients.of("a", "account");
  auto again = clients.of("a", "account");
  EXPECT_EQ(a.own, again.own);
  EXPECT_EQ(a.account, again.account);
  auto b = clients.of("b", "account");
  EXPECT_NE(a.own, b.own);
  EXPECT_EQ(a.account, b.account) << "one account for its clients";
  const auto alone = clients.of("c");
  EXPECT_EQ(alone.account, nullptr) << "a client of no account";
  auto share = a.own->force(60);
  EXPECT_FALSE(again.own->try_take(60)) << "one room for both holders";
  auto theirs = a.account->force(100);
  EXPECT_FALSE(b.account->try_take(60, *b.own)) << "one account's room for its clients";
  EXPECT_EQ(clients.clients(), 3u);
  EXPECT_EQ(clients.accounts(), 1u);
  share.release();
  theirs.release();
  a = {};
  again = {};
  b = {};
  EXPECT_EQ(clients.clients(), 1u);
  EXPECT_EQ(clients.accounts(), 0u);
  auto fresh = clients.of("a", "account");
  EXPECT_TRUE(fresh.own->try_take(100)) << "a new room";
  EXPECT_TRUE(fresh.account->try_take(150, *fresh.own)) << "a new account's room";
  EXPECT_EQ(clients.clients(), 2u);
}

// Handlers of one connection that wait for the service's room go one at a
// time as the connection comes to have no other answer, whatever the other
// connections hold.
TEST_F(ListenerTest, Http2HandlersWaitingForRoomGoAsTheirConnectionEmpties) {
  start_with([](ListenerOptions& o) {
    o.unsent_per_connection = kBigAnswer * 5 / 2;
    o.unsent_answers = kBigAnswer * 3 / 2;
  });
  H2Over other(tls_connect(), 0);
  const auto held = other.client.request("GET", "/big");
  ASSERT_TRUE(other.until([&] { return other.client.answer(held).status == 200; }));
  H2Over h(tls_connect(), 0);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(h.client.request("GET", "/shared"));
  ASSERT_TRUE(h.until([&] { return h.client.answer(ids[0]).status == 200; }));
  ASSERT_TRUE(h.all_read());
  EXPECT_EQ(h.client.answer(ids[1]).status, 0) << "the others wait for the service's room";
  EXPECT_EQ(h.client.answer(ids[2]).status, 0);
  h.client.window(1 << 20);
  ASSERT_TRUE(h.until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](auto id) { return h.client.answer(id).ended; });
  }));
  for (auto id : ids) EXPECT_EQ(h.client.answer(id).body, "shared text") << id;
  EXPECT_FALSE(other.client.answer(held).ended);
}

// Over HTTP/2 too, an answer is bounded by its progress, not by its length:
// a client that takes a part of it within each idle timeout gets all of it,
// however long that takes; one that takes nothing for the idle timeout has
// its stream reset.
TEST_F(ListenerTest, Http2AnswersAreBoundedByTheirProgressNotByTheirLength) {
  start();
  H2Over steady(tls_connect(), 65535, /*auto_window=*/false);
  H2Over still(tls_connect(), 65535, /*auto_window=*/false);
  const auto taking = steady.client.request("GET", "/big");
  const auto stalled = still.client.request("GET", "/big");
  ASSERT_TRUE(still.until([&] { return still.client.answer(stalled).body.size() == 65535; }));
  // Half a window at a time, all of it taken: the client's window update
  // then lets more out, and no more than half a window of what came before
  // it is still on its way, so that each step is a part the server wrote
  // after the step before it.
  const auto& answer = steady.client.answer(taking);
  constexpr std::size_t kHalfWindow = 32768;
  std::size_t taken = 0;
  while (!answer.ended && !answer.reset) {
    ASSERT_TRUE(steady.until(
        [&] { return answer.body.size() >= taken + kHalfWindow || answer.ended || answer.reset; }));
    steady.client.consume(taking, answer.body.size() - taken);
    taken = answer.body.size();
    clock->advance(seconds(15));  // a quarter of the idle timeout per step
  }
  EXPECT_EQ(answer.body.size(), kBigAnswer);
  EXPECT_FALSE(answer.reset);
  ASSERT_TRUE(still.until([&] { return still.client.answer(stalled).reset.has_value(); }));
  EXPECT_EQ(still.client.answer(stalled).reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
}

// HTTP/1.1 requests that ask to switch protocols are served as any other:
// no route switches.
TEST_F(ListenerTest, UpgradeRequestsAreServedAsAnyOther) {
  start();
  auto s = tls_connect();
  const auto answer = ask(*s,
                          "GET /shared HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                          "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nX-Kind: shared\r\n")) << answer;
}

// The head of the answer that comes on `s`, or what came until `limit`
// passed (the socket is then shut down under the read), so that an answer
// that never comes fails the test instead of holding it.
template <class Stream>
std::string head_within(Stream& s, seconds limit) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; }))
      ::shutdown(s.next_layer().native_handle(), SHUT_RDWR);
  });
  std::string answer;
  boost::system::error_code ec;
  asio::read_until(s, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  guard.join();
  return answer;
}

// A chunk-size line or a trailer that never ends grows nothing beyond the
// read buffer: the request is answered 400 once the buffer is full.
TEST_F(ListenerTest, EndlessChunkFramingIsRefusedAtTheReadBufferLimit) {
  start();
  const std::string chunked = "POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string start;
  } cases[] = {
      {"an endless chunk extension", chunked + "1;"},
      {"an endless trailer", chunked + "2\r\nab\r\n0\r\nX-Trailer: "},
  };
  for (const auto& c : cases) {
    auto s = tls_connect();
    boost::system::error_code ec;
    asio::write(*s, asio::buffer(c.start), ec);
    const std::string piece(16 * 1024, 'a');
    for (std::size_t sent = 0; sent < 2 * kReadBufferLimit && !ec; sent += piece.size()) {
      asio::write(*s, asio::buffer(piece), ec);
    }
    const auto answer = head_within(*s, seconds(10));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.what << ": " << answer;
  }
}

// A slow but steady reader gets an answer of any length; one that takes
// nothing is closed after the idle time-out.
TEST_F(ListenerTest, AnAnswerIsBoundedByItsProgressNotByItsLength) {
  // A time-out long beside the reader's pauses, so that a loaded machine
  // that leaves the reader's thread waiting a while does not close it.
  start_with([](ListenerOptions& o) { o.idle_timeout = seconds(4); });
  const std::string get = "GET /huge HTTP/1.1\r\nHost: h\r\n\r\n";
  auto still = tls_connect("127.0.0.1", 4096);
  asio::write(*still, asio::buffer(get));
  // 64 KiB every 70 ms: 8 MiB take 9 s, more than twice the time-out.
  auto slow = tls_connect("127.0.0.1", 4096);
  asio::write(*slow, asio::buffer(get));
  std::string answer;
  boost::system::error_code ec;
  asio::read_until(*slow, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  const auto whole = answer.find("\r\n\r\n") + 4 + kHugeAnswer;
  while (!ec && answer.size() < whole) {
    std::array<char, 64 * 1024> piece;
    const auto n = asio::read(*slow, asio::buffer(piece, std::min(piece.size(), whole - answer.size())), ec);
    answer.append(piece.data(), n);
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
  }
  EXPECT_EQ(answer.size(), whole) << ec.message();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 100);
  // The reader that took nothing all the while has been closed: what it
  // gets is what was on its way, not the whole answer.
  const auto got = read_to_end(*still);
  EXPECT_LT(got.size(), kHugeAnswer);
}

// The listener's own answers to a request (a body beyond its limit or
// malformed, no room for it, a failed check, a head beyond its limit) carry
// what the application stamps on every answer; the failed check is logged.
TEST_F(ListenerTest, TheListenersOwnAnswersCarryTheApplicationsStamp) {
  stamp_own = [](const http::Request& req, http::Response& res) {
    res.headers.add("X-Stamped", std::string(req.path()));
  };
  // A body that declares at most 200 bytes takes nothing from the budget,
  // smaller though it is.
  start_with([](ListenerOptions& o) {
    o.body_budget = 150;
    o.small_body = 200;
    o.caps.streams_per_address = 0;
  });
  struct Case {
    std::string path;
    std::string request;  // after the path
    std::string status;
  } cases[] = {
      {"/a", " HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n", "413 Payload Too Large"},
      {"/b", " HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\n\r\n", "503 Service Unavailable"},
      {"/small", " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400 Bad Request"},
      {"/events", " HTTP/1.1\r\nHost: h\r\n\r\n", "503 Service Unavailable"},
      {"/check-throws", "?token=secret HTTP/1.1\r\nHost: h\r\n\r\n", "500 Internal Server Error"},
      // A head beyond its limit: no request to stamp for, the stamp gets an empty one.
      {"", "/a HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto s = tls_connect();
    const auto method = c.path == "/events" || c.path == "/check-throws" ? "GET " : "POST ";
    const auto answer = ask(*s, method + c.path + c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + "\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nX-Stamped: " + c.path + "\r\n"), std::string::npos) << answer;
  }
  // The same over HTTP/2, each on a stream of one connection.
  H2Over h(tls_connect());
  auto& c = h.client;
  std::vector<std::pair<std::string, std::string>> big_fields{{"x-big", std::string(9000, 'x')}};
  const struct {
    std::string path;
    std::int32_t id;
    int status;
  } streams[] = {
      {"/a", c.open("POST", "/a", {{"content-length", "70000"}}), 413},
      {"/b", c.open("POST", "/b", {{"content-length", "2000"}}), 503},
      {"/events", c.request("GET", "/events"), 503},
      {"/check-throws", c.request("GET", "/check-throws?token=secret"), 500},
      {"", c.request("GET", "/a", std::move(big_fields)), 431},
  };
  std::vector<std::pair<std::string, std::string>> small_fields{{"content-length", "180"}};
  std::string small_body(180, 's');
  const auto small = c.request("POST", "/upload", std::move(small_fields), std::move(small_body));
  ASSERT_TRUE(h.until([&] {
    return std::all_of(std::begin(streams), std::end(streams),
                       [&](const auto& st) { return c.answer(st.id).ended; }) &&
           c.answer(small).ended;
  }));
  for (const auto& st : streams) {
    EXPECT_EQ(c.answer(st.id).status, st.status) << st.path;
    EXPECT_EQ(c.answer(st.id).field("x-stamped"), std::optional<std::string>(st.path));
  }
  EXPECT_EQ(c.answer(small).status, 200);
  EXPECT_EQ(c.answer(small).body, "180");
  EXPECT_EQ(logs.count({"ERROR", "request admission failed", "GET /check-throws", "check broke"}), 2u);
  EXPECT_EQ(logs.count({"secret"}), 0u) << "the query is not logged";
}

}  // namespace
}  // namespace corvane::web::tls
